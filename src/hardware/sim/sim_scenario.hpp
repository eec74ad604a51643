// The devices a simulated audio system starts with, and the settings of its aggregate devices:
// plain records, the built-in set, and the JSON form that scenario files and "plug" requests use.
#pragma once

#include "hardware/audio_hardware.hpp"
#include "hardware/platform_types.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A four-character code from its text ("grup" → 'grup'), or nothing unless the text is exactly
// four printable ASCII characters.
std::optional<UInt32> fourCharCodeFromText(std::string_view text);
// The text of a four-character code, each byte as it is.
std::string fourCharCodeText(UInt32 code);

// The channels of a stream configuration, over all its buffers; 0 when it is unreadable.
std::size_t simChannelTotal(const std::vector<UInt32>& buffers);
std::size_t simChannelTotal(const std::optional<std::vector<UInt32>>& buffers);

// A stream configuration as a definition gives it: the channel count of each buffer, in order, or
// nothing when it is unreadable.
using SimStreamConfiguration = std::optional<std::vector<UInt32>>;

// A sine on an input channel; its phase runs on from one IO cycle to the next.
struct SimSine {
    double frequency = 0.0;  // hertz
    double amplitude = 1.0;

    bool operator==(const SimSine&) const = default;
};

// What one input channel carries: a constant sample value, or a sine.
using SimSignal = std::variant<double, SimSine>;

// A value per scope, in frames ('ltnc', 'saft').
struct SimScopeFrames {
    UInt32 input = 0;
    UInt32 output = 0;

    bool operator==(const SimScopeFrames&) const = default;
};

// The transport type of a device that names none: a PCI Express card, 'pcie'. The simulator's own
// code: Core Audio has no transport type for PCI Express.
inline constexpr UInt32 kSimTransportPcie = 0x70636965;

// One device as a scenario or a "plug" request defines it. An absent optional makes that property
// unreadable: reading it fails with a status and writes nothing.
struct SimDeviceDefinition {
    std::string uid;  // "" makes the UID unreadable
    std::optional<std::string> name;
    std::optional<Float64> rate = 48000.0;
    UInt32 transport = kSimTransportPcie;
    // Channel count of each buffer of the stream configuration, in order (0 entries allowed).
    SimStreamConfiguration inputs = std::vector<UInt32>{};
    SimStreamConfiguration outputs = std::vector<UInt32>{};
    SimScopeFrames latency;
    SimScopeFrames safety;
    // From input channel 1; channels past the end are silent.
    std::vector<SimSignal> signals;
    // How long after a new aggregate is made this device's buffers show up in it, in both scopes;
    // -1: it never joins.
    std::int64_t joinDelayMs = 0;

    bool operator==(const SimDeviceDefinition&) const = default;
};

struct SimFrameSizeRange {
    UInt32 min = 15;
    UInt32 max = 4096;

    bool operator==(const SimFrameSizeRange&) const = default;
};

// What a write of 'fsiz' outside the range does: Core Audio may clamp it, or refuse it with 'nope'.
enum class SimFrameSizeOutOfRange { clamp, reject };

struct SimScenario {
    std::vector<SimDeviceDefinition> devices;  // added in this order, so 'dev#' lists them so
    std::int64_t inputDelayMs = 30;            // until a new aggregate shows its inputs; -1: never
    UInt32 defaultFrameSize = 512;             // a new aggregate's 'fsiz'
    SimFrameSizeRange frameSizeRange;          // a write of 'fsiz' is clamped into it
    // Core Audio's asynchrony, in milliseconds; at 0 (and outputDelayMs at 0) the change is
    // complete when the call that asks for it returns.
    std::int64_t outputDelayMs = 0;     // until a new aggregate shows its outputs; -1: never
    std::int64_t frameSizeDelayMs = 0;  // until a written 'fsiz' takes effect
    std::int64_t destroyDelayMs = 0;    // a destroyed aggregate stays listed, holding its UID
    std::int64_t coalesceMs = 0;        // a property's listeners are called once this long after its last change
    // Core Audio's failure modes.
    MicrophoneAccess microphone = MicrophoneAccess::authorized;
    SimFrameSizeOutOfRange frameSizeOutOfRange = SimFrameSizeOutOfRange::clamp;
    bool unplugNotifiesRateFirst = false;  // an unplugged device's 'nsrt' listeners are called before 'dev#'

    bool operator==(const SimScenario&) const = default;
};

// Limits that keep the buffers an aggregate preallocates (every channel, the largest frame size)
// within reason.
inline constexpr std::size_t kSimMaxChannelsPerScope = 1024;
inline constexpr UInt32 kSimMaxFrameSize = 65536;
// The longest delay a scenario may set: an hour.
inline constexpr std::int64_t kSimMaxDelayMs = 3'600'000;

// "authorized", "denied", "restricted", "notDetermined", and back.
std::optional<MicrophoneAccess> microphoneAccessNamed(std::string_view name);
std::string microphoneAccessName(MicrophoneAccess access);

// The device set of a simulator started without a scenario file.
SimScenario builtinScenario();

// A device definition in its JSON form; throws SimError naming the offending member.
SimDeviceDefinition parseDeviceDefinition(const JsonValue& definition);
// A stream configuration in its JSON form (a list of channel counts, or null: unreadable); throws
// SimError naming `where`.
SimStreamConfiguration parseStreamConfiguration(const JsonValue& configuration, const std::string& where);
// One input channel's signal in its JSON form (a number, or {"sine": hertz, "amplitude": a});
// throws SimError.
SimSignal parseSignal(const JsonValue& signal);
// A whole scenario in its JSON form; throws SimError. Numbers and escapes read as in control
// requests (decodeJson), a number beyond the range of a double being a fault. Checks what a
// definition alone cannot: UIDs are unique and the frame size settings agree.
SimScenario parseScenario(std::string_view text);
// The scenario in a file, or nothing with `error` set to one line of printable text (printableText)
// that names the file.
std::optional<SimScenario> loadScenarioFile(const std::string& path, std::string& error);

// The JSON form of a signal, as parseSignal reads it.
JsonValue signalJson(const SimSignal& signal);
