// The routing engine: one Router per process, created at start-up and kept until exit.
//
// Threads: every method but render runs on the main queue, one task at a time, so the fields need
// no lock. The IO thread shares only the plan handover (plans and their peaks), the crosspoints and
// the cycle counters, each made for it: it never waits for the main queue, nor the main queue for it.
// A run is active exactly when `aggregate` is not 0.
#pragma once

#include "wire/event_writer.hpp"
#include "wire/message_catalogue.hpp"
#include "router/main_queue.hpp"
#include "hardware/audio_hardware.hpp"
#include "hardware/channel_map.hpp"
#include "hardware/device_catalogue.hpp"
#include "json/json.hpp"
#include "router/crosspoint_map.hpp"
#include "router/plan_handover.hpp"
#include "router/render_plan.hpp"
#include "router/route_table.hpp"
#include "router/stream_layout.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How a run ends: fading its routes out first, or at once (its device has gone).
enum class Ending { fadeOut, cut };

// What the IO cycles have done since routing started. Written by the IO thread alone, each counter
// by a plain load and store; read by the main queue. The IO thread only counts: it never signals, and
// the main queue looks when it has reason to (the stats, the cycle watchdog).
struct CycleCounters {
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint64_t> silentCycles{0};
    std::atomic<std::uint64_t> frames{0};         // of every cycle counted, so their length at any size
    std::atomic<std::uint32_t> lastFrames{0};     // frames of the most recent cycle; 0 before the first
    std::atomic<std::uint64_t> renderNanoseconds{0};
    std::atomic<std::uint64_t> longestRenderNanoseconds{0};
    std::atomic<std::uint64_t> invalidSamples{0};  // output samples not finite, written as 0
    std::atomic<std::uint32_t> longestRenderFrames{0};  // frames of that cycle, stored before its time

    // IO thread. `frames`: the cycle's, or 0 when its buffers do not tell; `invalid`: output samples
    // written as 0 for not being finite.
    void count(bool silent, std::uint32_t frames, std::uint64_t nanoseconds, std::uint64_t invalid) noexcept;
    void reset() noexcept;  // main queue, while no cycle runs
};

class Router {
public:
    // The hardware, the main queue and the output are the process's and outlive the Router.
    Router(AudioHardware& hardware, MainQueue& queue, Output& output);
    // Tears down a run still active. The process itself never destroys its Router.
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Routing start: the start command (routing_start.cpp).
    void start(const JsonObject& command);
    // Routing stop: the one teardown; safe at any time, and a no-op on the hardware when idle
    // (routing_stop.cpp). While the IO procedure runs, its routes first fade out, unless the run is
    // cut: the main queue waits for the fade to reach the converters, and at most the fade time, the
    // cycles that carry it out and a few periods.
    void stop(bool silent, Ending ending = Ending::fadeOut);
    // Route table: compiles route objects (all JSON objects) and hands the table's plan to the IO
    // thread; routes that change, come or go are faded (route_table.cpp).
    void setRoutes(const JsonArray& list);
    // The fade of the changes from now on, in milliseconds; nothing leaves it as it is.
    void setFade(std::optional<double> milliseconds);
    // Render callback, on the hardware layer's IO thread (render.cpp). Real-time safe: no
    // allocation, no waiting, no lookup, no system call but the clock's.
    void render(const AudioBufferList* input, AudioBufferList* output) noexcept;
    // Level reporter (level_reporter.cpp).
    void startReporter();
    void reportLevels();
    // Cycle watchdog (cycle_watchdog.cpp): the level reporter's timer looks whether the IO cycles
    // still come, and ends a run whose cycles have stopped. watchCycles counts from now, as the run
    // starts.
    void watchCycles();
    void checkCycles();
    // The stats event of the run; zeros while idle (routing_stats.cpp).
    JsonObject stats() const;
    // Device watchers (device_watchers.cpp).
    void watchRates(const std::vector<std::pair<AudioObjectID, std::string>>& devices, Float64 rate);
    void onDevicesChanged();
    void onRateChanged(AudioObjectID device, std::string name);  // by value: the teardown may free the listener holding it
    // Run watchers (run_watchers.cpp): whether the aggregate and both devices stay alive and keep
    // their stream layouts, and whether access to audio input holds.
    void watchRun();
    void onRunChanged();
    void checkMicrophoneAccess();
    // Rate watchers of the device list (listed_rate_watchers.cpp): one nominal-rate listener per
    // listed device, kept in step with the list by every listing that the device-list watcher sends
    // (and once at start-up), so that a rate change sends `devices` too.
    void watchListedRates(const std::vector<DeviceInfo>& devices);
    void onListedRateChanged(AudioObjectID device);

    // Read-only views, main queue only.
    AudioObjectID aggregate() const { return aggregate_; }
    const JsonObject& running() const { return running_; }
    const std::vector<std::int64_t>& dropped() const { return dropped_; }
    const ChannelMap& inMap() const { return inMap_; }
    const ChannelMap& outMap() const { return outMap_; }
    const std::map<std::string, SideOffset>& firstOffset() const { return firstOffset_; }
    Float64 startRate() const { return startRate_; }
    std::size_t watchedCount() const { return watched_.size(); }
    bool reporterActive() const { return timer_ != nullptr; }
    bool accessWatchActive() const { return accessTimer_ != nullptr; }
    double fadeMilliseconds() const { return fadeMs_; }
    const std::vector<Route>& routeTable() const { return handover_->plan().routes; }
    // The plan the IO thread follows, or will from its next cycle.
    const RenderPlan& plan() const { return handover_->plan(); }
    // Plans replaced but not yet freed.
    std::size_t retiredPlans() const { return handover_->retiredCount(); }

private:
    // Compiles the table's plan with the crosspoints its routes hold, the routes still leaving, the
    // targets per position and the current fade, and hands it to the IO thread (route_table.cpp).
    // `peaks`: the banks of the plan before, when the table is the same.
    void publishPlan(std::vector<Route> table, const std::vector<float>& targets, std::shared_ptr<PeakBanks> peaks);
    // Once every ramp of the current plan is over, a plan without the routes that have faded out.
    void releaseSilentRoutes();
    // While routes of the table wait for a crosspoint, looks for room for them now and then, and
    // publishes the table again once there is (route_table.cpp).
    void awaitRoomForWaitingRoutes();
    // Routing stop: every route to silence, waiting until the silence has reached the converters, or
    // until the cycles stop coming (a tenth of a second without one), a second after the fade at most.
    void fadeOut();
    // Level reporter: reads the banks of peaks left behind once no cycle can still raise them.
    void finishReport();
    // Processor overloads of the aggregate, counted for the stats (routing_stats.cpp).
    void watchOverloads();
    void unwatchOverloads();

    AudioHardware& hardware_;
    MainQueue& queue_;
    Output& output_;

    AudioObjectID aggregate_ = 0;
    AudioDeviceIOProcID procID_ = nullptr;  // nullptr: absent
    bool ioRunning_ = false;                // the IO procedure was started and not yet stopped
    // Heap blocks at fixed addresses, shared with the render callback.
    const std::unique_ptr<PlanHandover> handover_;
    const std::unique_ptr<Crosspoints> crosspoints_;
    const std::unique_ptr<CycleCounters> counters_;
    CrosspointMap crosspointMap_;
    std::uint64_t planSerial_ = 1;
    std::vector<float> targets_;  // the gain of each position of the table
    double fadeMs_;
    double rate_ = 0.0;  // the run's rate, for fades in frames
    // The larger of the two devices' output latency and safety offset, in frames: how far after a
    // cycle's buffer its frames reach the converters.
    std::uint64_t outputDelayFrames_ = 0;
    std::vector<std::int64_t> dropped_;
    // Every listener the run registered, with the object and address it was registered for.
    struct Watched {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        PropertyListener listener;
    };
    std::vector<Watched> watched_;
    Float64 startRate_ = 0.0;
    ChannelMap inMap_;
    ChannelMap outMap_;
    std::map<std::string, SideOffset> firstOffset_;
    JsonObject running_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::unique_ptr<RepeatingTimer> accessTimer_;  // the microphone access check of the current run
    // Where a plan raises a route's peak: its peak slot, and the crosspoint and owner that make it
    // the same route across tables (a route keeps both while its source and destination stay).
    struct PeakTap {
        std::int32_t slot;        // -1: a position with no route (dropped)
        std::int32_t crosspoint;  // silentCrosspoint while the route waits for one
        std::uint32_t owner;
    };
    static constexpr PeakTap droppedPosition{-1, silentCrosspoint, 0};
    struct PeakSource {
        std::shared_ptr<PeakBanks> banks;
        std::vector<PeakTap> taps;
    };
    // The plans whose banks the IO thread may have raised since the last flip: the one current then
    // and each one published since, the current one last. A report takes each route's largest peak
    // over all of them, so a route that stays across tables loses no peak.
    std::vector<PeakSource> peakSources_;
    // A report whose banks of peaks may still be raised by the cycle in flight when they were left
    // behind, with the table it reports on, and the timer that looks again.
    struct PendingReport {
        std::vector<PeakSource> sources;
        std::vector<PeakTap> positions;  // the table at the flip, position by position
        PlanHandover::FlippedBank flipped;
    };
    std::optional<PendingReport> pendingReport_;
    std::unique_ptr<RepeatingTimer> reportRetry_;
    std::unique_ptr<RepeatingTimer> roomCheck_;  // while routes wait for a crosspoint
    PropertyListener overloadListener_;
    std::uint64_t overloads_ = 0;
    // The cycle watchdog's: the cycle count it saw last, when it last saw the count move (or the run
    // start), when it last looked, and the name of the device whose clock drives the run.
    std::uint64_t cyclesSeen_ = 0;
    std::chrono::steady_clock::time_point cyclesMovedAt_;
    std::chrono::steady_clock::time_point lastCycleLook_;
    std::string clockName_;

    // The two routed devices of the current run, interface first. The device-list watcher decides by
    // the device object whether each is still present: a device that left and came back is a new
    // object, which the aggregate does not take back, even under the same UID and name. It names the
    // device by the name it had when routing started. The layout is the device's at the start.
    struct RoutedDevice {
        AudioObjectID id;
        std::string name;
        StreamLayout layout;
    };
    std::vector<RoutedDevice> routedDevices_;

    // Registers a listener of the current run for the teardown to remove.
    void watch(AudioObjectID object, const AudioObjectPropertyAddress& address, std::function<void()> onChange);
    // Whether the object is in the system's device list ('dev#') now.
    bool listed(AudioObjectID object);
    // A watcher's end of the run: the teardown (faded out, or cut where a device or its buffers have
    // gone), then the error for the person, then stopped.
    void endRun(std::string_view message, Ending ending);
    // The listed devices, each with the rate the last listing showed and its rate listener.
    struct ListedDevice {
        Float64 rate = 0.0;
        PropertyListener listener;
    };
    std::map<AudioObjectID, ListedDevice> listed_;
};

// The IO procedure registered on the aggregate device: hands both buffer lists to the Router given
// as client data and returns 0. IO thread.
OSStatus ioProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                void* clientData);
