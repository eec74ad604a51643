// Aggregate devices on PipeWire: a filter node of ours whose ports are linked to the sub-devices'
// ports, the IO path that runs the IO procedures in the filter's process callback, and what the
// aggregate tells of its run: cuts, death, the driver, xruns, its devices' latency.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing, so that every source still compiles
// against Apple's SDK there.
#if !AUDIO_ROUTER_MACOS

#include "hardware/pipewire/pipewire_model.hpp"

#include "json/json.hpp"

#include <pipewire/extensions/profiler.h>
#include <spa/param/latency-utils.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace {

using State = PipeWireHardware::State;

// How long a creation or a start waits for the server at most: to make the filter's node, its
// ports and links, to answer a roundtrip, to start the node. A loaded server takes seconds to give
// hundreds of ports their buffers.
constexpr int kAnswerSeconds = 10;
// The most channels, in and out together, that an aggregate takes. The server hands every port's
// buffers over as a descriptor, all at once as the graph starts; the kernel lets a process have at
// most as many in flight as it may have open (1024 as a rule), and a connection that loses one is
// broken for good. Half of that leaves room for the rest of the graph.
constexpr std::size_t kMaxChannels = 512;
// How long a start waits then for the cycles of a settled graph, at least; a graph whose cycles
// are longer than a fourth of it gets four of them.
constexpr int kStartSeconds = 2;
// Cycles in a row at one quantum, all begun after the graph took in the request, that make it settled.
constexpr std::uint32_t kSettledCycles = 3;
// The status of a node that completed its cycle in time, as the profiler reports it.
constexpr std::int32_t kCycleFinished = 3;

// What a cycle's time stamps carry (the values of Core Audio's flags of the same meaning).
constexpr UInt32 kSampleTimeValid = 1u << 0;
constexpr UInt32 kHostTimeValid = 1u << 1;

// ---- The IO path -------------------------------------------------------------------------------

// Data thread: one cycle. Real-time: it takes no lock, allocates nothing and logs nothing; what it
// tells the other threads goes through atomics and one event signal, on a change only (and on
// every cycle while a start waits for them).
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
    const bool sameQuantum = frames == aggregate.quantum.load(std::memory_order_relaxed);
    if (!sameQuantum) {
        aggregate.quantum.store(frames, std::memory_order_relaxed);
        changed = true;
    }
    if (rate != aggregate.rate.load(std::memory_order_relaxed)) {
        aggregate.rate.store(rate, std::memory_order_relaxed);
        changed = true;
    }
    // The node that drives the graph writes its id into the clock.
    if (position) aggregate.driver.store(position->clock.id, std::memory_order_relaxed);
    aggregate.steady.store(sameQuantum ? aggregate.steady.load(std::memory_order_relaxed) + 1 : 1,
                           std::memory_order_relaxed);
    aggregate.cycles.store(aggregate.cycles.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (changed || aggregate.announceCycles.load(std::memory_order_relaxed))
        pw_loop_signal_event(pw_thread_loop_get_loop(aggregate.owner->loop), aggregate.owner->ioEvent);

    if (fits) {
        AudioTimeStamp now{};
        now.mSampleTime = position ? Float64(position->clock.position) : 0.0;
        now.mHostTime = position ? UInt64(position->clock.nsec) : 0;
        now.mFlags = kSampleTimeValid | kHostTimeValid;
        for (PwAggregate::Proc& proc : aggregate.procs) {
            if (!proc.running.load()) continue;  // sequentially consistent, as inCycle: see pwWaitOutCycle
            proc.function.load(std::memory_order_relaxed)(aggregate.id, &now, input, &now, output, &now,
                                                          proc.clientData.load(std::memory_order_relaxed));
        }
    }
    aggregate.inCycle.store(false);
}

// Loop thread. A filter whose node fails, or leaves the graph (someone destroyed it, or the server
// went), is unconnected for good: the aggregate is dead.
void onFilterStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto& aggregate = *static_cast<PwAggregate*>(data);
    if (state >= PW_FILTER_STATE_PAUSED) aggregate.node = pw_filter_get_node_id(aggregate.filter);
    if (state == PW_FILTER_STATE_STREAMING) aggregate.streaming = true;
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
        if (aggregate.failure == 0) aggregate.failure = state == PW_FILTER_STATE_ERROR ? -EIO : -ENOTCONN;
        if (aggregate.id != kAudioObjectUnknown && !aggregate.retiring) aggregate.owner->markDead(aggregate);
    }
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

void finishRetiring(State& state, PwAggregate& aggregate);

void onLinkBound(void* data, std::uint32_t global) {
    static_cast<PwAggregate::Link*>(data)->global = global;
}

// The server removed the link: on its own only when someone else destroyed it (or one of its
// ports), or, once the aggregate is retiring, as we asked. A cut is told once the graph has
// settled, when it is clear whether the device itself has gone too.
void onLinkRemoved(void* data) {
    auto& link = *static_cast<PwAggregate::Link*>(data);
    link.removed = true;
    PwAggregate& aggregate = *link.aggregate;
    State& state = *aggregate.owner;
    if (aggregate.retiring) finishRetiring(state, aggregate);
    else state.scheduleSettle();
}

void onLinkError(void* data, int, int res, const char*) {
    auto& link = *static_cast<PwAggregate::Link*>(data);
    link.error = res;
    if (link.aggregate->ready.load(std::memory_order_relaxed)) link.aggregate->owner->scheduleSettle();
    pw_thread_loop_signal(link.aggregate->owner->loop, false);
}

// The server's word for a link that failed ("error alloc buffers: Too many open files") as the
// error number it ends with, for the status; EIO when it names none.
int linkErrorNumber(const char* message) {
    const std::string_view text = message ? message : "";
    for (int number = 1; number < 256; ++number) {
        const std::string_view name = std::strerror(number);
        if (!name.starts_with("Unknown error") && text.ends_with(name)) return number;
    }
    return EIO;
}

// A link that failed carries nothing, as one that was removed: the run is cut from that device.
void onLinkInfo(void* data, const pw_link_info* info) {
    auto& link = *static_cast<PwAggregate::Link*>(data);
    if (!info || info->state != PW_LINK_STATE_ERROR || link.error != 0) return;
    link.error = -linkErrorNumber(info->error);
    PwAggregate& aggregate = *link.aggregate;
    if (aggregate.ready.load(std::memory_order_relaxed)) aggregate.owner->scheduleSettle();
    pw_thread_loop_signal(aggregate.owner->loop, false);
}

const pw_link_events linkInfoEvents = [] {
    pw_link_events events{};
    events.version = PW_VERSION_LINK_EVENTS;
    events.info = onLinkInfo;
    return events;
}();

const pw_proxy_events linkEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.bound = onLinkBound;
    events.removed = onLinkRemoved;
    events.error = onLinkError;
    return events;
}();

// A link of ours from an output port to an input port, gone with the proxy (or with our connection).
void addLink(State& state, PwAggregate& aggregate, std::size_t member, bool output, std::uint32_t outNode,
             std::uint32_t outPort, std::uint32_t inNode, std::uint32_t inPort) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
    auto link = std::make_unique<PwAggregate::Link>();
    link->aggregate = &aggregate;
    link->member = member;
    link->output = output;
    link->proxy = static_cast<pw_proxy*>(
        pw_core_create_object(state.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (link->proxy) {
        pw_proxy_add_listener(link->proxy, &link->listener, &linkEvents, link.get());
        pw_proxy_add_object_listener(link->proxy, &link->infoListener, &linkInfoEvents, link.get());
    } else {
        link->error = -errno;
    }
    aggregate.links.push_back(std::move(link));
}

// The global id of our filter's port of that direction and channel, if the registry has it yet.
// The filter numbers its ports of each direction from 0, in the order they were added.
std::optional<std::uint32_t> ownPort(const State& state, const PwAggregate& aggregate, bool output,
                                     std::size_t channel) {
    for (const PwPortRecord& port : state.graph.ports)
        if (port.node == aggregate.node && port.output == output && port.index == channel) return port.id;
    return std::nullopt;
}

// One channel of the aggregate: the device port it is linked to, the device it belongs to (its
// place among the aggregate's) and its number there.
struct Carried {
    PwChannel port;
    std::size_t member;
    std::size_t channel;
};

// ---- The devices' latency ----------------------------------------------------------------------

void onLatencyParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    auto& port = *static_cast<PwLatencyPort*>(data);
    spa_latency_info info{};
    if (id != SPA_PARAM_Latency || !param || spa_latency_parse(param, &info) < 0) return;
    // A capture port tells how long ago its samples were taken (its input latency), a playback
    // port how long until its samples are heard (its output latency).
    if (info.direction != (port.output ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT)) return;
    port.quanta = info.max_quantum;
    port.frames = info.max_rate;
    port.nanoseconds = info.max_ns;
}

const pw_port_events latencyEvents = [] {
    pw_port_events events{};
    events.version = PW_VERSION_PORT_EVENTS;
    events.param = onLatencyParam;
    return events;
}();

void watchLatency(State& state, PwAggregate& aggregate, bool output, const std::vector<Carried>& channels) {
    std::set<std::pair<std::size_t, std::uint32_t>> nodes;
    for (const Carried& channel : channels) {
        if (!nodes.insert({channel.member, channel.port.node}).second) continue;  // one port of each node
        auto port = std::make_unique<PwLatencyPort>();
        port->member = channel.member;
        port->output = output;
        port->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(state.registry, channel.port.port, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
        if (!port->proxy) continue;
        pw_proxy_add_object_listener(port->proxy, &port->listener, &latencyEvents, port.get());
        std::uint32_t ids[] = {SPA_PARAM_Latency};
        pw_port_subscribe_params(reinterpret_cast<pw_port*>(port->proxy), ids, 1);
        aggregate.latencyPorts.push_back(std::move(port));
    }
}

// ---- Retiring ----------------------------------------------------------------------------------

// The filter goes once every link that was in the graph has gone: the server's messages about the
// peers that a link brought (their activation, with a descriptor each) reach the filter before the
// link's removal, and a filter destroyed before them leaves those descriptors open.
void finishRetiring(State& state, PwAggregate& aggregate) {
    const bool linksGone = std::all_of(aggregate.links.begin(), aggregate.links.end(), [](const auto& link) {
        return link->removed || link->global == SPA_ID_INVALID;
    });
    if (!linksGone) return;
    pwRelease(aggregate);
    std::erase_if(state.retiring, [&](const auto& retired) { return retired.get() == &aggregate; });
}

// 1 or 0 from a flag given as an integer or a boolean; nothing for anything else.
std::optional<std::int64_t> readFlag(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->second.is_boolean()) return found->second.get<bool>() ? 1 : 0;
    return readInteger(object, key);
}

// ---- The profiler ------------------------------------------------------------------------------

// Loop thread: one report of the profiler, a driver's cycle after cycle. An aggregate counts the
// xruns of the driver that drives it, as pw-top shows them: the driver's own count, and each cycle
// the driver did not complete. A driver newly seen counts from where it stands: a change of driver
// is no overload.
void onProfile(void* data, const spa_pod* pod) {
    auto& state = *static_cast<State*>(data);
    std::set<PwAggregate*> overloaded;
    const void* body = SPA_POD_BODY_CONST(pod);
    for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, SPA_POD_BODY_SIZE(pod), object);
         object = static_cast<const spa_pod*>(spa_pod_next(object))) {
        if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
        std::int32_t xruns = -1, status = kCycleFinished, driver = -1;
        const spa_pod_prop* prop = nullptr;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(object), prop) {
            if (prop->key == SPA_PROFILER_info) {
                std::int64_t counter = 0;
                float load[3] = {};
                if (spa_pod_parse_struct(&prop->value, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]),
                                         SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]), SPA_POD_Int(&xruns)) < 0)
                    xruns = -1;
            } else if (prop->key == SPA_PROFILER_driverBlock) {
                const char* name = nullptr;
                std::int64_t times[4] = {};
                spa_fraction latency{};
                if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&driver), SPA_POD_String(&name),
                                         SPA_POD_Long(&times[0]), SPA_POD_Long(&times[1]), SPA_POD_Long(&times[2]),
                                         SPA_POD_Long(&times[3]), SPA_POD_Int(&status), SPA_POD_Fraction(&latency)) < 0)
                    driver = -1;
            }
        }
        if (xruns < 0 || driver < 0) continue;
        for (auto& [id, aggregate] : state.aggregates) {
            if (aggregate->dead || aggregate->driver.load(std::memory_order_relaxed) != std::uint32_t(driver)) continue;
            if (aggregate->xrunDriver != std::uint32_t(driver)) {
                aggregate->xrunDriver = std::uint32_t(driver);
                aggregate->xrunBase = std::uint32_t(xruns);
                continue;
            }
            const std::uint64_t before = aggregate->overloads;
            aggregate->overloads += std::uint32_t(xruns) - aggregate->xrunBase;  // modulo 2^32, as it counts
            aggregate->xrunBase = std::uint32_t(xruns);
            if (status != kCycleFinished) ++aggregate->overloads;
            if (aggregate->overloads != before) overloaded.insert(aggregate.get());
        }
    }
    for (PwAggregate* aggregate : overloaded) state.notify(aggregate->id, kAudioDeviceProcessorOverload);
}

const pw_profiler_events profilerEvents = [] {
    pw_profiler_events events{};
    events.version = PW_VERSION_PROFILER_EVENTS;
    events.profile = onProfile;
    return events;
}();

}  // namespace

void pwWaitOutCycle(const PwAggregate& aggregate) {
    while (aggregate.inCycle.load()) std::this_thread::yield();
}

void pwRelease(PwAggregate& aggregate) {
    aggregate.ready.store(false, std::memory_order_release);
    for (auto& link : aggregate.links) {
        if (!link->proxy) continue;
        spa_hook_remove(&link->listener);
        spa_hook_remove(&link->infoListener);
        pw_proxy_destroy(link->proxy);
    }
    aggregate.links.clear();
    for (auto& port : aggregate.latencyPorts) {
        spa_hook_remove(&port->listener);
        pw_proxy_destroy(port->proxy);
    }
    aggregate.latencyPorts.clear();
    // Its listener goes with it: removed before, it could be taken from under a cycle in progress.
    // From the return no cycle runs on the aggregate.
    if (aggregate.filter) pw_filter_destroy(aggregate.filter);
    aggregate.filter = nullptr;
}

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
    std::vector<const PwListedDevice*> members;  // valid until the first wait, which lets the list change
    std::set<std::string> seen;
    for (const JsonValue& entry : *subdevices) {
        const auto subUid = readString(entry.get_ref<const JsonObject&>(), "uid");
        if (!subUid || !seen.insert(*subUid).second) return kAudio_ParamError;
        const auto device = std::find_if(state.devices.begin(), state.devices.end(),
                                         [&](const PwListedDevice& d) { return d.device.uid == *subUid; });
        if (device == state.devices.end()) return kAudioHardwareBadDeviceError;
        members.push_back(&*device);
    }
    // A master is taken as Core Audio takes it, though PipeWire picks the driver itself.
    if (description.count("master")) {
        const auto master = readString(description, "master");
        if (!master || !seen.count(*master)) return kAudio_ParamError;
    }
    const bool uidHeld =
        std::any_of(state.devices.begin(), state.devices.end(), [&](const PwListedDevice& d) { return d.device.uid == *uid; }) ||
        std::any_of(state.aggregates.begin(), state.aggregates.end(), [&](const auto& a) { return a.second->uid == *uid; });
    if (uidHeld) return kAudioHardwareIllegalOperationError;

    // Copied, since the list may change while the creation waits for the server.
    std::vector<Carried> inputs, outputs;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const PwGraphDevice& device = members[m]->device;
        for (std::size_t c = 0; c < device.inputs.size(); ++c) inputs.push_back({device.inputs[c], m, c});
        for (std::size_t c = 0; c < device.outputs.size(); ++c) outputs.push_back({device.outputs[c], m, c});
    }
    if (inputs.size() + outputs.size() > kMaxChannels) return OSStatus(-EMFILE);
    auto aggregate = std::make_unique<PwAggregate>(inputs.size(), outputs.size());
    for (const PwListedDevice* member : members) {
        aggregate->members.push_back(member->id);
        aggregate->memberNames.push_back(member->device.name);
        aggregate->memberChannels.push_back({member->device.inputs.size(), member->device.outputs.size()});
        aggregate->cut.push_back({false, false});
    }
    PwAggregate& made = *aggregate;
    made.owner = &state;
    made.uid = *uid;
    made.name = name;
    for (const Carried& carried : inputs) made.inputs.push_back(carried.port);
    for (const Carried& carried : outputs) made.outputs.push_back(carried.port);

    // The filter: named for a person who looks at the graph, "Router: MADI ⇄ Desk", with a port of
    // one channel per linked device port, named for the device and channel it carries.
    const std::string shownName = name && !name->empty() ? *name : *uid;
    const std::string nodeName = plainNodeName(shownName);
    const std::string nodeDescription = aggregateNodeDescription(shownName, made.memberNames);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, nodeName.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, nodeDescription.c_str(),
                                             PW_KEY_MEDIA_NAME, nodeDescription.c_str(), PW_KEY_NODE_WANT_DRIVER,
                                             "true", nullptr);
    made.filter = pw_filter_new(state.core, nodeName.c_str(), props);
    if (!made.filter) return OSStatus(-errno);
    pw_filter_add_listener(made.filter, &made.filterListener, &filterEvents, &made);
    for (const bool output : {false, true}) {
        const std::vector<Carried>& carried = output ? outputs : inputs;
        auto& ports = output ? made.outputPorts : made.inputPorts;
        for (const Carried& channel : carried) {
            const std::string portName = aggregatePortName(made.memberNames[channel.member], output, channel.channel);
            pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                         portName.c_str(), nullptr);
            void* port = pw_filter_add_port(made.filter, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0);
            if (!port) {
                const OSStatus status = OSStatus(-errno);
                pwRelease(made);
                return status;
            }
            ports.push_back(port);
        }
    }
    if (const int result = pw_filter_connect(made.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); result < 0) {
        pwRelease(made);
        return OSStatus(result);
    }

    // The node and its ports as the registry shows them, then a link per channel.
    const auto portsListed = [&] {
        if (made.node == SPA_ID_INVALID) return false;
        for (std::size_t channel = 0; channel < inputs.size(); ++channel)
            if (!ownPort(state, made, false, channel)) return false;
        for (std::size_t channel = 0; channel < outputs.size(); ++channel)
            if (!ownPort(state, made, true, channel)) return false;
        return true;
    };
    const auto gone = [&] { return !state.connected || made.failure != 0; };
    if (!state.waitFor([&] { return portsListed() || gone(); }, kAnswerSeconds) || gone()) {
        const OSStatus status = !state.connected ? kAudioHardwareNotRunningError
                                : made.failure   ? OSStatus(made.failure)
                                                 : OSStatus(-ETIMEDOUT);
        pwRelease(made);
        return status;
    }
    for (std::size_t channel = 0; channel < inputs.size(); ++channel)
        addLink(state, made, inputs[channel].member, false, inputs[channel].port.node, inputs[channel].port.port,
                made.node, *ownPort(state, made, false, channel));
    for (std::size_t channel = 0; channel < outputs.size(); ++channel)
        addLink(state, made, outputs[channel].member, true, made.node, *ownPort(state, made, true, channel),
                outputs[channel].port.node, outputs[channel].port.port);
    // The devices' latency, as the ports on the far side of the links report it; the roundtrip
    // after the links brings it too.
    watchLatency(state, made, false, inputs);
    watchLatency(state, made, true, outputs);
    // Every link bound or refused, and the latency reported, once the server has answered.
    if (!state.roundtrip(kAnswerSeconds) || gone()) {
        const OSStatus status = !state.connected ? kAudioHardwareNotRunningError
                                : made.failure   ? OSStatus(made.failure)
                                                 : OSStatus(-ETIMEDOUT);
        pwRelease(made);
        return status;
    }
    for (const auto& link : made.links) {
        if (link->error || link->global == SPA_ID_INVALID) {
            const OSStatus status = link->error ? OSStatus(link->error) : OSStatus(-EIO);
            pwRelease(made);
            return status;
        }
    }

    made.id = state.nextId++;
    made.ready.store(true, std::memory_order_release);
    outDevice = made.id;
    state.aggregates.emplace(made.id, std::move(aggregate));
    pwUpdateProfiler(state);
    // A link cut while it was made is told once the graph has settled.
    if (std::any_of(made.links.begin(), made.links.end(), [](const auto& link) { return link->removed; }))
        state.scheduleSettle();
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
    pwWaitOutCycle(*aggregate);  // from here no IO procedure runs
    aggregate->ready.store(false, std::memory_order_release);
    aggregate->retiring = true;
    for (auto& port : aggregate->latencyPorts) {
        spa_hook_remove(&port->listener);
        pw_proxy_destroy(port->proxy);
    }
    aggregate->latencyPorts.clear();
    pwUpdateProfiler(state);
    state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    if (!state.connected || !state.core || !aggregate->filter) {
        pwRelease(*aggregate);
        return kAudioHardwareNoError;
    }
    // The links first; the filter once they have gone (finishRetiring), on the loop thread.
    for (auto& link : aggregate->links)
        if (link->proxy && !link->removed && link->global != SPA_ID_INVALID) pw_core_destroy(state.core, link->proxy);
    PwAggregate& retiring = *aggregate;
    state.retiring.push_back(std::move(aggregate));
    finishRetiring(state, retiring);
    return kAudioHardwareNoError;
}

OSStatus pwAwaitCycles(State& state, PwAggregate& aggregate) {
    const auto failedLink = [&]() -> int {
        for (const auto& link : aggregate.links)
            if (link->error != 0) return link->error;
        return 0;
    };
    const auto over = [&] { return !state.connected || aggregate.dead || failedLink() != 0; };
    // The graph has taken in what this run asked of it (its links, its quantum) once the server has
    // answered a roundtrip; the cycles that count begin after that answer.
    if (!state.roundtrip(kAnswerSeconds) && !over()) return OSStatus(-ETIMEDOUT);
    aggregate.announceCycles.store(true, std::memory_order_relaxed);
    const std::uint64_t from = aggregate.cycles.load(std::memory_order_acquire);
    // The server starts the node once every link has its buffers, which takes a while for many
    // channels; then a few cycles, however long the graph's cycles may be.
    state.waitFor([&] { return aggregate.streaming || over(); }, kAnswerSeconds);
    const double rate = std::max(state.rateOf(aggregate.id).value_or(0.0), 8000.0);
    const double longestCycle = double(PwAggregate::kMaxFrames) / rate;
    const int seconds = std::max(kStartSeconds, int(std::ceil(4 * kSettledCycles * longestCycle)));
    state.waitFor(
        [&] {
            const std::uint64_t since = aggregate.cycles.load(std::memory_order_acquire) - from;
            return over() || (since >= kSettledCycles && aggregate.steady.load(std::memory_order_relaxed) >= kSettledCycles);
        },
        seconds);
    aggregate.announceCycles.store(false, std::memory_order_relaxed);
    if (!state.connected) return kAudioHardwareNotRunningError;
    if (aggregate.dead) return OSStatus(aggregate.failure != 0 ? aggregate.failure : -ENOTCONN);
    if (const int error = failedLink()) return OSStatus(error);
    // No cycle at all: the graph does not run the node.
    if (aggregate.cycles.load(std::memory_order_acquire) == from) return OSStatus(-ETIMEDOUT);
    return kAudioHardwareNoError;
}

UInt32 pwDeviceLatency(const State& state, AudioObjectID device, bool output) {
    for (const auto& [id, aggregate] : state.aggregates) {
        const auto member = std::find(aggregate->members.begin(), aggregate->members.end(), device);
        if (aggregate->dead || member == aggregate->members.end()) continue;
        const std::size_t index = std::size_t(member - aggregate->members.begin());
        UInt32 quantum = aggregate->quantum.load(std::memory_order_relaxed);
        if (quantum == 0) quantum = state.clock.forceQuantum > 0 ? state.clock.forceQuantum : state.clock.quantum;
        const double rate = state.rateOf(id).value_or(0.0);
        double frames = 0.0;
        for (const auto& port : aggregate->latencyPorts) {
            if (port->member != index || port->output != output) continue;
            frames = std::max(frames, double(port->quanta) * quantum + port->frames +
                                          double(port->nanoseconds) * rate / 1e9);
        }
        return UInt32(std::clamp(std::round(frames), 0.0, double(~UInt32(0))));
    }
    return 0;
}

std::string pwClockUid(const State& state, const PwAggregate& aggregate) {
    const std::uint32_t driver = aggregate.driver.load(std::memory_order_relaxed);
    for (const AudioObjectID member : aggregate.members) {
        const PwListedDevice* device = state.listed(member);
        if (!device) continue;
        const auto& nodes = device->device.nodes;
        if (std::find(nodes.begin(), nodes.end(), driver) != nodes.end()) return device->device.uid;
    }
    return "";
}

void pwCheckCycles(State& state) {
    bool rateMoved = false;
    for (auto& [id, aggregate] : state.aggregates) {
        const std::uint32_t quantum = aggregate->quantum.load(std::memory_order_relaxed);
        const std::uint32_t rate = aggregate->rate.load(std::memory_order_relaxed);
        if (quantum != aggregate->notifiedQuantum) {
            aggregate->notifiedQuantum = quantum;
            state.notify(id, kAudioDevicePropertyBufferFrameSize);
        }
        if (rate != aggregate->notifiedRate) {
            aggregate->notifiedRate = rate;
            state.notify(id, kAudioDevicePropertyNominalSampleRate);
            rateMoved = true;
        }
    }
    if (rateMoved) state.refreshRates();  // the routed devices run at it too
}

void pwApplyCuts(State& state) {
    for (auto& [id, aggregate] : state.aggregates) {
        if (aggregate->dead) continue;
        bool changed = false;
        for (const auto& link : aggregate->links) {
            if (!link->removed && link->error == 0) continue;
            bool& cut = aggregate->cut[link->member][link->output ? 1 : 0];
            changed = changed || !cut;
            cut = true;
        }
        if (changed) state.notify(id, kAudioDevicePropertyStreamConfiguration);
    }
}

void pwGlobalRemoved(State& state, std::uint32_t id) {
    for (auto& [aggregateId, aggregate] : state.aggregates)
        if (aggregate->node == id) state.markDead(*aggregate);
}

void pwUpdateProfiler(State& state) {
    const bool wanted = state.connected && state.registry && state.profilerId != SPA_ID_INVALID &&
                        !state.aggregates.empty();
    if (wanted && !state.profiler) {
        state.profiler = static_cast<pw_proxy*>(
            pw_registry_bind(state.registry, state.profilerId, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
        if (state.profiler) pw_proxy_add_object_listener(state.profiler, &state.profilerListener, &profilerEvents, &state);
    } else if (!wanted && state.profiler) {
        spa_hook_remove(&state.profilerListener);
        pw_proxy_destroy(state.profiler);
        state.profiler = nullptr;
    }
}

#endif  // !AUDIO_ROUTER_MACOS
