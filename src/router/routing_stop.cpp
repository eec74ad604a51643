#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

void Router::stop(bool silent, Ending ending) {
    // Cancelled first: a report or an access check must not follow a stopped event.
    if (timer_) timer_->cancel();
    timer_.reset();
    if (accessTimer_) accessTimer_->cancel();
    accessTimer_.reset();
    reportRetry_.reset();
    pendingReport_.reset();
    peakSources_.clear();

    // The same object, address and queue as the registration, or the listener would stay; also on
    // objects that have gone, such as every one of them after the audio system restarted.
    for (const Watched& watched : watched_)
        hardware_.removePropertyListener(watched.object, watched.address, queue_, watched.listener);
    watched_.clear();
    unwatchOverloads();

    // Statuses are not looked at: whatever the hardware says, the run is over. The plans stay
    // allocated until deviceStop has returned, so a cycle still running until then reads valid memory.
    if (aggregate_ != 0) {
        if (procID_ != nullptr) {
            if (ending == Ending::fadeOut) fadeOut();
            hardware_.deviceStop(aggregate_, procID_);
            hardware_.destroyIOProcID(aggregate_, procID_);
        }
        hardware_.destroyAggregateDevice(aggregate_);
    }
    procID_ = nullptr;
    aggregate_ = 0;
    ioRunning_ = false;
    // No cycle runs any more: every plan replaced can go, and so can the routes that were fading out.
    handover_->reclaimAll();
    crosspointMap_.releaseLeaving();
    roomCheck_.reset();  // the fade out may have set it going
    running_.clear();

    if (!silent) emit(output_, protocol::stoppedEvent());
}

void Router::fadeOut() {
    using Clock = std::chrono::steady_clock;
    const RenderPlan& current = handover_->plan();
    if (!ioRunning_ || fadeMs_ <= 0.0 || current.entries.empty()) return;
    publishPlan(current.routes, std::vector<float>(targets_.size(), 0.0f), current.peaks);
    const std::uint64_t silence = handover_->plan().serial;

    // The IO thread takes the plan up at its next cycle and renders the fade's last frame a fade
    // later. That frame is still a buffer, the safety offset and the latency away from the
    // converters, and stopping the device drops whatever is on its way: so the wait goes on until
    // enough further cycles have ended to carry it out, two and the output latency and safety offset
    // in buffers, rounded up. The buffer size and the period are those of the cycles as they run
    // now, which the hardware may have changed since the start. Cycles that stop coming (outputs
    // not shown yet, a stalled device) must not hold the main queue: the wait ends once none has
    // come for four periods, or a tenth of a second if that is longer, and in any case a second after
    // the fade. Cycles that come late, on a machine too busy to keep time, are waited for: it is
    // their count, not the clock, that carries the fade out.
    constexpr double longestPeriodMs = 100.0;
    constexpr double quietestMs = 100.0;
    constexpr double longestCarryMs = 1000.0;
    const auto begin = Clock::now();
    auto movedAt = begin;
    std::uint64_t cyclesSeen = counters_->cycles.load(std::memory_order_relaxed);
    std::optional<Grace> settledAt;  // the fade's last frame has been rendered
    for (;;) {
        std::uint64_t frames = counters_->lastFrames.load(std::memory_order_relaxed);
        if (frames == 0) frames = std::uint64_t(std::max<std::int64_t>(readInteger(running_, protocol::key::buffer).value_or(0), 1));
        const std::uint64_t carry = 2 + (outputDelayFrames_ + frames - 1) / frames;
        if (!settledAt && handover_->settled() >= silence) settledAt = handover_->startGrace();
        if (settledAt && handover_->cyclesEndedSince(*settledAt) >= carry) return;

        const auto now = Clock::now();
        if (const std::uint64_t cycles = counters_->cycles.load(std::memory_order_relaxed); cycles != cyclesSeen) {
            cyclesSeen = cycles;
            movedAt = now;
        }
        const double periodMs = rate_ > 0.0 ? std::min(double(frames) / rate_ * 1000.0, longestPeriodMs) : 0.0;
        const auto quiet = std::chrono::duration<double, std::milli>(std::max(4.0 * periodMs, quietestMs));
        const auto longest = std::chrono::duration<double, std::milli>(fadeMs_ + longestCarryMs);
        if (now - movedAt >= quiet || now - begin >= longest) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
