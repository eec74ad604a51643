#include "hardware/sim/sim_control_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

JsonObject okReply(const JsonObject& results = {}) {
    JsonObject reply;
    reply["ok"] = true;
    for (const auto& [key, value] : results) reply[key] = value;
    return reply;
}

JsonObject failReply(const std::string& error) {
    JsonObject reply;
    reply["ok"] = false;
    reply["error"] = error;
    return reply;
}

std::string requireString(const JsonObject& request, const std::string& key) {
    const auto value = readString(request, key);
    if (!value) throw SimError("\"" + key + "\" must be a string");
    return *value;
}

std::int64_t requireInteger(const JsonObject& request, const std::string& key, std::int64_t min, std::int64_t max) {
    const auto value = readInteger(request, key);
    if (!value || *value < min || *value > max)
        throw SimError("\"" + key + "\" must be a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max));
    return *value;
}

const JsonValue& requireMember(const JsonObject& request, const std::string& key) {
    const auto found = request.find(key);
    if (found == request.end()) throw SimError("\"" + key + "\" is missing");
    return found->second;
}

// The members each request takes besides "op". A key outside its list refuses the request before
// it does anything: a typo must not quietly stand for an absent member. Constant data with nothing to
// destroy, since a request may still be read on the control thread while the process exits.
struct RequestMembers {
    std::string_view op;
    std::span<const std::string_view> members;
};
constexpr std::string_view kPlugMembers[] = {"device"};
constexpr std::string_view kUidMember[] = {"uid"};
constexpr std::string_view kSetRateMembers[] = {"uid", "rate"};
constexpr std::string_view kFailNextMembers[] = {"call", "status"};
constexpr std::string_view kSignalMembers[] = {"uid", "channel", "value"};
constexpr std::string_view kWaitMembers[] = {"cycles"};
constexpr std::string_view kMicrophoneMembers[] = {"access"};
constexpr std::string_view kSetStreamsMembers[] = {"uid", "inputs", "outputs"};
constexpr std::string_view kStallMembers[] = {"uid", "ms"};
constexpr RequestMembers kRequests[] = {
    {"state", {}},
    {"plug", kPlugMembers},
    {"unplug", kUidMember},
    {"setRate", kSetRateMembers},
    {"failNext", kFailNextMembers},
    {"signal", kSignalMembers},
    {"outputs", kUidMember},
    {"wait", kWaitMembers},
    {"microphone", kMicrophoneMembers},
    {"die", kUidMember},
    {"setStreams", kSetStreamsMembers},
    {"resetSystem", {}},
    {"overload", {}},
    {"stall", kStallMembers},
};

const RequestMembers* membersOf(std::string_view op) {
    for (const RequestMembers& request : kRequests)
        if (request.op == op) return &request;
    return nullptr;
}

// Samples a procedure wrote may be anything; JSON has no infinities, so those read as null.
JsonValue sampleJson(float sample) { return std::isfinite(sample) ? JsonValue(sample) : JsonValue(nullptr); }

JsonObject run(SimHardware& hardware, const JsonObject& request, const SimClientGone& gone) {
    const auto op = readString(request, "op");
    if (!op) throw SimError("a request needs an \"op\" string");
    const RequestMembers* known = membersOf(*op);
    if (!known) throw SimError("unknown op \"" + *op + "\"");
    for (const auto& [key, value] : request)
        if (key != "op" && std::find(known->members.begin(), known->members.end(), key) == known->members.end())
            throw SimError("unknown key \"" + key + "\" in \"" + *op + "\"");

    if (*op == "state") return okReply(hardware.state());
    if (*op == "plug") {
        const JsonValue& device = requireMember(request, "device");
        return okReply({{"id", hardware.plug(device)}});
    }
    if (*op == "unplug") {
        hardware.unplug(requireString(request, "uid"));
        return okReply();
    }
    if (*op == "setRate") {
        const std::string uid = requireString(request, "uid");
        const JsonValue& rate = requireMember(request, "rate");
        if (!rate.is_null() && !rate.is_number()) throw SimError("\"rate\" must be a number or null");
        hardware.setRate(uid, rate.is_null() ? std::nullopt : std::optional<Float64>(rate.get<double>()));
        return okReply();
    }
    if (*op == "failNext") {
        const std::string name = requireString(request, "call");
        const auto call = simCallNamed(name);
        if (!call) throw SimError("\"call\" must be \"createAggregate\", \"createIOProc\" or \"startDevice\"");
        const auto status = requireInteger(request, "status", std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max());
        hardware.failNext(*call, OSStatus(status));
        return okReply();
    }
    if (*op == "signal") {
        const std::string uid = requireString(request, "uid");
        const auto channel = requireInteger(request, "channel", 1, std::numeric_limits<std::int32_t>::max());
        hardware.signal(uid, std::size_t(channel), parseSignal(requireMember(request, "value")));
        return okReply();
    }
    if (*op == "outputs") {
        const SimOutputs outputs = hardware.outputs(requireString(request, "uid"));
        JsonArray peaks, last, silent, maxStep, played;
        for (const float peak : outputs.peaks) peaks.push_back(sampleJson(peak));
        for (const float sample : outputs.last) last.push_back(sampleJson(sample));
        for (const std::uint64_t cycles : outputs.silent) silent.push_back(cycles);
        for (const float step : outputs.maxStep) maxStep.push_back(sampleJson(step));
        for (const float sample : outputs.played) played.push_back(sampleJson(sample));
        return okReply({{"peaks", peaks},
                        {"last", last},
                        {"silent", silent},
                        {"cycles", outputs.cycles},
                        {"maxStep", maxStep},
                        {"played", played}});
    }
    if (*op == "overload") {
        hardware.overload();
        return okReply();
    }
    if (*op == "wait") {
        const auto count = requireInteger(request, "cycles", 0, std::numeric_limits<std::int64_t>::max());
        const auto reached = hardware.waitCycles(std::uint64_t(count), kSimWaitTimeout, gone);
        if (!reached)
            throw SimError(std::to_string(count) + " more IO cycles did not run within " +
                           std::to_string(kSimWaitTimeout.count()) + " s (" + std::to_string(hardware.cycles()) +
                           " so far)");
        return okReply({{"cycles", *reached}});
    }
    if (*op == "microphone") {
        const auto access = microphoneAccessNamed(requireString(request, "access"));
        if (!access)
            throw SimError("\"access\" must be \"authorized\", \"denied\", \"restricted\" or \"notDetermined\"");
        hardware.setMicrophoneAccess(*access);
        return okReply();
    }
    if (*op == "die") {
        hardware.die(requireString(request, "uid"));
        return okReply();
    }
    if (*op == "setStreams") {
        const std::string uid = requireString(request, "uid");
        std::optional<SimStreamConfiguration> scopes[2];
        const char* keys[2] = {"inputs", "outputs"};
        for (std::size_t i = 0; i < 2; ++i)
            if (const auto found = request.find(keys[i]); found != request.end())
                scopes[i] = parseStreamConfiguration(found->second, keys[i]);
        if (!scopes[0] && !scopes[1]) throw SimError("\"setStreams\" needs \"inputs\", \"outputs\" or both");
        hardware.setStreams(uid, scopes[0], scopes[1]);
        return okReply();
    }
    if (*op == "stall") {
        const std::string uid = requireString(request, "uid");
        hardware.stall(uid, requireInteger(request, "ms", -1, kSimMaxDelayMs));
        return okReply();
    }
    if (*op == "resetSystem") {
        hardware.resetSystem();
        return okReply();
    }
    throw SimError("unknown op \"" + *op + "\"");
}

}  // namespace

JsonObject handleControlRequest(SimHardware& hardware, const JsonObject& request, const SimClientGone& gone) {
    try {
        return run(hardware, request, gone);
    } catch (const SimError& error) {
        return failReply(error.what());
    } catch (const std::exception& error) {
        // A JSON value of an unexpected kind deep inside a member; still one reply.
        return failReply(std::string("bad request: ") + error.what());
    }
}

std::string handleControlLine(SimHardware& hardware, std::string_view line, const SimClientGone& gone) {
    // A number no double can hold is refused, not read as null: null means "unreadable" here.
    std::string why;
    const auto request = decodeJson(line, HugeNumbers::refused, &why);
    if (!why.empty()) why = " (" + why + ")";
    const JsonObject reply = request && request->is_object()
                                 ? handleControlRequest(hardware, request->get_ref<const JsonObject&>(), gone)
                                 : failReply("a request is one JSON object on one line" + why);
    if (auto encoded = encodeLine(reply)) return *std::move(encoded);
    return *encodeLine(failReply("the reply could not be encoded"));
}
