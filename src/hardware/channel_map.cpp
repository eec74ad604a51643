#include "hardware/channel_map.hpp"

#include "hardware/device_properties.hpp"

#include <limits>

ChannelMap channelMapFromCounts(const std::vector<UInt32>& bufferChannels) {
    // Positions and counts are held in 32 signed bits; the map ends at the first buffer that does
    // not fit, rather than describing channels it cannot address.
    constexpr UInt32 largest = std::numeric_limits<std::int32_t>::max();
    ChannelMap map;
    const std::size_t buffers = std::min<std::size_t>(bufferChannels.size(), std::size_t(largest) + 1);
    for (std::size_t b = 0; b < buffers; ++b) {
        const UInt32 channels = bufferChannels[b];
        if (channels > largest) break;
        for (UInt32 c = 0; c < channels; ++c)
            map.push_back({std::int32_t(b), std::int32_t(c), std::int32_t(channels)});
    }
    return map;
}

ChannelMap channelMap(AudioHardware& hardware, AudioObjectID device, AudioObjectPropertyScope scope) {
    return channelMapFromCounts(bufferChannelCounts(hardware, device, scope));
}
