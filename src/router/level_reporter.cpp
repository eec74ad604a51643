#include "router/level_reporter.hpp"

#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

double roundToTenth(double value) noexcept { return std::round(value * 10.0) / 10.0; }  // halves away from zero

double levelDb(float peak) noexcept {
    if (!(peak > 0.0f)) return silenceDb;  // 0, negative or NaN
    if (std::isinf(peak)) return loudestDb;  // JSON has no infinity, and one peak must not cost the event
    return roundToTenth(std::log10(double(peak)) * 20.0);  // by 20, then by 10, in that order
}

void Router::startReporter() {
    using namespace std::chrono_literals;
    // The Router owns the timer and every stop cancels it, so the handler never outlives `this`.
    timer_ = std::make_unique<RepeatingTimer>(queue_, 100ms, 100ms, [this] { reportLevels(); });
}

void Router::reportLevels() {
    // The watchdog looks first: a run whose cycles have stopped ends here, and no report follows.
    checkCycles();
    if (aggregate_ == kAudioObjectUnknown) return;
    // The main queue's rounds: routes that have faded out leave the plan, old plans are freed.
    releaseSilentRoutes();
    handover_->reclaim();
    // A report still waiting for its cycle to end goes out now, if it can, in this one's place: it
    // covers the time up to its own flip, and the next report starts from there.
    if (pendingReport_) return finishReport();
    const RenderPlan& plan = handover_->plan();
    std::vector<PeakTap> positions(plan.routes.size(), droppedPosition);
    for (const PlanEntry& e : plan.entries)
        if (std::size_t(e.slot) < positions.size()) positions[std::size_t(e.slot)] = {e.slot, e.crosspoint, e.owner};
    // From the flip on, the IO thread raises the other banks, of the current plan or of later ones.
    std::vector<PeakSource> sources = std::move(peakSources_);
    peakSources_.clear();
    if (!sources.empty()) peakSources_.push_back(sources.back());
    pendingReport_ = PendingReport{std::move(sources), std::move(positions), handover_->flipPeakBanks()};
    finishReport();
}

void Router::finishReport() {
    using namespace std::chrono_literals;
    if (!pendingReport_) return;
    // Almost always over at once: a cycle runs for a small part of its period. Otherwise the cycle
    // in flight at the flip may still raise the bank, and the main queue looks again in a moment
    // rather than wait for it.
    if (!handover_->graceOver(pendingReport_->flipped.grace)) {
        if (!reportRetry_) reportRetry_ = std::make_unique<RepeatingTimer>(queue_, 1ms, 1ms, [this] { finishReport(); });
        return;
    }
    const PendingReport& report = *pendingReport_;
    const int bank = report.flipped.bank;
    // Each route's largest peak over the plans that raised it, found by its crosspoint and owner. A
    // route waiting for a crosspoint (for a few milliseconds) has none: it reads its slot of the plan
    // current at the flip, the last source.
    std::vector<std::uint32_t> owners(std::size_t(maxCrosspoints), 0);
    std::vector<float> largest(std::size_t(maxCrosspoints), 0.0f);
    for (const PeakTap& position : report.positions)
        if (position.crosspoint != silentCrosspoint) owners[std::size_t(position.crosspoint)] = position.owner;
    for (const PeakSource& source : report.sources) {
        const float* peaks = source.banks->bank(bank);
        for (const PeakTap& tap : source.taps) {
            if (tap.crosspoint == silentCrosspoint) continue;
            float& peak = largest[std::size_t(tap.crosspoint)];
            if (owners[std::size_t(tap.crosspoint)] == tap.owner && peaks[tap.slot] > peak) peak = peaks[tap.slot];
        }
    }
    const float* current = report.sources.empty() ? nullptr : report.sources.back().banks->bank(bank);
    std::vector<double> levels;
    levels.reserve(report.positions.size());
    for (const PeakTap& position : report.positions) {
        if (position.slot < 0) levels.push_back(silenceDb);
        else if (position.crosspoint != silentCrosspoint) levels.push_back(levelDb(largest[std::size_t(position.crosspoint)]));
        else levels.push_back(current ? levelDb(current[position.slot]) : silenceDb);
    }
    // Cleared before the IO thread is moved back onto these banks, which publishes the zeros.
    for (const PeakSource& source : report.sources) std::fill_n(source.banks->bank(bank), source.banks->slots(), 0.0f);
    pendingReport_.reset();
    reportRetry_.reset();  // this may be its handler: the timer only cancels itself
    handover_->reclaim();
    emitNewest(output_, protocol::levelsEvent(levels));  // a reading the controller has not taken yet is stale
}
