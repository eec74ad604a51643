// audio-router: reads no environment or files, and of its arguments only --help and --version,
// which answer before anything else happens; any other argument is ignored, so that no launch by a
// controller fails on one. On macOS it drives Core Audio; elsewhere it runs on the simulated audio
// system with the built-in device set.
#include "process/command_line.hpp"
#include "process/process.hpp"
#include "hardware/target_os.hpp"

#if AUDIO_ROUTER_MACOS
#include "hardware/coreaudio/coreaudio_hardware.hpp"
#else
#include "hardware/sim/sim_hardware.hpp"
#endif

namespace {

constexpr ProgramUsage usage{
    "audio-router", "[--help | --version]",
    R"(A headless audio router, started by a controller app as its child process. It reads commands
from standard input and writes events to standard output, one JSON object per line each way, and
writes nothing to standard error. On macOS it drives the audio devices through Core Audio,
elsewhere the built-in simulated devices (audio-router-sim takes others).

It says {"event":"ready","version":1} first; then try {"cmd":"devices"}, and leave with
{"cmd":"quit"} or the end of input. Arguments other than --help and --version are ignored.
)"};

}  // namespace

int main(int argc, char** argv) {
    answerHelpOrVersion(usage, argc, argv);
#if AUDIO_ROUTER_MACOS
    CoreAudioHardware hardware;
#else
    SimHardware hardware(builtinScenario());
#endif
    runRouterProcess(hardware);
}
