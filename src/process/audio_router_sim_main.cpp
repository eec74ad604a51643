// audio-router-sim: the router on the simulated audio system, with a device set from a scenario
// file (or the built-in one) and, on request, a control socket through which tests change the
// hardware under the running router.
//
//   audio-router-sim [--scenario FILE] [--control PATH]
//
// Anything unusable in the arguments ends the process with status 2 and one line on standard
// error, before the router writes `ready`. Standard output belongs to the router alone.
#include "process/process.hpp"
#include "hardware/sim/sim_control_server.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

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
    std::optional<std::string> scenarioPath;
    std::optional<std::string> controlPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::optional<std::string>* target = argument == "--scenario" ? &scenarioPath
                                             : argument == "--control" ? &controlPath
                                                                       : nullptr;
        if (!target) refuse("unknown argument " + printableText(argument) + " (usage: audio-router-sim [--scenario FILE] [--control PATH])");
        if (*target) refuse(std::string(argument) + " given twice");
        if (i + 1 >= argc) refuse(std::string(argument) + " needs a value");
        *target = argv[++i];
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
