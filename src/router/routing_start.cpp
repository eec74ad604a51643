#include "router/routing_start.hpp"

#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/level_reporter.hpp"
#include "router/route_gain.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

constexpr UInt32 defaultBufferFrames = 64;

// Core Audio carries out much of what a start asks for after the call that asks has returned. Each
// wait below looks again every 20 ms until its own deadline, then goes on with what it sees.
constexpr auto pollPause = std::chrono::milliseconds(20);
// A destroyed aggregate may stay listed, holding its UID, for a while (up to 2 s has been seen);
// a restart, which reuses that UID, waits for it at most 3 s.
constexpr auto lingerWait = std::chrono::seconds(3);
// The aggregate's sub-devices join it a little after it is created.
constexpr auto joinWait = std::chrono::seconds(1);
// A new buffer size may take effect a few hundred milliseconds after it is written.
constexpr auto frameSizeWait = std::chrono::seconds(1);

// Asks `done` until it answers true or `limit` has passed, pausing in between; whether it answered
// true. It is asked at least once, and once more at the deadline.
template <class Done>
bool waitUntil(Done done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (done()) return true;
        if (late) return false;
        std::this_thread::sleep_for(pollPause);
    }
}

// Whether access to audio input lets routing start: not when it is denied or restricted, since every
// input would be silent and no status would say so. Not asked yet, the person is asked now (the
// system's prompt) and routing starts; a refusal ends the run when the access watch sees it.
bool microphoneAllowsStart(AudioHardware& hardware) {
    switch (hardware.microphoneAccess()) {
    case MicrophoneAccess::denied:
    case MicrophoneAccess::restricted:
        return false;
    case MicrophoneAccess::notDetermined:
        hardware.requestMicrophoneAccess();
        return true;
    case MicrophoneAccess::authorized:
        return true;
    }
    return true;
}

// Core Audio answers 'stop' to any call once its audio server has gone, and so does every hardware
// layer here: no status number can tell a person more than that.
bool serverGone(OSStatus status) { return status == kAudioHardwareNotRunningError; }

}  // namespace

std::string aggregateUid(pid_t processId) { return aggregateUidPrefix + std::to_string(processId); }

JsonObject aggregateDescription(const std::string& madiUid, const std::string& interfaceUid, pid_t processId) {
    return {
        {"name", aggregateName},
        {"uid", aggregateUid(processId)},
        {"private", 1},
        {"master", madiUid},
        {"subdevices", JsonArray{JsonObject{{"uid", madiUid}, {"drift", 0}}, JsonObject{{"uid", interfaceUid}, {"drift", 1}}}},
    };
}

double latencyMilliseconds(UInt32 inLatency, UInt32 inSafety, UInt32 outLatency, UInt32 outSafety, UInt32 frames,
                           Float64 rate) {
    // Each term may be as large as 32 bits allow; their sum needs more.
    const std::uint64_t total =
        std::uint64_t(inLatency) + inSafety + outLatency + outSafety + 2 * std::uint64_t(frames);
    const double ms = double(total) / rate * 1000;
    const double tenths = roundToTenth(ms);
    return std::isfinite(tenths) ? tenths : 0.0;
}

double runLatencyMilliseconds(AudioHardware& hardware, AudioObjectID interface, AudioObjectID madi, UInt32 frames,
                              Float64 rate) {
    const UInt32 inLatency = u32Prop(hardware, interface, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput);
    const UInt32 inSafety = u32Prop(hardware, interface, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput);
    const UInt32 outLatency = u32Prop(hardware, madi, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
    const UInt32 outSafety = u32Prop(hardware, madi, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput);
    return latencyMilliseconds(inLatency, inSafety, outLatency, outSafety, frames, rate);
}

UInt32 expectedBufferFrames(UInt32 requested, const std::optional<AudioValueRange>& range) {
    if (!range || !(range->mMinimum <= range->mMaximum)) return requested;  // NaN fails too
    constexpr double largest = std::numeric_limits<UInt32>::max();
    const double low = std::clamp(std::ceil(range->mMinimum), 0.0, largest);
    const double high = std::clamp(std::floor(range->mMaximum), 0.0, largest);
    if (low > high) return requested;  // no whole size fits: the hardware decides
    return UInt32(std::clamp(double(requested), low, high));
}

UInt32 requestedBufferFrames(const JsonObject& command) {
    const auto frames = readInteger(command, protocol::key::buffer);
    if (!frames || *frames < 0 || *frames > std::int64_t(std::numeric_limits<UInt32>::max())) return defaultBufferFrames;
    return UInt32(*frames);
}

void Router::start(const JsonObject& command) {
    namespace message = protocol::message;
    stop(/*silent=*/true);

    const auto interfaceUid = readString(command, protocol::key::interface);
    const auto madiUid = readString(command, protocol::key::madi);
    if (!interfaceUid || !madiUid) return fail(output_, message::chooseBothInterfaces);

    OSStatus listStatus = kAudioHardwareNoError;
    const std::vector<DeviceInfo> devices = listDevices(hardware_, &listStatus);
    // With no audio server there is no device to look for: say that, not that the chosen ones are missing.
    if (listStatus == kAudioHardwareNotRunningError) return fail(output_, message::audioServerNotRunning);

    const auto findByUid = [&devices](const std::string& uid) {
        return std::find_if(devices.begin(), devices.end(), [&uid](const DeviceInfo& d) { return d.uid == uid; });
    };
    const auto interfaceFound = findByUid(*interfaceUid);
    if (interfaceFound == devices.end()) return fail(output_, message::interfaceNotConnected);
    const auto madiFound = findByUid(*madiUid);
    if (madiFound == devices.end()) return fail(output_, message::madiNotConnected);
    const DeviceInfo& interface = *interfaceFound;
    const DeviceInfo& madi = *madiFound;
    if (interface.uid == madi.uid) return fail(output_, message::chooseTwoDifferentInterfaces);
    const protocol::SystemWording& wording = hardware_.wording();
    if (!(interface.rate == madi.rate))  // a rate that is not a number differs from everything
        return fail(output_, message::ratesDiffer(wording, interface.name, interface.rate, madi.name, madi.rate));
    // Two rates that cannot be read agree at 0.0, but nothing can run at that rate.
    if (!(madi.rate > 0)) return fail(output_, message::noValidRate(wording, interface.name));
    if (!microphoneAllowsStart(hardware_)) return fail(output_, message::microphoneAccessOff);

    // A restart takes the UID of the aggregate that its own teardown has just destroyed, which may
    // still be leaving. Should it outstay the wait, the creation below fails and says so.
    const pid_t processId = ::getpid();
    waitUntil([&] { return deviceWithUid(hardware_, aggregateUid(processId)) == kAudioObjectUnknown; },
              lingerWait);

    AudioObjectID device = kAudioObjectUnknown;
    const OSStatus created =
        hardware_.createAggregateDevice(aggregateDescription(madi.uid, interface.uid, processId), device);
    if (serverGone(created)) return fail(output_, message::audioServerNotRunning);
    if (created != kAudioHardwareNoError || device == kAudioObjectUnknown)
        return fail(output_, message::couldNotCombine(wording, created));
    aggregate_ = device;  // a run is active from here on

    // The MADI device's channels come first in the aggregate, in both directions.
    firstOffset_ = {{protocol::key::madi, {0, 0}}, {protocol::key::interface, {madi.inputs, madi.outputs}}};

    // The aggregate is whole once it shows the MADI device's buffers followed by the interface's,
    // buffer by buffer, in both directions. One that is not whole within the wait is missing a
    // sub-device, and routes bound to its layout would reach the wrong channels.
    const StreamLayout madiLayout = streamLayout(hardware_, madi.id);
    const StreamLayout interfaceLayout = streamLayout(hardware_, interface.id);
    const StreamLayout whole = joinedLayout(madiLayout, interfaceLayout);
    StreamLayout shown;
    if (!waitUntil([&] { return (shown = streamLayout(hardware_, aggregate_)) == whole; }, joinWait)) {
        const auto side = missingSide(shown, madiLayout, interfaceLayout).value_or(RoutedSide::interface);
        stop(/*silent=*/true);
        // An aggregate that went with its audio server shows no buffers either.
        OSStatus listed = kAudioHardwareNoError;
        allDevices(hardware_, &listed);
        if (serverGone(listed)) return fail(output_, message::audioServerNotRunning);
        return fail(output_, message::deviceDidNotJoin(side == RoutedSide::madi ? madi.name : interface.name));
    }

    inMap_ = channelMap(hardware_, aggregate_, kAudioObjectPropertyScopeInput);
    outMap_ = channelMap(hardware_, aggregate_, kAudioObjectPropertyScopeOutput);

    // Core Audio refuses a size outside the aggregate's range ('fsz#') rather than clamp it, so the
    // request is clamped into the range before it is written.
    const UInt32 requestedFrames =
        expectedBufferFrames(requestedBufferFrames(command), bufferFrameSizeRange(hardware_, aggregate_));
    const UInt32 framesBefore = u32Prop(hardware_, aggregate_, kAudioDevicePropertyBufferFrameSize);
    hardware_.setPropertyData(aggregate_, address(kAudioDevicePropertyBufferFrameSize), sizeof requestedFrames,
                              &requestedFrames);  // the size in effect is read back below

    // A new run starts from silence: every route fades in, over the command's fade if it has one.
    crosspointMap_.clear();
    rate_ = madi.rate;
    setFade(readFade(command));
    setRoutes(commandRoutes(command));
    counters_->reset();
    overloads_ = 0;

    AudioDeviceIOProcID procID = nullptr;
    const OSStatus procCreated = hardware_.createIOProcID(aggregate_, ioProc, this, procID);
    if (procCreated != kAudioHardwareNoError || procID == nullptr) {
        stop(/*silent=*/true);
        if (serverGone(procCreated)) return fail(output_, message::audioServerNotRunning);
        return fail(output_, message::couldNotCreateIOProc(wording, procCreated));
    }
    procID_ = procID;
    const OSStatus started = hardware_.deviceStart(aggregate_, procID_);
    ioRunning_ = started == kAudioHardwareNoError;
    if (started != kAudioHardwareNoError) {
        stop(/*silent=*/true);
        if (serverGone(started)) return fail(output_, message::audioServerNotRunning);
        if (started == kAudioDevicePermissionsError) return fail(output_, message::interfaceInUse);
        return fail(output_, message::couldNotStartDevice(wording, started));
    }
    // The device whose clock drives the run, as the aggregate says once its IO runs; null when it is
    // neither routed device. The watchdog names it (the MADI device when neither drives).
    std::optional<std::string> clock = stringProp(hardware_, aggregate_, kAudioAggregateDevicePropertyMainSubDevice);
    if (clock != madi.uid && clock != interface.uid) clock.reset();
    clockName_ = clock == interface.uid ? interface.name : madi.name;

    // The size in effect: the hardware may apply the write late, and until then a read gives the size
    // before it. So only the size written, or another new one, counts.
    UInt32 frames = 0;
    waitUntil(
        [&] {
            frames = u32Prop(hardware_, aggregate_, kAudioDevicePropertyBufferFrameSize);
            return frames == requestedFrames || frames != framesBefore;
        },
        frameSizeWait);
    const Float64 rate = sampleRate(hardware_, aggregate_);
    // A fade-out must reach both devices' converters before the stop.
    const auto outputDelay = [&](AudioObjectID routed) {
        return std::uint64_t(u32Prop(hardware_, routed, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput)) +
               u32Prop(hardware_, routed, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput);
    };
    outputDelayFrames_ = std::max(outputDelay(madi.id), outputDelay(interface.id));

    running_ = protocol::runningEvent(rate, frames, runLatencyMilliseconds(hardware_, interface.id, madi.id, frames, rate),
                                      interface.name, madi.name, dropped_, clock);
    emit(output_, running_);
    routedDevices_ = {{interface.id, interface.name, interfaceLayout}, {madi.id, madi.name, madiLayout}};

    // From here the cycles must keep coming: the watchdog counts from now, on the reporter's timer.
    watchCycles();
    startReporter();
    watchRates({{interface.id, interface.name}, {madi.id, madi.name}}, rate);
    watchRun();
    watchOverloads();
}
