// The simulated audio system: an in-process model of audio devices behind the same hardware
// interface as Core Audio, behaving like it wherever the router can tell. Devices come from a
// scenario and from "plug"; the router builds aggregates of them and runs IO procedures on those,
// paced in real time on one IO thread per aggregate, or cycle by cycle on request (stepped).
//
// Like Core Audio, it can finish some changes after the call that asks for them has returned (the
// scenario's delays): aggregate destruction, frame size writes, new aggregates' streams, and
// listener calls held back so that several changes of one property give one call. Its own timer
// thread does that later work.
//
// It fails as Core Audio does on real Macs, where a scenario or a control request says so: inputs
// that deliver silence without microphone access, sub-devices that join an aggregate late or never,
// devices that die, stream layouts that change, frame sizes refused outside their range, the
// audio system restarting under the router, and clocks that stop.
//
// Beside the hardware interface it offers the operations of the simulator's control protocol
// (state, plug, unplug, setRate, failNext, signal, outputs, wait, microphone, die, setStreams,
// resetSystem, overload, stall), callable from any thread.
#pragma once

#include "hardware/audio_hardware.hpp"
#include "hardware/core_audio_wording.hpp"
#include "hardware/sim/sim_error.hpp"
#include "hardware/sim/sim_scenario.hpp"
#include "hardware/sim/sim_timer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SimPacing {
    realTime,  // each aggregate with a started procedure runs its cycles on its own IO thread
    stepped,   // no IO thread: cycles run only in runCycles, on the caller's thread
};

// The calls whose next outcome failNext decides.
enum class SimCall { createAggregate, createIOProc, startDevice };
// "createAggregate", "createIOProc", "startDevice".
std::optional<SimCall> simCallNamed(std::string_view name);

// What the aggregates delivered to one device's output channels (from channel 1) since the last
// look at it.
struct SimOutputs {
    std::vector<float> peaks;          // largest magnitude delivered
    std::vector<float> last;           // last sample delivered (kept across looks)
    // Largest absolute difference between two samples delivered one after the other, the first of
    // the span compared with the last before it.
    std::vector<float> maxStep;
    std::vector<std::uint64_t> silent; // cycles that delivered only zeros
    std::uint64_t cycles = 0;          // cycles that delivered to the device
    // The last sample the converters played (kept across looks): a cycle's frames play one buffer,
    // the output latency and the safety offset after it, unless the IO stops before.
    std::vector<float> played;
};

class SimHardware final : public AudioHardware {
public:
    // Throws SimError when the scenario is inconsistent (a UID used twice, frame sizes that disagree).
    explicit SimHardware(SimScenario scenario, SimPacing pacing = SimPacing::realTime);
    // Stops every IO thread and the timer; procedures still started are not called again, and work
    // still delayed is dropped.
    ~SimHardware() override;
    SimHardware(const SimHardware&) = delete;
    SimHardware& operator=(const SimHardware&) = delete;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue& queue, const PropertyListener& listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue& queue, const PropertyListener& listener) override;
    OSStatus createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    // Asking only records that the person was asked: the "microphone" request is their answer.
    MicrophoneAccess microphoneAccess() override;
    void requestMicrophoneAccess() override;
    // Core Audio's statuses and settings, since it models Core Audio; it calls itself what it is.
    const protocol::SystemWording& wording() const override { return wording_; }

    // The control operations. Any thread; each takes effect before it returns and throws SimError
    // (with a one-line reason) when its arguments are unusable.

    // The "state" reply without "ok": devices in 'dev#' order, aggregates, listeners, cycles, microphone.
    JsonObject state() const;
    // Adds a device at the end of 'dev#' and notifies the 'dev#' listeners; its new id.
    AudioObjectID plug(const SimDeviceDefinition& device);
    AudioObjectID plug(const JsonValue& definition);
    // Removes a device (not an aggregate the router made) and notifies its 'livn' listeners, then the
    // 'dev#' listeners (with unplugNotifiesRateFirst its 'nsrt' listeners before both). Its buffers
    // leave every aggregate that holds it from the next IO cycle on.
    void unplug(const std::string& uid);
    // Sets a device's nominal rate (none: unreadable) and notifies its 'nsrt' listeners; an aggregate
    // whose clock master it is follows it, and its listeners are notified too.
    void setRate(const std::string& uid, std::optional<Float64> rate);
    // The next such call returns `status`; with 0 it makes nothing and reports nothing made.
    void failNext(SimCall call, OSStatus status);
    // Input channel `channel` (from 1) of the device carries the signal from the next cycle on.
    void signal(const std::string& uid, std::size_t channel, const SimSignal& signal);
    // What was delivered to the device since the last call for it; clears all but "last".
    SimOutputs outputs(const std::string& uid);
    // The person's answer, or a change in System Settings: from the next cycle on, inputs carry
    // their signals only while access is authorized.
    void setMicrophoneAccess(MicrophoneAccess access);
    // The device dies: 'livn' reads 0 and its 'livn' listeners are called; it stays listed, and its
    // buffers in a running aggregate carry only zeros from the next cycle on.
    void die(const std::string& uid);
    // Sets the device's stream configuration in the scopes given (nothing: that scope stays as it
    // is) and notifies the 'slay' listeners of the device and of every aggregate that holds it; the
    // aggregates' buffer lists follow from the next cycle on.
    void setStreams(const std::string& uid, const std::optional<SimStreamConfiguration>& inputs,
                    const std::optional<SimStreamConfiguration>& outputs);
    // A restart of the audio system: every aggregate is destroyed without a call (its procedures
    // stop, its 'livn' listeners are called) and every other device gets a new id, in the same
    // order, as if unplugged and plugged again; then the 'dev#' listeners are called once.
    void resetSystem();
    // Calls the processor-overload ('over') listeners of every aggregate whose IO runs.
    void overload();
    // The device's clock stands still for `milliseconds` (-1: until a stall of 0, which ends any
    // stall at once), silently, as when a card loses its clock source: no listener is called and it
    // stays alive. An aggregate whose clock master it is runs no cycle meanwhile; in any other
    // aggregate its inputs carry zeros and what is written to its outputs is dropped.
    void stall(const std::string& uid, std::int64_t milliseconds);
    // IO cycles run so far, over all aggregates.
    std::uint64_t cycles() const;
    // Blocks until `count` more IO cycles have run: the cycle count then, or nothing on timeout, or
    // as soon as `giveUp` (asked every few milliseconds, with no lock held) answers true.
    std::optional<std::uint64_t> waitCycles(std::uint64_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                            const std::function<bool()>& giveUp = {});
    // Runs `count` IO cycles of every aggregate with a started procedure, one after another, on the
    // caller's thread. This is how cycles run under stepped pacing.
    void runCycles(std::uint64_t count);

private:
    struct Device;
    struct Aggregate;
    struct Listeners;
    struct PropertyValue;

    // Everything below is guarded by mutex_ unless it says otherwise. Lock order: an aggregate's
    // cycle mutex, then mutex_, then the listeners' own lock, then the timer's lock (which calls
    // nothing while held). Listeners are posted, and timer tasks run, with no lock held.
    OSStatus readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue& value) const;
    std::vector<UInt32> aggregateLayout(const Aggregate& aggregate, bool input,
                                        std::chrono::steady_clock::time_point now) const;
    Device* plainDevice(const std::string& uid) const;
    // The plain device with that UID, or SimError; for an aggregate's UID the error ends with
    // `notForAggregates`.
    Device& requirePlainDevice(const std::string& uid, std::string_view notForAggregates) const;
    std::shared_ptr<Aggregate> aggregateWithId(AudioObjectID id) const;
    // A live aggregate, or one destroyed but still listed (destroyDelayMs).
    const Aggregate* listedAggregate(AudioObjectID id) const;
    bool uidHeld(const std::string& uid) const;
    // The aggregate that an IO procedure call on `device` acts on, or the status the call returns:
    // only aggregates run IO here.
    OSStatus ioAggregate(AudioObjectID device, std::shared_ptr<Aggregate>& aggregate) const;
    bool objectExists(AudioObjectID object) const;
    std::optional<OSStatus> takeInjectedFailure(SimCall call);
    AudioObjectID addDevice(const SimDeviceDefinition& device);
    // Calls the property's listeners, at once or, with coalesceMs, once the property has been quiet
    // that long.
    void notify(AudioObjectID object, AudioObjectPropertySelector selector);
    void notifyNow(AudioObjectID object, AudioObjectPropertySelector selector);
    // The delayed halves of destroyAggregateDevice and of a frame size write.
    void forgetDestroyed(AudioObjectID id);
    void applyFrameSize(AudioObjectID id, UInt32 frames);
    // Makes room in the play lines of the aggregate's devices for its frame size (allocates; under
    // mutex_, so no delivery runs meanwhile), or drops what is on its way to them: its IO stopped.
    void reservePlayLines(Aggregate& aggregate);
    void discardPlayLines(Aggregate& aggregate);

    // IO: one cycle of an aggregate, with its cycle mutex held and mutex_ not. False when it has no
    // started procedure (or is gone); then an IO thread ends. `period` is the cycle's length. On an
    // IO thread, a cycle that starts late notifies the aggregate's overload listeners. While the
    // aggregate's clock master stands still it runs nothing, and returns true.
    bool runCycle(Aggregate& aggregate, bool onIoThread, std::chrono::nanoseconds& period);
    // Works out how each input channel of the aggregate is filled (no allocation; under mutex_).
    void planFills(Aggregate& aggregate, Float64 rate, UInt32 frames);
    void ioThreadMain(Aggregate* aggregate);
    void waitOutCycle(Aggregate& aggregate);

    const SimPacing pacing_;
    const std::int64_t inputDelayMs_;
    const UInt32 defaultFrameSize_;
    const SimFrameSizeRange frameSizeRange_;
    const std::int64_t outputDelayMs_;
    const std::int64_t frameSizeDelayMs_;
    const std::int64_t destroyDelayMs_;
    const std::int64_t coalesceMs_;
    const SimFrameSizeOutOfRange frameSizeOutOfRange_;
    const bool unplugNotifiesRateFirst_;

    mutable std::mutex mutex_;
    std::condition_variable cycleRan_;
    AudioObjectID nextObjectId_ = kAudioObjectSystemObject + 1;
    std::uintptr_t nextProcSerial_ = 1;
    std::vector<AudioObjectID> deviceOrder_;  // 'dev#'
    std::map<AudioObjectID, std::unique_ptr<Device>> devices_;
    std::map<AudioObjectID, std::shared_ptr<Aggregate>> aggregates_;
    // Destroyed but still in 'dev#' (and holding their UIDs) until destroyDelayMs has passed.
    std::map<AudioObjectID, std::shared_ptr<Aggregate>> destroying_;
    // Destroyed by a restart of the audio system; kept so that their IO threads are joined at the end.
    std::vector<std::shared_ptr<Aggregate>> retired_;
    MicrophoneAccess microphone_;
    bool microphoneAsked_ = false;
    std::map<SimCall, OSStatus> injectedFailures_;
    std::uint64_t cycles_ = 0;
    // Moves on whenever a signal changes or a device leaves, so aggregates work out their fills again.
    std::uint64_t signalsVersion_ = 1;
    const CoreAudioWording wording_{"simulated devices"};
    const std::shared_ptr<Listeners> listeners_;  // shared with posted tasks, which may outlive us
    SimTimer timer_;  // stopped first thing in the destructor: its tasks use everything above
};
