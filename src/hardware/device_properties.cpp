/*
 * Reads audio object properties through the hardware interface and hands them back as plain
 * values: numbers, text, channel counts and device ids. Most failures come back as 0, an empty
 * string or an empty list rather than a status, so a caller cannot tell them from a real zero or
 * an empty value. Nothing is cached, so each call asks the hardware again. Variable-length
 * properties take two steps, first the size and then the data, and the answer may change between
 * them.
 */
#include "hardware/device_properties.hpp"

#include <cstddef>
#include <memory>

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

UInt32 u32Prop(AudioHardware& hardware, AudioObjectID object, AudioObjectPropertySelector selector,
               AudioObjectPropertyScope scope) {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    hardware.getPropertyData(object, address(selector, scope), size, &value);  // a failed read leaves 0
    return value;
}

std::string stringProp(AudioHardware& hardware, AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef text;
    UInt32 size = sizeof text;
    const OSStatus status = hardware.getPropertyData(object, address(selector), size, &text);
    // A read can succeed and still leave the slot empty, so the pointer is checked as well as the
    // status.
    if (status != kAudioHardwareNoError || !text) return {};
    return std::move(*text);
}

Float64 sampleRate(AudioHardware& hardware, AudioObjectID device) {
    Float64 rate = 0.0;
    UInt32 size = sizeof rate;
    hardware.getPropertyData(device, address(kAudioDevicePropertyNominalSampleRate), size, &rate);
    return rate;
}

std::vector<UInt32> bufferChannelCounts(AudioHardware& hardware, AudioObjectID device,
                                        AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress configuration = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (hardware.getPropertyDataSize(device, configuration, size) != kAudioHardwareNoError || size == 0) return {};

    // A block of exactly the reported size, aligned for the list; freed on every path.
    const std::size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    // The size is rounded up to whole units: with 16-byte units, 40 reported bytes take (40 + 15)
    // / 16 = 3 units, or 48 bytes.
    const auto block = std::make_unique<std::max_align_t[]>(words);
    UInt32 readSize = size;
    if (hardware.getPropertyData(device, configuration, readSize, block.get()) != kAudioHardwareNoError) return {};

    // Trust no count beyond the bytes that arrived.
    const auto* list = reinterpret_cast<const AudioBufferList*>(block.get());
    const std::size_t header = offsetof(AudioBufferList, mBuffers);
    // Also keeps the unsigned subtraction below from wrapping round to a huge room.
    if (readSize < header) return {};
    // With an 8-byte header and 16-byte buffers, 40 bytes read give room for 2, so a list claiming
    // 3 yields 2 counts.
    const std::size_t room = (readSize - header) / sizeof(AudioBuffer);
    const std::size_t buffers = std::min<std::size_t>(list->mNumberBuffers, room);

    std::vector<UInt32> counts;
    counts.reserve(buffers);
    for (std::size_t b = 0; b < buffers; ++b) counts.push_back(list->mBuffers[b].mNumberChannels);
    return counts;
}

std::int64_t channelCount(AudioHardware& hardware, AudioObjectID device, AudioObjectPropertyScope scope) {
    // Summed in 64 bits, so adding 32-bit counts does not wrap.
    std::int64_t total = 0;
    for (const UInt32 channels : bufferChannelCounts(hardware, device, scope)) total += channels;
    return total;
}

std::vector<AudioObjectID> allDevices(AudioHardware& hardware, OSStatus* status) {
    const AudioObjectPropertyAddress devices = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    const OSStatus sized = hardware.getPropertyDataSize(kAudioObjectSystemObject, devices, size);
    // Set before the early returns, so the caller can tell a failed size query from a system with
    // no devices.
    if (status) *status = sized;
    if (sized != kAudioHardwareNoError) return {};
    const std::size_t count = size / sizeof(AudioObjectID);
    if (count == 0) return {};
    std::vector<AudioObjectID> ids(count, kAudioObjectUnknown);
    UInt32 readSize = UInt32(count * sizeof(AudioObjectID));
    hardware.getPropertyData(kAudioObjectSystemObject, devices, readSize, ids.data());  // unfilled entries stay 0
    return ids;
}

AudioObjectID deviceWithUid(AudioHardware& hardware, const std::string& uid) {
    // An unreadable UID also comes back empty, so an empty search would match the first such
    // device.
    if (uid.empty()) return kAudioObjectUnknown;
    for (const AudioObjectID id : allDevices(hardware))
        if (id != kAudioObjectUnknown && stringProp(hardware, id, kAudioDevicePropertyDeviceUID) == uid) return id;
    return kAudioObjectUnknown;
}

std::optional<AudioValueRange> bufferFrameSizeRange(AudioHardware& hardware, AudioObjectID device) {
    AudioValueRange range{0.0, 0.0};
    UInt32 size = sizeof range;
    // A short read would leave part of the range at its preset 0, so it counts as no range, just
    // as a failure does.
    if (hardware.getPropertyData(device, address(kAudioDevicePropertyBufferFrameSizeRange), size, &range) !=
            kAudioHardwareNoError ||
        size != sizeof range)
        return std::nullopt;
    return range;
}
