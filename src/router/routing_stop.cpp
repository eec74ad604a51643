#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

void Router::stop(bool silent) {
    // Cancelled first: a report or an access check must not follow a stopped event.
    if (timer_) timer_->cancel();
    timer_.reset();
    if (accessTimer_) accessTimer_->cancel();
    accessTimer_.reset();

    // The same object, address and queue as the registration, or the listener would stay; also on
    // objects that have gone, such as every one of them after the audio system restarted.
    for (const Watched& watched : watched_)
        hardware_.removePropertyListener(watched.object, watched.address, queue_, watched.listener);
    watched_.clear();

    // Statuses are not looked at: whatever the hardware says, the run is over. The route table and
    // peaks stay allocated, so a cycle still running until deviceStop returns reads valid memory.
    if (aggregate_ != 0) {
        if (procID_ != nullptr) {
            hardware_.deviceStop(aggregate_, procID_);
            hardware_.destroyIOProcID(aggregate_, procID_);
        }
        hardware_.destroyAggregateDevice(aggregate_);
    }
    procID_ = nullptr;
    aggregate_ = 0;
    running_.clear();

    if (!silent) emit(output_, protocol::stoppedEvent());
}
