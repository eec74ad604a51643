#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "router/device_list_event.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <algorithm>

void Router::onDevicesChanged() {
    // One listing serves both the event and the check, so they cannot disagree.
    const std::vector<DeviceInfo> devices = listDevices(hardware_);
    sendDevices(devices, output_);
    if (aggregate_ == kAudioObjectUnknown) return;

    const auto present = [&devices](const RoutedDevice& routed) {
        return std::any_of(devices.begin(), devices.end(), [&routed](const DeviceInfo& d) { return d.id == routed.id; });
    };
    // Interface first, so it is the one named when both are gone.
    const auto missing = std::find_if_not(routedDevices_.begin(), routedDevices_.end(), present);
    if (missing == routedDevices_.end()) return;

    // A device that has gone cannot be faded: its buffers have left the aggregate.
    const std::string name = missing->name;
    stop(/*silent=*/true, Ending::cut);
    fail(output_, protocol::message::deviceDisconnected(name));
    emit(output_, protocol::stoppedEvent());
}

void Router::watchRates(const std::vector<std::pair<AudioObjectID, std::string>>& devices, Float64 rate) {
    startRate_ = rate;
    for (const auto& [device, name] : devices) {
        // Refers to the Router without owning it: the teardown removes it before the Router could go.
        auto listener = std::make_shared<const std::function<void()>>(
            [this, device = device, name = name] { onRateChanged(device, name); });
        hardware_.addPropertyListener(device, address(kAudioDevicePropertyNominalSampleRate), queue_, listener);
        watched_.emplace_back(device, std::move(listener));
    }
}

void Router::onRateChanged(AudioObjectID device, std::string name) {
    if (aggregate_ == kAudioObjectUnknown) return;
    const Float64 rate = sampleRate(hardware_, device);
    if (rate == startRate_) return;  // any other value, 0.0 and NaN included, is a change

    stop(/*silent=*/true);
    fail(output_, protocol::message::rateChanged(name, rate, startRate_));
    emit(output_, protocol::stoppedEvent());
}
