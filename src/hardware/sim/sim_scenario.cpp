/*
 * Turns scenario JSON into checked SimScenario records and builds the device set used when there
 * is no scenario file. Text passes from loadScenarioFile to parseScenario, which starts from the
 * record defaults, overrides what the JSON names and hands each device to the same reader that
 * parseDeviceDefinition uses. The small readers take a path such as "devices[2].rate" along, and a
 * bad value ends in a SimError that starts with that path. Only loadScenarioFile turns that
 * exception into an error string; the other parsers let it out. Limits on a single value are
 * checked where it is read, those between settings at the point where both are known.
 */
#include "hardware/sim/sim_scenario.hpp"

#include "hardware/sim/sim_error.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

std::optional<UInt32> fourCharCodeFromText(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    // The first character ends up in the highest byte: "usb " becomes 0x75736220.
    UInt32 code = 0;
    for (const char c : text) {
        // char may be signed, so it is made unsigned first; otherwise a byte above 0x7F would be
        // negative and be widened with its sign.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        code = (code << 8) | byte;
    }
    return code;
}

// The first character comes from the highest byte, shifted down by 24, so 0x70636965 gives "pcie".
// Bytes outside printable ASCII are kept, so not every result can go back through
// fourCharCodeFromText.
std::string fourCharCodeText(UInt32 code) {
    std::string text(4, ' ');
    for (std::size_t i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
    return text;
}

// Summed as std::size_t, so on a 64-bit platform large UInt32 counts do not wrap.
std::size_t simChannelTotal(const std::vector<UInt32>& buffers) {
    std::size_t total = 0;
    for (const UInt32 channels : buffers) total += channels;
    return total;
}

// An unreadable configuration counts the same as one without channels, so a caller that must tell
// them apart has to test the optional.
std::size_t simChannelTotal(const std::optional<std::vector<UInt32>>& buffers) {
    return buffers ? simChannelTotal(*buffers) : 0;
}

namespace {

// A level in dBFS as a sine amplitude, so meters read back the very number.
double amplitudeAt(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// Frequencies that divide the rate into whole quarter periods, so a cycle's samples hit the crest
// and a meter shows the amplitude exactly.
std::vector<SimSignal> sines(std::size_t channels, double frequency, double firstDbfs, double stepDb) {
    // The level falls by stepDb per channel from firstDbfs. Starting at -12 with a step of 6,
    // channel 0 gets 10^(-12/20), about 0.251, and channel 1, at -18, about 0.126.
    std::vector<SimSignal> signals;
    for (std::size_t k = 0; k < channels; ++k)
        signals.emplace_back(SimSine{frequency, amplitudeAt(firstDbfs - stepDb * double(k))});
    return signals;
}

// Takes a literal of four characters plus its terminator. The result is dereferenced without a
// test, so the text must be printable ASCII.
UInt32 code(const char (&text)[5]) { return *fourCharCodeFromText(std::string_view(text, 4)); }

}  // namespace

// These records are built directly and do not pass through parseScenario, so its rules have to be
// kept by hand here: unique UIDs and no more signals than input channels.
SimScenario builtinScenario() {
    SimScenario scenario;

    SimDeviceDefinition madi;
    madi.uid = "sim-madi";
    madi.name = "MADI Card";
    madi.transport = kSimTransportPcie;
    // One buffer with 64 channels, in contrast to the desk below, which spreads its channels over
    // several buffers.
    madi.inputs = std::vector<UInt32>{64};
    madi.outputs = std::vector<UInt32>{64};
    madi.latency = {32, 32};
    madi.safety = {8, 8};
    // At the default rate of 48000 a 1000 Hz period is 48 samples, 12 per quarter, so the crest
    // falls on a sample.
    madi.signals = sines(64, 1000.0, -1.0, 1.0);  // channel k at −k dBFS
    scenario.devices.push_back(madi);

    SimDeviceDefinition desk;
    desk.uid = "sim-desk";
    desk.name = "Desk Interface";
    desk.transport = code("usb ");
    // Four stereo buffers make eight channels, the number of sines given below.
    desk.inputs = std::vector<UInt32>{2, 2, 2, 2};
    desk.outputs = std::vector<UInt32>{2, 2, 2, 2};
    desk.latency = {43, 27};
    desk.safety = {24, 32};
    // 48000 / 750 is 64 samples per period, 16 per quarter.
    desk.signals = sines(8, 750.0, -1.5, 1.0);  // channel k at −(k + 0.5) dBFS
    scenario.devices.push_back(desk);

    SimDeviceDefinition monitors;
    monitors.uid = "sim-monitors";
    monitors.name = "Studio Monitors";
    monitors.transport = code("usb ");
    // The inputs keep their default, an empty but readable list: the device reports zero input
    // buffers instead of failing the read.
    monitors.outputs = std::vector<UInt32>{2};
    monitors.latency = {0, 24};
    monitors.safety = {0, 16};
    scenario.devices.push_back(monitors);

    SimDeviceDefinition recorder;
    recorder.uid = "sim-recorder";
    recorder.name = "Field Recorder";
    // Differs from the default of 48000. The 441 Hz signals below are chosen to match: 100 samples
    // per period, 25 per quarter.
    recorder.rate = 44100.0;
    recorder.transport = code("usb ");
    recorder.inputs = std::vector<UInt32>{2};
    recorder.latency = {36, 0};
    recorder.safety = {16, 0};
    recorder.signals = sines(2, 441.0, -12.0, 6.0);  // −12 and −18 dBFS
    scenario.devices.push_back(recorder);

    SimDeviceDefinition aggregate;
    aggregate.uid = "sim-studio-aggregate";
    aggregate.name = "Studio Aggregate";
    // An ordinary entry in the device list that merely reports the aggregate transport type; its
    // channels and signals are given directly, with no sub-devices named.
    aggregate.transport = kAudioDeviceTransportTypeAggregate;
    aggregate.inputs = std::vector<UInt32>{2};
    aggregate.outputs = std::vector<UInt32>{2};
    // Plain numbers are constant sample values, so both channels hold 0.25 instead of a sine.
    aggregate.signals = {0.25, 0.25};
    scenario.devices.push_back(aggregate);

    return scenario;
}

namespace {

// Being noreturn, it lets callers dereference an optional right after the test that calls it. An
// empty path leaves out the ": " so that the message stands alone.
[[noreturn]] void invalid(const std::string& where, const std::string& what) {
    throw SimError(where.empty() ? what : where + ": " + what);
}

// A key this reader does not know is a fault, not a default: a typo such as "input" would otherwise
// give a device without inputs and a test that proves nothing.
void refuseUnknownKeys(const JsonObject& object, std::initializer_list<std::string_view> known,
                       const std::string& where) {
    for (const auto& [key, value] : object)
        if (std::find(known.begin(), known.end(), key) == known.end()) invalid(where, "unknown key \"" + key + "\"");
}

// A whole JSON number that fits a signed 64-bit integer (128.0 counts), as the protocol reads
// integers everywhere.
std::optional<std::int64_t> wholeNumber(const JsonValue& value) {
    // readInteger looks a member up by key, so the bare value is wrapped in a one-member object to
    // have it read by the same rules.
    JsonObject holder;
    holder["n"] = value;
    return readInteger(holder, "n");
}

// The comparison is made in 64 bits before narrowing, so max must not exceed UINT32_MAX or the
// cast could lose bits. The callers here pass at most that.
UInt32 readCount(const JsonValue& value, const std::string& where, std::int64_t max) {
    const auto number = wholeNumber(value);
    if (!number || *number < 0 || *number > max)
        invalid(where, "expected a whole number from 0 to " + std::to_string(max));
    return UInt32(*number);
}

// The type is tested before the value is fetched, and infinities and NaN are refused along with
// values that are not numbers.
double readFinite(const JsonValue& value, const std::string& where) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) invalid(where, "expected a number");
    return value.get<double>();
}

// null and [] mean different things: null yields no configuration, which makes the property
// unreadable, while [] yields a readable one with no buffers.
SimStreamConfiguration readBuffers(const JsonValue& configuration, const std::string& where) {
    if (configuration.is_null()) return std::nullopt;
    if (!configuration.is_array()) invalid(where, "expected a list of channel counts or null");
    std::vector<UInt32> buffers;
    std::size_t total = 0;
    for (std::size_t i = 0; i < configuration.size(); ++i) {
        buffers.push_back(readCount(configuration[i], where + "[" + std::to_string(i) + "]",
                                    std::int64_t(kSimMaxChannelsPerScope)));
        total += buffers.back();
    }
    // The number of buffers is limited as well as the sum, because buffers of 0 channels add
    // nothing to the total: 2000 of them would pass a check on channels alone.
    if (buffers.size() > kSimMaxChannelsPerScope || total > kSimMaxChannelsPerScope)
        invalid(where, "more than " + std::to_string(kSimMaxChannelsPerScope) + " channels or buffers");
    return buffers;
}

// A missing key means an empty, readable list; only an explicit null makes the configuration
// unreadable.
SimStreamConfiguration readBuffers(const JsonObject& object, const std::string& key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) return std::vector<UInt32>{};
    return readBuffers(found->second, where);
}

// Milliseconds from 0 up to an hour, or also -1 (never) where that is allowed.
std::int64_t readDelay(const JsonValue& value, const std::string& where, bool neverAllowed) {
    // With neverAllowed the lowest value is -1, otherwise 0; the highest is 3600000 either way. A
    // fraction such as 1.5 is no whole number and is refused too.
    const auto ms = wholeNumber(value);
    if (!ms || *ms < (neverAllowed ? -1 : 0) || *ms > kSimMaxDelayMs)
        invalid(where, neverAllowed ? "expected -1 or milliseconds up to an hour"
                                    : "expected milliseconds from 0 up to an hour");
    return *ms;
}

// Each scope that is not named stays at 0, so {"input": 32} gives 32 and 0. An explicit null is
// refused here, since these frames have no unreadable state.
SimScopeFrames readScopeFrames(const JsonObject& object, const std::string& key, const std::string& where) {
    SimScopeFrames frames;
    const auto found = object.find(key);
    if (found == object.end()) return frames;
    if (!found->second.is_object()) invalid(where, "expected {\"input\": frames, \"output\": frames}");
    const auto& scopes = found->second.get_ref<const JsonObject&>();
    refuseUnknownKeys(scopes, {"input", "output"}, where);
    if (const auto input = scopes.find("input"); input != scopes.end())
        frames.input = readCount(input->second, where + ".input", UINT32_MAX);
    if (const auto output = scopes.find("output"); output != scopes.end())
        frames.output = readCount(output->second, where + ".output", UINT32_MAX);
    return frames;
}

SimSignal parseSignalAt(const JsonValue& signal, const std::string& where) {
    if (signal.is_number()) return readFinite(signal, where);
    if (!signal.is_object()) invalid(where, "expected a number or {\"sine\": hertz, \"amplitude\": a}");
    const auto& object = signal.get_ref<const JsonObject&>();
    refuseUnknownKeys(object, {"sine", "amplitude"}, where);
    const auto sine = object.find("sine");
    if (sine == object.end()) invalid(where, "expected a number or {\"sine\": hertz, \"amplitude\": a}");
    // amplitude starts at its default of 1, so {"sine": 1000} is a full-scale sine. Only the
    // frequency is checked for its sign.
    SimSine result;
    result.frequency = readFinite(sine->second, where + ".sine");
    if (result.frequency < 0) invalid(where + ".sine", "expected a frequency of 0 or more");
    if (const auto amplitude = object.find("amplitude"); amplitude != object.end())
        result.amplitude = readFinite(amplitude->second, where + ".amplitude");
    return result;
}

// Reads one device for both scenarios and single definitions. Members that are left out keep the
// defaults of SimDeviceDefinition, except uid, which is required. The first fault throws, so a
// half-filled device does not reach the caller.
SimDeviceDefinition parseDefinitionAt(const JsonValue& value, const std::string& where) {
    if (!value.is_object()) invalid(where, "expected a device definition object");
    const auto& object = value.get_ref<const JsonObject&>();
    // Joins the path to member names: "devices[2]" gives "devices[2].uid", and an empty path gives
    // plain "uid".
    const std::string prefix = where.empty() ? "" : where + ".";
    refuseUnknownKeys(object,
                      {"uid", "name", "rate", "transport", "inputs", "outputs", "latency", "safety", "signals",
                       "joinDelayMs"},
                      where);
    SimDeviceDefinition device;

    // The member must be there, but an empty string is accepted and stands for an unreadable UID.
    const auto uid = readString(object, "uid");
    if (!uid) invalid(prefix + "uid", "expected a string");
    device.uid = *uid;

    // A missing name and a null one both leave the name unset, unlike rate below, where they
    // differ.
    if (const auto name = object.find("name"); name != object.end() && !name->second.is_null()) {
        if (!name->second.is_string()) invalid(prefix + "name", "expected a string or null");
        device.name = name->second.get<std::string>();
    }

    // Left out, the rate stays at the default of 48000; null clears it, which makes it unreadable.
    // A number must be above 0.
    if (const auto rate = object.find("rate"); rate != object.end()) {
        if (rate->second.is_null()) {
            device.rate = std::nullopt;
        } else {
            device.rate = readFinite(rate->second, prefix + "rate");
            if (*device.rate <= 0) invalid(prefix + "rate", "expected a rate above 0 or null");
        }
    }

    if (const auto transport = object.find("transport"); transport != object.end()) {
        const auto code = transport->second.is_string()
                              ? fourCharCodeFromText(transport->second.get<std::string>())
                              : std::nullopt;
        if (!code) invalid(prefix + "transport", "expected four printable ASCII characters");
        device.transport = *code;
    }

    // The inputs have to be read before the signals, whose number is checked against the input
    // channels.
    device.inputs = readBuffers(object, "inputs", prefix + "inputs");
    device.outputs = readBuffers(object, "outputs", prefix + "outputs");
    if (const auto join = object.find("joinDelayMs"); join != object.end())
        device.joinDelayMs = readDelay(join->second, prefix + "joinDelayMs", true);
    device.latency = readScopeFrames(object, "latency", prefix + "latency");
    device.safety = readScopeFrames(object, "safety", prefix + "safety");

    if (const auto signals = object.find("signals"); signals != object.end()) {
        if (!signals->second.is_array()) invalid(prefix + "signals", "expected a list");
        // Inputs of [2, 2] allow up to four signals. Unreadable inputs count as 0 channels, so
        // with "inputs": null only an empty list of signals passes.
        if (signals->second.size() > simChannelTotal(device.inputs))
            invalid(prefix + "signals", "more signals than input channels");
        for (std::size_t i = 0; i < signals->second.size(); ++i)
            device.signals.push_back(
                parseSignalAt(signals->second[i], prefix + "signals[" + std::to_string(i) + "]"));
    }
    return device;
}

}  // namespace

// The empty path makes error messages start with the member itself, such as "uid", as there is no
// surrounding list to name.
SimDeviceDefinition parseDeviceDefinition(const JsonValue& definition) { return parseDefinitionAt(definition, ""); }

SimSignal parseSignal(const JsonValue& signal) { return parseSignalAt(signal, ""); }

SimStreamConfiguration parseStreamConfiguration(const JsonValue& configuration, const std::string& where) {
    return readBuffers(configuration, where);
}

// Matches the exact spelling, upper and lower case included; other text gives nothing, which
// parseScenario reports as a fault.
std::optional<MicrophoneAccess> microphoneAccessNamed(std::string_view name) {
    if (name == "authorized") return MicrophoneAccess::authorized;
    if (name == "denied") return MicrophoneAccess::denied;
    if (name == "restricted") return MicrophoneAccess::restricted;
    if (name == "notDetermined") return MicrophoneAccess::notDetermined;
    return std::nullopt;
}

std::string microphoneAccessName(MicrophoneAccess access) {
    switch (access) {
    case MicrophoneAccess::authorized: return "authorized";
    case MicrophoneAccess::denied: return "denied";
    case MicrophoneAccess::restricted: return "restricted";
    case MicrophoneAccess::notDetermined: return "notDetermined";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so
    // compilers that check enum switches can warn when an enumerator is added.
    return "authorized";
}

// The amplitude is written even when it is the default of 1, so parseSignal reads back an equal
// signal without relying on that default.
JsonValue signalJson(const SimSignal& signal) {
    if (const auto* constant = std::get_if<double>(&signal)) return *constant;
    const auto& sine = std::get<SimSine>(signal);
    JsonValue json = JsonValue::object();
    json["sine"] = sine.frequency;
    json["amplitude"] = sine.amplitude;
    return json;
}

// Works in three steps: decode the text and refuse unknown keys, fill a default scenario from the
// members present, and compare settings that depend on one another. Any fault throws, so the
// result is either complete or not returned at all.
SimScenario parseScenario(std::string_view text) {
    // The protocol's own reading of numbers and escapes, but a number no double can hold is a fault
    // here: in a scenario null means "unreadable", which is not what was written.
    std::string why;
    const std::optional<JsonValue> root = decodeJson(text, HugeNumbers::refused, &why);
    if (!root) {
        // nlohmann's text starts with its own error code in brackets; the rest reads well.
        if (const auto end = why.find("] "); end != std::string::npos) why.erase(0, end + 2);
        invalid("", "not JSON: " + why);
    }
    if (!root->is_object()) invalid("", "expected a JSON object with \"devices\"");
    const auto& object = root->get_ref<const JsonObject&>();
    refuseUnknownKeys(object,
                      {"devices", "inputDelayMs", "defaultFrameSize", "frameSizeRange", "outputDelayMs",
                       "frameSizeDelayMs", "destroyDelayMs", "coalesceMs", "microphone", "frameSizeOutOfRange",
                       "unplugNotifiesRateFirst"},
                      "");
    SimScenario scenario;

    const auto devices = object.find("devices");
    if (devices == object.end() || !devices->second.is_array()) invalid("devices", "expected a list of devices");
    // Holds the UIDs seen so far. Empty ones are left out of the check, so several devices may
    // have an unreadable UID in the same scenario.
    std::set<std::string> uids;
    for (std::size_t i = 0; i < devices->second.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        scenario.devices.push_back(parseDefinitionAt(devices->second[i], where));
        const std::string& uid = scenario.devices.back().uid;
        if (!uid.empty() && !uids.insert(uid).second) invalid(where + ".uid", "\"" + uid + "\" is used twice");
    }

    // Each row refers to a field of the scenario above, so the loop below writes straight into it,
    // and an absent key leaves the default. Only the two delays until an aggregate shows its
    // inputs or outputs accept -1.
    const struct {
        const char* key;
        std::int64_t& value;
        bool never;  // -1 allowed
    } delays[] = {
        {"inputDelayMs", scenario.inputDelayMs, true},
        {"outputDelayMs", scenario.outputDelayMs, true},
        {"frameSizeDelayMs", scenario.frameSizeDelayMs, false},
        {"destroyDelayMs", scenario.destroyDelayMs, false},
        {"coalesceMs", scenario.coalesceMs, false},
    };
    for (const auto& delay : delays) {
        const auto found = object.find(delay.key);
        if (found != object.end()) delay.value = readDelay(found->second, delay.key, delay.never);
    }
    // Both bounds must be given together. Each may be at most kSimMaxFrameSize; readCount would
    // let 0 through, so the lower bound of 1 is checked separately. Equal bounds are allowed and
    // leave a single size.
    if (const auto range = object.find("frameSizeRange"); range != object.end()) {
        if (!range->second.is_array() || range->second.size() != 2) invalid("frameSizeRange", "expected [min, max]");
        scenario.frameSizeRange.min = readCount(range->second[0], "frameSizeRange[0]", kSimMaxFrameSize);
        scenario.frameSizeRange.max = readCount(range->second[1], "frameSizeRange[1]", kSimMaxFrameSize);
        if (scenario.frameSizeRange.min < 1 || scenario.frameSizeRange.min > scenario.frameSizeRange.max)
            invalid("frameSizeRange", "expected 1 <= min <= max");
    }
    if (const auto microphone = object.find("microphone"); microphone != object.end()) {
        const auto access = microphone->second.is_string()
                                ? microphoneAccessNamed(microphone->second.get<std::string>())
                                : std::nullopt;
        if (!access) invalid("microphone", "expected \"authorized\", \"denied\", \"restricted\" or \"notDetermined\"");
        scenario.microphone = *access;
    }
    if (const auto outOfRange = object.find("frameSizeOutOfRange"); outOfRange != object.end()) {
        // When readString gives no text, the empty optional equals neither word, so that case ends
        // in the same error as an unknown mode.
        const auto mode = readString(object, "frameSizeOutOfRange");
        if (mode == "clamp") scenario.frameSizeOutOfRange = SimFrameSizeOutOfRange::clamp;
        else if (mode == "reject") scenario.frameSizeOutOfRange = SimFrameSizeOutOfRange::reject;
        else invalid("frameSizeOutOfRange", "expected \"clamp\" or \"reject\"");
    }
    if (const auto rateFirst = object.find("unplugNotifiesRateFirst"); rateFirst != object.end()) {
        if (!rateFirst->second.is_boolean()) invalid("unplugNotifiesRateFirst", "expected true or false");
        scenario.unplugNotifiesRateFirst = rateFirst->second.get<bool>();
    }
    if (const auto frames = object.find("defaultFrameSize"); frames != object.end())
        scenario.defaultFrameSize = readCount(frames->second, "defaultFrameSize", kSimMaxFrameSize);
    // Runs after both settings are read, and also when only one was given. A frameSizeRange of
    // [1024, 4096] alone is refused, because the default size of 512 lies below it.
    if (scenario.defaultFrameSize < scenario.frameSizeRange.min ||
        scenario.defaultFrameSize > scenario.frameSizeRange.max)
        invalid("defaultFrameSize", "outside frameSizeRange");
    return scenario;
}

// On success error is left as it was, so callers have to go by the returned optional.
std::optional<SimScenario> loadScenarioFile(const std::string& path, std::string& error) {
    std::error_code status;
    std::ifstream file;
    // Only a regular file is opened, since some platforms let a stream open a directory. The
    // error_code overload reports a failed lookup as false instead of throwing.
    if (std::filesystem::is_regular_file(path, status)) file.open(path, std::ios::binary);
    std::ostringstream text;
    // An empty file sets a failure flag on text, not on file, so it passes the test below and is
    // left to the parser to judge.
    if (file.is_open()) text << file.rdbuf();
    if (!file.is_open() || file.bad()) {
        error = printableText("scenario " + path + ": not a readable file");
        return std::nullopt;
    }
    // Only SimError becomes a message; other exceptions, such as a failed allocation, pass through
    // to the caller.
    try {
        return parseScenario(text.str());
    } catch (const SimError& failure) {
        // One printable line, whatever bytes the path, a member or the parser's excerpt held.
        error = printableText("scenario " + path + ": " + failure.what());
    }
    return std::nullopt;
}
