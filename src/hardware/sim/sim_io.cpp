// IO procedures and the IO cycle. A cycle fills the aggregate's input buffers from its sub-devices'
// signals, hands zeroed output buffers to every started procedure, then delivers each sub-device's
// share of the output to it. Everything a cycle touches is allocated when the aggregate is made.
#include "hardware/sim/sim_hardware.hpp"

#include "hardware/sim/sim_clock.hpp"
#include "hardware/sim/sim_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// What a cycle's time stamps carry (the values of Core Audio's flags of the same meaning).
constexpr UInt32 kSampleTimeValid = 1u << 0;
constexpr UInt32 kHostTimeValid = 1u << 1;
constexpr UInt32 kRateScalarValid = 1u << 2;

// Pacing when the aggregate's rate cannot be read: some clock must drive it.
constexpr Float64 kFallbackRate = 48000.0;

UInt64 hostTimeNow() {
    return UInt64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void fillChannel(float* samples, std::size_t stride, UInt32 frames, const SimSignal& signal, double& phase,
                 Float64 rate) {
    if (const auto* constant = std::get_if<double>(&signal)) {
        const auto value = static_cast<float>(*constant);
        for (UInt32 j = 0; j < frames; ++j) samples[j * stride] = value;
        return;
    }
    const auto& sine = std::get<SimSine>(signal);
    const double step = 2.0 * std::numbers::pi * sine.frequency / rate;
    for (UInt32 j = 0; j < frames; ++j)
        samples[j * stride] = static_cast<float>(sine.amplitude * std::sin(phase + step * double(j)));
    phase = std::fmod(phase + step * double(frames), 2.0 * std::numbers::pi);
}

}  // namespace

OSStatus SimHardware::ioAggregate(AudioObjectID device, std::shared_ptr<Aggregate>& aggregate) const {
    aggregate = aggregateWithId(device);
    if (aggregate) return kAudioHardwareNoError;
    // The router never runs a plain device.
    return devices_.count(device) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
}

void SimHardware::waitOutCycle(Aggregate& aggregate) {
    // A procedure may stop itself from inside its cycle; that cycle is the caller's own.
    if (aggregate.cycleThread.load() == std::this_thread::get_id()) return;
    std::lock_guard cycle(aggregate.cycleMutex);
}

OSStatus SimHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                     AudioDeviceIOProcID& outProcID) {
    std::lock_guard lock(mutex_);
    if (const auto failure = takeInjectedFailure(SimCall::createIOProc)) {
        if (*failure == kAudioHardwareNoError) outProcID = nullptr;
        return *failure;
    }
    std::shared_ptr<Aggregate> aggregate;
    if (const OSStatus status = ioAggregate(device, aggregate)) return status;
    if (!proc) return kAudio_ParamError;
    if (aggregate->procs.size() >= Aggregate::kMaxProcs) return kAudioHardwareIllegalOperationError;
    // Never reused, so a stale id cannot name a newer procedure; never dereferenced.
    const auto id = reinterpret_cast<AudioDeviceIOProcID>(nextProcSerial_++);
    aggregate->procs.push_back({id, proc, clientData, false});
    outProcID = id;
    return kAudioHardwareNoError;
}

namespace {

template <typename Procs>
auto findProc(Procs& procs, AudioDeviceIOProcID id) {
    return std::find_if(procs.begin(), procs.end(), [id](const auto& proc) { return proc.id == id; });
}

}  // namespace

OSStatus SimHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<Aggregate> aggregate;
    {
        std::lock_guard lock(mutex_);
        if (const OSStatus status = ioAggregate(device, aggregate)) return status;
        const auto proc = findProc(aggregate->procs, procID);
        if (proc == aggregate->procs.end()) return kAudioHardwareIllegalOperationError;
        proc->running = false;
    }
    waitOutCycle(*aggregate);
    std::lock_guard lock(mutex_);
    const auto proc = findProc(aggregate->procs, procID);
    if (proc != aggregate->procs.end()) aggregate->procs.erase(proc);
    return kAudioHardwareNoError;
}

OSStatus SimHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<Aggregate> aggregate;
    {
        std::lock_guard lock(mutex_);
        if (const auto failure = takeInjectedFailure(SimCall::startDevice)) return *failure;  // 0: not started
        if (const OSStatus status = ioAggregate(device, aggregate)) return status;
        const auto proc = findProc(aggregate->procs, procID);
        if (proc == aggregate->procs.end()) return kAudioHardwareIllegalOperationError;
        proc->running = true;
        if (pacing_ != SimPacing::realTime || aggregate->threadRunning) return kAudioHardwareNoError;
        aggregate->threadRunning = true;
    }
    // A thread that found nothing to run has left its last cycle and is ending; then a new one serves.
    if (aggregate->thread.joinable()) aggregate->thread.join();
    aggregate->thread = std::thread(&SimHardware::ioThreadMain, this, aggregate.get());
    return kAudioHardwareNoError;
}

OSStatus SimHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<Aggregate> aggregate;
    {
        std::lock_guard lock(mutex_);
        if (const OSStatus status = ioAggregate(device, aggregate)) return status;
        const auto proc = findProc(aggregate->procs, procID);
        if (proc == aggregate->procs.end()) return kAudioHardwareIllegalOperationError;
        proc->running = false;
    }
    // Cycles that begin from now on leave it out; this waits out one that may be calling it.
    waitOutCycle(*aggregate);
    return kAudioHardwareNoError;
}

bool SimHardware::runCycle(Aggregate& aggregate, bool onIoThread, std::chrono::nanoseconds& period) {
    UInt32 frames;
    AudioTimeStamp stamp{};
    AudioBufferList* input = aggregate.inputList.list();
    AudioBufferList* output = aggregate.outputList.list();
    {
        std::lock_guard lock(mutex_);
        aggregate.activeCount = 0;
        if (!aggregate.destroyed)
            for (const auto& proc : aggregate.procs)
                if (proc.running) aggregate.active[aggregate.activeCount++] = {proc.function, proc.clientData};
        if (aggregate.activeCount == 0) {
            if (onIoThread) aggregate.threadRunning = false;
            return false;
        }
        aggregate.cycleThread = std::this_thread::get_id();

        frames = aggregate.frameSize;
        const Float64 rate = aggregate.rate && *aggregate.rate > 0 ? *aggregate.rate : kFallbackRate;
        period = std::chrono::nanoseconds(static_cast<std::int64_t>(double(frames) / rate * 1e9));
        const auto now = std::chrono::steady_clock::now();
        const bool inputsShown = aggregate.inputsShowAt && now >= *aggregate.inputsShowAt;
        const bool outputsShown = aggregate.outputsShowAt && now >= *aggregate.outputsShowAt;

        // The lists hold the buffers of the sub-devices present now, in sub-device order.
        UInt32 inputCount = 0;
        UInt32 outputCount = 0;
        for (auto& member : aggregate.members) {
            member.inputInCycle = inputsShown && member.device;
            member.outputInCycle = outputsShown && member.device;
            std::size_t before = 0;  // channels of the member's earlier buffers
            std::size_t channel = 0;
            for (const UInt32 channels : member.input.buffers) {
                float* data = member.input.samples.data() + aggregate.maxFrames * before;
                before += channels;
                if (!member.inputInCycle) continue;
                aggregate.inputList.buffers()[inputCount++] = {channels, frames * channels * UInt32(sizeof(float)), data};
                for (UInt32 k = 0; k < channels; ++k, ++channel)
                    fillChannel(data + k, channels, frames, member.device->definition.signals[channel],
                                member.device->phases[channel], rate);
            }
            before = 0;
            for (const UInt32 channels : member.output.buffers) {
                float* data = member.output.samples.data() + aggregate.maxFrames * before;
                before += channels;
                if (!member.outputInCycle) continue;
                // A buffer of no channels may have no storage at all (data null), and memset wants none.
                if (channels > 0) std::memset(data, 0, std::size_t(frames) * channels * sizeof(float));
                aggregate.outputList.buffers()[outputCount++] = {channels, frames * channels * UInt32(sizeof(float)), data};
            }
        }
        input->mNumberBuffers = inputCount;
        output->mNumberBuffers = outputCount;

        stamp.mSampleTime = aggregate.sampleTime;
        stamp.mHostTime = hostTimeNow();
        stamp.mRateScalar = 1.0;
        stamp.mFlags = kSampleTimeValid | kHostTimeValid | kRateScalarValid;
    }

    // No lock held: a procedure may call back into the hardware, and control requests go on.
    for (std::size_t i = 0; i < aggregate.activeCount; ++i)
        aggregate.active[i].function(aggregate.id, &stamp, input, &stamp, output, &stamp, aggregate.active[i].clientData);

    std::lock_guard lock(mutex_);
    // Delivered from the aggregate's own buffers, whatever a procedure did to the list's fields.
    for (const auto& member : aggregate.members) {
        Device* device = member.device;  // none if unplugged during the cycle: nobody to deliver to
        if (!member.outputInCycle || !device) continue;
        ++device->cycles;
        std::size_t before = 0;
        for (const UInt32 channels : member.output.buffers) {
            const float* data = member.output.samples.data() + aggregate.maxFrames * before;
            for (UInt32 k = 0; k < channels; ++k) {
                const std::size_t channel = before + k;
                float peak = device->peaks[channel];
                bool silent = true;
                for (UInt32 j = 0; j < frames; ++j) {
                    const float sample = data[std::size_t(j) * channels + k];
                    peak = std::max(peak, std::fabs(sample));
                    silent = silent && sample == 0.0f;
                }
                device->peaks[channel] = peak;
                if (frames > 0) device->last[channel] = data[std::size_t(frames - 1) * channels + k];
                if (silent) ++device->silent[channel];
            }
            before += channels;
        }
    }
    aggregate.sampleTime += frames;
    aggregate.cycleThread = std::thread::id();
    ++cycles_;
    cycleRan_.notify_all();
    return true;
}

void SimHardware::ioThreadMain(Aggregate* aggregate) {
    SimDeadline deadline;
    for (;;) {
        std::chrono::nanoseconds period{};
        {
            std::lock_guard cycle(aggregate->cycleMutex);
            if (!runCycle(*aggregate, true, period)) return;
        }
        deadline.advance(period);
        deadline.sleep(aggregate->quit);
    }
}

void SimHardware::runCycles(std::uint64_t count) {
    std::vector<std::shared_ptr<Aggregate>> running;
    for (std::uint64_t i = 0; i < count; ++i) {
        running.clear();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, aggregate] : aggregates_)
                for (const auto& proc : aggregate->procs)
                    if (proc.running) {
                        running.push_back(aggregate);
                        break;
                    }
        }
        for (const auto& aggregate : running) {
            std::chrono::nanoseconds period{};
            std::lock_guard cycle(aggregate->cycleMutex);
            runCycle(*aggregate, false, period);
        }
    }
}

std::uint64_t SimHardware::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

std::optional<std::uint64_t> SimHardware::waitCycles(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = cycles_ + count;
    if (!cycleRan_.wait_for(lock, timeout, [&] { return cycles_ >= target; })) return std::nullopt;
    return cycles_;
}
