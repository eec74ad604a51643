#include "wire/message_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

void Router::stop(bool silent) {
    // Cancelled first: a report must not follow a stopped event.
    if (timer_) timer_->cancel();
    timer_.reset();

    // The same object, address and queue as the registration, or the listener would stay.
    for (const auto& [device, listener] : watched_)
        hardware_.removePropertyListener(device, address(kAudioDevicePropertyNominalSampleRate), queue_, listener);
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
