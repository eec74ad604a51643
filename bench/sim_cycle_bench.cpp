// The simulator's own IO cycle on the built-in device set: MADI Card and Desk Interface in one
// aggregate at 64 frames, every input filled from its signal, outputs zeroed and delivered (peaks,
// last samples, silence), with an IO procedure that does nothing. Stepped, so no pacing or wake-up
// is in the figure: that is what process_figures.py measures in a running process.
#include "hardware/sim/sim_hardware.hpp"
#include "hardware/sim/sim_scenario.hpp"
#include "json/json.hpp"
#include "process/command_line.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>

namespace {

OSStatus idle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
              const AudioTimeStamp*, void*) {
    return 0;
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "sim_cycle_bench: %s\n", what);
    std::abort();
}

// signals: 0 keeps the built-in sines, 1 puts a constant on every input instead.
void BM_SimCycle(benchmark::State& state) {
    SimScenario scenario = builtinScenario();
    scenario.inputDelayMs = 0;
    if (state.range(1) == 1)
        for (auto& device : scenario.devices)
            for (auto& signal : device.signals) signal = 0.5;
    SimHardware hardware(scenario, SimPacing::stepped);
    const JsonObject description{{"name", "Bench"}, {"uid", "bench-aggregate"}, {"private", 1}, {"master", "sim-madi"},
                                 {"subdevices", JsonArray{JsonObject{{"uid", "sim-madi"}, {"drift", 0}},
                                                          JsonObject{{"uid", "sim-desk"}, {"drift", 1}}}}};
    AudioObjectID aggregate = 0;
    require(hardware.createAggregateDevice(description, aggregate) == 0, "no aggregate");
    const auto frames = static_cast<UInt32>(state.range(0));
    const AudioObjectPropertyAddress frameSize{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    require(hardware.setPropertyData(aggregate, frameSize, sizeof frames, &frames) == 0, "frame size refused");
    AudioDeviceIOProcID proc = nullptr;
    require(hardware.createIOProcID(aggregate, idle, nullptr, proc) == 0 && hardware.deviceStart(aggregate, proc) == 0,
            "no IO procedure");
    hardware.runCycles(1);  // the first cycle works out the fills
    for (auto _ : state) hardware.runCycles(1);
    state.SetItemsProcessed(state.iterations() * 72 * state.range(0));  // input samples filled
    // CPU seconds per second of audio at 48 kHz: the time of a cycle times cycles a second.
    state.counters["cpu_s_per_s_48k"] = benchmark::Counter(
        double(state.range(0)) / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_SimCycle)->ArgNames({"frames", "constant"})->ArgsProduct({{64, 512}, {0, 1}});

namespace {

const ProgramUsage program{"sim_cycle_bench", "[--benchmark_... flags]",
                           "Times the simulator's IO cycle on the built-in device set (no pacing).\n",
                           benchmark::PrintDefaultHelp};

}  // namespace

// Google Benchmark reads the rest of the command line; an unknown flag is a usage error.
int main(int argc, char** argv) {
    answerHelpOrVersion(program, argc, argv);
    benchmark::Initialize(&argc, argv);
    if (argc > 1) refuseUsage(program, "unknown argument " + printableText(argv[1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
