// The routing engine: one Router per process, created at start-up and kept until exit.
//
// Threads: every method but render runs on the main queue, one task at a time, so the fields need
// no lock, except the render plan (which holds the route table) and the peaks, which render uses on the IO thread;
// `lock` guards exactly those. A run is active exactly when `aggregate` is not 0.
#pragma once

#include "wire/event_writer.hpp"
#include "router/main_queue.hpp"
#include "hardware/audio_hardware.hpp"
#include "hardware/channel_map.hpp"
#include "hardware/device_catalogue.hpp"
#include "json/json.hpp"
#include "router/render_plan.hpp"
#include "router/route_table.hpp"
#include "router/router_lock.hpp"
#include "router/stream_layout.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    // (routing_stop.cpp).
    void stop(bool silent);
    // Route table: compiles route objects (all JSON objects) and swaps the table's plan in (route_table.cpp).
    void setRoutes(const JsonArray& list);
    // Render callback, on the hardware layer's IO thread (render.cpp). Real-time safe: no
    // allocation, no blocking, no lookup; its only synchronisation is a try-lock.
    void render(const AudioBufferList* input, AudioBufferList* output) noexcept;
    // Level reporter (level_reporter.cpp).
    void startReporter();
    void reportLevels();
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
    // Copies taken under the lock.
    std::vector<Route> routeTable() const;
    std::array<float, maxRoutes> peakValues() const;
    // Cycles that found the lock busy and played silence. Any thread.
    std::uint64_t busyCycles() const { return busyCycles_.load(std::memory_order_relaxed); }

private:
    AudioHardware& hardware_;
    MainQueue& queue_;
    Output& output_;

    AudioObjectID aggregate_ = 0;
    AudioDeviceIOProcID procID_ = nullptr;  // nullptr: absent
    // Heap blocks at fixed addresses, read by the render callback.
    const std::unique_ptr<RouterLock> lock_;
    std::unique_ptr<RenderPlan> plan_;  // never null
    std::vector<std::int64_t> dropped_;
    // Every listener the run registered, with the object and address it was registered for.
    struct Watched {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        PropertyListener listener;
    };
    std::vector<Watched> watched_;
    Float64 startRate_ = 0.0;
    const std::unique_ptr<float[]> peaks_;  // maxRoutes slots
    ChannelMap inMap_;
    ChannelMap outMap_;
    std::map<std::string, SideOffset> firstOffset_;
    JsonObject running_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::unique_ptr<RepeatingTimer> accessTimer_;  // the microphone access check of the current run
    std::atomic<std::uint64_t> busyCycles_{0};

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
    // A watcher's end of the run: the teardown, then the error for the person, then stopped.
    void endRun(std::string_view message);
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
