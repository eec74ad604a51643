// The render callback's work, as free functions over the state the Router shares with the IO
// thread, so tests and the benchmark run the very code the IO procedure runs.
//
// Real-time rules for everything here: nothing allocates, nothing blocks, nothing is looked up, and
// the only system-level operations are the try-lock and the unlock.
#pragma once

#include "hardware/platform_types.hpp"
#include "router/render_plan.hpp"
#include "router/router_lock.hpp"

#include <cstdint>
#include <memory>

// How one IO cycle went.
enum class CycleResult {
    noOutput,  // no output list: nothing written, lock not tried
    noInput,   // outputs silenced, lock not tried
    lockBusy,  // outputs silenced, the table was not followed this cycle
    planned,   // the lists had the plan's shape: outputs written as silenced and then mixed
    mixed,     // they had not: outputs silenced, then every usable route added in, one by one
};

// Sets every byte of every output buffer that has data to zero; buffers without data are left alone.
void silenceOutputs(AudioBufferList& output) noexcept;

// Writes the outputs as silencing them and then adding each usable record's source channel into
// its destination channel would, and raises peaks[i] for record i: the same sums, in the same
// order, and the same peaks as following the records one sample at a time. Records whose buffers
// are missing this cycle are skipped; a partial frame at the end of a buffer is left out. Expects
// the lock that guards the plan and the peaks held.
CycleResult renderPlan(RenderPlan& plan, float* peaks, const AudioBufferList& input, AudioBufferList& output) noexcept;

// One whole IO cycle: follows the plan if the lock is free at once, else silences the outputs.
// plan is the guarded field itself, not a copy, since it may be read only while the lock is held.
CycleResult renderCycle(RouterLock& lock, const std::unique_ptr<RenderPlan>& plan, float* peaks,
                        const AudioBufferList* input, AudioBufferList* output) noexcept;
