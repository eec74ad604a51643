// The process entry shared by audio-router and audio-router-sim: start-up, then the main queue
// for good. Every way out (quit, end of input, SIGTERM, a controller that closed standard output)
// tears routing down, gives the controller the answers still waiting while it takes them, and exits
// with status 0.
#pragma once

#include "hardware/audio_hardware.hpp"

// Main thread. The hardware is the process's and lives until exit.
[[noreturn]] void runRouterProcess(AudioHardware& hardware);
