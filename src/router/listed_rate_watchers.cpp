// The rate watchers of the device list: one nominal-rate listener on every listed device, so that a
// rate that changes while nothing of it is routed still brings the controller a fresh devices event,
// as a change of the list itself does. The rate a device shows in the devices event is part of the
// list, and a change of it changes no list.
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The same reading; a rate that is not a number reads the same as another one.
bool sameRate(Float64 a, Float64 b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void Router::watchListedRates(const std::vector<DeviceInfo>& devices) {
    const AudioObjectPropertyAddress rateAddress = address(kAudioDevicePropertyNominalSampleRate);
    // A device no longer listed gives its listener back: one that left never comes back under its
    // object, so nothing would ever take it back otherwise.
    for (auto entry = listed_.begin(); entry != listed_.end();) {
        const AudioObjectID id = entry->first;
        if (std::any_of(devices.begin(), devices.end(), [id](const DeviceInfo& device) { return device.id == id; })) {
            ++entry;
            continue;
        }
        hardware_.removePropertyListener(id, rateAddress, queue_, entry->second.listener);
        entry = listed_.erase(entry);
    }
    for (const DeviceInfo& device : devices) {
        const auto [entry, added] = listed_.try_emplace(device.id);
        entry->second.rate = device.rate;  // what the controller was told last
        if (!added) continue;
        // Refers to the Router without owning it: the destructor removes it before the Router goes.
        entry->second.listener = std::make_shared<const std::function<void()>>(
            [this, id = device.id] { onListedRateChanged(id); });
        // A refused registration is tried again at the next change of the list.
        if (hardware_.addPropertyListener(device.id, rateAddress, queue_, entry->second.listener) != kAudioHardwareNoError)
            listed_.erase(entry);
    }
}

void Router::onListedRateChanged(AudioObjectID device) {
    const auto entry = listed_.find(device);
    if (entry == listed_.end()) return;  // left the list since the change
    // A device of the run is the run's rate watcher's to judge: it ends routing with its error, and
    // the devices event that follows the aggregate's removal carries the new rate.
    if (aggregate_ != kAudioObjectUnknown &&
        std::any_of(routedDevices_.begin(), routedDevices_.end(),
                    [device](const RoutedDevice& routed) { return routed.id == device; }))
        return;
    // Read now rather than trusting the notification: a rate that changed and changed back, or one
    // that a devices event has shown already, changes nothing.
    if (sameRate(sampleRate(hardware_, device), entry->second.rate)) return;
    onDevicesChanged();
}
