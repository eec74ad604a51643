// Compiled routes: what the render callback follows, with nothing but index arithmetic.
#pragma once

#include <cstdint>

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
