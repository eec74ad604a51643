// PipeWireHardware: the connection, the registry and what it makes of it, property reads and
// listeners. Aggregates and their IO live in pipewire_aggregates.cpp.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing, so that every source still compiles
// against Apple's SDK there.
#if !AUDIO_ROUTER_MACOS

#include "hardware/pipewire/pipewire_model.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>
#include <variant>

namespace {

using State = PipeWireHardware::State;

// How long the constructor waits for the server's first view of the graph.
constexpr int kFirstViewSeconds = 5;

// The properties of our connection to the server.
pw_properties* connectionProperties() { return pw_properties_new(PW_KEY_APP_NAME, "audio-router", nullptr); }

// An absent dictionary, an absent key and an empty value all come out as "", so callers test for
// emptiness and cannot tell the three apart.
std::string text(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

// Takes a value only if the whole text parses: "48000" gives 48000, "48000/1" gives nothing. The
// empty string is turned away first, because strtoull would leave end at its terminator and it
// would pass as zero.
std::optional<std::uint64_t> number(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    if (*end != '\0') return std::nullopt;
    return parsed;
}

template <class Record>
void eraseId(std::vector<Record>& records, std::uint32_t id) {
    // Ids are reused by the server, so a stale record left behind could later share its id with a
    // new object.
    std::erase_if(records, [id](const Record& record) { return record.id == id; });
}

// ---- The settings metadata ---------------------------------------------------------------------

int onSettingsProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto& state = *static_cast<State*>(data);
    // Settings for the whole graph are stored under the core's id; entries about other subjects
    // are passed over.
    if (subject != PW_ID_CORE) return 0;
    // A null value means that the setting was removed. It becomes 0, which quantumRange and rateOf
    // take to mean "not set".
    const auto read = [value] {
        return value ? std::uint32_t(std::strtoul(value, nullptr, 10)) : std::uint32_t(0);
    };
    const std::string_view name = key ? key : "";
    PwClockSettings& clock = state.clock;
    if (name.empty()) clock = {};  // all cleared
    else if (name == "clock.rate") clock.rate = read();
    else if (name == "clock.force-rate") clock.forceRate = read();
    else if (name == "clock.quantum") clock.quantum = read();
    else if (name == "clock.min-quantum") clock.minQuantum = read();
    else if (name == "clock.max-quantum") clock.maxQuantum = read();
    else if (name == "clock.force-quantum") clock.forceQuantum = read();
    else return 0;
    // Called for quantum settings too; that costs little, as refreshRates notifies only where a
    // device's rate differs from the one last told.
    state.refreshRates();
    return 0;
}

// PipeWire keeps a pointer to an event table, not a copy, so this one and those below have static
// lifetime and outlast the listeners that use them.
const pw_metadata_events settingsEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onSettingsProperty;
    return events;
}();

// ---- Audio nodes -------------------------------------------------------------------------------

// What the registry's announcement leaves out: the group of a lone node and the rate it fixes.
void onNodeInfo(void* data, const pw_node_info* info) {
    auto& bound = *static_cast<PwBoundNode*>(data);
    State& state = *bound.owner;
    // An announcement without changed properties still counts as a description. Otherwise
    // onCoreDone would go on asking for another sync and never publish.
    if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) {
        bound.described = true;
        return;
    }
    const spa_dict* props = info->props;
    for (PwNodeRecord& node : state.graph.nodes) {
        if (node.id != bound.id) continue;
        // A node that belongs to a card takes its identity from the card's record, so the group
        // fields are filled for lone nodes alone.
        if (!node.device) {
            node.groupName = text(props, PW_KEY_DEVICE_NAME);
            node.groupDescription = text(props, PW_KEY_DEVICE_DESCRIPTION);
        }
        // Cleared first, so that a rate the node no longer fixes does not linger from an earlier
        // announcement.
        node.rate.reset();
        if (const auto rate = number(props, PW_KEY_AUDIO_RATE); rate && *rate > 0) node.rate = double(*rate);
    }
    bound.described = true;
    // The group or the rate may have changed what graphDevices makes of this node, so the list is
    // worked out again after the next sync.
    state.scheduleSettle();
}

const pw_node_events nodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    return events;
}();

// ---- The registry ------------------------------------------------------------------------------

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto& state = *static_cast<State*>(data);
    // A server that gives no serial leaves the id to stand in, so ordering and keys still work.
    const std::uint64_t serial = number(props, PW_KEY_OBJECT_SERIAL).value_or(id);
    const std::string_view kind = type;
    // kind is a string_view, so these comparisons go by the text of the type name and not by its
    // address.
    if (kind == PW_TYPE_INTERFACE_Device) {
        std::string description = text(props, PW_KEY_DEVICE_DESCRIPTION);
        if (description.empty()) description = text(props, PW_KEY_DEVICE_NICK);
        state.graph.devices.push_back(
            {id, serial, text(props, PW_KEY_MEDIA_CLASS), text(props, PW_KEY_DEVICE_NAME), std::move(description)});
    } else if (kind == PW_TYPE_INTERFACE_Node) {
        PwNodeRecord node;
        node.id = id;
        node.serial = serial;
        node.mediaClass = text(props, PW_KEY_MEDIA_CLASS);
        node.name = text(props, PW_KEY_NODE_NAME);
        node.description = text(props, PW_KEY_NODE_DESCRIPTION);
        if (node.description.empty()) node.description = text(props, PW_KEY_NODE_NICK);
        if (const auto device = number(props, PW_KEY_DEVICE_ID)) node.device = std::uint32_t(*device);
        // Binding is what makes the server send the node's full properties to onNodeInfo. Streams
        // and other classes never become devices, so they are not bound and hold up no publish.
        if (isDeviceClass(node.mediaClass)) {
            auto bound = std::make_unique<PwBoundNode>();
            bound->owner = &state;
            bound->id = id;
            bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(state.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (bound->proxy) {
                // The hook lives inside the PwBoundNode and the callback gets its address. The
                // object is on the heap, so moving the pointer into boundNodes leaves both
                // addresses valid.
                pw_proxy_add_object_listener(bound->proxy, &bound->listener, &nodeEvents, bound.get());
                state.boundNodes[id] = std::move(bound);
            }
        }
        // The info event arrives in a later turn of the loop, so the record is in place by the
        // time onNodeInfo searches for it. If the bind failed, the node is listed all the same,
        // without a group or a fixed rate.
        state.graph.nodes.push_back(std::move(node));
    } else if (kind == PW_TYPE_INTERFACE_Port) {
        const auto node = number(props, PW_KEY_NODE_ID);
        // A port that names no node could never be matched to a device, so it is not recorded.
        if (!node) return;
        state.graph.ports.push_back({id, std::uint32_t(*node), std::uint32_t(number(props, PW_KEY_PORT_ID).value_or(0)),
                                     text(props, PW_KEY_PORT_DIRECTION) == "out", text(props, PW_KEY_PORT_NAME)});
    } else if (kind == PW_TYPE_INTERFACE_Profiler) {
        // The profiler and the settings leave by return, past the settle at the end: neither adds
        // to the device list.
        state.profilerId = id;
        pwUpdateProfiler(state);
        return;
    } else if (kind == PW_TYPE_INTERFACE_Metadata) {
        // One settings object is enough: while one is bound, another of the same name is passed
        // over.
        if (text(props, PW_KEY_METADATA_NAME) != "settings" || state.settingsProxy) return;
        state.settingsProxy = static_cast<pw_proxy*>(
            pw_registry_bind(state.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!state.settingsProxy) return;
        state.settingsId = id;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(state.settingsProxy), &state.settingsListener,
                                 &settingsEvents, &state);
        return;
    } else {
        return;
    }
    state.scheduleSettle();
}

void onGlobalRemove(void* data, std::uint32_t id) {
    auto& state = *static_cast<State*>(data);
    // The server tells the id but not the kind of object, so the id is tried against each role in
    // turn. The two special ids are SPA_ID_INVALID while nothing holds them, and then match no
    // real object.
    if (id == state.settingsId) {
        spa_hook_remove(&state.settingsListener);
        pw_proxy_destroy(state.settingsProxy);
        state.settingsProxy = nullptr;
        state.settingsId = SPA_ID_INVALID;
        // Without settings the forced and default rates are gone. rateOf falls back to a running
        // cycle or to the device's own rate, and refreshRates tells the listeners where that makes
        // a difference.
        state.clock = {};
        state.refreshRates();
        return;
    }
    if (id == state.profilerId) {
        state.profilerId = SPA_ID_INVALID;
        pwUpdateProfiler(state);
        return;
    }
    // Called before the graph forgets the id, so the records can still be looked up from there.
    pwGlobalRemoved(state, id);
    // The id may belong to a device, a node or a port. Each of these steps does nothing when it
    // finds no match, so all four run without knowing which it was.
    state.unbind(id);
    eraseId(state.graph.devices, id);
    eraseId(state.graph.nodes, id);
    eraseId(state.graph.ports, id);
    state.scheduleSettle();
}

const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    events.global_remove = onGlobalRemove;
    return events;
}();

// ---- The core ----------------------------------------------------------------------------------

void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto& state = *static_cast<State*>(data);
    // lastDone serves roundtrip, which waits for its own number; pendingSync belongs to
    // scheduleSettle. The two kinds of sync share this callback without mixing.
    if (id == PW_ID_CORE) state.lastDone = seq;
    if (id == PW_ID_CORE && seq == state.pendingSync) {
        // Cleared before the branches below: scheduleSettle refuses to ask again while a sync is
        // pending.
        state.pendingSync = -1;
        // The server answers a sync after what was asked before it, but a node may have been bound
        // since. Publishing before its info event would list a lone node without its group, and a
        // virtual card would first show up as two devices.
        const bool described = std::all_of(state.boundNodes.begin(), state.boundNodes.end(),
                                           [](const auto& bound) { return bound.second->described; });
        if (described) state.publish();
        else state.scheduleSettle();
    }
    // Wakes threads that wait on the loop, so that they test their condition again.
    pw_thread_loop_signal(state.loop, false);
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto& state = *static_cast<State*>(data);
    // Errors of our own objects reach them through their proxies; only a broken connection is the
    // core's concern here.
    if (id == PW_ID_CORE && res == -EPIPE) state.lose();
    pw_thread_loop_signal(state.loop, false);
}

const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

// Loop thread: the data thread saw a change, or ran a cycle that a start waits for.
void onIoEvent(void* data, std::uint64_t) {
    auto& state = *static_cast<State*>(data);
    pwCheckCycles(state);
    pw_thread_loop_signal(state.loop, false);
}

void onReconnectTimer(void* data, std::uint64_t) {
    auto& state = *static_cast<State*>(data);
    // Cleared first, since scheduleReconnect does nothing while it is set and a failed attempt has
    // to arm the timer again.
    state.reconnectPending = false;
    // The old connection is still in place when the timer fires, because lose leaves it standing.
    // It has to go before connect overwrites core and registry.
    state.disconnect();
    if (!state.connect()) state.scheduleReconnect();
}

// ---- Property values ---------------------------------------------------------------------------

// A property's value, worked out first, then sized or copied out, so that both always agree.
struct StreamConfiguration {
    std::vector<UInt32> channels;  // of each buffer
};
using Value = std::variant<UInt32, Float64, std::string, std::vector<AudioObjectID>, StreamConfiguration,
                           AudioValueRange>;

constexpr UInt32 streamConfigurationSize(UInt32 buffers) {
    // Counted from the start of the array, so a scope without channels still has room for the
    // buffer count and nothing more.
    return UInt32(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer));
}

// The quantum range that the graph allows, as 'fsz#' says it.
AudioValueRange quantumRange(const PwClockSettings& clock) {
    // A forced quantum leaves no choice: both ends of the range are that number.
    if (clock.forceQuantum > 0) return {Float64(clock.forceQuantum), Float64(clock.forceQuantum)};
    const UInt32 low = clock.minQuantum > 0 ? clock.minQuantum : 1;
    const UInt32 high = std::min<UInt32>(clock.maxQuantum > 0 ? clock.maxQuantum : PwAggregate::kMaxFrames,
                                         PwAggregate::kMaxFrames);
    // Keeps the range in order when the limits contradict each other: a minimum of 64 with a
    // maximum of 32 gives 64 to 64. With neither set, the range is 1 to kMaxFrames.
    return {Float64(low), Float64(std::max(low, high))};
}

// The one place where a property is looked up. The size query, the read and the refusal of a write
// all go through it, so they agree on what exists. The caller holds the loop's lock, and the value
// is a copy that stays valid after the lock is released.
OSStatus readValue(const State& state, AudioObjectID object, const AudioObjectPropertyAddress& address, Value& value) {
    if (!state.connected) return kAudioHardwareNotRunningError;
    const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const bool scoped = input || address.mScope == kAudioObjectPropertyScopeOutput;
    const AudioObjectPropertySelector selector = address.mSelector;
    // Channels are not addressed one by one: anything but the main element is unknown, on the
    // system object too.
    if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;

    if (object == kAudioObjectSystemObject) {
        if (!global || selector != kAudioHardwarePropertyDevices) return kAudioHardwareUnknownPropertyError;
        std::vector<AudioObjectID> ids;
        for (const PwListedDevice& device : state.devices) ids.push_back(device.id);
        // Aggregates follow the graph's devices in the list. A dead one stays in it until it is
        // destroyed.
        for (const auto& [id, aggregate] : state.aggregates) ids.push_back(id);
        value = std::move(ids);
        return kAudioHardwareNoError;
    }

    // Empty when nothing tells a rate. The rate branches below then do not match, and the property
    // is reported as unknown rather than as zero.
    const std::optional<Float64> rate = state.rateOf(object);
    if (const PwListedDevice* listed = state.listed(object)) {
        const PwGraphDevice& device = listed->device;
        // The test of the scope is part of the match: a known selector asked in the wrong scope
        // falls through to the unknown property at the end.
        if (global && selector == kAudioDevicePropertyDeviceUID) value = device.uid;
        else if (global && selector == kAudioObjectPropertyName) value = device.name;
        else if (global && selector == kAudioDevicePropertyTransportType) value = UInt32(0);  // unknown
        else if (global && selector == kAudioDevicePropertyDeviceIsAlive) value = UInt32(1);
        else if (global && selector == kAudioDevicePropertyNominalSampleRate && rate) value = *rate;
        else if (global && selector == kAudioDevicePropertyBufferFrameSizeRange) value = quantumRange(state.clock);
        else if (scoped && selector == kAudioDevicePropertyStreamConfiguration)
            value = StreamConfiguration{std::vector<UInt32>(input ? device.inputs.size() : device.outputs.size(), 1)};
        // PipeWire keeps a device's latency in its ports' latency parameters: those of the ports an
        // aggregate links, at its quantum now. PipeWire has no safety offset.
        else if (scoped && selector == kAudioDevicePropertyLatency) value = pwDeviceLatency(state, object, !input);
        else if (scoped && selector == kAudioDevicePropertySafetyOffset) value = UInt32(0);
        else return kAudioHardwareUnknownPropertyError;
        return kAudioHardwareNoError;
    }
    if (const PwAggregate* aggregate = state.aggregate(object)) {
        if (global && selector == kAudioDevicePropertyDeviceUID) value = aggregate->uid;
        else if (global && selector == kAudioObjectPropertyName && aggregate->name) value = *aggregate->name;
        else if (global && selector == kAudioAggregateDevicePropertyMainSubDevice) value = pwClockUid(state, *aggregate);
        else if (global && selector == kAudioDevicePropertyTransportType) value = UInt32(kAudioDeviceTransportTypeAggregate);
        else if (global && selector == kAudioDevicePropertyDeviceIsAlive) value = UInt32(aggregate->dead ? 0 : 1);
        else if (global && selector == kAudioDevicePropertyNominalSampleRate && rate) value = *rate;
        else if (global && selector == kAudioDevicePropertyBufferFrameSize) {
            // The quantum of the last cycle; before the first, the graph's.
            UInt32 frames = aggregate->quantum.load(std::memory_order_relaxed);
            // A forced quantum outranks the default: with 256 forced and 1024 as the default, the
            // answer is 256.
            if (frames == 0) frames = state.clock.forceQuantum > 0 ? state.clock.forceQuantum : state.clock.quantum;
            // Neither a cycle nor the settings have told a size. An error keeps the caller from
            // taking 0 for a real buffer size.
            if (frames == 0) return kAudioHardwareUnspecifiedError;
            value = frames;
        } else if (global && selector == kAudioDevicePropertyBufferFrameSizeRange) value = quantumRange(state.clock);
        else if (scoped && selector == kAudioDevicePropertyStreamConfiguration) {
            // Its devices' channels, less those of a device whose link in that scope was cut.
            std::vector<std::size_t> channels;
            std::vector<bool> cut;
            for (std::size_t m = 0; m < aggregate->members.size(); ++m) {
                // In memberChannels and cut, index 0 is the input side and index 1 the output
                // side. Both lists are filled in member order, which aggregateBuffers relies on to
                // match them.
                channels.push_back(aggregate->memberChannels[m][input ? 0 : 1]);
                cut.push_back(aggregate->cut[m][input ? 0 : 1]);
            }
            const std::vector<std::uint32_t> buffers = aggregateBuffers(channels, cut);
            value = StreamConfiguration{std::vector<UInt32>(buffers.begin(), buffers.end())};
        } else if (scoped && (selector == kAudioDevicePropertyLatency || selector == kAudioDevicePropertySafetyOffset))
            value = UInt32(0);
        else return kAudioHardwareUnknownPropertyError;
        return kAudioHardwareNoError;
    }
    return kAudioHardwareBadObjectError;
}

// The properties a listener may watch: the device list on the system object; on a device or an
// aggregate its rate, frame size, liveness, stream configuration and overloads.
bool notifies(AudioObjectID object, AudioObjectPropertySelector selector) {
    // The scope is left out on purpose of the match, as notify does not look at it either. A
    // changed name has no notice of its own: publish reports it as a change of the device list.
    if (object == kAudioObjectSystemObject) return selector == kAudioHardwarePropertyDevices;
    return selector == kAudioDevicePropertyNominalSampleRate || selector == kAudioDevicePropertyBufferFrameSize ||
           selector == kAudioDevicePropertyDeviceIsAlive || selector == kAudioDevicePropertyStreamConfiguration ||
           selector == kAudioDeviceProcessorOverload;
}

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    // An exact comparison without wildcards: a listener must be removed with the very address it
    // was added with.
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// Whether a node of before is missing from now.
bool lostNode(const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& now) {
    // Order does not count, and growth is no loss: from {40} to {40, 41} is false, from {40, 41}
    // to {41} is true.
    return std::any_of(before.begin(), before.end(), [&now](std::uint32_t node) {
        return std::find(now.begin(), now.end(), node) == now.end();
    });
}

// Holds the loop's lock for one operation of the main queue.
class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) {
        // The loop is null when the constructor could not create it. The lock then does nothing,
        // and the operations find the layer unconnected.
        if (loop_) pw_thread_loop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pw_thread_loop_unlock(loop_);
    }
    // A copy would unlock the loop a second time.
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

}  // namespace

// ---- State -------------------------------------------------------------------------------------

void State::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    // Matching listeners are copied out under the mutex and posted once it is released, so no
    // queue is entered while it is held. The scope is not compared: a listener on the input side's
    // stream configuration also hears of a change on the output side.
    std::vector<std::tuple<DispatchQueue*, std::uint64_t, PropertyListener>> due;
    {
        std::lock_guard lock(listeners->mutex);
        for (const auto& entry : listeners->entries)
            if (entry.object == object && entry.address.mSelector == selector)
                due.emplace_back(entry.queue, entry.serial, entry.listener);
    }
    for (auto& [queue, serial, listener] : due)
        queue->async([listeners = listeners, serial = serial, listener = listener] {
            // Removed after this was posted: it must not run.
            if (listeners->registered(serial)) (*listener)();
        });
}

void State::scheduleSettle() {
    // One sync at a time is enough. Changes that arrive before its answer are already in the graph
    // when publish runs, so a card that announces thirty ports costs one pass, not thirty. Without
    // a core there is nobody to ask.
    if (pendingSync >= 0 || !core) return;
    // A failed request returns a negative number, which reads as "none pending", so the next
    // change tries again.
    pendingSync = pw_core_sync(core, PW_ID_CORE, 0);
}

void State::unbind(std::uint32_t node) {
    const auto found = boundNodes.find(node);
    // Unknown ids are accepted, because onGlobalRemove passes whatever id has gone.
    if (found == boundNodes.end()) return;
    // The hook is taken off before the proxy is destroyed, and both come before the erase, which
    // frees the memory the hook lives in.
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(found->second->proxy);
    boundNodes.erase(found);
}

// The pointer leads into the devices vector. It holds until publish or lose changes that list, so
// it must not be kept beyond the lock.
const PwListedDevice* State::listed(AudioObjectID id) const {
    const auto found = std::find_if(devices.begin(), devices.end(), [id](const PwListedDevice& d) { return d.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

PwAggregate* State::aggregate(AudioObjectID id) const {
    const auto found = aggregates.find(id);
    return found == aggregates.end() ? nullptr : found->second.get();
}

// Sources in falling order of weight: the forced rate, the rate seen by an aggregate's cycles, the
// graph's default, the device's own. With a default of 48000 and a device that fixes 44100, an
// unrouted device reads as 48000; its own rate counts only while the default is unknown.
std::optional<Float64> State::rateOf(AudioObjectID object) const {
    // A forced rate is the graph's from the moment it is set, routed or not: the cycles stop while
    // the graph switches to it, and only then would they tell.
    if (clock.forceRate > 0) return Float64(clock.forceRate);
    // Routed: the rate its cycles run at.
    for (const auto& [id, aggregate] : aggregates) {
        // An aggregate's rate speaks for its member devices as well as for itself.
        const bool routes = id == object || std::find(aggregate->members.begin(), aggregate->members.end(), object) !=
                                                aggregate->members.end();
        // A relaxed load will do: the number stands alone and no other data is read on the
        // strength of it.
        const UInt32 seen = aggregate->rate.load(std::memory_order_relaxed);
        if (routes && seen > 0) return Float64(seen);
    }
    if (clock.rate > 0) return Float64(clock.rate);
    if (const PwListedDevice* device = listed(object)) return device->device.rate;
    return std::nullopt;
}

void State::refreshRates() {
    for (PwListedDevice& device : devices) {
        const std::optional<Float64> rate = rateOf(device.id);
        // notifiedRate is what the listeners were last told, so a setting that changes nothing for
        // this device stays silent.
        if (rate == device.notifiedRate) continue;
        device.notifiedRate = rate;
        notify(device.id, kAudioDevicePropertyNominalSampleRate);
    }
}

// Runs once the graph has come to rest. It builds the new list beside the old one, compares the
// two to decide ids and notices, and then swaps them. Until the swap, listed still answers from
// the old list, and the comparisons depend on that.
void State::publish() {
    // Lets the constructor stop waiting, even when the first view holds no device.
    settled = true;
    ++settleCount;
    // The first view of a connection: the server answers.
    const bool answered = !connected;
    if (answered) {
        connected = true;
        // The next loss starts again with the short delays.
        reconnectAttempts = 0;
        pwUpdateProfiler(*this);
    }
    std::vector<PwGraphDevice> fresh = graphDevices(graph);
    std::vector<PwListedDevice> next;
    std::map<std::string, AudioObjectID> ids;
    bool listChanged = false;
    for (PwGraphDevice& device : fresh) {
        const auto known = idsByKey.find(device.key);
        // The key ties a device to the id it had in the last list, so callers can hold on to an id
        // across changes. A new key takes the next number.
        AudioObjectID id = known != idsByKey.end() ? known->second : nextId++;
        // A device that has lost one of its nodes is no longer the device it was (a card being
        // removed loses its nodes one by one before it goes): it dies, and what is left of it, if
        // anything, is a new device, as a card that comes back is on Core Audio.
        if (const PwListedDevice* before = listed(id); before && lostNode(before->device.nodes, device.nodes))
            id = nextId++;
        ids.emplace(device.key, id);
        // Looked up again because the id may just have been replaced. A fresh id is in no list, so
        // the device then counts as new.
        const PwListedDevice* before = listed(id);
        if (!before) {
            listChanged = true;
        } else {
            if (before->device.uid != device.uid || before->device.name != device.name) listChanged = true;
            if (before->device.inputs.size() != device.inputs.size() ||
                before->device.outputs.size() != device.outputs.size()) {
                listChanged = true;  // the catalogue shows channel counts
                notify(id, kAudioDevicePropertyStreamConfiguration);
            } else if (before->device.inputs != device.inputs || before->device.outputs != device.outputs) {
                // Same number of channels but other ports behind them: the list looks the same,
                // yet whoever uses the streams has to know.
                notify(id, kAudioDevicePropertyStreamConfiguration);
            }
        }
        // The last told rate moves along with the device; without it, every publish would look
        // like the first and a missed change would go unreported.
        next.push_back({id, std::move(device), before ? before->notifiedRate : std::nullopt});
    }
    for (const PwListedDevice& device : devices) {
        const auto kept = ids.find(device.device.key);
        // Kept only if the key survives with the same id. A device that lost a node has its key in
        // the new list under another id, so its old id is told as dead here.
        if (kept != ids.end() && kept->second == device.id) continue;
        listChanged = true;
        notify(device.id, kAudioDevicePropertyDeviceIsAlive);
    }
    devices = std::move(next);
    idsByKey = std::move(ids);
    // A device without a told rate gets one quietly: this is its starting point, not a change.
    for (PwListedDevice& device : devices)
        if (!device.notifiedRate) device.notifiedRate = rateOf(device.id);
    // Sent when the new list is in place, so a listener that reads it in answer finds the new
    // devices.
    if (listChanged) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // After the list: a device that left with its links is told as gone, never as cut off.
    pwApplyCuts(*this);
}

void State::lose() {
    // Comes before the test below, so that a connection which breaks before its first view is
    // retried too.
    scheduleReconnect();
    if (!connected) return;
    // The core and the registry are left alone here, since this can run inside one of the core's
    // own callbacks. The reconnect timer tears them down later from outside.
    connected = false;
    settled = false;
    // The next server starts its ids anew, so records of this one would mix with strangers.
    graph = {};
    while (!boundNodes.empty()) unbind(boundNodes.begin()->first);
    for (const PwListedDevice& device : devices) notify(device.id, kAudioDevicePropertyDeviceIsAlive);
    // Aggregates stay in the map as dead ones, so that their owner can still stop and destroy them
    // by id. Their filters are released in disconnect.
    for (const auto& [id, aggregate] : aggregates) markDead(*aggregate);
    devices.clear();
    // Keys are forgotten along with the devices, so after a reconnection each device gets a new
    // id, even where serials repeat.
    idsByKey.clear();
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

bool State::roundtrip(int seconds) {
    if (!core) return false;
    const int sync = pw_core_sync(core, PW_ID_CORE, 0);
    if (sync < 0) return false;
    // The wait also ends when the connection is lost. The second look at lastDone turns that case,
    // like a timeout, into false unless the answer did arrive.
    return waitFor([&] { return lastDone >= sync || !connected; }, seconds) && lastDone >= sync;
}

void State::markDead(PwAggregate& aggregate) {
    // Loss and disconnect both come through here, and the test keeps that to one notice for each
    // aggregate.
    if (aggregate.dead) return;
    aggregate.dead = true;
    notify(aggregate.id, kAudioDevicePropertyDeviceIsAlive);
}

// True means that the connection was opened, not that the server has answered: connected is set by
// the first publish. The caller holds the loop's lock or runs on its thread.
bool State::connect() {
    core = pw_context_connect(context, connectionProperties(), 0);
    if (!core) return false;  // no server takes it
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    // A number left from an earlier connection would never be answered here and would block
    // scheduleSettle for good.
    pendingSync = -1;
    // Sent after the request for the registry, so its answer comes once the objects that exist
    // already have been announced.
    scheduleSettle();
    return true;
}

void State::disconnect() {
    // What lives on the connection goes before it: the connection would destroy the filters itself,
    // from under their aggregates.
    for (auto& [id, aggregate] : aggregates) {
        // Told as dead before the filter goes, so no aggregate without a filter still passes for
        // alive.
        markDead(*aggregate);
        pwRelease(*aggregate);
    }
    for (auto& aggregate : retiring) pwRelease(*aggregate);
    retiring.clear();
    while (!boundNodes.empty()) unbind(boundNodes.begin()->first);
    // The steps from here on test their pointer or find an empty list, so this works on a
    // half-built connection and does no harm when nothing is connected.
    if (profiler) {
        spa_hook_remove(&profilerListener);
        pw_proxy_destroy(profiler);
        profiler = nullptr;
    }
    // Reset along with the settings' id below: the next server may use the same number for
    // something else, and its removal would then be taken for the profiler's.
    profilerId = SPA_ID_INVALID;
    if (settingsProxy) {
        spa_hook_remove(&settingsListener);
        pw_proxy_destroy(settingsProxy);
        settingsProxy = nullptr;
    }
    settingsId = SPA_ID_INVALID;
    if (registry) {
        // The registry goes after the objects bound through it, and the core last, as all of these
        // proxies belong to the core's connection.
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    pendingSync = -1;
}

void State::scheduleReconnect() {
    // The timer is armed once however many errors report the same loss; another arming would only
    // push the attempt back and use up a short delay.
    if (reconnectPending || !loop) return;
    pw_loop* thread = pw_thread_loop_get_loop(loop);
    // Created at first need and then reused, so the destructor has a single source to destroy.
    if (!reconnectTimer) reconnectTimer = pw_loop_add_timer(thread, onReconnectTimer, this);
    if (!reconnectTimer) return;
    // Counted when armed: the first twenty calls wait 500 ms and later ones 2000 ms, until publish
    // resets the count.
    const std::uint32_t delay = reconnectDelayMs(reconnectAttempts++);
    // Split into seconds and nanoseconds: 500 ms gives 0 and 500000000, 2000 ms gives 2 and 0.
    timespec value{time_t(delay / 1000), long(delay % 1000) * 1000000L};
    // A zero interval makes the timer fire once, and the false below makes the delay relative to
    // now.
    timespec once{};
    pw_loop_update_timer(thread, reconnectTimer, &value, &once, false);
    reconnectPending = true;
}

// ---- PipeWireHardware --------------------------------------------------------------------------

PipeWireHardware::PipeWireHardware() : state_(std::make_unique<State>()) {
    pw_init(nullptr, nullptr);
    State& state = *state_;
    state.loop = pw_thread_loop_new("audio-router", nullptr);
    // This return and the two like it leave an object that never connects. Its methods answer with
    // errors, and the destructor tests for what was made.
    if (!state.loop) return;
    // No configuration file is required of the machine (the client's defaults serve), and the
    // real-time module gives the data thread its priority where the system allows it.
    state.context = pw_context_new(pw_thread_loop_get_loop(state.loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!state.context) return;
    // The profiler's side of the protocol, to hear of the drivers' xruns; without it they go uncounted.
    pw_context_load_module(state.context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    if (pw_thread_loop_start(state.loop) != 0) return;

    // The loop's thread runs from here on, so the state is touched only under the lock.
    LoopLock lock(state.loop);
    state.ioEvent = pw_loop_add_event(pw_thread_loop_get_loop(state.loop), onIoEvent, &state);
    // With no server yet, or one that does not answer in time, the layer keeps trying: it lists
    // the devices once a server answers.
    if (!state.connect()) {
        state.scheduleReconnect();
        return;
    }
    // Ends at the first view, at a broken connection or after the time limit. The result does not
    // matter: in the last two cases the layer simply starts without devices and publish fills them
    // in later.
    state.waitFor([&] { return state.settled || state.reconnectPending; }, kFirstViewSeconds);
}

PipeWireHardware::~PipeWireHardware() {
    State& state = *state_;
    if (state.loop) {
        // The lock covers all that the loop's thread might touch: the aggregates first, while
        // their connection still stands, then the connection, then the timer and the event.
        LoopLock lock(state.loop);
        while (!state.aggregates.empty()) pwDestroyAggregate(state, state.aggregates.begin()->first);
        state.disconnect();
        if (state.reconnectTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(state.loop), state.reconnectTimer);
        if (state.ioEvent) pw_loop_destroy_source(pw_thread_loop_get_loop(state.loop), state.ioEvent);
    }
    // Outside the block above, because the thread needs the lock to finish: stopping it with the
    // lock held would wait forever.
    if (state.loop) pw_thread_loop_stop(state.loop);
    // The context was built on the loop, so it goes first.
    if (state.context) pw_context_destroy(state.context);
    if (state.loop) pw_thread_loop_destroy(state.loop);
}

bool PipeWireHardware::connected() const { return state_->connected; }

OSStatus PipeWireHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               UInt32& outSize) {
    Value value;
    {
        LoopLock lock(state_->loop);
        // The whole value is worked out to learn its size. The graph may change before the read
        // that follows, so a size is no promise: getPropertyData checks or trims again.
        if (const OSStatus status = readValue(*state_, object, address, value)) return status;
    }
    struct Size {
        UInt32 operator()(UInt32) const { return sizeof(UInt32); }
        UInt32 operator()(Float64) const { return sizeof(Float64); }
        UInt32 operator()(const AudioValueRange&) const { return sizeof(AudioValueRange); }
        // The size of the handle, not of the text: the string is passed by reference, however long
        // it is.
        UInt32 operator()(const std::string&) const { return sizeof(AudioStringRef); }
        UInt32 operator()(const std::vector<AudioObjectID>& ids) const { return UInt32(ids.size() * sizeof(AudioObjectID)); }
        UInt32 operator()(const StreamConfiguration& configuration) const {
            return streamConfigurationSize(UInt32(configuration.channels.size()));
        }
    };
    outSize = std::visit(Size{}, value);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32& ioSize, void* outData) {
    Value value;
    {
        // The lock ends with the lookup. What is written to the caller below comes from the copy,
        // so the loop's thread is not held up by it.
        LoopLock lock(state_->loop);
        if (const OSStatus status = readValue(*state_, object, address, value)) return status;
    }
    // Tested after the lookup, so an unknown object or property is reported as such even when the
    // pointer is null.
    if (!outData) return kAudio_ParamError;
    auto* out = static_cast<std::byte*>(outData);
    // Fixed-size values need exactly their size; a mismatch writes nothing.
    const auto writeFixed = [&](const auto& fixed) {
        if (ioSize != sizeof(fixed)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(out, &fixed, sizeof(fixed));
        return kAudioHardwareNoError;
    };
    if (const auto* number = std::get_if<UInt32>(&value)) return writeFixed(*number);
    if (const auto* real = std::get_if<Float64>(&value)) return writeFixed(*real);
    if (const auto* range = std::get_if<AudioValueRange>(&value)) return writeFixed(*range);
    if (const auto* string = std::get_if<std::string>(&value)) {
        // The string is handed over by assignment and not by bytes, so outData must already hold a
        // live AudioStringRef; what it held before is released.
        if (ioSize != sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
        *static_cast<AudioStringRef*>(outData) = std::make_unique<std::string>(*string);  // the caller's now
        return kAudioHardwareNoError;
    }
    if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&value)) {
        // As many ids as fit; the size says how many that was.
        const std::size_t count = std::min<std::size_t>(ids->size(), ioSize / sizeof(AudioObjectID));
        // An empty list may have a null data pointer, which memcpy must not be given. With three
        // ids of four bytes and room for ten bytes, two are copied and ioSize becomes 8.
        if (count > 0) std::memcpy(out, ids->data(), count * sizeof(AudioObjectID));
        ioSize = UInt32(count * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // The other kinds of value have returned by now, so the get cannot throw.
    const std::vector<UInt32>& channels = std::get<StreamConfiguration>(value).channels;
    const UInt32 buffers = UInt32(channels.size());
    const UInt32 needed = streamConfigurationSize(buffers);
    // Unlike the id list, this is never cut short, as the buffer count would then promise more
    // than was written. A larger block is accepted and ioSize is set to the part used.
    if (ioSize < needed) return kAudioHardwareBadPropertySizeError;
    // Field by field: the caller's block need not be aligned for an AudioBufferList.
    std::memset(out, 0, needed);
    std::memcpy(out + offsetof(AudioBufferList, mNumberBuffers), &buffers, sizeof(buffers));
    for (UInt32 i = 0; i < buffers; ++i) {
        // Describes the layout only: the channel count, with no data size and no memory behind it.
        const AudioBuffer buffer{channels[i], 0, nullptr};
        std::memcpy(out + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer, sizeof(buffer));
    }
    ioSize = needed;
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32 size, const void* data) {
    State& state = *state_;
    LoopLock lock(state.loop);
    if (!state.connected) return kAudioHardwareNotRunningError;
    PwAggregate* aggregate = state.aggregate(object);
    // The frame size of an aggregate is the one thing that can be written.
    const bool frameSize = aggregate && address.mSelector == kAudioDevicePropertyBufferFrameSize &&
                           address.mScope == kAudioObjectPropertyScopeGlobal &&
                           address.mElement == kAudioObjectPropertyElementMain;
    if (!frameSize) {
        Value value;
        // The read is done for its status alone, so that an unknown object or property gets its
        // own error and an existing one is refused as read-only.
        const OSStatus status = readValue(state, object, address, value);
        return status != kAudioHardwareNoError ? status : kAudioHardwareIllegalOperationError;  // read-only
    }
    if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    if (!data) return kAudio_ParamError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof(frames));
    // Zero frames would ask for a latency of no time at all, and 0 means "not known yet" in the
    // reads above.
    if (frames == 0) return kAudio_ParamError;
    // The graph's quantum follows the smallest latency its nodes ask for, within its range; the
    // rate is the graph's, in which the quantum counts.
    const std::optional<Float64> rate = state.rateOf(object);
    // Written as a fraction of a second: 256 frames at 48000 give "256/48000". If no rate is
    // known, 48000 is assumed.
    const std::string latency =
        std::to_string(frames) + "/" + std::to_string(rate && *rate >= 1 ? std::uint64_t(*rate) : 48000);
    // The item points into latency, so the string has to outlive the update call below.
    const spa_dict_item item{PW_KEY_NODE_LATENCY, latency.c_str()};
    const spa_dict dict{0, 1, &item};
    aggregate->requestedFrames = frames;
    const int result = pw_filter_update_properties(aggregate->filter, nullptr, &dict);
    // A negative result is PipeWire's error and is passed on as it is. Success means that the wish
    // was placed: the quantum in force shows up in the cycles and is read back from there.
    return result < 0 ? OSStatus(result) : kAudioHardwareNoError;
}

OSStatus PipeWireHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               DispatchQueue& queue, const PropertyListener& listener) {
    // Both the pointer and the function behind it must be there, as notify later calls through
    // both.
    if (!listener || !*listener) return kAudio_ParamError;
    State& state = *state_;
    {
        // The system object takes listeners while no server answers: they hear of the devices
        // once one does.
        LoopLock lock(state.loop);
        if (object != kAudioObjectSystemObject) {
            if (!state.connected) return kAudioHardwareNotRunningError;
            if (!state.listed(object) && !state.aggregate(object)) return kAudioHardwareBadObjectError;
        }
        // The scope is not examined, so a listener is accepted in any scope.
        if (!notifies(object, address.mSelector) || address.mElement != kAudioObjectPropertyElementMain)
            return kAudioHardwareUnknownPropertyError;
    }
    // Taken after the loop's lock has been released. notify takes this mutex while its callers
    // hold the loop, and not nesting the two here leaves no second order to get wrong.
    std::lock_guard lock(state.listeners->mutex);
    for (const auto& entry : state.listeners->entries)
        if (entry.object == object && sameAddress(entry.address, address) && entry.queue == &queue &&
            entry.listener == listener)
            return kAudioHardwareNoError;  // registered already: once is enough
    // The serial names this one registration. A call posted for an earlier one, since removed,
    // does not pass for it even if the same listener is added again. The queue is kept by address
    // and must outlive the registration.
    state.listeners->entries.push_back({state.listeners->nextSerial++, object, address, &queue, listener});
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  DispatchQueue& queue, const PropertyListener& listener) {
    // A registration outlives its object (which then never notifies), so the router's teardown can
    // take back a listener on a device that has gone, and after the server has gone.
    std::lock_guard lock(state_->listeners->mutex);
    auto& entries = state_->listeners->entries;
    // Object, address, queue and listener must all match, just as in the test for duplicates, so
    // at most one entry can be found.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const PwListeners::Entry& entry) {
        return entry.object == object && sameAddress(entry.address, address) && entry.queue == &queue &&
               entry.listener == listener;
    });
    if (found == entries.end()) return kAudioHardwareIllegalOperationError;
    // Calls already waiting in the queue look up their serial when they run, find it gone and do
    // nothing.
    entries.erase(found);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) {
    LoopLock lock(state_->loop);
    if (!state_->connected) return kAudioHardwareNotRunningError;
    return pwCreateAggregate(*state_, description, outDevice);
}

OSStatus PipeWireHardware::destroyAggregateDevice(AudioObjectID device) {
    LoopLock lock(state_->loop);
    // No test for a connection here: an aggregate that died with its server must still be
    // destroyable.
    return pwDestroyAggregate(*state_, device);
}

OSStatus PipeWireHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                          AudioDeviceIOProcID& outProcID) {
    State& state = *state_;
    LoopLock lock(state.loop);
    if (!state.connected) return kAudioHardwareNotRunningError;
    PwAggregate* aggregate = state.aggregate(device);
    // Tells two mistakes apart: a plain device exists but takes no IO procedure, while an unknown
    // id is no object at all.
    if (!aggregate) return state.listed(device) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
    if (!proc) return kAudio_ParamError;
    for (PwAggregate::Proc& slot : aggregate->procs) {
        // A serial of 0 marks a free slot, so a serial that is handed out must never be 0.
        if (slot.serial != 0) continue;
        slot.serial = state.nextProcSerial++;
        // Relaxed stores are enough because the slot is not running yet. The release store in
        // deviceStart is what makes the function and its data visible to a thread that sees the
        // slot running.
        slot.function.store(proc, std::memory_order_relaxed);
        slot.clientData.store(clientData, std::memory_order_relaxed);
        // An IO procedure id is only compared, never called: a serial in its clothes.
        outProcID = reinterpret_cast<AudioDeviceIOProcID>(slot.serial);
        return kAudioHardwareNoError;
    }
    return kAudioHardwareIllegalOperationError;  // all slots taken
}

namespace {

PwAggregate::Proc* procWithId(PwAggregate& aggregate, AudioDeviceIOProcID procID) {
    const auto serial = reinterpret_cast<std::uintptr_t>(procID);
    for (PwAggregate::Proc& slot : aggregate.procs)
        if (serial != 0 && slot.serial == serial) return &slot;
    return nullptr;
}

}  // namespace

OSStatus PipeWireHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(state_->loop);
    PwAggregate* aggregate = state_->aggregate(device);
    if (!aggregate) return kAudioHardwareBadObjectError;
    PwAggregate::Proc* slot = procWithId(*aggregate, procID);
    if (!slot) return kAudioHardwareIllegalOperationError;
    // The order counts: stop the slot, wait out a cycle that may still be using it, and only then
    // free it. Freed sooner, createIOProcID could refill it with another function and data in the
    // middle of that cycle.
    slot->running.store(false);
    pwWaitOutCycle(*aggregate);
    slot->serial = 0;
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(state_->loop);
    if (!state_->connected) return kAudioHardwareNotRunningError;
    PwAggregate* aggregate = state_->aggregate(device);
    if (!aggregate) return kAudioHardwareBadObjectError;
    PwAggregate::Proc* slot = procWithId(*aggregate, procID);
    if (!slot) return kAudioHardwareIllegalOperationError;
    // Reports the failure that was recorded for the aggregate; if there is none, that its
    // connection is gone.
    if (aggregate->dead) return OSStatus(aggregate->failure != 0 ? aggregate->failure : -ENOTCONN);
    // From the next cycle on; the filter's cycles run from its creation. The start returns once
    // the graph runs them at the quantum it settled on, so that what is read next is in effect.
    slot->running.store(true, std::memory_order_release);
    const OSStatus status = pwAwaitCycles(*state_, *aggregate);
    if (status != kAudioHardwareNoError) {
        // A start that fails is undone in full, so the caller is not called back after an error
        // and may simply try again.
        slot->running.store(false);
        pwWaitOutCycle(*aggregate);
    }
    return status;
}

OSStatus PipeWireHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(state_->loop);
    PwAggregate* aggregate = state_->aggregate(device);
    if (!aggregate) return kAudioHardwareBadObjectError;
    PwAggregate::Proc* slot = procWithId(*aggregate, procID);
    if (!slot) return kAudioHardwareIllegalOperationError;
    // The slot keeps its serial and its function, so the same id can be started again. There is no
    // test for a connection, so stopping works after the server has gone.
    slot->running.store(false);
    // Once this returns the caller may free what its procedure uses, which is why clearing the
    // flag alone would not do.
    pwWaitOutCycle(*aggregate);
    return kAudioHardwareNoError;
}

#endif  // !AUDIO_ROUTER_MACOS
