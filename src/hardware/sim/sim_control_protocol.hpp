// The simulator's control protocol: one JSON request in, one JSON reply out, carried out on the
// hardware before the reply is made. The socket that carries it is sim_control_server's business.
#pragma once

#include "hardware/sim/sim_hardware.hpp"
#include "json/json.hpp"

#include <chrono>
#include <string>
#include <string_view>

// How long a "wait" request waits for its cycles before it fails.
inline constexpr std::chrono::seconds kSimWaitTimeout{5};

// The reply to one request: {"ok": true, results...} or {"ok": false, "error": text}.
JsonObject handleControlRequest(SimHardware& hardware, const JsonObject& request);

// One request line (its line feed removed) to its reply line (line feed included).
std::string handleControlLine(SimHardware& hardware, std::string_view line);
