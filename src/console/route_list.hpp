// The console's route list: what a person edits, what the `routes` member of `start` and `routes`
// carries, and what a route file holds (a JSON array of route objects, the same shape). A route's
// gain, mute and polarity travel only when they are not the defaults, so a plain route reads as one.
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Side { madi, interface };

struct ConsoleRoute {
    Side from = Side::madi;
    std::int64_t in = 1;
    Side to = Side::interface;
    std::int64_t out = 1;
    double gain = 0.0;  // dB
    bool mute = false;
    bool invert = false;  // polarity
    bool operator==(const ConsoleRoute&) const = default;
};

// The router uses the first 256 routes of a list; the console keeps lists within that.
inline constexpr std::size_t maxRoutes = 256;
// Channel numbers a person can enter: from 1, and short enough for the table's columns.
inline constexpr std::int64_t maxChannel = 9999;
// The gains a person can give a route, in dB: the router takes nothing above +24, and below -60 a
// route is as good as muted.
inline constexpr double lowestGainDb = -60.0;
inline constexpr double highestGainDb = 24.0;

// "madi" or "interface", as the protocol spells the side.
std::string_view sideKey(Side side);
// "MADI 1", "Interface 3": a channel as a person reads it.
std::string channelName(Side side, std::int64_t channel);

JsonObject routeObject(const ConsoleRoute& route);
JsonArray routeArray(const std::vector<ConsoleRoute>& routes);

// A route list from a JSON array of route objects. Every element must have "from" and "to" as
// "madi" or "interface" and "in" and "out" as whole numbers from 1 to maxChannel; "gain" may be a
// number of dB (held within lowestGainDb…highestGainDb), "mute" and "invert" true or false; at most
// maxRoutes elements. Otherwise nothing, with the reason (naming the position, from 1) in `error`.
std::optional<std::vector<ConsoleRoute>> readRouteArray(const JsonValue& value, std::string& error);

// The largest route file that loads: 256 routes, each with room for members of its own, fit many
// times over.
inline constexpr std::size_t maxRouteFileBytes = std::size_t(1) << 20;

// Route files. Loading reads the whole file as one JSON array (as readRouteArray); only a regular
// file of at most maxRouteFileBytes loads, anything else is refused at once with the reason. Saving
// writes one route per line to a new file beside the target that then replaces it, with the
// target's mode, so a failed save leaves the old file as it was.
std::optional<std::vector<ConsoleRoute>> loadRouteFile(const std::string& path, std::string& error);
bool saveRouteFile(const std::string& path, const std::vector<ConsoleRoute>& routes, std::string& error);
