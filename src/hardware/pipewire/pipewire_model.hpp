// The PipeWire layer's inner records: the connection, the model of the graph, the aggregates with
// their filter nodes and IO paths, listener registrations. Shared by the files that make up
// PipeWireHardware; nothing outside them includes this.
//
// Threads, as PipeWire's own headers put it:
// - "loop thread": the thread of PipeWire's thread loop, where every event of the connection
//   arrives; it runs with the loop's lock held.
// - "main queue": the router's, calling the AudioHardware operations; each takes the loop's lock.
// - "data thread": PipeWire's real-time thread, where the filters' process callbacks run. It takes
//   no lock and allocates nothing; it talks to the others through atomics only.
// Everything not marked otherwise is guarded by the loop's lock.
#pragma once

#include "hardware/pipewire/pipewire_graph.hpp"
#include "hardware/pipewire/pipewire_hardware.hpp"

#include <pipewire/pipewire.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the "settings" metadata says of the graph's clock; 0 where it says nothing.
struct PwClockSettings {
    std::uint32_t rate = 0;
    std::uint32_t forceRate = 0;
    std::uint32_t quantum = 0;
    std::uint32_t minQuantum = 0;
    std::uint32_t maxQuantum = 0;
    std::uint32_t forceQuantum = 0;
};

// A device as 'dev#' lists it.
struct PwListedDevice {
    AudioObjectID id = kAudioObjectUnknown;
    PwGraphDevice device;
    std::optional<Float64> notifiedRate;  // the rate its 'nsrt' listeners last heard of
};

// Room for an AudioBufferList of `buffers` buffers, allocated once.
class PwBufferList {
public:
    explicit PwBufferList(std::size_t buffers)
        : bytes_(new std::byte[offsetof(AudioBufferList, mBuffers) + (buffers + 1) * sizeof(AudioBuffer)]()) {
        list()->mNumberBuffers = UInt32(buffers);
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(bytes_.get()); }

private:
    std::unique_ptr<std::byte[]> bytes_;
};

// The latency PipeWire reports for one side of a device: that of the first port of each of its
// nodes on that side, the ports of one node being alike.
struct PwLatencyPort {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::size_t member = 0;   // the aggregate's device it belongs to
    bool output = false;      // a playback port (the device's output), else a capture port
    // Of that port's latency, the direction that tells the device's own: a capture port's input
    // latency, a playback port's output latency. Zero until reported.
    float quanta = 0.0f;      // in periods of the graph
    std::uint32_t frames = 0;
    std::uint64_t nanoseconds = 0;
};

struct PwAggregate {
    // An IO procedure: set on the main queue while it is not running, read on the data thread
    // once `running` (release/acquire) says so.
    struct Proc {
        std::atomic<AudioDeviceIOProc> function{nullptr};
        std::atomic<void*> clientData{nullptr};
        std::atomic<bool> running{false};
        std::uintptr_t serial = 0;  // 0: a free slot; main queue
    };
    static constexpr std::size_t kMaxProcs = 8;
    // The largest cycle the IO path takes: PipeWire's quantum limit.
    static constexpr UInt32 kMaxFrames = 8192;

    PwAggregate(std::size_t inputChannels, std::size_t outputChannels)
        : inputList(inputChannels), outputList(outputChannels), silence(kMaxFrames, 0.0f), scratch(kMaxFrames, 0.0f) {}

    PipeWireHardware::State* owner = nullptr;
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::optional<std::string> name;
    std::vector<AudioObjectID> members;    // the sub-devices, in the description's order
    std::vector<std::string> memberNames;  // their names when the aggregate was made
    std::vector<std::array<std::size_t, 2>> memberChannels;  // their inputs and outputs
    std::vector<PwChannel> inputs;         // the device ports its input ports are linked from
    std::vector<PwChannel> outputs;        // the device ports its output ports are linked to
    std::uint32_t requestedFrames = 0;     // the last 'fsiz' written; 0: none

    pw_filter* filter = nullptr;
    spa_hook filterListener{};
    std::uint32_t node = SPA_ID_INVALID;   // the filter's node in the graph, once connected
    int failure = 0;                       // the filter's error (negative), once it has failed
    bool streaming = false;                // the graph has started the node
    std::vector<void*> inputPorts;         // pw_filter port data, in channel order
    std::vector<void*> outputPorts;
    struct Link {
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        spa_hook infoListener{};
        PwAggregate* aggregate = nullptr;
        std::size_t member = 0;              // the device at its other end
        bool output = false;                 // from one of our output ports
        std::uint32_t global = SPA_ID_INVALID;  // its id in the graph, once bound
        int error = 0;                       // refused, or failed (no buffers, no format): negative
        bool removed = false;                // the server removed it: someone else did
    };
    std::vector<std::unique_ptr<Link>> links;
    std::vector<std::unique_ptr<PwLatencyPort>> latencyPorts;

    // The run as the router sees it: a link cut, per device and scope (input, output), once the
    // graph has settled after the cut; and dead once the node has failed or gone.
    std::vector<std::array<bool, 2>> cut;
    bool dead = false;
    // Destroyed by the router, and waiting for its links to be gone before its filter goes: the
    // filter must outlive every message of the server about its peers.
    bool retiring = false;

    // What the loop thread last told listeners of.
    std::uint32_t notifiedQuantum = 0;
    std::uint32_t notifiedRate = 0;
    // The driver's xruns, as the profiler reports them: the driver they were counted for and its
    // count then; overloads, counted since the aggregate was made.
    std::uint32_t xrunDriver = SPA_ID_INVALID;
    std::uint32_t xrunBase = 0;
    std::uint64_t overloads = 0;

    // The IO path: allocated here, touched by the data thread only, except where atomic.
    PwBufferList inputList;
    PwBufferList outputList;
    std::vector<float> silence;  // what an input port with no data reads
    std::vector<float> scratch;  // where an output port with no buffer is written
    std::array<Proc, kMaxProcs> procs;
    // Set (release) once everything above is in place. The filter runs from its connection on,
    // before its links are made: until then a cycle only takes and hands back the ports' buffers
    // (the lists and the ports are made before the connection) and writes silence.
    std::atomic<bool> ready{false};
    std::atomic<bool> inCycle{false};
    std::atomic<std::uint32_t> quantum{0};    // frames of the last cycle
    std::atomic<std::uint32_t> rate{0};       // the clock's rate in the last cycle
    std::atomic<std::uint32_t> driver{SPA_ID_INVALID};  // the node that drove the last cycle
    std::atomic<std::uint64_t> cycles{0};     // cycles since it was ready
    std::atomic<std::uint32_t> steady{0};     // of those, the last ones in a row at its quantum
    std::atomic<bool> announceCycles{false};  // a start waits: every cycle wakes the loop thread
};

// Listener registrations. Guarded by their own mutex, since a posted call checks, on the main
// queue, that its registration still stands; shared with those calls, which may outlive the layer.
struct PwListeners {
    struct Entry {
        std::uint64_t serial = 0;
        AudioObjectID object = kAudioObjectUnknown;
        AudioObjectPropertyAddress address{};
        DispatchQueue* queue = nullptr;
        PropertyListener listener;
    };

    bool registered(std::uint64_t serial) {
        std::lock_guard lock(mutex);
        for (const Entry& entry : entries)
            if (entry.serial == serial) return true;
        return false;
    }

    std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t nextSerial = 1;
};

// An audio node bound for its full properties: the registry's announcement holds only some of them.
struct PwBoundNode {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    PipeWireHardware::State* owner = nullptr;
    std::uint32_t id = 0;
    bool described = false;  // its first info has arrived
};

struct PipeWireHardware::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_source* ioEvent = nullptr;  // signalled by the data thread when a cycle saw a change
    // A server answered (its first view of the graph is published) and has not gone since. With
    // none, `core` may be a connection still waiting for its answer, or nothing, and the
    // reconnection timer tries again.
    std::atomic<bool> connected{false};
    spa_source* reconnectTimer = nullptr;
    bool reconnectPending = false;
    std::uint32_t reconnectAttempts = 0;  // since the server was last lost
    int lastDone = -1;  // the sequence of the core's last roundtrip answered

    // The registry as last seen, and what it makes.
    PwGraph graph;
    std::vector<PwListedDevice> devices;  // 'dev#' order, then the aggregates
    std::map<std::uint32_t, std::unique_ptr<PwBoundNode>> boundNodes;
    std::map<std::string, AudioObjectID> idsByKey;
    AudioObjectID nextId = kAudioObjectSystemObject + 1;
    bool settled = false;       // the first view of the graph is complete
    int pendingSync = -1;       // the sequence of the roundtrip that settles registry changes
    std::uint64_t settleCount = 0;

    pw_proxy* settingsProxy = nullptr;
    spa_hook settingsListener{};
    std::uint32_t settingsId = SPA_ID_INVALID;
    PwClockSettings clock;

    // The profiler, bound while an aggregate exists: it reports every cycle of each driver, with
    // the driver's xruns.
    std::uint32_t profilerId = SPA_ID_INVALID;
    pw_proxy* profiler = nullptr;
    spa_hook profilerListener{};

    std::map<AudioObjectID, std::unique_ptr<PwAggregate>> aggregates;
    std::vector<std::unique_ptr<PwAggregate>> retiring;  // destroyed, their filters not yet
    std::uintptr_t nextProcSerial = 1;

    const std::shared_ptr<PwListeners> listeners = std::make_shared<PwListeners>();

    // Loop thread, or main queue under the lock: posts the property's listener calls.
    void notify(AudioObjectID object, AudioObjectPropertySelector selector);
    // Loop thread: after the registry has settled, lists the devices afresh and tells listeners.
    void publish();
    // Loop thread, or main queue under the lock: tells 'nsrt' listeners of every rate that moved.
    void refreshRates();
    // The nominal rate of a listed device or an aggregate, if any.
    std::optional<Float64> rateOf(AudioObjectID object) const;
    const PwListedDevice* listed(AudioObjectID id) const;
    PwAggregate* aggregate(AudioObjectID id) const;
    // Main queue, with the lock: waits (lock released meanwhile) until `done` says true or the
    // time is up, waking whenever the loop thread signals.
    template <class Done>
    bool waitFor(Done done, int seconds);
    // Main queue, with the lock: whether the server answers a roundtrip in time, and so has taken in
    // every request before it, and sent us everything they made it say.
    bool roundtrip(int seconds);
    // Loop thread: a roundtrip whose answer settles what the registry said before it; the graph is
    // published once every bound node has described itself.
    void scheduleSettle();
    void unbind(std::uint32_t node);
    // Loop thread: the server has gone; every device leaves, every aggregate dies, and the
    // reconnection timer is armed.
    void lose();
    // Loop thread, or the constructor under the lock: a connection to the server of the
    // environment, its listeners and its registry; false when no server takes it.
    bool connect();
    // Loop thread, or the destructor under the lock: lets go of the connection and of every
    // object made on it; the aggregates' records stay, dead, for the router to destroy.
    void disconnect();
    // Loop thread: the next reconnection attempt, unless one is due already.
    void scheduleReconnect();
    // Loop thread: the aggregate's node failed or left the graph.
    void markDead(PwAggregate& aggregate);
};

template <class Done>
bool PipeWireHardware::State::waitFor(Done done, int seconds) {
    timespec deadline{};
    pw_thread_loop_get_time(loop, &deadline, std::int64_t(seconds) * SPA_NSEC_PER_SEC);
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) return done();
    }
    return true;
}

// Aggregates (pipewire_aggregates.cpp). Main queue, with the lock.
OSStatus pwCreateAggregate(PipeWireHardware::State& state, const JsonObject& description, AudioObjectID& outDevice);
OSStatus pwDestroyAggregate(PipeWireHardware::State& state, AudioObjectID device);
// Returns once the filter has run a few cycles at a quantum that held, the graph having taken in
// what was asked of it before; fails when no cycle comes.
OSStatus pwAwaitCycles(PipeWireHardware::State& state, PwAggregate& aggregate);
// The device's own latency in frames at the aggregate's quantum and rate, on one side, as PipeWire
// reports it for the ports that a live aggregate links; 0 when none does.
UInt32 pwDeviceLatency(const PipeWireHardware::State& state, AudioObjectID device, bool output);
// The UID of the aggregate's device whose node drove its last cycle; empty when it was neither's.
std::string pwClockUid(const PipeWireHardware::State& state, const PwAggregate& aggregate);
// Loop thread: what the aggregates' cycles saw since they were last asked.
void pwCheckCycles(PipeWireHardware::State& state);
// Loop thread, as the graph settles: the links of live aggregates that someone else removed cut
// their aggregates from those devices.
void pwApplyCuts(PipeWireHardware::State& state);
// Loop thread: a global left the graph; an aggregate whose node it was is dead.
void pwGlobalRemoved(PipeWireHardware::State& state, std::uint32_t id);
// Main queue: returns once no cycle that may have seen a procedure running is still in progress.
void pwWaitOutCycle(const PwAggregate& aggregate);
// Loop thread, or main queue with the lock: lets go of everything the aggregate holds of the
// connection, at once (the connection is going, or has gone).
void pwRelease(PwAggregate& aggregate);
// Loop thread: a profiler of the server announced itself; the profiler bound while aggregates
// exist, unbound when none is left.
void pwUpdateProfiler(PipeWireHardware::State& state);
