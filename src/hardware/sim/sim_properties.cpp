// Property reads and writes. Each property's value is first worked out as a plain value, then sized
// or written as the caller's bytes, so the size query and the read always agree.
#include "hardware/sim/sim_hardware.hpp"

#include "hardware/sim/sim_model.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The list header is counted up to mBuffers rather than with sizeof(AudioBufferList), because that
// struct already contains one AudioBuffer. With the usual 64-bit layout (8 bytes before mBuffers,
// 16 per buffer) no buffers need 8 bytes and two need 40.
constexpr UInt32 streamConfigurationSize(std::size_t buffers) {
    return UInt32(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer));
}

}  // namespace

// Takes no lock itself: its callers hold mutex_ around it, since it walks the device and aggregate
// tables. The id is tried as the system object, then as a device, then as an aggregate. A matched
// object without the property gives kAudioHardwareUnknownPropertyError, an id that matches nothing
// gives kAudioHardwareBadObjectError, and value is assigned only on success.
OSStatus SimHardware::readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   PropertyValue& value) const {
    // A scope that is neither global, input nor output leaves both global and scoped false, so no
    // branch matches and the property is unknown.
    const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const bool scoped = input || address.mScope == kAudioObjectPropertyScopeOutput;
    const AudioObjectPropertySelector selector = address.mSelector;
    const bool known = address.mElement == kAudioObjectPropertyElementMain;
    const AudioValueRange frameSizeRange{Float64(frameSizeRange_.min), Float64(frameSizeRange_.max)};

    // The system object answers a single property, the device list, and only at global scope on
    // the main element.
    if (object == kAudioObjectSystemObject) {
        if (!known || !global || selector != kAudioHardwarePropertyDevices) return kAudioHardwareUnknownPropertyError;
        value.value = PropertyValue::DeviceList{deviceOrder_};
        return kAudioHardwareNoError;
    }

    // An absent optional makes its condition false, so the chain falls through to the
    // unknown-property error. A device whose inputs are absent still answers for its outputs,
    // while a present but empty list is readable and gives zero buffers.
    if (const auto found = devices_.find(object); found != devices_.end()) {
        const SimDeviceDefinition& device = found->second->definition;
        if (!known) return kAudioHardwareUnknownPropertyError;
        if (global && selector == kAudioDevicePropertyDeviceUID && !device.uid.empty()) value.value = device.uid;
        else if (global && selector == kAudioObjectPropertyName && device.name) value.value = *device.name;
        else if (global && selector == kAudioDevicePropertyTransportType) value.value = device.transport;
        else if (global && selector == kAudioDevicePropertyBufferFrameSizeRange) value.value = frameSizeRange;
        else if (global && selector == kAudioDevicePropertyNominalSampleRate && device.rate) value.value = *device.rate;
        else if (global && selector == kAudioDevicePropertyDeviceIsAlive) value.value = UInt32(found->second->alive);
        else if (scoped && selector == kAudioDevicePropertyStreamConfiguration && (input ? device.inputs : device.outputs))
            value.value = PropertyValue::StreamConfiguration{input ? *device.inputs : *device.outputs};
        else if (scoped && selector == kAudioDevicePropertyLatency)
            value.value = input ? device.latency.input : device.latency.output;
        else if (scoped && selector == kAudioDevicePropertySafetyOffset)
            value.value = input ? device.safety.input : device.safety.output;
        else return kAudioHardwareUnknownPropertyError;
        return kAudioHardwareNoError;
    }

    // One still being destroyed answers too, as it did.
    if (const Aggregate* found = listedAggregate(object)) {
        // Unlike the device branch above, this one also answers the current buffer frame size and
        // the main sub-device. The stream configuration is worked out for the present moment, so
        // it may change from one read to the next without any write.
        const Aggregate& aggregate = *found;
        if (!known) return kAudioHardwareUnknownPropertyError;
        if (global && selector == kAudioDevicePropertyDeviceUID) value.value = aggregate.uid;
        else if (global && selector == kAudioObjectPropertyName && aggregate.name) value.value = *aggregate.name;
        else if (global && selector == kAudioAggregateDevicePropertyMainSubDevice) value.value = aggregate.masterUid;
        else if (global && selector == kAudioDevicePropertyTransportType) value.value = kAudioDeviceTransportTypeAggregate;
        else if (global && selector == kAudioDevicePropertyNominalSampleRate && aggregate.rate) value.value = *aggregate.rate;
        else if (global && selector == kAudioDevicePropertyBufferFrameSize) value.value = aggregate.frameSize;
        else if (global && selector == kAudioDevicePropertyBufferFrameSizeRange) value.value = frameSizeRange;
        else if (global && selector == kAudioDevicePropertyDeviceIsAlive) value.value = UInt32(1);
        else if (scoped && selector == kAudioDevicePropertyStreamConfiguration)
            value.value = PropertyValue::StreamConfiguration{
                aggregateLayout(aggregate, input, std::chrono::steady_clock::now())};
        // Its sub-devices carry the latencies; the aggregate adds none of its own.
        else if (scoped && (selector == kAudioDevicePropertyLatency || selector == kAudioDevicePropertySafetyOffset))
            value.value = UInt32(0);
        else return kAudioHardwareUnknownPropertyError;
        return kAudioHardwareNoError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus SimHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          UInt32& outSize) {
    // The value is used after the lock is released, here and in getPropertyData, so what
    // readProperty puts into it must not refer to tables that mutex_ guards.
    PropertyValue value;
    {
        std::lock_guard lock(mutex_);
        // Any nonzero status is a failure and leaves outSize untouched.
        if (const OSStatus status = readProperty(object, address, value)) return status;
    }
    // One overload per kind of value. A new alternative in PropertyValue needs its own overload
    // here and its own branch in getPropertyData.
    struct Size {
        UInt32 operator()(UInt32) const { return sizeof(UInt32); }
        UInt32 operator()(Float64) const { return sizeof(Float64); }
        UInt32 operator()(const AudioValueRange&) const { return sizeof(AudioValueRange); }
        // Text is handed over as a reference object, so its size is that of AudioStringRef,
        // whatever the length of the string.
        UInt32 operator()(const std::string&) const { return sizeof(AudioStringRef); }
        UInt32 operator()(const PropertyValue::DeviceList& list) const {
            return UInt32(list.ids.size() * sizeof(AudioObjectID));
        }
        UInt32 operator()(const PropertyValue::StreamConfiguration& configuration) const {
            return streamConfigurationSize(configuration.buffers.size());
        }
    };
    outSize = std::visit(Size{}, value.value);
    return kAudioHardwareNoError;
}

OSStatus SimHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      UInt32& ioSize, void* outData) {
    PropertyValue value;
    {
        std::lock_guard lock(mutex_);
        if (const OSStatus status = readProperty(object, address, value)) return status;
    }
    // Tested after the property lookup, so a missing object or property is reported as such even
    // when outData is null.
    if (!outData) return kAudio_ParamError;
    auto* out = static_cast<std::byte*>(outData);

    // Fixed-size values need exactly their size; a mismatch writes nothing.
    const auto writeFixed = [&](const auto& fixed) {
        if (ioSize != sizeof(fixed)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(out, &fixed, sizeof(fixed));
        return kAudioHardwareNoError;
    };

    if (const auto* number = std::get_if<UInt32>(&value.value)) return writeFixed(*number);
    if (const auto* real = std::get_if<Float64>(&value.value)) return writeFixed(*real);
    if (const auto* range = std::get_if<AudioValueRange>(&value.value)) return writeFixed(*range);
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        // The assignment below goes to an existing AudioStringRef, so outData has to point at a
        // constructed one. Raw bytes are enough for the other kinds, which are copied with memcpy.
        if (ioSize != sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
        // The caller owns the text it is handed.
        *static_cast<AudioStringRef*>(outData) = std::make_unique<std::string>(*text);
        return kAudioHardwareNoError;
    }
    if (const auto* list = std::get_if<PropertyValue::DeviceList>(&value.value)) {
        // As many ids as fit; the size says how many that was.
        const std::size_t count = std::min<std::size_t>(list->ids.size(), ioSize / sizeof(AudioObjectID));
        if (count > 0) std::memcpy(out, list->ids.data(), count * sizeof(AudioObjectID));  // else both may be null
        // With three 4-byte ids and room for 10 bytes, 10 / 4 gives two ids, and ioSize becomes 8.
        // A short block is thus a success with a cut list, not a size error.
        ioSize = UInt32(count * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // The last kind left, taken with std::get, which throws if an alternative was added without a
    // branch above.
    const auto& configuration = std::get<PropertyValue::StreamConfiguration>(value.value);
    const UInt32 needed = streamConfigurationSize(configuration.buffers.size());
    // A larger block is accepted and ioSize is lowered to what was written. A block sized by an
    // earlier query is refused if the aggregate has gained buffers in between, so the caller has
    // to ask for the size again.
    if (ioSize < needed) return kAudioHardwareBadPropertySizeError;
    // Field by field: the caller's block need not be aligned for an AudioBufferList.
    std::memset(out, 0, needed);
    const auto count = UInt32(configuration.buffers.size());
    std::memcpy(out + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof(count));
    for (std::size_t i = 0; i < configuration.buffers.size(); ++i) {
        // Only the channel count is filled in; the byte size of 0 and the null data pointer say
        // that the list describes a layout and carries no samples.
        const AudioBuffer buffer{configuration.buffers[i], 0, nullptr};
        std::memcpy(out + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer, sizeof(buffer));
    }
    ioSize = needed;
    return kAudioHardwareNoError;
}

// The one writable property is an aggregate's buffer frame size, at global scope on the main
// element. The tests run from the object to the property, then the size, the pointer and the
// range, and the first that fails decides the status.
OSStatus SimHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                                      const void* data) {
    // Declared outside the locked block because applyFrameSize, which takes mutex_ itself, is
    // called after the block ends.
    UInt32 frames;
    {
        std::lock_guard lock(mutex_);
        // Has to come before the read below, which would still find an aggregate that is being
        // destroyed and answer for it.
        if (destroying_.count(object)) return kAudioHardwareBadObjectError;  // gone for the caller
        const bool frameSize = aggregates_.count(object) && address.mSelector == kAudioDevicePropertyBufferFrameSize &&
                               address.mScope == kAudioObjectPropertyScopeGlobal &&
                               address.mElement == kAudioObjectPropertyElementMain;
        // Reading the property first picks the right refusal: an unknown id or property gets its
        // own error, and only something readable, such as a device's name, is reported as an
        // illegal operation.
        if (!frameSize) {
            PropertyValue value;
            const OSStatus status = readProperty(object, address, value);
            return status != kAudioHardwareNoError ? status : kAudioHardwareIllegalOperationError;  // read-only
        }
        if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        if (!data) return kAudio_ParamError;
        std::memcpy(&frames, data, sizeof(frames));
        // With a range of 15 to 4096, a write of 8 becomes 15 and one of 10000 becomes 4096,
        // unless the mode is reject. std::clamp requires min <= max, which parseScenario checks
        // for a scenario's range.
        const UInt32 clamped = std::clamp(frames, frameSizeRange_.min, frameSizeRange_.max);
        if (clamped != frames && frameSizeOutOfRange_ == SimFrameSizeOutOfRange::reject)
            return kAudioHardwareIllegalOperationError;  // refused, as Core Audio may: nothing changes
        frames = clamped;
        // The job holds the id and the clamped size, not a pointer to the aggregate, which may be
        // gone when the delay ends. It also holds this, so the object must outlive its pending
        // jobs.
        if (frameSizeDelayMs_ > 0) {
            // Writes take effect in the order they were made, each its delay after it.
            timer_.schedule(std::chrono::milliseconds(frameSizeDelayMs_),
                            [this, object, frames] { applyFrameSize(object, frames); });
            return kAudioHardwareNoError;
        }
    }
    applyFrameSize(object, frames);
    return kAudioHardwareNoError;
}

// Shared by the immediate and the delayed write, so it looks the aggregate up afresh under the
// lock. Writing the size already in force returns early and calls no listener.
void SimHardware::applyFrameSize(AudioObjectID id, UInt32 frames) {
    {
        std::lock_guard lock(mutex_);
        const auto aggregate = aggregateWithId(id);
        // Destroyed meanwhile, or no change: nobody to tell.
        if (!aggregate || aggregate->frameSize == frames) return;
        // The IO path picks the new size up at its next cycle.
        aggregate->frameSize = frames;
        reservePlayLines(*aggregate);
    }
    // Sent after the lock is released, with the new size already stored, so whoever reads the
    // property in response finds the new value.
    notify(id, kAudioDevicePropertyBufferFrameSize);
}
