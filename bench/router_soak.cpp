// router_soak: the Router under a long run of meters and route swaps, in one process, measured from
// the inside. See its --help for what it reports.
//
// It runs the real Router with its MainQueue on the simulated audio system, paced in real time, and
// carries each swap out through the same command handler that the process runs for a "routes"
// line. Nothing in the router is reached but its public interface: its stats event counts the
// cycles, those it played silent and the overloads, and the simulator's outputs() counts what
// reached each output channel.
#include "process/command_line.hpp"
#include "process/command_reader.hpp"
#include "wire/event_writer.hpp"
#include "router/main_queue.hpp"
#include "hardware/sim/sim_hardware.hpp"
#include "router/router.hpp"
#include "hardware/target_os.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr ProgramUsage program{
    "router_soak", "[--minutes M] [--swaps K|max] [--routes N] [--buffer F]",
    R"(Runs the router for M minutes (default 2; fractions allowed) on the simulated audio system in real
time: a MADI device of 64 inputs and 64 outputs in one buffer and a desk of 8 and 8 in four stereo
buffers, 48 kHz, a constant 0.5 on every input. It routes N routes (default 256, fanning in and out
over all 72 channels of both sides) at F frames a cycle (default 64), with meters every 100 ms,
and swaps the route table K times a second (default 10) from a main-queue timer, or with "max" as
fast as the main queue runs the swaps back to back. Position 1 of every table is the steady route,
MADI input 1 to desk output 1, the one route to that output; the two tables it alternates between
differ everywhere else.

After one second of routing to settle, it measures over the M minutes:
  - silent cycles on the steadily routed channel (desk output 1) of the cycles delivered to it, and
    the router's own counts from its stats event: cycles, silent cycles and processor overloads;
  - the largest gap between two levels events (the meters are due every 100 ms);
  - the swaps carried out, with the time each took on the main queue (compile, swap, running event);
  - resident memory at the start and the end, threads, open file descriptors, and CPU seconds per
    second of the whole process and of the main thread (the rest is the IO thread);
  - the machine's load averages at the start and the end, since other work on it shows in all of these.
It exits with status 1 unless the steady channel's peak was its 0.5, levels events came and every
swap was answered without an error. Resident memory and threads are read from /proc/self, which only
Linux has; elsewhere they read n/a. Each option also takes its value after '=' (--minutes=0.5).
)"};

struct Options {
    double minutes = 2.0;
    std::optional<double> swapsPerSecond = 10.0;  // nothing: as fast as possible
    int routes = 256;
    int buffer = 64;
};

template <class Number>
Number parseNumber(std::string_view flag, std::string_view text) {
    Number value{};
    bool whole = false;
    if constexpr (std::is_floating_point_v<Number>) {
        // strtod, since macOS's C++ library has no std::from_chars for floating point; no leading
        // blanks, as from_chars.
        const std::string copy(text);
        char* end = nullptr;
        errno = 0;
        value = Number(std::strtod(copy.c_str(), &end));
        whole = !copy.empty() && !std::isspace(static_cast<unsigned char>(copy[0])) && errno == 0 &&
                end == copy.c_str() + copy.size();
    } else {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        whole = error == std::errc() && end == text.data() + text.size();
    }
    if (!whole || !(value > 0))
        refuseUsage(program, std::string(flag) + " needs a positive number, not '" + printableText(text) + "'");
    return value;
}

Options parseOptions(int argc, char** argv) {
    answerHelpOrVersion(program, argc, argv);
    Options options;
    const auto given = readOptions(program, argc, argv, {"--minutes", "--swaps", "--routes", "--buffer"});
    for (const CommandLineOption& option : given) {
        const std::string_view flag = option.name, value = option.value;
        if (flag == "--minutes") options.minutes = parseNumber<double>(flag, value);
        else if (flag == "--swaps") options.swapsPerSecond = value == "max" ? std::nullopt : std::optional(parseNumber<double>(flag, value));
        else if (flag == "--routes") options.routes = parseNumber<int>(flag, value);
        else options.buffer = parseNumber<int>(flag, value);
    }
    if (options.routes > maxRoutes) refuseUsage(program, "--routes is at most " + std::to_string(maxRoutes));
    return options;
}

SimScenario scenario() {
    SimScenario s;
    SimDeviceDefinition madi;
    madi.uid = "madi";
    madi.name = "MADI";
    madi.inputs = std::vector<UInt32>{64};
    madi.outputs = std::vector<UInt32>{64};
    madi.signals.assign(64, 0.5);
    SimDeviceDefinition desk;
    desk.uid = "desk";
    desk.name = "Desk";
    desk.inputs = std::vector<UInt32>{2, 2, 2, 2};
    desk.outputs = std::vector<UInt32>{2, 2, 2, 2};
    desk.signals.assign(8, 0.5);
    s.devices = {madi, desk};
    return s;
}

JsonObject route(const char* from, int in, const char* to, int out) {
    return {{"from", from}, {"in", in}, {"to", to}, {"out", out}};
}

// `count` routes fanning in and out over the 72 channels of both sides, the first one the steady
// route and the only one to desk output 1, so that channel carries exactly its 0.5. `variant`
// shifts the sources, so two variants differ in every other position.
JsonArray table(int count, int variant) {
    struct Channel {
        const char* side;
        int number;
    };
    std::vector<Channel> sides;
    for (int n = 1; n <= 64; ++n) sides.push_back({"madi", n});
    for (int n = 1; n <= 8; ++n) sides.push_back({"interface", n});
    JsonArray routes;
    for (int i = 0; i < count; ++i) {
        if (i == 0) {
            routes.push_back(route("madi", 1, "interface", 1));
            continue;
        }
        const Channel& source = sides[std::size_t((i * 7 + variant) % 72)];
        const int to = (i * 11 + i / 72) % 72;
        const Channel& destination = sides[std::size_t(to == 64 ? 65 : to)];  // 64: desk output 1
        routes.push_back(route(source.side, source.number, destination.side, destination.number));
    }
    return routes;
}

// Passes every event line on to /dev/null (so each costs the write a pipe would) and times the
// levels events as they leave.
class TimedOutput final : public Output {
public:
    explicit TimedOutput(int fd) : sink_(fd) {}

    void writeLine(std::string_view line) override {
        if (line.find(R"("event":"levels")") != std::string_view::npos) {
            const auto now = Clock::now();
            if (levels_ > 0) largestGap_ = std::max(largestGap_, now - lastLevels_);
            lastLevels_ = now;
            ++levels_;
        } else if (line.find(R"("event":"running")") != std::string_view::npos) {
            ++running_;
        } else if (line.find(R"("event":"error")") != std::string_view::npos) {
            ++errors_;
        }
        sink_.writeLine(line);
    }

    // From here on, count afresh.
    void restart() {
        levels_ = running_ = errors_ = 0;
        largestGap_ = {};
    }

    std::uint64_t levels() const { return levels_; }
    std::uint64_t running() const { return running_; }
    std::uint64_t errors() const { return errors_; }
    Clock::duration largestGap() const { return largestGap_; }

private:
    FdOutput sink_;
    std::uint64_t levels_ = 0, running_ = 0, errors_ = 0;
    Clock::time_point lastLevels_{};
    Clock::duration largestGap_{};
};

// What the process and the machine say of themselves at one moment, through what Linux and macOS
// both have, but for resident memory and threads (-1 where they cannot be read).
struct ProcessSample {
    Clock::time_point when;
    long rssKib = -1;
    long threads = -1;
    long fds = 0;
    double cpuSeconds = 0.0;
    double mainThreadCpuSeconds = 0.0;
    std::string load;  // the machine's load averages over 1, 5 and 15 minutes
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

ProcessSample sampleProcess() {
    ProcessSample s;
    s.when = Clock::now();
#if !AUDIO_ROUTER_MACOS
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) s.rssKib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
    }
#endif
    double load[3] = {};
    const int loads = getloadavg(load, 3);
    for (int i = 0; i < 3; ++i) {
        char figure[32] = "n/a";
        if (i < loads) std::snprintf(figure, sizeof figure, "%.2f", load[i]);
        s.load += (i ? " " : "") + std::string(figure);
    }
    // The process's open descriptors (/dev/fd is /proc/self/fd on Linux). The iterator holds one
    // descriptor of its own on the directory while it lists it.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/dev/fd")) ++s.fds;
    --s.fds;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    s.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    timespec thread{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);  // called on the main thread
    s.mainThreadCpuSeconds = double(thread.tv_sec) + double(thread.tv_nsec) / 1e9;
    return s;
}

// A figure of /proc/self, or n/a where there is none.
std::string figure(long value, double scale = 1.0) {
    if (value < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, scale == 1.0 ? "%.0f" : "%.1f", double(value) / scale);
    return text;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);

    SimHardware hardware(scenario(), SimPacing::realTime);
    MainQueue queue;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
        std::fprintf(stderr, "router_soak: cannot open /dev/null\n");
        return 1;
    }
    TimedOutput output(devNull);
    Router router(hardware, queue, output);
    CommandContext commands{hardware, output, router, [] {}};

    const JsonObject swaps[2] = {{{"cmd", "routes"}, {"routes", table(options.routes, 0)}},
                                 {{"cmd", "routes"}, {"routes", table(options.routes, 1)}}};
    handleCommand(commands, "start",
                  {{"cmd", "start"}, {"madi", "madi"}, {"interface", "desk"}, {"buffer", options.buffer},
                   {"routes", swaps[0].at("routes")}});
    if (router.aggregate() == 0 || output.running() != 1) {
        std::fprintf(stderr, "router_soak: routing did not start\n");
        return 1;
    }
    const auto running = router.running();
    queue.runFor(1s);  // the aggregate's inputs appear and the first meters go out

    // The span measured starts here: every counter is read or cleared now.
    hardware.outputs("desk");
    output.restart();
    const JsonObject statsBefore = router.stats();
    const ProcessSample start = sampleProcess();
    const auto end = start.when + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60.0));

    std::uint64_t swapCount = 0;
    Clock::duration swapTotal{}, swapLongest{};
    const auto swap = [&] {
        const auto begin = Clock::now();
        handleCommand(commands, "routes", swaps[swapCount % 2]);
        const auto took = Clock::now() - begin;
        swapTotal += took;
        swapLongest = std::max(swapLongest, took);
        ++swapCount;
    };

    std::unique_ptr<RepeatingTimer> timer;
    std::function<void()> backToBack;
    if (options.swapsPerSecond) {
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *options.swapsPerSecond));
        timer = std::make_unique<RepeatingTimer>(queue, interval, interval, swap);
    } else {
        // Each swap queues the next behind whatever else is waiting, the level reporter's timer included.
        backToBack = [&] {
            if (Clock::now() >= end) return;
            swap();
            queue.async(backToBack);
        };
        queue.async(backToBack);
    }
    while (Clock::now() < end) queue.runFor(end - Clock::now());
    if (timer) timer->cancel();

    const ProcessSample finish = sampleProcess();
    const JsonObject statsAfter = router.stats();
    const auto counted = [&](const char* key) {
        return (unsigned long long)(statsAfter.at(key).get<std::uint64_t>() - statsBefore.at(key).get<std::uint64_t>());
    };
    const SimOutputs delivered = hardware.outputs("desk");
    const auto largestGap = output.largestGap();
    const std::uint64_t levels = output.levels();
    router.stop(/*silent=*/true);

    const double wall = std::chrono::duration<double>(finish.when - start.when).count();
    const auto rate = [&](double cpu) { return cpu / wall; };
    char pace[64] = "swaps back to back";
    if (options.swapsPerSecond) std::snprintf(pace, sizeof pace, "swaps asked at %g/s", *options.swapsPerSecond);
    std::printf("soak: %.1f min, %d routes at %lld frames, %s\n", wall / 60.0, options.routes,
                (long long)running.at("buffer").get<std::int64_t>(), pace);
    std::printf("swaps: %llu (%.1f/s), %llu running events, %llu errors; main-queue time per swap: mean %.1f us, max %.1f us\n",
                (unsigned long long)swapCount, double(swapCount) / wall, (unsigned long long)output.running(),
                (unsigned long long)output.errors(), swapCount ? microseconds(swapTotal) / double(swapCount) : 0.0,
                microseconds(swapLongest));
    std::printf("steady channel: %llu silent cycles of %llu delivered (peak %.2f, largest step %.6f)\n",
                (unsigned long long)delivered.silent.at(0), (unsigned long long)delivered.cycles,
                double(delivered.peaks.at(0)), double(delivered.maxStep.at(0)));
    std::printf("router: %llu cycles, %llu silent, %llu processor overloads; longest render %.1f us, load %.1f %% "
                "(peak %.1f %%)\n",
                counted("cycles"), counted("silentCycles"), counted("overloads"),
                statsAfter.at("longestRenderUs").get<double>(), statsAfter.at("load").get<double>(),
                statsAfter.at("peakLoad").get<double>());
    std::printf("levels: %llu events (%.2f/s), largest gap %.1f ms\n", (unsigned long long)levels,
                double(levels) / wall, milliseconds(largestGap));
    std::printf("process: RSS %s MiB at start, %s MiB at end; threads %s -> %s; fds %ld -> %ld\n",
                figure(start.rssKib, 1024.0).c_str(), figure(finish.rssKib, 1024.0).c_str(),
                figure(start.threads).c_str(), figure(finish.threads).c_str(), start.fds, finish.fds);
    std::printf("machine load (1, 5, 15 min): %s at start, %s at end\n", start.load.c_str(), finish.load.c_str());
    std::printf("cpu: %.4f CPU s/s in all, main thread %.4f, other threads %.4f\n",
                rate(finish.cpuSeconds - start.cpuSeconds),
                rate(finish.mainThreadCpuSeconds - start.mainThreadCpuSeconds),
                rate((finish.cpuSeconds - start.cpuSeconds) - (finish.mainThreadCpuSeconds - start.mainThreadCpuSeconds)));

    if (delivered.peaks.at(0) != 0.5f || levels == 0 || output.errors() != 0) {
        std::fprintf(stderr, "router_soak: the steady channel did not carry its 0.5, no levels event came, or a swap failed\n");
        return 1;
    }
    return 0;
}
