// The simulator's control protocol: one JSON request in, one JSON reply out, carried out on the
// hardware before the reply is made. The socket that carries it is sim_control_server's business.
#pragma once

#include "hardware/sim/sim_hardware.hpp"
#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// How long a "wait" request waits for its cycles before it fails.
inline constexpr std::chrono::seconds kSimWaitTimeout{5};

// Asked now and then while a request waits ("wait"): true once nobody is left to reply to, which
// ends the wait at once. Empty: the wait runs its course.
using SimClientGone = std::function<bool()>;

// The reply to one request: {"ok": true, results...} or {"ok": false, "error": text}.
JsonObject handleControlRequest(SimHardware& hardware, const JsonObject& request, const SimClientGone& gone = {});

// One request line (its line feed removed) to its reply line (line feed included).
std::string handleControlLine(SimHardware& hardware, std::string_view line, const SimClientGone& gone = {});
