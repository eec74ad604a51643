// The way from a device's outputs to its converters. A cycle that starts at sample time T with F
// frames hands the device its frames, and the converters play frame k of them at T + F + delay + k:
// one buffer, then the device's output latency and safety offset (the delay) later. By the time a
// cycle starts, everything due before it has been played. Stopping the device's IO discards what has
// not been played yet, as stopping real hardware drops what is on its way.
//
// Frames are kept by the sample time at which they play, one row of the device's output channels
// each, in a ring of at least two buffers and the delay. Threads: every call is made with the
// simulator's lock held; playUntil and queue are the IO path's and allocate nothing, reserve and
// discard are not.
#pragma once

#include "hardware/platform_types.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// The longest delay the line keeps, in frames (1.4 s at 48 kHz): a larger latency and safety offset
// play as this much.
inline constexpr std::uint64_t kSimMaxPlayDelay = 65536;

class SimPlayLine {
public:
    // Room for cycles of up to `frames` frames over `channels` channels, `delay` frames on (at most
    // kSimMaxPlayDelay). What is on its way stays, unless the channels change.
    void reserve(std::size_t channels, std::uint64_t delay, UInt32 frames);
    // IO path: the converters have played everything due before `now`; the last of it goes to
    // `played` (one sample per channel), and silence where nothing was handed over in time.
    void playUntil(std::uint64_t now, float* played) noexcept;
    // IO path: a cycle at sample time `now` of `frames` frames hands over one buffer of `channels`
    // interleaved channels, the device's channels from `first` on.
    void queue(std::uint64_t now, UInt32 frames, const float* data, UInt32 channels, std::size_t first) noexcept;
    // Drops everything not played yet; the next cycle starts the line afresh.
    void discard();

private:
    float* row(std::uint64_t time) noexcept { return rows_.data() + (time % capacity_) * channels_; }

    std::size_t channels_ = 0;
    std::uint64_t delay_ = 0;
    std::uint64_t capacity_ = 0;  // rows
    std::vector<float> rows_;     // capacity_ × channels_; rows before playedTo_ hold zeros
    bool idle_ = true;            // nothing on its way: the next cycle sets the clock
    std::uint64_t playedTo_ = 0;  // everything due before this has been played
    std::uint64_t queuedTo_ = 0;  // nothing is due from this on
};
