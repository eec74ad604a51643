// How a route object's gain, mute and polarity, and a command's fade, are read from the line the
// controller wrote.
#include "router/route_gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Text that does not decode becomes an object without fields.
JsonObject line(const std::string& text) {
    return decodeObjectLine(text).value_or(JsonObject{});
}

}  // namespace

// Gains are decibels turned into factors by 10^(dB/20): -6.0206 gives 0.5. Anything above 24 dB is
// held at 24, hugely negative values end at 0, and a value that is not a number counts as unity.
TEST(RouteGain, a_gain_is_read_as_written_and_one_too_large_to_hold_as_its_infinity) {
    struct Case {
        const char* gain;
        float expected;
    };
    // The ceiling as a factor: 10^1.2, about 15.85.
    const float plus24 = float(std::pow(10.0, 24.0 / 20.0));
    const Case cases[] = {
        {"0", 1.0f},         {"-6.0206", 0.5f},   {"24", plus24},      {"99", plus24},   {"1e308", plus24},
        {"1e400", plus24},   {"-1e308", 0.0f},    {"-1e400", 0.0f},    {"-1E+999", 0.0f}, {"null", 1.0f},
        {"\"-6\"", 1.0f},    {"true", 1.0f},
    };
    for (const Case& c : cases) {
        const JsonObject route = line(std::string(R"({"from":"madi","in":1,"to":"madi","out":1,"gain":)") + c.gain + "}");
        // The tolerance scales with the expected factor, so an expected 0 must be met exactly.
        EXPECT_NEAR(routeGain(JsonValue(route)), c.expected, 1e-6f * c.expected) << c.gain;
    }
    // Silence has no polarity: an inverted route too quiet to hear is +0, never -0.
    const float inverted = routeGain(JsonValue(line(R"({"gain":-1e400,"invert":true})")));
    // -0 compares equal to 0, so this check alone would miss a negative zero; the sign bit is
    // tested separately.
    EXPECT_EQ(inverted, 0.0f);
    EXPECT_FALSE(std::signbit(inverted));
}

TEST(RouteGain, a_fade_too_large_to_hold_is_the_longest_fade_and_a_negative_one_is_absent) {
    struct Case {
        const char* fade;
        std::optional<double> expected;
    };
    // A fade of "0" is a present value of 0.0, distinct from the nullopt of negative or
    // non-numeric ones. 999.5 passes unchanged, while 5000 is cut to maxFadeMs.
    const Case cases[] = {
        {"0", 0.0},           {"20", 20.0},         {"999.5", 999.5},        {"1000", maxFadeMs},
        {"5000", maxFadeMs},  {"1e400", maxFadeMs}, {"-1", std::nullopt},    {"-1e400", std::nullopt},
        {"null", std::nullopt}, {"\"20\"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readFade(line(std::string(R"({"cmd":"routes","fade":)") + c.fade + "}")), c.expected) << c.fade;
}
