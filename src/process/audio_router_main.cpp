// audio-router: takes no arguments and reads no environment or files. On macOS it drives Core
// Audio; elsewhere it runs on the simulated audio system with the built-in device set.
#include "process/process.hpp"
#include "hardware/target_os.hpp"

#if AUDIO_ROUTER_MACOS
#include "hardware/coreaudio/coreaudio_hardware.hpp"
#else
#include "hardware/sim/sim_hardware.hpp"
#endif

int main() {
#if AUDIO_ROUTER_MACOS
    CoreAudioHardware hardware;
#else
    SimHardware hardware(builtinScenario());
#endif
    runRouterProcess(hardware);
}
