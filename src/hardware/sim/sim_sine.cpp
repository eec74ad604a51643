#include "hardware/sim/sim_sine.hpp"

#include <cmath>
#include <numbers>

namespace {

// cos and sin of `steps` steps of `frequency ÷ rate` turns. Whole turns go first, by an exact fmod
// (and frequency × steps is exact for whole hertz), so the angle is as precise as a double allows
// however long the cycle: any error here would repeat every cycle and add up to a drifting phase.
void turn(double frequency, double rate, double steps, double& re, double& im) {
    const double angle = 2.0 * std::numbers::pi * (std::fmod(frequency * steps, rate) / rate);
    re = std::cos(angle);
    im = std::sin(angle);
}

}  // namespace

SimSineSteps::SimSineSteps(double frequency, double rate, std::uint32_t frames) : frames_(frames) {
    for (std::size_t k = 0; k < kLanes; ++k) turn(frequency, rate, double(k), laneRe_[k], laneIm_[k]);
    turn(frequency, rate, double(kLanes), groupRe_, groupIm_);
    turn(frequency, rate, double(frames), cycleRe_, cycleIm_);
}

void SimSineSteps::render(double* out, SimPhasor& phasor) const {
    double re[kLanes];
    double im[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
        re[k] = phasor.re * laneRe_[k] - phasor.im * laneIm_[k];
        im[k] = phasor.re * laneIm_[k] + phasor.im * laneRe_[k];
    }
    std::size_t n = 0;
    for (; n + kLanes <= frames_; n += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) out[n + k] = im[k];
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double nextRe = re[k] * groupRe_ - im[k] * groupIm_;
            im[k] = re[k] * groupIm_ + im[k] * groupRe_;
            re[k] = nextRe;
        }
    }
    for (std::size_t k = 0; n + k < frames_; ++k) out[n + k] = im[k];

    const double nextRe = phasor.re * cycleRe_ - phasor.im * cycleIm_;
    const double nextIm = phasor.re * cycleIm_ + phasor.im * cycleRe_;
    const double scale = 1.0 / std::sqrt(nextRe * nextRe + nextIm * nextIm);
    phasor = {nextRe * scale, nextIm * scale};
}
