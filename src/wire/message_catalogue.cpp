/*
 * Turns plain values into the JSON events and the English sentences the program sends out. The
 * event builders just assemble an object and leave the writing to emit; a sentence from the
 * message namespace travels through fail, which wraps it with errorEvent, as Router::endRun does.
 * Wording that depends on the system comes from SystemWording, and measured rates are printed by
 * kilohertz. Nothing here keeps state, so the calls need no order.
 */
#include "wire/message_catalogue.hpp"

#include <cstdio>

namespace protocol {

JsonObject readyEvent() { return {{key::event, "ready"}, {key::version, version}}; }

JsonObject stoppedEvent() { return {{key::event, "stopped"}}; }

JsonObject errorEvent(std::string_view message) {
    return {{key::event, "error"}, {key::message, std::string(message)}};
}

// One peak that is not finite costs the whole event, since emit drops an object it cannot encode.
JsonObject levelsEvent(const std::vector<double>& peaks) {
    return {{key::event, "levels"}, {key::peaks, peaks}};
}

JsonObject devicesEvent(JsonArray devices) {
    return {{key::event, "devices"}, {key::devices, std::move(devices)}};
}

JsonObject deviceObject(const std::string& uid, const std::string& name, std::int64_t inputs,
                        std::int64_t outputs, double rate) {
    return {{key::uid, uid}, {key::name, name}, {key::inputs, inputs}, {key::outputs, outputs}, {key::rate, rate}};
}

JsonObject runningEvent(double rate, std::int64_t buffer, double latencyMs, const std::string& interfaceName,
                        const std::string& madiName, const std::vector<std::int64_t>& dropped,
                        const std::optional<std::string>& clockUid) {
    // The clock key is present even without a clock device, with null as its value. Both branches
    // are spelled as JsonValue because the conditional needs one common type.
    return {{key::event, "running"},     {key::rate, rate},        {key::buffer, buffer},
            {key::latencyMs, latencyMs}, {key::interface, interfaceName}, {key::madi, madiName},
            {key::dropped, dropped},     {key::clock, clockUid ? JsonValue(*clockUid) : JsonValue(nullptr)}};
}

JsonObject systemEvent(const SystemWording& wording) { return {{key::event, "system"}, {key::name, wording.system()}}; }

// Every key is written whatever its value, so the default RunStats that Router::stats passes when
// there is no run gives an event of the same shape.
JsonObject statsEvent(const RunStats& stats) {
    return {{key::event, "stats"},
            {key::cycles, stats.cycles},
            {key::silentCycles, stats.silentCycles},
            {key::overloads, stats.overloads},
            {key::longestRenderUs, stats.longestRenderUs},
            {key::load, stats.load},
            {key::peakLoad, stats.peakLoad},
            {key::buffer, stats.buffer},
            {key::latencyMs, stats.latencyMs},
            {key::invalidSamples, stats.invalidSamples}};
}

// Rounds to one decimal and always prints it: 44100 gives "44.1", 48000 gives "48.0", and 48010
// also gives "48.0".
std::string kilohertz(double hertz) {
    // In full, however large: the largest double has 309 digits before the point.
    const double value = hertz / 1000;
    // A first pass without a buffer only measures: "48.0" gives 4, the terminating null not
    // counted.
    const int length = std::snprintf(nullptr, 0, "%.1f", value);
    // A negative length is an encoding error; converted to a size it would ask for a huge string.
    if (length < 0) return {};
    // One more than the length, because snprintf cuts off the last character to make room for its
    // null.
    std::string text(std::size_t(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.1f", value);
    // Drops that null, which would otherwise count as part of the text and end up inside the
    // messages.
    text.pop_back();
    return text;
}

namespace message {

std::string unknownCommand(std::string_view name) { return "Unknown command " + std::string(name); }

namespace {

// After an example rate: where a person sets it, and the command that does, if there is one.
std::string settingOf(const RateSetting& setting) {
    // With a command the result is "place: command"; without one it is the place alone, with no
    // colon left hanging.
    return setting.place + (setting.command.empty() ? "" : ": " + setting.command);
}

// The rate of every example: the one a MADI system is most often run at.
constexpr double exampleRate = 48000;

}  // namespace

std::string ratesDiffer(const SystemWording& wording, std::string_view interfaceName, double interfaceRate,
                        std::string_view madiName, double madiRate) {
    // The "48 kHz" in the text is a literal, while the setting is asked for with exampleRate:
    // change one and the other must follow, here and in noValidRate.
    return std::string(interfaceName) + " is at " + kilohertz(interfaceRate) + " kHz and " + std::string(madiName) +
           " at " + kilohertz(madiRate) + " kHz: set both to the same rate (e.g. 48 kHz " +
           settingOf(wording.rateSetting(exampleRate)) + ")";
}

std::string noValidRate(const SystemWording& wording, std::string_view name) {
    return std::string(name) + " has no valid sample rate: set it (e.g. to 48 kHz " +
           settingOf(wording.rateSetting(exampleRate)) + ") and start again";
}

std::string couldNotCombine(const SystemWording& wording, std::int32_t status) {
    return "Couldn\u2019t combine the interfaces (" + wording.status(status) + ")";
}

std::string couldNotCreateIOProc(const SystemWording& wording, std::int32_t status) {
    return "Couldn\u2019t start audio (" + wording.status(status) + ")";
}

std::string couldNotStartDevice(const SystemWording& wording, std::int32_t status) {
    // The hint may be empty, and then the sentence ends at the bracket. Otherwise ". " joins it
    // on, and the hint brings its own final punctuation.
    const std::string hint = wording.startHint();
    return "Couldn\u2019t start audio (" + wording.status(status) + ")" + (hint.empty() ? "" : ". " + hint);
}

std::string deviceDisconnected(std::string_view name) {
    return std::string(name) + " was disconnected: routing stopped";
}

std::string rateChanged(const SystemWording& wording, std::string_view name, double newRate, double startRate) {
    // Asked for with the rate the run started at, not the new one: the advice is to go back. After
    // 48000 changed to 44100 the text reports 44.1 kHz and says to set 48.0 kHz.
    const RateSetting setting = wording.rateSetting(startRate);
    return std::string(name) + " changed to " + kilohertz(newRate) + " kHz: routing stopped. Set " + setting.target +
           " to " + kilohertz(startRate) + " kHz" + (setting.command.empty() ? "" : " (" + setting.command + ")") +
           " and start again.";
}

std::string deviceDidNotJoin(std::string_view name) {
    return "Couldn\u2019t combine the interfaces: " + std::string(name) +
           " didn\u2019t join. Check its connection and start again.";
}

std::string channelsChanged(std::string_view name) {
    return std::string(name) + " changed its channels: routing stopped. Start again.";
}

std::string stoppedRunning(std::string_view name) {
    return std::string(name) + " stopped running: routing stopped. Check its clock source and start again.";
}

std::string connectionCut(std::string_view name) {
    return "The connection to " + std::string(name) + " was cut: routing stopped. Start again.";
}

// Both names have the same type, so swapped arguments would compile: the interface goes first, as
// in ratesDiffer.
std::string connectionsCut(std::string_view interfaceName, std::string_view madiName) {
    return "The connections to " + std::string(interfaceName) + " and " + std::string(madiName) +
           " were cut: routing stopped. Start again.";
}

}  // namespace message
}  // namespace protocol
