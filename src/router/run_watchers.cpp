// The watchers of a run beside the device list and the rates: whether the aggregate and both devices
// are alive and keep the stream layouts the run was built on, and whether access to audio input
// holds. Every notification is taken as a cue to look again, never as the news itself: Core Audio
// may merge notifications, deliver them late and in any order, so the watchers read what is there
// now and decide from that.
#include "wire/message_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <chrono>

namespace {

// How often a run looks at the microphone access: no notification tells of a change in System
// Settings or of the person's answer, and a withdrawn access is noticed within this.
constexpr auto accessCheckPeriod = std::chrono::milliseconds(250);

bool accessRefused(MicrophoneAccess access) {
    return access == MicrophoneAccess::denied || access == MicrophoneAccess::restricted;
}

}  // namespace

void Router::watch(AudioObjectID object, const AudioObjectPropertyAddress& address, std::function<void()> onChange) {
    // Refers to the Router without owning it: the teardown removes it before the Router could go. A
    // registration the hardware refuses is not reported; that property then goes unwatched.
    auto listener = std::make_shared<const std::function<void()>>(std::move(onChange));
    hardware_.addPropertyListener(object, address, queue_, listener);
    watched_.push_back({object, address, std::move(listener)});
}

bool Router::listed(AudioObjectID object) {
    const std::vector<AudioObjectID> devices = allDevices(hardware_);
    return std::find(devices.begin(), devices.end(), object) != devices.end();
}

void Router::endRun(std::string_view message, Ending ending) {
    stop(/*silent=*/true, ending);
    fail(output_, message);
    emit(output_, protocol::stoppedEvent());
}

void Router::watchRun() {
    // The layout is listened to in every scope at once: a listener in the global scope would hear
    // nothing, since a layout changes in the input or the output scope.
    const AudioObjectPropertyAddress alive = address(kAudioDevicePropertyDeviceIsAlive);
    const AudioObjectPropertyAddress layout =
        address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeWildcard);
    for (const AudioObjectID object : {aggregate_, routedDevices_[0].id, routedDevices_[1].id})
        for (const AudioObjectPropertyAddress& property : {alive, layout})
            watch(object, property, [this] { onRunChanged(); });
    accessTimer_ = std::make_unique<RepeatingTimer>(queue_, accessCheckPeriod, accessCheckPeriod,
                                                    [this] { checkMicrophoneAccess(); });
    // What changed while the start was under way notified no listener of this run.
    onRunChanged();
}

void Router::onRunChanged() {
    if (aggregate_ == kAudioObjectUnknown) return;
    // The layouts are read first, the list and the liveness after them: a device unplugged or dead
    // by the time the last of these reads is a disconnection, whatever layout the first read saw. A
    // device that has gone stays gone (its id is never given again), so no later read can bring back
    // a device that an earlier read missed.
    const StreamLayout aggregateLayout = streamLayout(hardware_, aggregate_);
    std::vector<StreamLayout> layouts;
    for (const RoutedDevice& routed : routedDevices_) layouts.push_back(streamLayout(hardware_, routed.id));

    // A device of the run that has left the list is the device-list watcher's to tell: its
    // notification is on its way, and the person reads the devices event first.
    const auto isListed = [devices = allDevices(hardware_)](AudioObjectID object) {
        return std::find(devices.begin(), devices.end(), object) != devices.end();
    };
    const auto routedListed = [&](const RoutedDevice& routed) { return isListed(routed.id); };
    if (!isListed(aggregate_) || !std::all_of(routedDevices_.begin(), routedDevices_.end(), routedListed)) return;

    namespace message = protocol::message;
    // A read that fails gives 0, as a dead device does. Interface first, as everywhere.
    const auto alive = [this](AudioObjectID object) {
        return u32Prop(hardware_, object, kAudioDevicePropertyDeviceIsAlive) != 0;
    };
    // None of these can be faded out: a dead device plays nothing, and a changed layout is no longer
    // the one the plan was bound to.
    for (const RoutedDevice& routed : routedDevices_)
        if (!alive(routed.id)) return endRun(message::deviceDisconnected(routed.name), Ending::cut);
    const RoutedDevice& interface = routedDevices_[0];
    const RoutedDevice& madi = routedDevices_[1];
    // Our aggregate died while both of its devices are listed and alive under the ids they had: not
    // a restart of the audio system, which gives every device a new id (the device-list watcher
    // tells that one), but the path between them ended, whoever ended it.
    if (!alive(aggregate_)) return endRun(message::connectionsCut(interface.name, madi.name), Ending::cut);

    for (std::size_t i = 0; i < routedDevices_.size(); ++i)
        if (layouts[i] != routedDevices_[i].layout)
            return endRun(message::channelsChanged(routedDevices_[i].name), Ending::cut);
    // The aggregate lost a device's buffers while the device kept its own: its connection was cut.
    if (const auto side = missingSide(aggregateLayout, madi.layout, interface.layout))
        endRun(message::connectionCut(*side == RoutedSide::madi ? madi.name : interface.name), Ending::cut);
}

void Router::checkMicrophoneAccess() {
    // Denied at the prompt, or taken away in System Settings: every input is silent from now on,
    // which no status would tell, so the run ends and says where to allow it.
    if (aggregate_ != kAudioObjectUnknown && accessRefused(hardware_.microphoneAccess()))
        endRun(protocol::message::microphoneAccessOff, Ending::fadeOut);
}
