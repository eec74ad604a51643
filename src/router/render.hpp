// The render callback's work, as free functions over the state the Router shares with the IO
// thread, so tests and the benchmark run the very code the IO procedure runs.
//
// Real-time rules for everything here: nothing allocates, nothing blocks, nothing is looked up, and
// the only system-level operations are the try-lock and the unlock.
#pragma once

#include "hardware/platform_types.hpp"
#include "router/route_table.hpp"
#include "router/router_lock.hpp"

#include <cstdint>
#include <memory>

// How one IO cycle went.
enum class CycleResult {
    noOutput,  // no output list: nothing written, lock not tried
    noInput,   // outputs silenced, lock not tried
    lockBusy,  // outputs silenced, the table was not followed this cycle
    mixed,     // outputs silenced, then every usable route added in
};

// Sets every byte of every output buffer that has data to zero; buffers without data are left alone.
void silenceOutputs(AudioBufferList& output) noexcept;

// Adds each usable record's source channel into its destination channel and raises peaks[i] for
// record i: the same sums, in the same order, and the same peaks as following the records one
// sample at a time. Records whose buffers are missing this cycle are skipped; a partial frame at
// the end of a buffer is left out. Expects silenced outputs and the lock that guards routes and
// peaks held. Its working memory, about 50 KB, is on the calling thread's stack.
void renderRoutes(const Route* routes, std::int64_t routeCount, float* peaks, const AudioBufferList& input,
                  AudioBufferList& output) noexcept;

// One whole IO cycle: silences the outputs, then follows the table if the lock is free at once.
// routes and routeCount are the guarded fields themselves, not copies, since they may be read only
// while the lock is held.
CycleResult renderCycle(RouterLock& lock, const std::unique_ptr<Route[]>& routes, const std::int64_t& routeCount,
                        float* peaks, const AudioBufferList* input, AudioBufferList* output) noexcept;
