// The simulator's sine generator against std::sin: frequency, level and phase over many cycles and
// across cycle boundaries and frame size changes, and the exact crests that meters read back.
#include "hardware/sim/sim_scenario.hpp"
#include "hardware/sim/sim_sine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <variant>
#include <vector>

namespace {

// amplitude × sin(2π × frequency × n ÷ rate), the phase reduced exactly in integers first, so that
// the reference itself loses nothing however far n goes.
double reference(std::uint64_t frequency, std::uint64_t rate, double amplitude, std::uint64_t n) {
    const auto turns = double((frequency * n) % rate) / double(rate);
    return amplitude * std::sin(2.0 * std::numbers::pi * turns);
}

}  // namespace

TEST(SimSine, follows_std_sin_over_many_cycles_whatever_the_frame_sizes) {
    struct Case {
        std::uint64_t frequency;
        std::uint64_t rate;
        double amplitude;
        std::vector<std::uint32_t> frames;  // taken in turn, cycle after cycle
    };
    const Case cases[] = {
        {1000, 48000, 0.5, {64}},
        {750, 48000, 1.0, {15}},             // fewer frames than two groups of lanes
        {441, 44100, 0.25, {512}},
        {997, 48000, 1.0, {4096}},           // a prime frequency over the longest cycle
        {23999, 48000, 1.0, {17}},           // just under half the rate
        {20000, 44100, 1.0, {7, 64, 4096}},  // frame size changes: the phase runs on
        {0, 48000, 1.0, {64}},               // no frequency: the phase stands still, at zero
    };
    constexpr std::uint64_t kSamples = 1'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frequency << " Hz at " << c.rate);
        std::vector<SimSineSteps> steps;
        for (const std::uint32_t frames : c.frames) steps.emplace_back(double(c.frequency), double(c.rate), frames);
        SimPhasor phasor;
        std::vector<double> out(4096);
        double worst = 0;
        std::uint64_t worstAt = 0;
        std::uint64_t n = 0;
        for (std::size_t cycle = 0; n < kSamples; ++cycle) {
            const SimSineSteps& step = steps[cycle % steps.size()];
            step.render(out.data(), phasor);
            for (std::uint32_t j = 0; j < step.frames(); ++j, ++n) {
                const double error = std::fabs(c.amplitude * out[j] - reference(c.frequency, c.rate, c.amplitude, n));
                if (error > worst) worst = error, worstAt = n;
            }
        }
        // A float sample resolves 2^-25 (3e-8) of the level at best; the generator stays far below
        // that. Its error is rounding that adds up cycle by cycle, about 1e-16 a cycle, so a million
        // samples in 15-frame cycles come to about 1e-11.
        EXPECT_LE(worst, 1.0e-10 * c.amplitude) << "at sample " << worstAt;
    }
}

TEST(SimSine, the_built_in_sines_crest_at_exactly_their_levels_cycle_after_cycle) {
    // Meters on the built-in set read back the very dBFS numbers only if every crest sample is the
    // amplitude itself, rounded to float, and none goes beyond it.
    for (const SimDeviceDefinition& device : builtinScenario().devices)
        for (const SimSignal& signal : device.signals) {
            const auto* sine = std::get_if<SimSine>(&signal);
            if (!sine) continue;
            SCOPED_TRACE(::testing::Message() << device.uid << " " << sine->frequency << " Hz, " << sine->amplitude);
            const SimSineSteps steps(sine->frequency, device.rate.value_or(48000.0), 64);
            SimPhasor phasor;
            std::vector<double> out(64);
            float peak = 0;
            int crests = 0;
            for (int cycle = 0; cycle < 20'000; ++cycle) {
                steps.render(out.data(), phasor);
                for (const double unit : out) {
                    const auto sample = static_cast<float>(sine->amplitude * unit);  // as the IO cycle writes it
                    peak = std::max(peak, std::fabs(sample));
                    crests += std::fabs(sample) == static_cast<float>(sine->amplitude);
                }
            }
            EXPECT_EQ(peak, static_cast<float>(sine->amplitude));
            EXPECT_GE(crests, 20'000 * 64 / 100);  // two crests a period, at most 100 samples a period here
        }
}
