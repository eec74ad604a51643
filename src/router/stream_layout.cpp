/*
 * Reads a device's buffers and works out whose part is missing from an aggregate. The expected
 * layout is rebuilt from both devices' layouts at each call, so no state is kept.
 */
#include "router/stream_layout.hpp"

#include "hardware/device_properties.hpp"

StreamLayout streamLayout(AudioHardware& hardware, AudioObjectID device) {
    return {bufferChannelCounts(hardware, device, kAudioObjectPropertyScopeInput),
            bufferChannelCounts(hardware, device, kAudioObjectPropertyScopeOutput)};
}

namespace {

std::vector<UInt32> joined(const std::vector<UInt32>& first, const std::vector<UInt32>& second) {
    std::vector<UInt32> buffers(first);
    buffers.insert(buffers.end(), second.begin(), second.end());
    return buffers;
}

}  // namespace

StreamLayout joinedLayout(const StreamLayout& madi, const StreamLayout& interface) {
    return {joined(madi.inputs, interface.inputs), joined(madi.outputs, interface.outputs)};
}

std::optional<RoutedSide> missingSide(const StreamLayout& aggregate, const StreamLayout& madi,
                                      const StreamLayout& interface) {
    const StreamLayout whole = joinedLayout(madi, interface);
    std::optional<RoutedSide> missing;
    const auto scope = [&](const std::vector<UInt32>& shown, const std::vector<UInt32>& expected,
                           const std::vector<UInt32>& interfaceOnly) {
        // Must come first: a MADI device without buffers in this scope makes the whole equal to
        // the interface's list, and then nothing is missing.
        if (shown == expected) return;
        // With MADI {64} and interface {8} the whole is {64, 8}: {8} blames the MADI device, {64}
        // or {} the interface. value_or keeps an interface the inputs already blamed.
        if (shown == interfaceOnly) missing = missing.value_or(RoutedSide::madi);
        else missing = RoutedSide::interface;
    };
    scope(aggregate.inputs, whole.inputs, interface.inputs);
    scope(aggregate.outputs, whole.outputs, interface.outputs);
    return missing;
}
