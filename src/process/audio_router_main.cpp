// audio-router: of its arguments it reads only --help and --version, which answer before anything
// else happens; any other argument is ignored, so that no launch by a controller fails on one. On
// macOS it drives Core Audio. Elsewhere, in a build with PipeWire, it drives PipeWire wherever the
// session has PipeWire, server answering or not, and otherwise runs on the simulated audio system
// with the built-in device set; its environment decides, AUDIO_ROUTER_HARDWARE above all
// (process/hardware_choice.hpp). It reads no files.
#include "process/command_line.hpp"
#include "process/hardware_choice.hpp"
#include "process/process.hpp"
#include "hardware/target_os.hpp"

#if AUDIO_ROUTER_MACOS
#include "hardware/coreaudio/coreaudio_hardware.hpp"
#else
#include "hardware/sim/sim_hardware.hpp"
#if AUDIO_ROUTER_PIPEWIRE
#include "hardware/pipewire/pipewire_hardware.hpp"
#endif
#include <cstdlib>
#endif

namespace {

constexpr ProgramUsage usage{
    "audio-router", "[--help | --version]",
    R"(A headless audio router, started by a controller app as its child process. It reads commands
from standard input and writes events to standard output, one JSON object per line each way, and
writes nothing to standard error.

)"
// A Linux build without PipeWire (the arm64 cross build, whose target has no PipeWire to link)
// runs on the simulated devices only, and says so.
#if AUDIO_ROUTER_MACOS || AUDIO_ROUTER_PIPEWIRE
    R"(On macOS it drives the audio devices through Core Audio. On Linux it drives them through PipeWire
wherever the session has PipeWire (PIPEWIRE_REMOTE is set, or PipeWire's socket is in
PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR), even while its server does not answer (start then says
that the audio server isn't running); only where there is no PipeWire at all does it drive the
built-in simulated devices (audio-router-sim takes others). The environment variable
AUDIO_ROUTER_HARDWARE chooses instead: "pipewire" always PipeWire, "sim" always the simulated
devices.)"
#else
    R"(On macOS it drives the audio devices through Core Audio, on Linux through PipeWire. This build
has no PipeWire: it always drives the built-in simulated devices (audio-router-sim takes others).)"
#endif
    R"(

It says {"event":"ready","version":1} first; then try {"cmd":"devices"}, and leave with
{"cmd":"quit"} or the end of input. Arguments other than --help and --version are ignored.
)"};

}  // namespace

int main(int argc, char** argv) {
    answerHelpOrVersion(usage, argc, argv);
#if AUDIO_ROUTER_MACOS
    CoreAudioHardware hardware;
    runRouterProcess(hardware);
#else
#if AUDIO_ROUTER_PIPEWIRE
    const auto variable = [](const char* name) -> const char* { return std::getenv(name); };
    if (hardwareChoice(variable, isSocket) == HardwareChoice::pipeWire) {
        // Lives until exit, which does not run destructors of main's locals: the router's shutdown
        // removes its aggregate, and the server lets go of the rest when the connection closes.
        auto* pipeWire = new PipeWireHardware;
        runRouterProcess(*pipeWire);
    }
#endif
    SimHardware hardware(builtinScenario());
    runRouterProcess(hardware);
#endif
}
