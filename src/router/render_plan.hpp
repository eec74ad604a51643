// A route table compiled for the render callback. Built on the main queue, where allocating and
// looking things up is allowed, so that a cycle over buffer lists of the expected shape only
// follows it: which buffers are staged and in which scratch rows, where each route reads and
// writes, and which route is the first into each output channel.
#pragma once

#include "router/route_table.hpp"

#include <cstdint>
#include <memory>
#include <vector>

// Frames per tile while any buffer is staged: a 64-frame cycle is one tile, so each route's peak is
// folded once per cycle (32-frame tiles measured slower, the scratch of 72 channels per direction
// notwithstanding). Rows lie a little more than a tile apart, so that rows of different channels do
// not share cache sets in step.
inline constexpr std::int64_t stagedTile = 64;
inline constexpr std::int64_t rowPitch = stagedTile + 4;
// Tiles when nothing is staged: one-channel buffers want long runs.
inline constexpr std::int64_t unstagedTile = 1024;
// Scratch rows per direction beyond which a table is left to the route-by-route path.
inline constexpr std::int64_t maxScratchRows = 1024;

// A buffer the plan reads or writes, in list order.
struct PlanBuffer {
    std::int32_t index;     // position in its list
    std::int32_t stride;    // the channels it must carry, as its mNumberChannels must say
    std::int32_t firstRow;  // staged: the scratch row of its channel 0; stagedInPlace: used where it is
    // Where a cycle writes its data pointer: in place, its one channel's position in the pointer
    // table; staged, a spare position after the channels, which no route reads.
    std::int32_t entry;
};

inline constexpr std::int32_t stagedInPlace = -1;

// One route as the plan follows it: its peak slot, and the channels it reads and writes, as
// positions in the plan's channel pointer tables.
struct PlanStep {
    std::int32_t slot;
    std::int32_t source;
    std::int32_t destination;
};

struct RenderPlan {
    std::vector<Route> routes;  // the table itself, at most maxRoutes records
    // False when the records disagree about a buffer's stride, or need more scratch than allowed:
    // every cycle then takes the route-by-route path.
    bool followable = true;
    bool staged = false;  // some buffer is staged: tiles of stagedTile frames, else unstagedTile
    std::vector<PlanBuffer> inputs;
    std::vector<PlanBuffer> outputs;
    std::int64_t inputsNeeded = 0;   // buffers a list must hold: the highest index used + 1
    std::int64_t outputsNeeded = 0;
    // The leading one-channel buffers of each list, 0 to n - 1, all used in place: their pointers
    // are entries 0 to n - 1 of the table, so a cycle checks them and sets their pointers in a
    // straight run over the list. inputs and outputs list them too.
    std::int64_t inPlaceInputRun = 0;
    std::int64_t inPlaceOutputRun = 0;
    std::vector<PlanBuffer> stagedInputs;   // those of inputs and outputs with scratch rows
    std::vector<PlanBuffer> stagedOutputs;
    // Output buffers below outputsNeeded that no route writes, so they are silenced; the plan
    // writes every other one whole, and those from outputsNeeded on are silenced too.
    std::vector<std::int32_t> unwritten;
    // The first usable route into each output channel stores its samples; the others add theirs,
    // in table order after it. Sums per channel come in the table's order either way.
    std::vector<PlanStep> firstSteps;
    std::vector<PlanStep> addSteps;

    // Working memory of the render callback, touched only while it holds the lock: the channel
    // pointer tables (rows fixed here, in-place channels set per cycle and moved on per tile) and
    // the scratch rows. Output rows no route writes stay +0 for good, like a silenced buffer.
    std::vector<const float*> sources;
    std::vector<float*> destinations;
    std::vector<std::int32_t> inPlaceSources;  // positions in the tables
    std::vector<std::int32_t> inPlaceDestinations;
    std::unique_ptr<float[]> inRows;
    std::unique_ptr<float[]> outRows;
};

// The plan of a table; records past maxRoutes are left out. Main queue: allocates.
std::unique_ptr<RenderPlan> compileRenderPlan(std::vector<Route> routes);
