// A route table compiled for the render callback. Built on the main queue, where allocating and
// looking things up is allowed, so that a cycle over buffer lists of the expected shape only
// follows it: which buffers are staged and in which scratch rows, where each route reads and
// writes, which route is the first into each output channel, and the gain each route goes to.
#pragma once

#include "router/route_table.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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

// One route as the plan follows it: its peak slot, the channels it reads and writes, as positions
// in the plan's channel pointer tables, and its entry.
struct PlanStep {
    std::int32_t slot;
    std::int32_t source;
    std::int32_t destination;
    std::int32_t entry;
};

// ---------------------------------------------------------------------------------------------
// Gains. Every route's contribution is its source times its gain; a change of gain ramps linearly
// over the fade, never in one step. What a route connects has a gain that outlasts tables, held in
// a crosspoint: a slot of the Router's that the route keeps while it is in a table and while it
// fades out after it has left, so that a plan swapped in mid-fade goes on from the gain reached.

// The most crosspoints: a full table and three more full tables still fading out.
inline constexpr std::int32_t maxCrosspoints = 4 * std::int32_t(maxRoutes);

// A crosspoint's gain as the IO thread left it, with the owner it was left for. A slot handed to
// another route takes a new owner, and a gain left for another owner counts as 0, so a route that
// is new to a slot starts from silence whatever the slot last held.
struct CrosspointGain {
    float gain = 0.0f;
    std::uint32_t owner = 0;  // 0: nobody's
};

// The Router's crosspoints, shared with the IO thread: one word each, loaded and stored whole.
class Crosspoints {
public:
    Crosspoints() : slots_(std::make_unique<std::atomic<std::uint64_t>[]>(std::size_t(maxCrosspoints))) {}

    CrosspointGain load(std::int32_t slot) const noexcept {
        const std::uint64_t word = slots_[std::size_t(slot)].load(std::memory_order_relaxed);
        return {std::bit_cast<float>(std::uint32_t(word)), std::uint32_t(word >> 32)};
    }
    void store(std::int32_t slot, CrosspointGain value) noexcept {
        slots_[std::size_t(slot)].store(std::uint64_t(value.owner) << 32 | std::bit_cast<std::uint32_t>(value.gain),
                                        std::memory_order_relaxed);
    }

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

// One route the plan mixes: a usable route of the table, or one that has left it and fades out.
struct PlanEntry {
    Route route;              // usable
    std::int32_t slot;        // its peak slot: its table position, or past the table when it has left
    std::int32_t crosspoint;  // below maxCrosspoints
    std::uint32_t owner;      // its owner of the crosspoint, not 0
    float target;             // the gain it goes to
};

// A ramp from `start` to `target` over `length` frames: frames 1 to length − 1 are multiplied by
// start + step × frame, with step = (target − start) ÷ length, each rounded as written; from frame
// length on, the gain is the target. A length below 2 is a step to the target at once.
inline float rampStep(float start, float target, std::int64_t length) noexcept { return (target - start) / float(length); }
inline float rampGain(float start, float step, std::int64_t frame) noexcept { return start + step * float(frame); }

// How the IO thread follows an entry's gain: working memory of the plan, set when the plan is
// taken up. Steady at the target once `done` reaches `length` − 1.
struct GainRamp {
    float start = 0.0f;
    float step = 0.0f;
    std::int64_t done = 0;    // frames of the ramp rendered
    std::int64_t length = 0;  // 0 when steady from the start
    bool ramping() const noexcept { return done + 1 < length; }
};

// Steady gains, as a cycle takes them: exactly 1 adds the source as it is, exactly 0 (mute, or a
// route faded out) adds nothing and only meters it, any other multiplies.
inline bool isUnity(float gain) noexcept { return gain == 1.0f; }
inline bool isSilent(float gain) noexcept { return gain == 0.0f; }

// Two banks of peak slots, one for the level reporter to read while the IO thread raises the other
// (PlanHandover). Plans of one table share them, so that a plan swapped in to tidy up, with the
// same table, loses no peak.
class PeakBanks {
public:
    explicit PeakBanks(std::int64_t slots)
        : slots_(std::max<std::int64_t>(slots, 1)), values_(std::make_unique<float[]>(std::size_t(2 * slots_))) {}
    float* bank(int which) noexcept { return values_.get() + which * slots_; }
    std::int64_t slots() const { return slots_; }

private:
    std::int64_t slots_;
    std::unique_ptr<float[]> values_;  // zeroed
};

struct RenderPlan {
    std::uint64_t serial = 0;   // from 1, in the order of compiling
    std::vector<Route> routes;  // the table itself, at most maxRoutes records
    std::vector<PlanEntry> entries;  // the routes mixed: the table's usable ones in order, then those leaving
    std::int64_t fadeFrames = 0;     // the length of a ramp to a new gain
    bool unity = true;               // every target is 1: once no ramp runs, the plain kernels serve
    std::shared_ptr<PeakBanks> peaks;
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

    // Working memory of the render callback, touched only by the IO thread once it has taken the
    // plan up: the channel pointer tables (rows fixed here, in-place channels set per cycle and
    // moved on per tile) and the scratch rows. Output rows no route writes stay +0 for good, like a silenced buffer.
    std::vector<const float*> sources;
    std::vector<float*> destinations;
    std::vector<std::int32_t> inPlaceSources;  // positions in the tables
    std::vector<std::int32_t> inPlaceDestinations;
    std::unique_ptr<float[]> inRows;
    std::unique_ptr<float[]> outRows;
    // Each entry's ramp, and how many ramps still run.
    std::vector<GainRamp> ramps;
    std::int64_t rampsRunning = 0;
};

// The plan of a table and the entries it mixes (their order is the order of the sums into a
// channel), with ramps of fadeFrames. `peaks`: the banks of an earlier plan of the same table, or
// null for new ones, cleared. Records past maxRoutes are left out. Main queue: allocates.
std::unique_ptr<RenderPlan> compileRenderPlan(std::vector<Route> routes, std::vector<PlanEntry> entries,
                                              std::int64_t fadeFrames, std::uint64_t serial,
                                              std::shared_ptr<PeakBanks> peaks = nullptr);

// The plan of a table at unity gain, every usable route at crosspoint slot = its position, no fade.
std::unique_ptr<RenderPlan> compileRenderPlan(std::vector<Route> routes, std::uint64_t serial = 1);
