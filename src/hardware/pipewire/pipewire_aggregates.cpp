// Aggregate devices on PipeWire: a filter node of ours whose ports are linked to the sub-devices'
// ports, and the IO path that runs the IO procedures in the filter's process callback.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing, so that every source still compiles
// against Apple's SDK there.
#if !AUDIO_ROUTER_MACOS

#include "hardware/pipewire/pipewire_model.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

namespace {

using State = PipeWireHardware::State;

// How long a creation waits for the server to make the filter's node and ports, and the links.
constexpr int kCreateSeconds = 5;

// What a cycle's time stamps carry (the values of Core Audio's flags of the same meaning).
constexpr UInt32 kSampleTimeValid = 1u << 0;
constexpr UInt32 kHostTimeValid = 1u << 1;

// ---- The IO path -------------------------------------------------------------------------------

// Data thread: one cycle. Real-time: it takes no lock, allocates nothing and logs nothing; what it
// tells the other threads goes through atomics and one event signal, on a change only.
void onProcess(void* data, spa_io_position* position) {
    auto& aggregate = *static_cast<PwAggregate*>(data);
    aggregate.inCycle.store(true);
    const UInt32 frames = position ? UInt32(std::min<std::uint64_t>(position->clock.duration, ~UInt32(0))) : 0;
    const bool fits = frames > 0 && frames <= PwAggregate::kMaxFrames;
    const UInt32 bytes = fits ? frames * UInt32(sizeof(float)) : 0;

    // Every port's buffer is taken and handed back in every cycle, from the filter's first cycle
    // on and whatever else the cycle does: a buffer left untaken stays with the filter, and the
    // port that fills it is one buffer short from then on; with one buffer, silent for good.
    AudioBufferList* input = aggregate.inputList.list();
    AudioBufferList* output = aggregate.outputList.list();
    for (std::size_t i = 0; i < aggregate.inputPorts.size(); ++i) {
        void* samples = pw_filter_get_dsp_buffer(aggregate.inputPorts[i], fits ? frames : 0);
        input->mBuffers[i] = {1, bytes, samples && fits ? samples : aggregate.silence.data()};
    }
    for (std::size_t i = 0; i < aggregate.outputPorts.size(); ++i) {
        void* samples = pw_filter_get_dsp_buffer(aggregate.outputPorts[i], fits ? frames : 0);
        output->mBuffers[i] = {1, bytes, samples && fits ? samples : aggregate.scratch.data()};
        std::memset(output->mBuffers[i].mData, 0, bytes);  // what no procedure writes is silence
    }
    if (!aggregate.ready.load(std::memory_order_acquire)) {
        aggregate.inCycle.store(false);
        return;
    }

    const UInt32 rate = position ? position->clock.rate.denom : 0;
    bool changed = false;
    if (frames != aggregate.quantum.load(std::memory_order_relaxed)) {
        aggregate.quantum.store(frames, std::memory_order_relaxed);
        changed = true;
    }
    if (rate != aggregate.rate.load(std::memory_order_relaxed)) {
        aggregate.rate.store(rate, std::memory_order_relaxed);
        changed = true;
    }
    // A timeline that leaps past the end of the last cycle means cycles were missed: the graph
    // fell behind (an xrun), as the driver's clock tells.
    if (position) {
        const std::uint64_t expected = aggregate.lastPosition + aggregate.lastDuration;
        if (aggregate.lastDuration > 0 && position->clock.position > expected) {
            aggregate.missed.fetch_add(1, std::memory_order_relaxed);
            changed = true;
        }
        aggregate.lastPosition = position->clock.position;
        aggregate.lastDuration = position->clock.duration;
    }
    if (changed) pw_loop_signal_event(pw_thread_loop_get_loop(aggregate.owner->loop), aggregate.owner->ioEvent);

    if (fits) {
        AudioTimeStamp now{};
        now.mSampleTime = position ? Float64(position->clock.position) : 0.0;
        now.mHostTime = position ? UInt64(position->clock.nsec) : 0;
        now.mFlags = kSampleTimeValid | kHostTimeValid;
        for (PwAggregate::Proc& proc : aggregate.procs) {
            if (!proc.running.load()) continue;  // sequentially consistent, as inCycle: see waitOutCycle
            proc.function.load(std::memory_order_relaxed)(aggregate.id, &now, input, &now, output, &now,
                                                          proc.clientData.load(std::memory_order_relaxed));
        }
    }
    aggregate.inCycle.store(false);
}

void onFilterStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto& aggregate = *static_cast<PwAggregate*>(data);
    if (state >= PW_FILTER_STATE_PAUSED) aggregate.node = pw_filter_get_node_id(aggregate.filter);
    pw_thread_loop_signal(aggregate.owner->loop, false);
}

const pw_filter_events filterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = onFilterStateChanged;
    events.process = onProcess;
    return events;
}();

// ---- Links -------------------------------------------------------------------------------------

void onLinkBound(void* data, std::uint32_t) {
    auto* link = static_cast<PwAggregate::Link*>(data);
    link->bound = true;
}

void onLinkError(void* data, int, int res, const char*) {
    auto* link = static_cast<PwAggregate::Link*>(data);
    link->error = res;
}

const pw_proxy_events linkEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.bound = onLinkBound;
    events.error = onLinkError;
    return events;
}();

// A link of ours from an output port to an input port, gone with the proxy (or with our connection).
void addLink(State& state, PwAggregate& aggregate, std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode,
             std::uint32_t inPort) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
    auto link = std::make_unique<PwAggregate::Link>();
    link->proxy = static_cast<pw_proxy*>(
        pw_core_create_object(state.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (link->proxy) pw_proxy_add_listener(link->proxy, &link->listener, &linkEvents, link.get());
    else link->error = -errno;
    aggregate.links.push_back(std::move(link));
}

// The global id of our filter's port of that direction and name, if the registry has it yet.
std::optional<std::uint32_t> ownPort(const State& state, const PwAggregate& aggregate, bool output,
                                     const std::string& name) {
    for (const PwPortRecord& port : state.graph.ports)
        if (port.node == aggregate.node && port.output == output && port.name == name) return port.id;
    return std::nullopt;
}

std::string portName(bool output, std::size_t channel) {
    return (output ? "out_" : "in_") + std::to_string(channel + 1);
}

// Releases what a creation made, in the reverse order, with the lock held. The filter goes last
// but one: once pw_filter_destroy returns, no cycle runs on the aggregate.
void release(PwAggregate& aggregate) {
    for (auto& link : aggregate.links) {
        if (!link->proxy) continue;
        spa_hook_remove(&link->listener);
        pw_proxy_destroy(link->proxy);
    }
    aggregate.links.clear();
    if (aggregate.filter) {
        spa_hook_remove(&aggregate.filterListener);
        pw_filter_destroy(aggregate.filter);
        aggregate.filter = nullptr;
    }
}

// 1 or 0 from a flag given as an integer or a boolean; nothing for anything else.
std::optional<std::int64_t> readFlag(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->second.is_boolean()) return found->second.get<bool>() ? 1 : 0;
    return readInteger(object, key);
}

}  // namespace

OSStatus pwCreateAggregate(State& state, const JsonObject& description, AudioObjectID& outDevice) {
    // The description, read as Core Audio reads it.
    const auto uid = readString(description, "uid");
    const auto isPrivate = readFlag(description, "private");
    const auto subdevices = readObjectList(description, "subdevices");
    std::optional<std::string> name;
    if (const auto found = description.find("name"); found != description.end()) {
        if (!found->second.is_string()) return kAudio_ParamError;
        name = found->second.get<std::string>();
    }
    if (!uid || uid->empty() || !isPrivate || !subdevices || subdevices->empty()) return kAudio_ParamError;
    std::vector<const PwListedDevice*> members;
    std::set<std::string> seen;
    for (const JsonValue& entry : *subdevices) {
        const auto subUid = readString(entry.get_ref<const JsonObject&>(), "uid");
        if (!subUid || !seen.insert(*subUid).second) return kAudio_ParamError;
        const auto device = std::find_if(state.devices.begin(), state.devices.end(),
                                         [&](const PwListedDevice& d) { return d.device.uid == *subUid; });
        if (device == state.devices.end()) return kAudioHardwareBadDeviceError;
        members.push_back(&*device);
    }
    std::string masterUid = readString(subdevices->front().get_ref<const JsonObject&>(), "uid").value_or("");
    if (description.count("master")) {
        const auto master = readString(description, "master");
        if (!master || !seen.count(*master)) return kAudio_ParamError;
        masterUid = *master;
    }
    const bool uidHeld =
        std::any_of(state.devices.begin(), state.devices.end(), [&](const PwListedDevice& d) { return d.device.uid == *uid; }) ||
        std::any_of(state.aggregates.begin(), state.aggregates.end(), [&](const auto& a) { return a.second->uid == *uid; });
    if (uidHeld) return kAudioHardwareIllegalOperationError;

    std::vector<PwChannel> inputs, outputs;
    std::vector<AudioObjectID> memberIds;
    for (const PwListedDevice* member : members) {
        inputs.insert(inputs.end(), member->device.inputs.begin(), member->device.inputs.end());
        outputs.insert(outputs.end(), member->device.outputs.begin(), member->device.outputs.end());
        memberIds.push_back(member->id);
    }
    auto aggregate = std::make_unique<PwAggregate>(inputs.size(), outputs.size());
    PwAggregate& made = *aggregate;
    made.owner = &state;
    made.uid = *uid;
    made.name = name;
    made.members = std::move(memberIds);
    made.masterUid = std::move(masterUid);
    made.inputs = std::move(inputs);
    made.outputs = std::move(outputs);

    // The filter: named for the aggregate, one port of one channel per linked device port.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, uid->c_str(),
                                             PW_KEY_NODE_DESCRIPTION, name ? name->c_str() : uid->c_str(),
                                             PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
    made.filter = pw_filter_new(state.core, uid->c_str(), props);
    if (!made.filter) return OSStatus(-errno);
    pw_filter_add_listener(made.filter, &made.filterListener, &filterEvents, &made);
    for (const bool output : {false, true}) {
        const std::size_t count = output ? made.outputs.size() : made.inputs.size();
        auto& ports = output ? made.outputPorts : made.inputPorts;
        for (std::size_t channel = 0; channel < count; ++channel) {
            pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                         portName(output, channel).c_str(), nullptr);
            void* port = pw_filter_add_port(made.filter, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0);
            if (!port) {
                const OSStatus status = OSStatus(-errno);
                release(made);
                return status;
            }
            ports.push_back(port);
        }
    }
    if (const int result = pw_filter_connect(made.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); result < 0) {
        release(made);
        return OSStatus(result);
    }

    // The node and its ports as the registry shows them, then a link per channel.
    const auto portsListed = [&] {
        if (made.node == SPA_ID_INVALID) return false;
        for (std::size_t channel = 0; channel < made.inputs.size(); ++channel)
            if (!ownPort(state, made, false, portName(false, channel))) return false;
        for (std::size_t channel = 0; channel < made.outputs.size(); ++channel)
            if (!ownPort(state, made, true, portName(true, channel))) return false;
        return true;
    };
    if (!state.waitFor([&] { return portsListed() || !state.connected; }, kCreateSeconds) || !state.connected) {
        release(made);
        return state.connected ? OSStatus(-ETIMEDOUT) : kAudioHardwareNotRunningError;
    }
    for (std::size_t channel = 0; channel < made.inputs.size(); ++channel)
        addLink(state, made, made.inputs[channel].node, made.inputs[channel].port, made.node,
                *ownPort(state, made, false, portName(false, channel)));
    for (std::size_t channel = 0; channel < made.outputs.size(); ++channel)
        addLink(state, made, made.node, *ownPort(state, made, true, portName(true, channel)),
                made.outputs[channel].node, made.outputs[channel].port);
    const auto linksSettled = [&] {
        return std::all_of(made.links.begin(), made.links.end(), [](const auto& l) { return l->bound || l->error; });
    };
    state.waitFor([&] { return linksSettled() || !state.connected; }, kCreateSeconds);
    for (const auto& link : made.links) {
        if (link->error || !link->bound) {
            const OSStatus status = link->error ? OSStatus(link->error) : OSStatus(-ETIMEDOUT);
            release(made);
            return status;
        }
    }

    made.id = state.nextId++;
    made.ready.store(true, std::memory_order_release);
    outDevice = made.id;
    state.aggregates.emplace(made.id, std::move(aggregate));
    state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

OSStatus pwDestroyAggregate(State& state, AudioObjectID device) {
    const auto found = state.aggregates.find(device);
    if (found == state.aggregates.end())
        return state.listed(device) ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
    std::unique_ptr<PwAggregate> aggregate = std::move(found->second);
    state.aggregates.erase(found);
    for (PwAggregate::Proc& proc : aggregate->procs) proc.running.store(false);
    release(*aggregate);
    state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

void pwCheckCycles(State& state) {
    bool rateMoved = false;
    for (auto& [id, aggregate] : state.aggregates) {
        const std::uint32_t quantum = aggregate->quantum.load(std::memory_order_relaxed);
        const std::uint32_t rate = aggregate->rate.load(std::memory_order_relaxed);
        const std::uint64_t missed = aggregate->missed.load(std::memory_order_relaxed);
        if (quantum != aggregate->notifiedQuantum) {
            aggregate->notifiedQuantum = quantum;
            state.notify(id, kAudioDevicePropertyBufferFrameSize);
        }
        if (rate != aggregate->notifiedRate) {
            aggregate->notifiedRate = rate;
            state.notify(id, kAudioDevicePropertyNominalSampleRate);
            rateMoved = true;
        }
        if (missed != aggregate->notifiedMissed) {
            aggregate->notifiedMissed = missed;
            state.notify(id, kAudioDeviceProcessorOverload);
        }
    }
    if (rateMoved) state.refreshRates();  // the routed devices run at it too
}

#endif  // !AUDIO_ROUTER_MACOS
