// Which audio system audio-router runs on, off macOS, from its environment. The one variable of its
// own, AUDIO_ROUTER_HARDWARE, says "pipewire" or "sim" to force one. Otherwise it runs on PipeWire
// wherever the session has PipeWire: PIPEWIRE_REMOTE is set, or the server's socket is there (in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, under PipeWire's default name "pipewire-0"), whether
// or not the server answers yet; then a start with no server says so. The simulated devices serve
// only where there is no PipeWire at all, so that nobody routes them thinking they are cards. As
// with its arguments, no value makes a launch fail.
#pragma once

#include <functional>
#include <string>

inline constexpr const char* hardwareVariable = "AUDIO_ROUTER_HARDWARE";

enum class HardwareChoice {
    pipeWire,   // PipeWire, answering 'stop' to everything while no server answers
    simulator,  // the built-in simulated devices
};

// A variable's value, or null when it is not set (std::getenv).
using EnvironmentLookup = std::function<const char*(const char*)>;
// Whether a Unix-domain socket is at the path.
using SocketCheck = std::function<bool(const std::string&)>;

HardwareChoice hardwareChoice(const EnvironmentLookup& variable, const SocketCheck& socketAt);

// Whether a Unix-domain socket is at the path now (stat).
bool isSocket(const std::string& path);
