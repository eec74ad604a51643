// The members of a route object and of a command that say how a route sounds and how a change of
// it is heard: gain, mute and polarity per route, and the fade of a change. Pure; main queue or
// anywhere.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <optional>

// The loudest gain a route takes, in dB.
inline constexpr double maxGainDb = 24.0;
// Gains below this, in dB, are silence: exactly 0, never a multiplier so small that its products
// are denormal (from about −759 dB a float gain is one itself).
inline constexpr double silentBelowDb = -150.0;
// How long a change of a route's gain takes, in milliseconds, unless a command says otherwise.
inline constexpr double defaultFadeMs = 20.0;
inline constexpr double maxFadeMs = 1000.0;
// A fade finished early, when changes come faster than fades end: this long from full scale to
// silence (CrosspointMap).
inline constexpr double hurriedFadeMs = 10.0;

// The gain a route object asks for, as a cycle multiplies by it: "gain" in dB (0 when absent or not
// a number; above maxGainDb counts as maxGainDb; below silentBelowDb it is 0), then 0 when "mute"
// is true, and negated when "invert" is true ("mute" and "invert" count as false unless true or
// false). A route with none of the three has gain 1 exactly.
float routeGain(const JsonValue& route);

// The "fade" member of a command, in milliseconds: a number from 0 on, above maxFadeMs counting as
// maxFadeMs; nothing when absent, negative or not a number.
std::optional<double> readFade(const JsonObject& command);

// A fade in frames at a rate, to the nearest frame; 0 when the rate is not a positive number.
std::int64_t fadeFrames(double fadeMs, double rate);
