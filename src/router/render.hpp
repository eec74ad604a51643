// The render callback's work, as free functions over the state the Router shares with the IO
// thread, so tests and the benchmark run the very code the IO procedure runs.
//
// Real-time rules for everything here: nothing allocates, nothing blocks, nothing is looked up, and
// nothing calls the system; the only synchronisation is a few atomic operations.
#pragma once

#include "hardware/platform_types.hpp"
#include "router/plan_handover.hpp"
#include "router/render_plan.hpp"

#include <cstdint>

// How one IO cycle went.
enum class CycleResult {
    noOutput,  // no output list: nothing written, no plan taken
    noInput,   // outputs silenced, no plan taken
    planned,   // the lists had the plan's shape: outputs written as silenced and then mixed
    mixed,     // they had not: outputs silenced, then every usable route added in, one by one
};

// Sets flush-to-zero and denormals-are-zero for the calling thread, if they are not set yet (MXCSR
// on x86-64, FPCR.FZ on arm64; nothing elsewhere): a denormal sample or product then counts as 0
// rather than costing a microcode assist per operation on many cores. The IO thread's first act.
void flushDenormalsToZero() noexcept;

// Sets every byte of every output buffer that has data to zero; buffers without data are left alone.
void silenceOutputs(AudioBufferList& output) noexcept;

// Writes the outputs as silencing them and then adding each entry's source channel, times its
// gain, into its destination channel would, in entry order, and raises peaks[slot] of each entry by
// its source's magnitudes, a NaN counting as infinite: the same sums and the same peaks as following
// the entries one sample at a time. An output sample that is not finite once every entry is in is
// written as 0 and added to `invalidSamples`. Entries whose buffers are missing this cycle, or say
// another stride than their route was bound to, are skipped; a partial frame at the end of a buffer
// is left out. Ramps move on by the frames rendered. `peaks` holds the plan's peak slots
// (plan.peaks->slots() of them).
CycleResult renderPlan(RenderPlan& plan, float* peaks, const AudioBufferList& input, AudioBufferList& output,
                       std::uint64_t& invalidSamples) noexcept;

// The frames of a cycle, from its first buffer of any channel (the outputs first); 0 when no buffer
// has one.
std::uint32_t cycleFrames(const AudioBufferList* input, const AudioBufferList* output) noexcept;

// One whole IO cycle: takes the plan published last, starts its ramps from the crosspoints' gains
// when it is new, follows it, and leaves the gains reached in the crosspoints. Adds the output
// samples it wrote as 0 for not being finite to `invalidSamples`.
CycleResult renderCycle(PlanHandover& handover, Crosspoints& crosspoints, const AudioBufferList* input,
                        AudioBufferList* output, std::uint64_t& invalidSamples) noexcept;
