// The simulator's sine signals, made without a sin call per sample: a rotating phasor. The phase
// lives as its cosine and sine; a cycle starts eight lanes at the phasor turned by 0 to 7 steps and
// turns each lane by eight steps per group of eight samples, so the lanes' multiplications do not
// wait on one another. At the end of the cycle the phasor turns by the whole cycle at once and is
// scaled back onto the unit circle, so rounding neither drifts the phase within a cycle nor grows
// or shrinks the level from one cycle to the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// cos and sin of a sine's phase, carried from one cycle to the next.
struct SimPhasor {
    double re = 1.0;
    double im = 0.0;
};

// The turns of one sine at one rate for cycles of one frame count, worked out when any of those
// changes (cos and sin calls); render() then uses them on the IO thread.
class SimSineSteps {
public:
    static constexpr std::size_t kLanes = 8;

    SimSineSteps() = default;
    SimSineSteps(double frequency, double rate, std::uint32_t frames);

    // Writes `frames` samples sin(phase + n × 2π × frequency ÷ rate), n from 0, to out[n], and moves
    // the phasor on by that many samples. Real-time safe.
    void render(double* out, SimPhasor& phasor) const;

    std::uint32_t frames() const { return frames_; }

private:
    std::array<double, kLanes> laneRe_{};  // the phasor turned by 0 … 7 steps
    std::array<double, kLanes> laneIm_{};
    double groupRe_ = 1.0;  // turned by kLanes steps
    double groupIm_ = 0.0;
    double cycleRe_ = 1.0;  // turned by the whole cycle
    double cycleIm_ = 0.0;
    std::uint32_t frames_ = 0;
};
