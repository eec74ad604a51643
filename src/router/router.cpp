#include "router/router.hpp"

#include "router/route_gain.hpp"

#include <algorithm>

Router::Router(AudioHardware& hardware, MainQueue& queue, Output& output)
    : hardware_(hardware),
      queue_(queue),
      output_(output),
      handover_(std::make_unique<PlanHandover>(compileRenderPlan({}, 1))),
      crosspoints_(std::make_unique<Crosspoints>()),
      counters_(std::make_unique<CycleCounters>()),
      fadeMs_(defaultFadeMs) {}

// A silent teardown that does not wait: nobody listens any more.
Router::~Router() {
    stop(/*silent=*/true, Ending::cut);
    watchListedRates({});  // every listener that refers to this Router goes with it
}

void Router::setFade(std::optional<double> milliseconds) {
    if (milliseconds) fadeMs_ = *milliseconds;
}

// One writer, so a plain load and store count without a locked instruction.
void CycleCounters::count(bool silent, std::uint32_t cycleFrames, std::uint64_t nanoseconds,
                          std::uint64_t invalid) noexcept {
    const auto add = [](std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    };
    add(cycles, 1);
    if (silent) add(silentCycles, 1);
    add(frames, cycleFrames);
    if (cycleFrames > 0) lastFrames.store(cycleFrames, std::memory_order_relaxed);
    add(renderNanoseconds, nanoseconds);
    if (invalid > 0) add(invalidSamples, invalid);
    if (nanoseconds > longestRenderNanoseconds.load(std::memory_order_relaxed)) {
        // Its frames first, released with the time: a reader that sees the time sees them too.
        longestRenderFrames.store(cycleFrames, std::memory_order_relaxed);
        longestRenderNanoseconds.store(nanoseconds, std::memory_order_release);
    }
}

void CycleCounters::reset() noexcept {
    for (auto* counter : {&cycles, &silentCycles, &frames, &renderNanoseconds, &longestRenderNanoseconds, &invalidSamples})
        counter->store(0, std::memory_order_relaxed);
    lastFrames.store(0, std::memory_order_relaxed);
    longestRenderFrames.store(0, std::memory_order_relaxed);
}
