#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "router/device_list_event.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <algorithm>

void Router::onDevicesChanged() {
    // One listing serves both the event and the check, so they cannot disagree. The rate listeners
    // are in place before the event goes out: a rate a controller changes once it has read the event
    // is never missed.
    const std::vector<DeviceInfo> devices = listDevices(hardware_);
    watchListedRates(devices);
    sendDevices(devices, output_);
    if (aggregate_ == kAudioObjectUnknown) return;

    const auto present = [&devices](const RoutedDevice& routed) {
        return std::any_of(devices.begin(), devices.end(), [&routed](const DeviceInfo& d) { return d.id == routed.id; });
    };
    // Interface first, so it is the one named when both are gone.
    const auto missing = std::find_if_not(routedDevices_.begin(), routedDevices_.end(), present);
    // Our aggregate leaves the list only when the audio system has restarted: every aggregate is gone
    // then, and every device is back under a new id. One routed device still there under its old id
    // says the other was disconnected instead. Neither can be faded: their buffers have left the
    // aggregate, or the aggregate itself has gone.
    const bool aggregateGone = !listed(aggregate_);
    if (missing == routedDevices_.end() && !aggregateGone) return;
    const auto stillPresent = std::count_if(routedDevices_.begin(), routedDevices_.end(), present);
    if (aggregateGone && stillPresent != 1) return endRun(protocol::message::audioSystemRestarted, Ending::cut);
    endRun(protocol::message::deviceDisconnected(missing->name), Ending::cut);
}

void Router::watchRates(const std::vector<std::pair<AudioObjectID, std::string>>& devices, Float64 rate) {
    startRate_ = rate;
    for (const auto& [device, name] : devices)
        watch(device, address(kAudioDevicePropertyNominalSampleRate),
              [this, device = device, name = name] { onRateChanged(device, name); });
}

void Router::onRateChanged(AudioObjectID device, std::string name) {
    if (aggregate_ == kAudioObjectUnknown) return;
    const Float64 rate = sampleRate(hardware_, device);
    if (rate == startRate_) return;  // any other value, NaN included, is a change
    // A rate that cannot be read (sampleRate's 0.0) is a device going away, never a rate of 0 kHz.
    // Once it has left the list, the device-list watcher tells, after the devices event.
    if (rate == 0.0) {
        if (listed(device)) endRun(protocol::message::deviceDisconnected(name), Ending::cut);
        return;
    }
    endRun(protocol::message::rateChanged(hardware_.wording(), name, rate, startRate_), Ending::fadeOut);
}
