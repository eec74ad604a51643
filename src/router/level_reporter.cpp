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
    handover_->reclaim(pinnedPlan());
    // A report still waiting for its cycle to end goes out now, if it can, in this one's place: it
    // covers the time up to its own flip, and the next report starts from there.
    if (pendingReport_) return finishReport();
    pendingReport_ = PendingReport{&handover_->plan(), handover_->flipPeakBanks()};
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
    const RenderPlan& plan = *pendingReport_->plan;
    float* bank = plan.peaks->bank(pendingReport_->flipped.bank);
    const auto count = std::int64_t(plan.routes.size());
    std::vector<double> levels(static_cast<std::size_t>(count));
    std::transform(bank, bank + count, levels.begin(), levelDb);
    // Cleared before the IO thread is moved back onto this bank, which publishes the zeros.
    std::fill_n(bank, plan.peaks->slots(), 0.0f);
    pendingReport_.reset();
    reportRetry_.reset();  // this may be its handler: the timer only cancels itself
    handover_->reclaim();
    emit(output_, protocol::levelsEvent(levels));
}
