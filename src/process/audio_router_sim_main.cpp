// audio-router-sim: the router on the simulated audio system, with a device set from a scenario
// file (or the built-in one) and, on request, a control socket through which tests change the
// hardware under the running router.
//
//   audio-router-sim [--scenario FILE] [--control PATH]   (also --scenario=FILE, --control=PATH)
//   audio-router-sim --help | --version
//
// Anything unusable in the arguments ends the process with status 2 and one line on standard
// error, before the router writes `ready`. Standard output belongs to the router alone.
#include "process/command_line.hpp"
#include "process/process.hpp"
#include "hardware/sim/sim_control_server.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr ProgramUsage usage{
    "audio-router-sim", "[--scenario FILE] [--control PATH]",
    R"(The router on the simulated audio system: the same protocol as audio-router, one JSON object per
line on standard input and standard output, on simulated devices.

  --scenario FILE  the devices to simulate, a JSON scenario file (default: the built-in set,
                   "MADI Card" sim-madi, "Desk Interface" sim-desk and three more)
  --control PATH   listen on a Unix-domain socket at PATH for control requests (plug, unplug,
                   setRate, failNext, signal, outputs, wait, state, microphone, die,
                   setStreams, resetSystem, overload), one JSON object per line
  --help, --version

An unusable argument, scenario or socket path ends it with status 2 and one line on standard error.
)"};

// Lives until exit; exit() does not run destructors of main's locals, so the exit handler cleans up.
SimControlServer* controlServer = nullptr;

void shutDownControlServer() {
    if (controlServer) controlServer->shutDownForExit();
}

// The message is printable text already (printableText): arguments and paths can hold any bytes.
[[noreturn]] void refuse(const std::string& message) {
    std::fprintf(stderr, "audio-router-sim: %s\n", message.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    answerHelpOrVersion(usage, argc, argv);
    std::optional<std::string> scenarioPath;
    std::optional<std::string> controlPath;
    for (CommandLineOption& option : readOptions(usage, argc, argv, {"--scenario", "--control"})) {
        std::optional<std::string>& target = option.name == "--scenario" ? scenarioPath : controlPath;
        if (target) refuseUsage(usage, option.name + " given twice");
        target = std::move(option.value);
    }

    std::optional<SimScenario> scenario;
    if (scenarioPath) {
        std::string error;
        scenario = loadScenarioFile(*scenarioPath, error);
        if (!scenario) refuse(error);  // printable already
    } else {
        scenario = builtinScenario();
    }

    std::optional<SimHardware> hardware;
    try {
        hardware.emplace(std::move(*scenario));
        if (controlPath) {
            controlServer = new SimControlServer(*hardware, *controlPath);
            std::atexit(shutDownControlServer);
        }
    } catch (const SimError& error) {
        refuse(printableText(error.what()));
    }
    runRouterProcess(*hardware);
}
