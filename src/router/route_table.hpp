// Compiled routes: what the render callback follows, with nothing but index arithmetic.
#pragma once

#include "hardware/channel_map.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One compiled route. A dropped route is {0, 0, 0, 1, 0, 0, 1}: its strides are 1, never 0, so no
// record ever carries a zero stride. A usable one copies its slots from the channel maps, so
// 0 <= channel < stride for both ends; the render callback relies on that without testing it.
struct Route {
    std::int32_t valid;
    std::int32_t inBuffer;
    std::int32_t inChannel;
    std::int32_t inStride;
    std::int32_t outBuffer;
    std::int32_t outChannel;
    std::int32_t outStride;

    bool operator==(const Route&) const = default;
};

inline constexpr Route droppedRoute{0, 0, 0, 1, 0, 0, 1};

// The most routes a table holds; route positions past it are ignored.
inline constexpr std::int64_t maxRoutes = 256;

// Where a side's channels begin in the aggregate device, per direction.
struct SideOffset {
    std::int64_t inputs;
    std::int64_t outputs;

    bool operator==(const SideOffset&) const = default;
};

// One route object ({"from", "in", "to", "out"}, and how it sounds: route_gain.hpp) against the aggregate's channel maps and the side
// offsets: its record, or droppedRoute when it cannot be used. Pure; main queue or anywhere.
Route compileRoute(const JsonValue& route, const ChannelMap& inMap, const ChannelMap& outMap,
                   const std::map<std::string, SideOffset>& firstOffset);

struct CompiledRoutes {
    std::vector<Route> records;          // one per considered position, at most maxRoutes
    std::vector<float> gains;            // the gain each asks for (route_gain.hpp), one per record
    std::vector<std::int64_t> dropped;  // positions of the dropped records, ascending
};

// The route objects of a start or routes command, or none when its "routes" is absent or not a list
// of objects. The command's own, never a copy: copying 256 routes and freeing the copy cost about as
// much as compiling and handing over their plan.
const JsonArray& commandRoutes(const JsonObject& command);

// A whole list: positions from maxRoutes on are ignored, every other keeps its slot.
CompiledRoutes compileRoutes(const JsonArray& list, const ChannelMap& inMap, const ChannelMap& outMap,
                             const std::map<std::string, SideOffset>& firstOffset);
