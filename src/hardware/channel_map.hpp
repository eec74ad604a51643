// Where each channel of a device lives in the buffer lists an IO procedure receives. Built once at
// the start of a run, so the render path only does index arithmetic. Main queue only.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <cstdint>
#include <vector>

struct ChannelSlot {
    std::int32_t buffer;   // position of the buffer in the list, from 0
    std::int32_t channel;  // position among the channels interleaved in that buffer, from 0
    std::int32_t stride;   // channels interleaved in that buffer

    bool operator==(const ChannelSlot&) const = default;
};

using ChannelMap = std::vector<ChannelSlot>;

// The map of a device in one direction ('inpt' or 'outp'); empty when unreadable.
ChannelMap channelMap(AudioHardware& hardware, AudioObjectID device, AudioObjectPropertyScope scope);

// The pure half: a map from the channel counts of the buffers, in order.
ChannelMap channelMapFromCounts(const std::vector<UInt32>& bufferChannels);
