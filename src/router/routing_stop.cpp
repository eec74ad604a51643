#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <chrono>
#include <thread>

void Router::stop(bool silent, Ending ending) {
    // Cancelled first: a report or an access check must not follow a stopped event.
    if (timer_) timer_->cancel();
    timer_.reset();
    if (accessTimer_) accessTimer_->cancel();
    accessTimer_.reset();
    reportRetry_.reset();
    pendingReport_.reset();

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

    // The IO thread takes the plan up at its next cycle and is silent a fade later. A cycle that
    // never comes (outputs not shown yet, a stalled device) must not hold the main queue: the wait
    // ends after the fade, a few periods and an allowance for an IO thread the machine woke late,
    // and the stop goes on.
    constexpr double lateWakeMs = 20.0;
    const double frames = double(std::max<std::int64_t>(readInteger(running_, protocol::key::buffer).value_or(0), 64));
    const double periodMs = rate_ > 0.0 ? frames / rate_ * 1000.0 : 0.0;
    const auto limit = std::chrono::duration<double, std::milli>(fadeMs_ + 3 * std::min(periodMs, 100.0) + lateWakeMs);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (handover_->settled() < silence && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
