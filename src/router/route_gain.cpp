/*
 * Turns what a route or command asks for into numbers the mix can use: a linear gain, a fade time
 * and a length in frames.
 */
#include "router/route_gain.hpp"

#include "wire/message_catalogue.hpp"

#include <algorithm>
#include <cmath>

float routeGain(const JsonValue& route) {
    if (!route.is_object()) return 1.0f;
    const auto& object = route.get_ref<const JsonObject&>();
    // A request for 30 dB is held to 24, a factor of about 15.8.
    const double db = std::min(readNumber(object, protocol::key::gain).value_or(0.0), maxGainDb);
    if (readBoolean(object, protocol::key::mute).value_or(false) || db < silentBelowDb) return 0.0f;
    // 10^(0 / 20) is 1 exactly, so a route without a gain is at unity.
    const auto gain = static_cast<float>(std::pow(10.0, db / 20.0));
    return readBoolean(object, protocol::key::invert).value_or(false) ? -gain : gain;
}

std::optional<double> readFade(const JsonObject& command) {
    const auto fade = readNumber(command, protocol::key::fade);
    // Written as a negation so that NaN is turned away too.
    if (!fade || !(*fade >= 0.0)) return std::nullopt;
    return std::min(*fade, maxFadeMs);
}

std::int64_t fadeFrames(double fadeMs, double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate)) return 0;
    // 20 ms at 48000 Hz gives 960 frames.
    return std::int64_t(std::llround(fadeMs * rate / 1000.0));
}
