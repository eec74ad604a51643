// The floor under the simulator's CPU figures: a thread that does nothing but what an IO thread
// of the simulator does between cycles, sleeping to the next absolute deadline with the same
// clock (and the same request for real-time scheduling), at 64 frames and 48 kHz by default.
// Prints its CPU seconds per second of wall time, which is what those wake-ups alone cost here.
//
//   pacing_floor [SECONDS [FRAMES [RATE]]]
#include "hardware/sim/sim_clock.hpp"
#include "process/command_line.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const ProgramUsage program{"pacing_floor", "[SECONDS [FRAMES [RATE]]]",
                           "Prints what the IO thread's wake-ups alone cost, in CPU seconds per second.\n"};

}  // namespace

int main(int argc, char** argv) {
    answerHelpOrVersion(program, argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double frames = argc > 2 ? std::atof(argv[2]) : 64.0;
    const double rate = argc > 3 ? std::atof(argv[3]) : 48000.0;
    if (argc > 4 || !(seconds > 0) || !(frames > 0) || !(rate > 0))
        refuseUsage(program, "SECONDS, FRAMES and RATE are positive numbers");
    simAskForRealTimeScheduling();
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(frames / rate * 1e9));
    const auto cycles = static_cast<std::int64_t>(seconds * rate / frames);
    const std::atomic<bool> quit{false};
    const double cpuBefore = cpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    SimDeadline deadline;
    for (std::int64_t i = 0; i < cycles; ++i) {
        deadline.advance(period);
        deadline.sleep(quit);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.4f CPU s/s over %.1f s, %lld wake-ups\n", (cpuSeconds() - cpuBefore) / wall, wall,
                static_cast<long long>(cycles));
    return 0;
}
