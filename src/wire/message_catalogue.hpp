// The catalogue of the control protocol: every command name, event, member and message text, each
// defined once, here. Message texts are the system's own; their apostrophes are U+2019.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

inline constexpr std::int64_t version = 1;

namespace command {
inline constexpr std::string_view devices = "devices";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view routes = "routes";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view stats = "stats";
}  // namespace command

// Member names, commands and events alike.
namespace key {
inline const std::string cmd = "cmd";
inline const std::string event = "event";
inline const std::string version = "version";
inline const std::string devices = "devices";
inline const std::string uid = "uid";
inline const std::string name = "name";
inline const std::string inputs = "inputs";
inline const std::string outputs = "outputs";
inline const std::string rate = "rate";
inline const std::string buffer = "buffer";
inline const std::string latencyMs = "latencyMs";
inline const std::string interface = "interface";
inline const std::string madi = "madi";
inline const std::string dropped = "dropped";
inline const std::string peaks = "peaks";
inline const std::string message = "message";
inline const std::string routes = "routes";
inline const std::string fade = "fade";
// Members of a route object.
inline const std::string from = "from";
inline const std::string in = "in";
inline const std::string to = "to";
inline const std::string out = "out";
inline const std::string gain = "gain";
inline const std::string mute = "mute";
inline const std::string invert = "invert";
// Members of the stats event.
inline const std::string cycles = "cycles";
inline const std::string silentCycles = "silentCycles";
inline const std::string overloads = "overloads";
inline const std::string longestRenderUs = "longestRenderUs";
inline const std::string load = "load";
inline const std::string peakLoad = "peakLoad";
}  // namespace key

// Events.
JsonObject readyEvent();
JsonObject stoppedEvent();
JsonObject errorEvent(std::string_view message);
JsonObject levelsEvent(const std::vector<double>& peaks);
JsonObject devicesEvent(JsonArray devices);
JsonObject deviceObject(const std::string& uid, const std::string& name, std::int64_t inputs,
                        std::int64_t outputs, double rate);
JsonObject runningEvent(double rate, std::int64_t buffer, double latencyMs, const std::string& interfaceName,
                        const std::string& madiName, const std::vector<std::int64_t>& dropped);

// What the IO cycles of the run have done so far.
struct RunStats {
    std::uint64_t cycles = 0;        // IO cycles with an output list
    std::uint64_t silentCycles = 0;  // of those, cycles that played silence instead of the routes
    std::uint64_t overloads = 0;     // processor overloads the hardware reported
    double longestRenderUs = 0.0;    // the longest render, in microseconds
    double load = 0.0;               // render time over the period, in percent: on average
    double peakLoad = 0.0;           // and for the longest render
};
JsonObject statsEvent(const RunStats& stats);

// Messages of the error event. Rates are in hertz; the texts show them in kilohertz.
namespace message {
std::string unknownCommand(std::string_view name);
inline constexpr std::string_view chooseBothInterfaces = "Choose both interfaces";
inline constexpr std::string_view audioServerNotRunning = "The audio server isn\u2019t running";
inline constexpr std::string_view interfaceNotConnected = "The interface isn\u2019t connected";
inline constexpr std::string_view madiNotConnected = "The MADI interface isn\u2019t connected";
inline constexpr std::string_view chooseTwoDifferentInterfaces = "Choose two different interfaces";
std::string ratesDiffer(std::string_view interfaceName, double interfaceRate, std::string_view madiName,
                        double madiRate);
// A device whose rate cannot be read, or reads as 0, negative or not a number: no start.
std::string noValidRate(std::string_view name);
std::string couldNotCombine(std::int32_t status);
std::string couldNotCreateIOProc(std::int32_t status);
std::string couldNotStartDevice(std::int32_t status);
inline constexpr std::string_view interfaceInUse = "An interface is in use exclusively by another app";
std::string deviceDisconnected(std::string_view name);
std::string rateChanged(std::string_view name, double newRate, double startRate);
inline constexpr std::string_view microphoneAccessOff =
    "Microphone access is off: allow Korvane in System Settings \u203a Privacy & Security \u203a Microphone and start "
    "again.";
std::string deviceDidNotJoin(std::string_view name);
std::string channelsChanged(std::string_view name);
// While routing runs, the aggregate lost the buffers of a device that itself is still there, alive
// and unchanged: its connection to the aggregate was cut.
std::string connectionCut(std::string_view name);
// While routing runs, the aggregate died while both devices are still there, alive: the interface
// first, then the MADI device.
std::string connectionsCut(std::string_view interfaceName, std::string_view madiName);
inline constexpr std::string_view audioSystemRestarted = "The audio system restarted: routing stopped. Start again.";
}  // namespace message

// A rate in hertz as kilohertz with one decimal, as "%.1f" prints it, every digit of it.
std::string kilohertz(double hertz);

}  // namespace protocol
