// The simulator's inner records: devices, aggregates with their IO buffers, listener registrations.
// Shared by the files that make up SimHardware; nothing outside them includes this.
#pragma once

#include "hardware/sim/sim_hardware.hpp"
#include "hardware/sim/sim_play_line.hpp"
#include "hardware/sim/sim_sine.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <variant>

struct SimHardware::Device {
    AudioObjectID id = kAudioObjectUnknown;
    SimDeviceDefinition definition;  // signals padded with silence to one per input channel
    std::size_t inputChannels = 0;   // 0 when the configuration is unreadable
    std::size_t outputChannels = 0;
    std::vector<SimPhasor> phasors;  // per input channel: where its sine has got to
    bool alive = true;               // 'livn'; a dead device stays listed, and its buffers carry zeros
    // Its clock stands still until then ("stall"); none: it runs. A clock master that stands still
    // runs no cycle of its aggregates; a follower's buffers carry zeros in and play nothing out.
    std::optional<std::chrono::steady_clock::time_point> stalledUntil;

    bool stalled(std::chrono::steady_clock::time_point now) const { return stalledUntil && now < *stalledUntil; }

    // Delivered to the outputs since the last look (SimHardware::outputs).
    std::vector<float> peaks;
    std::vector<float> last;
    std::vector<float> maxSteps;
    std::vector<std::uint64_t> silent;
    std::uint64_t cycles = 0;

    // What its converters played last (kept across looks), and what is still on its way to them.
    std::vector<float> played;
    SimPlayLine playLine;
    // The output latency and safety offset: how long after a cycle's buffer its frames play.
    std::uint64_t outputDelay() const {
        return std::uint64_t(definition.latency.output) + definition.safety.output;
    }
};

// Room for an AudioBufferList of up to `capacity` buffers, allocated once.
class BufferListStorage {
public:
    explicit BufferListStorage(std::size_t capacity)
        : bytes_(new std::byte[offsetof(AudioBufferList, mBuffers) + (capacity + 1) * sizeof(AudioBuffer)]()) {}
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(bytes_.get()); }
    AudioBuffer* buffers() { return list()->mBuffers; }

private:
    std::unique_ptr<std::byte[]> bytes_;
};

// How a cycle fills one input channel of an aggregate, worked out whenever a signal, the rate or the
// frame size changes, so that a cycle only runs down the list. Sines of one frequency whose phases
// are the same form a group: its first channel works out the sine once for all of them.
struct SimInputFill {
    static constexpr std::uint32_t kNone = ~0u;
    enum class Kind { none, constant, sine };  // none: its device has left the aggregate

    Kind kind = Kind::none;
    float* samples = nullptr;  // the channel's first sample
    UInt32 stride = 1;         // channels of its buffer
    float constant = 0.0f;
    double amplitude = 0.0;
    double frequency = 0.0;
    SimPhasor* phasor = nullptr;  // the device's, so a sine runs on in phase in any aggregate
    bool leads = false;           // the first of its group: `steps` is set, and the cycle starts here
    std::uint32_t group = kNone;  // its group's first fill
    std::uint32_t nextInGroup = kNone;
    std::uint32_t lastInGroup = kNone;  // on the leader, while the groups are worked out
    // Channels from this one on, side by side in its buffer, all of its group: written frame by
    // frame together, as they lie in memory.
    std::uint32_t run = 1;
    SimSineSteps steps;
};

struct SimHardware::Aggregate {
    // One scope of one sub-device: its buffers' channel counts and samples for the largest frame
    // size, buffer after buffer (buffer b starts at maxFrames × the channels before it).
    struct Stream {
        std::vector<UInt32> buffers;
        std::vector<float> samples;
    };
    struct Member {
        std::string uid;
        std::int64_t drift = 0;
        Device* device = nullptr;  // none once unplugged; then it never comes back
        // When its buffers show up in the aggregate (with the scope's own delay): none, never.
        std::optional<std::chrono::steady_clock::time_point> joinsAt;
        Stream input;
        Stream output;
        bool inputInCycle = false;  // whether the current cycle's lists hold its buffers
        bool outputInCycle = false;
        bool stalledInCycle = false;  // its clock stood still when the current cycle began
        std::size_t firstFill = 0;  // its input channels in `fills`
    };
    struct Proc {
        AudioDeviceIOProcID id = nullptr;
        AudioDeviceIOProc function = nullptr;
        void* clientData = nullptr;
        bool running = false;
    };
    struct ActiveProc {
        AudioDeviceIOProc function = nullptr;
        void* clientData = nullptr;
    };
    static constexpr std::size_t kMaxProcs = 64;

    Aggregate() : inputList(0), outputList(0) {}  // sized with the members (sizeCycleStorage)

    // Whether a member's buffers of that scope are in the aggregate at `now`: the scope's own delay
    // has passed, and so has the member's.
    bool shows(const Member& member, bool input, std::chrono::steady_clock::time_point now) const {
        const auto& scopeAt = input ? inputsShowAt : outputsShowAt;
        return member.device && scopeAt && now >= *scopeAt && member.joinsAt && now >= *member.joinsAt;
    }
    // Allocates everything a cycle touches for the members' current buffers: their samples at the
    // largest frame size, the buffer lists, the fills and what delivery needs. Never on the IO path:
    // with the cycle mutex held, or before the aggregate is known.
    void sizeCycleStorage();

    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::optional<std::string> name;
    std::int64_t isPrivate = 0;
    std::string masterUid;
    std::optional<Float64> rate;
    UInt32 frameSize = 0;
    UInt32 maxFrames = 0;
    std::optional<std::chrono::steady_clock::time_point> inputsShowAt;  // none: never
    std::optional<std::chrono::steady_clock::time_point> outputsShowAt;
    std::vector<Member> members;
    std::vector<SimInputFill> fills;          // every member's input channels in order, sized at creation
    std::uint64_t fillsSignals = 0;        // the signals version the fills were worked out for (0: none)
    Float64 fillsRate = 0;
    UInt32 fillsFrames = 0;
    std::vector<double> amplitudes;        // each fill's sine amplitude, side by side as the channels lie
    std::vector<double> sineRow;           // one group's sine for the largest frame size
    std::vector<std::uint32_t> heard;      // per channel of the widest output buffer: a cycle's bits
    std::vector<Proc> procs;
    bool destroyed = false;
    bool threadRunning = false;  // an IO thread serves it (or is about to)

    // Touched by the IO path, under the cycle mutex rather than mutex_.
    std::mutex cycleMutex;
    std::array<ActiveProc, kMaxProcs> active{};
    std::size_t activeCount = 0;
    BufferListStorage inputList;
    BufferListStorage outputList;
    Float64 sampleTime = 0;
    // When the IO thread's previous cycle started, and its period: a later start is an overload.
    std::optional<std::chrono::steady_clock::time_point> lastCycleStart;
    std::chrono::nanoseconds lastPeriod{};

    std::atomic<bool> quit{false};                  // wakes the IO thread out of its sleep for good
    std::atomic<std::thread::id> cycleThread{};     // the thread inside a cycle, if any
    std::thread thread;                             // main-queue operations only
};

struct SimHardware::Listeners {
    struct Entry {
        std::uint64_t serial = 0;
        AudioObjectID object = kAudioObjectUnknown;
        AudioObjectPropertyAddress address{};
        DispatchQueue* queue = nullptr;
        PropertyListener listener;
        std::optional<std::string> uid;  // the object's UID when registered; none for the system object
    };

    bool registered(std::uint64_t serial) {
        std::lock_guard lock(mutex);
        for (const Entry& entry : entries)
            if (entry.serial == serial) return true;
        return false;
    }

    std::mutex mutex;
    std::vector<Entry> entries;  // in registration order
    std::uint64_t nextSerial = 1;
    // Properties whose listener calls are held back (coalesceMs): the latest change's number, so
    // that only the timer task of the last change calls them.
    std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::uint64_t> held;
    std::uint64_t nextChange = 1;
};

struct SimHardware::PropertyValue {
    struct DeviceList {
        std::vector<AudioObjectID> ids;
    };
    struct StreamConfiguration {
        std::vector<UInt32> buffers;  // channels per buffer
    };
    std::variant<UInt32, Float64, std::string, DeviceList, StreamConfiguration, AudioValueRange> value;
};
