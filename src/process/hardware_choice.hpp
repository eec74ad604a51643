// Which audio system audio-router runs on, off macOS: the one environment variable it reads,
// AUDIO_ROUTER_HARDWARE, says "pipewire" or "sim" to force one; anything else, or nothing, lets it
// take PipeWire when a server answers and the simulator otherwise. As with its arguments, no
// value makes a launch fail.
#pragma once

inline constexpr const char* hardwareVariable = "AUDIO_ROUTER_HARDWARE";

enum class HardwareChoice {
    automatic,  // PipeWire when a server answers, else the simulator
    pipeWire,   // PipeWire, answering 'stop' to everything when no server answers
    simulator,  // the built-in simulated devices
};

// The choice a value of the variable makes; null when it is not set.
HardwareChoice hardwareChoice(const char* value);
