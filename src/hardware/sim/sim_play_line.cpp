#include "hardware/sim/sim_play_line.hpp"

#include <algorithm>
#include <cstring>

void SimPlayLine::reserve(std::size_t channels, std::uint64_t delay, UInt32 frames) {
    delay = std::min(delay, kSimMaxPlayDelay);
    const std::uint64_t needed = 2 * std::uint64_t(frames) + delay;
    if (channels == channels_ && delay == delay_ && needed <= capacity_) return;
    std::vector<float> rows(needed * channels, 0.0f);
    if (channels == channels_ && !idle_)
        for (std::uint64_t t = playedTo_; t < queuedTo_; ++t)
            std::memcpy(rows.data() + (t % needed) * channels, row(t), channels * sizeof(float));
    else
        idle_ = true;
    rows_ = std::move(rows);
    channels_ = channels;
    delay_ = delay;
    capacity_ = needed;
}

void SimPlayLine::playUntil(std::uint64_t now, float* played) noexcept {
    if (capacity_ == 0 || channels_ == 0) return;
    if (idle_) {
        playedTo_ = queuedTo_ = now;
        idle_ = false;
        return;
    }
    if (now <= playedTo_) return;
    std::memcpy(played, row(now - 1), channels_ * sizeof(float));
    // Played rows go back to silence, so that a row nothing is handed to in time plays none. Rows
    // older than a whole ring share their places with newer ones.
    for (std::uint64_t t = now - std::min(now - playedTo_, capacity_); t < now;) {
        const std::uint64_t run = std::min(now - t, capacity_ - t % capacity_);  // up to the ring's end
        std::memset(row(t), 0, run * channels_ * sizeof(float));
        t += run;
    }
    playedTo_ = now;
    queuedTo_ = std::max(queuedTo_, now);
}

void SimPlayLine::queue(std::uint64_t now, UInt32 frames, const float* data, UInt32 channels,
                        std::size_t first) noexcept {
    // A frame size the line has no room for yet (reserve follows every change) is not kept.
    if (idle_ || 2 * std::uint64_t(frames) + delay_ > capacity_ || first + channels > channels_) return;
    const std::uint64_t start = now + frames + delay_;
    for (UInt32 j = 0; j < frames; ++j)
        std::memcpy(row(start + j) + first, data + std::size_t(j) * channels, channels * sizeof(float));
    queuedTo_ = std::max(queuedTo_, start + frames);
}

void SimPlayLine::discard() {
    std::fill(rows_.begin(), rows_.end(), 0.0f);
    idle_ = true;
}
