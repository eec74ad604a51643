// The catalogue of the control protocol: every command name, event, member and message text, each
// defined once, here. Message texts are the system's own; their apostrophes are U+2019.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <optional>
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
inline constexpr std::string_view system = "system";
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
inline const std::string invalidSamples = "invalidSamples";
// Members of running.
inline const std::string clock = "clock";
}  // namespace key

// How a person sets the rate that routing runs at, in the terms of the audio system it runs on.
struct RateSetting {
    std::string target;   // what takes the rate: "both interfaces"
    std::string place;    // where it is set, after an example rate: "in Audio MIDI Setup"
    std::string command;  // the command that sets it to that rate, where one does; else empty
};

// What the messages say in the terms of the audio system the router runs on: its name, its statuses
// and its settings. Each hardware layer words its own (AudioHardware::wording), and every text that
// names one of them is built from it here, so that nothing else asks which system runs and no message
// names a system the person does not have.
class SystemWording {
public:
    virtual ~SystemWording() = default;
    // What the router runs on, as a person calls it: "Core Audio".
    virtual std::string system() const = 0;
    // A failed call's status: "Core Audio error -50".
    virtual std::string status(std::int32_t status) const = 0;
    // How a person sets the rate that routing runs at to `hertz`.
    virtual RateSetting rateSetting(double hertz) const = 0;
    // What may have kept audio from starting, said after the status; empty when nothing is.
    virtual std::string startHint() const = 0;
};

// Events.
JsonObject readyEvent();
JsonObject stoppedEvent();
JsonObject errorEvent(std::string_view message);
JsonObject levelsEvent(const std::vector<double>& peaks);
JsonObject devicesEvent(JsonArray devices);
JsonObject deviceObject(const std::string& uid, const std::string& name, std::int64_t inputs,
                        std::int64_t outputs, double rate);
// `clockUid`: the UID of the device whose clock drives the run; none when it is neither routed device.
JsonObject runningEvent(double rate, std::int64_t buffer, double latencyMs, const std::string& interfaceName,
                        const std::string& madiName, const std::vector<std::int64_t>& dropped,
                        const std::optional<std::string>& clockUid);
// The answer to `system`: what the router runs on.
JsonObject systemEvent(const SystemWording& wording);

// What the IO cycles of the run have done so far.
struct RunStats {
    std::uint64_t cycles = 0;        // IO cycles with an output list
    std::uint64_t silentCycles = 0;  // of those, cycles that played silence instead of the routes
    std::uint64_t overloads = 0;     // processor overloads the hardware reported
    double longestRenderUs = 0.0;    // the longest render, in microseconds
    double load = 0.0;               // render time over the period of its cycle, in percent: on average
    double peakLoad = 0.0;           // and for the longest render
    std::int64_t buffer = 0;         // the buffer size in effect now, in frames
    double latencyMs = 0.0;          // the latency at that buffer size
    std::uint64_t invalidSamples = 0; // output samples that were not finite, written as 0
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
std::string ratesDiffer(const SystemWording& wording, std::string_view interfaceName, double interfaceRate,
                        std::string_view madiName, double madiRate);
// A device whose rate cannot be read, or reads as 0, negative or not a number: no start.
std::string noValidRate(const SystemWording& wording, std::string_view name);
std::string couldNotCombine(const SystemWording& wording, std::int32_t status);
std::string couldNotCreateIOProc(const SystemWording& wording, std::int32_t status);
std::string couldNotStartDevice(const SystemWording& wording, std::int32_t status);
inline constexpr std::string_view interfaceInUse = "An interface is in use exclusively by another app";
std::string deviceDisconnected(std::string_view name);
std::string rateChanged(const SystemWording& wording, std::string_view name, double newRate, double startRate);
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
// No IO cycle has come for a while: the device whose clock drives the run has stopped.
std::string stoppedRunning(std::string_view name);
}  // namespace message

// A rate in hertz as kilohertz with one decimal, as "%.1f" prints it, every digit of it.
std::string kilohertz(double hertz);

}  // namespace protocol
