// IO procedures and the IO cycle. A cycle fills the aggregate's input buffers from its sub-devices'
// signals, hands zeroed output buffers to every started procedure, then delivers each sub-device's
// share of the output to it. Everything a cycle touches is allocated when the aggregate is made, and
// how each input channel is filled is worked out when its signal, the rate or the frame size changes.
// An IO thread asks for real-time scheduling, as audio IO threads have, and runs on without it.
#include "hardware/sim/sim_hardware.hpp"

#include "hardware/sim/sim_clock.hpp"
#include "hardware/sim/sim_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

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

// Four samples side by side: the compiler's generic vectors, SSE or NEON, since these loops run over
// every sample of a cycle and the build does not vectorise them by itself.
using Four = float __attribute__((vector_size(16)));
using FourBits = std::uint32_t __attribute__((vector_size(16)));
using FourWide = double __attribute__((vector_size(32)));

// Real-time: every input channel of the aggregate, down the list worked out in advance.
void fillInputs(const std::vector<SimInputFill>& fills, const double* amplitudes, double* sineRow, UInt32 frames) {
    for (const SimInputFill& fill : fills) {
        if (fill.kind == SimInputFill::Kind::constant) {
            for (UInt32 j = 0; j < frames; ++j) fill.samples[std::size_t(j) * fill.stride] = fill.constant;
        } else if (fill.leads) {
            fill.steps.render(sineRow, *fill.phasor);
            for (std::uint32_t i = fill.nextInGroup; i != SimInputFill::kNone; i = fills[i].nextInGroup)
                *fills[i].phasor = *fill.phasor;  // the group's phases stay one
            // Run by run: the members of a run come one after another in the group's list.
            for (std::size_t first = std::size_t(&fill - fills.data());;) {
                const SimInputFill& start = fills[first];
                const double* level = amplitudes + first;
                for (UInt32 j = 0; j < frames; ++j) {
                    float* frame = start.samples + std::size_t(j) * start.stride;
                    const double unit = sineRow[j];
                    std::uint32_t k = 0;
                    for (; k + 4 <= start.run; k += 4) {
                        FourWide wide;
                        std::memcpy(&wide, level + k, sizeof wide);
                        const Four four = __builtin_convertvector(wide * unit, Four);
                        std::memcpy(frame + k, &four, sizeof four);
                    }
                    for (; k < start.run; ++k) frame[k] = static_cast<float>(level[k] * unit);
                }
                const std::uint32_t next = fills[first + start.run - 1].nextInGroup;
                if (next == SimInputFill::kNone) break;
                first = next;
            }
        }
    }
}

// Where one output buffer's channels keep what was delivered to them, from its first channel on.
struct Delivered {
    float* peaks;
    float* last;      // the last sample delivered, compared with the next cycle's first
    float* maxSteps;  // the largest difference between two samples delivered one after the other
    std::uint64_t* silent;
};

// Real-time: one output buffer's cycle into its device's peaks, last samples, steps and silent
// counts, frame by frame as it lies in memory, four channels at a time. A channel is silent when
// every sample is zero of either sign: NaN is not silent, and it never becomes a peak or a step (as
// with std::max).
void deliverBuffer(const float* data, UInt32 channels, UInt32 frames, const Delivered& to, std::uint32_t* heard) {
    if (frames == 0 || channels == 0) return;
    const float* final = data + std::size_t(frames - 1) * channels;
    std::fill(heard, heard + channels, 0u);
    constexpr std::uint32_t kMagnitude = 0x7fffffffu;  // all but the sign bit
    const auto magnitudeOf = [](Four v) {
        auto bits = reinterpret_cast<FourBits>(v);
        bits &= kMagnitude;
        return reinterpret_cast<Four>(bits);
    };
    const std::size_t samples = std::size_t(frames) * channels;
    UInt32 rows = frames;  // frames left for the loop by channels below
    if (channels < 4 && 4 % channels == 0 && samples % 4 == 0 && samples >= 4) {
        // One or two channels: four samples at a time over the whole buffer, lane l being channel
        // l mod channels, folded into the channels at the end. Each sample's predecessor in its
        // channel lies `channels` before it; the first frame's is the last of the cycle before.
        Four peak{};
        Four step{};
        FourBits seen{};
        float before[4];
        for (UInt32 lane = 0; lane < 4; ++lane)
            before[lane] = lane < channels ? to.last[lane] : data[lane - channels];
        Four previous;
        std::memcpy(&previous, before, sizeof previous);
        for (std::size_t i = 0; i < samples; i += 4) {
            Four sample;
            std::memcpy(&sample, data + i, sizeof sample);
            if (i > 0) std::memcpy(&previous, data + i - channels, sizeof previous);
            const Four magnitude = magnitudeOf(sample);
            const Four difference = magnitudeOf(sample - previous);
            peak = peak < magnitude ? magnitude : peak;
            step = step < difference ? difference : step;
            seen |= reinterpret_cast<FourBits>(magnitude);
        }
        for (UInt32 lane = 0; lane < 4; ++lane) {
            to.peaks[lane % channels] = std::max(to.peaks[lane % channels], peak[lane]);
            to.maxSteps[lane % channels] = std::max(to.maxSteps[lane % channels], step[lane]);
            heard[lane % channels] |= seen[lane];
        }
        rows = 0;
    }
    const UInt32 fours = channels / 4 * 4;
    for (UInt32 j = 0; j < rows; ++j) {
        const float* frame = data + std::size_t(j) * channels;
        const float* previousFrame = j == 0 ? to.last : frame - channels;
        for (UInt32 k = 0; k < fours; k += 4) {
            Four sample, previous, peak, step;
            FourBits seen;
            std::memcpy(&sample, frame + k, sizeof sample);
            std::memcpy(&previous, previousFrame + k, sizeof previous);
            std::memcpy(&peak, to.peaks + k, sizeof peak);
            std::memcpy(&step, to.maxSteps + k, sizeof step);
            std::memcpy(&seen, heard + k, sizeof seen);
            const Four magnitude = magnitudeOf(sample);
            const Four difference = magnitudeOf(sample - previous);
            peak = peak < magnitude ? magnitude : peak;
            step = step < difference ? difference : step;
            seen |= reinterpret_cast<FourBits>(magnitude);
            std::memcpy(to.peaks + k, &peak, sizeof peak);
            std::memcpy(to.maxSteps + k, &step, sizeof step);
            std::memcpy(heard + k, &seen, sizeof seen);
        }
        for (UInt32 k = fours; k < channels; ++k) {
            to.peaks[k] = std::max(to.peaks[k], std::fabs(frame[k]));
            to.maxSteps[k] = std::max(to.maxSteps[k], std::fabs(frame[k] - previousFrame[k]));
            heard[k] |= std::bit_cast<std::uint32_t>(frame[k]) & kMagnitude;
        }
    }
    for (UInt32 k = 0; k < channels; ++k) {
        to.last[k] = final[k];
        if (heard[k] == 0) ++to.silent[k];
    }
}

}  // namespace

void SimHardware::planFills(Aggregate& aggregate, Float64 rate, UInt32 frames) {
    auto& fills = aggregate.fills;
    for (auto& member : aggregate.members) {
        std::size_t channel = 0;
        for (const UInt32 channels : member.input.buffers) {
            float* data = member.input.samples.data() + aggregate.maxFrames * channel;
            for (UInt32 k = 0; k < channels; ++k, ++channel) {
                auto& fill = fills[member.firstFill + channel];
                fill = SimInputFill{};
                if (!member.device) continue;  // unplugged: its channels are never filled again
                fill.samples = data + k;
                fill.stride = channels;
                fill.phasor = &member.device->phasors[channel];
                const SimSignal& signal = member.device->definition.signals[channel];
                if (const auto* constant = std::get_if<double>(&signal)) {
                    fill.kind = SimInputFill::Kind::constant;
                    fill.constant = static_cast<float>(*constant);
                    continue;
                }
                const auto& sine = std::get<SimSine>(signal);
                fill.kind = SimInputFill::Kind::sine;
                fill.amplitude = sine.amplitude;
                fill.frequency = sine.frequency;
            }
        }
    }
    // Group the sines: a later one joins the first of the same frequency and the same phase.
    for (std::uint32_t i = 0; i < fills.size(); ++i) {
        auto& fill = fills[i];
        if (fill.kind != SimInputFill::Kind::sine) continue;
        const auto leader = std::find_if(fills.begin(), fills.begin() + i, [&](const SimInputFill& other) {
            return other.leads && other.frequency == fill.frequency && other.phasor->re == fill.phasor->re &&
                   other.phasor->im == fill.phasor->im;
        });
        aggregate.amplitudes[i] = fill.amplitude;
        if (leader == fills.begin() + i) {
            fill.leads = true;
            fill.group = i;
            fill.lastInGroup = i;
            fill.steps = SimSineSteps(fill.frequency, rate, frames);
        } else {
            fill.group = std::uint32_t(leader - fills.begin());
            fills[leader->lastInGroup].nextInGroup = i;
            leader->lastInGroup = i;
        }
    }
    // Runs, from the end: a channel continues the run of the next one in its buffer and group.
    for (std::size_t i = fills.size(); i-- > 1;) {
        const SimInputFill& next = fills[i];
        SimInputFill& fill = fills[i - 1];
        if (fill.kind == SimInputFill::Kind::sine && next.group == fill.group && next.stride == fill.stride &&
            next.samples == fill.samples + 1)
            fill.run = next.run + 1;
    }
    aggregate.fillsSignals = signalsVersion_;
    aggregate.fillsRate = rate;
    aggregate.fillsFrames = frames;
}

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
        aggregate->lastCycleStart.reset();  // a new thread's first cycle follows none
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
    // The last running procedure stopped: the devices drop what they have not played.
    std::lock_guard lock(mutex_);
    if (std::none_of(aggregate->procs.begin(), aggregate->procs.end(), [](const auto& p) { return p.running; }))
        discardPlayLines(*aggregate);
    return kAudioHardwareNoError;
}

bool SimHardware::runCycle(Aggregate& aggregate, bool onIoThread, std::chrono::nanoseconds& period) {
    UInt32 frames;
    bool overloaded = false;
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

        frames = aggregate.frameSize;
        const Float64 rate = aggregate.rate && *aggregate.rate > 0 ? *aggregate.rate : kFallbackRate;
        period = std::chrono::nanoseconds(static_cast<std::int64_t>(double(frames) / rate * 1e9));
        const auto now = std::chrono::steady_clock::now();
        // While the clock master stands still no cycle comes, and nothing tells of it. The thread
        // keeps its pace and looks again next period; the first cycle after the stall follows none,
        // so it is no overload.
        const bool masterStalled = std::any_of(aggregate.members.begin(), aggregate.members.end(), [&](const auto& member) {
            return member.uid == aggregate.masterUid && member.device && member.device->stalled(now);
        });
        if (masterStalled) {
            aggregate.lastCycleStart.reset();
            return true;
        }
        aggregate.cycleThread = std::this_thread::get_id();
        if (onIoThread) {
            // A cycle that started later than one period after the previous one is a processor
            // overload. Half a period more is allowed for the machine's wake-up jitter, which
            // would otherwise make every other cycle of a steady thread look late.
            overloaded = aggregate.lastCycleStart && now - *aggregate.lastCycleStart > aggregate.lastPeriod * 3 / 2;
            aggregate.lastCycleStart = now;
            aggregate.lastPeriod = period;
        }

        if (aggregate.fillsSignals != signalsVersion_ || aggregate.fillsRate != rate || aggregate.fillsFrames != frames)
            planFills(aggregate, rate, frames);

        // The lists hold the buffers of the sub-devices that have shown up and are present now, in
        // sub-device order.
        UInt32 inputCount = 0;
        UInt32 outputCount = 0;
        for (auto& member : aggregate.members) {
            member.inputInCycle = aggregate.shows(member, true, now);
            member.outputInCycle = aggregate.shows(member, false, now);
            member.stalledInCycle = member.device && member.device->stalled(now);
            std::size_t before = 0;  // channels of the member's earlier buffers
            for (const UInt32 channels : member.input.buffers) {
                float* data = member.input.samples.data() + aggregate.maxFrames * before;
                before += channels;
                if (member.inputInCycle)
                    aggregate.inputList.buffers()[inputCount++] = {channels, frames * channels * UInt32(sizeof(float)), data};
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
        // Members without a device have no fills, so these are the inputs of this cycle's list. Without
        // microphone access every input carries only zeros, as does every input of a dead device and
        // of one whose clock stands still.
        const bool inputsHeard = microphone_ == MicrophoneAccess::authorized;
        if (inputCount > 0 && inputsHeard)
            fillInputs(aggregate.fills, aggregate.amplitudes.data(), aggregate.sineRow.data(), frames);
        for (auto& member : aggregate.members) {
            if (!member.inputInCycle || (inputsHeard && member.device->alive && !member.stalledInCycle)) continue;
            std::size_t before = 0;
            for (const UInt32 channels : member.input.buffers) {
                if (channels > 0)
                    std::memset(member.input.samples.data() + aggregate.maxFrames * before, 0,
                                std::size_t(frames) * channels * sizeof(float));
                before += channels;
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

    {
        std::lock_guard lock(mutex_);
        // Delivered from the aggregate's own buffers, whatever a procedure did to the list's fields.
        for (auto& member : aggregate.members) {
            Device* device = member.device;  // none if unplugged during the cycle: nobody to deliver to
            // A device whose clock stands still takes nothing: what was written for it is dropped.
            if (!member.outputInCycle || !device || member.stalledInCycle) continue;
            ++device->cycles;
            const auto now = std::uint64_t(aggregate.sampleTime);
            device->playLine.playUntil(now, device->played.data());
            std::size_t before = 0;
            for (const UInt32 channels : member.output.buffers) {
                float* data = member.output.samples.data() + aggregate.maxFrames * before;
                // A dead device plays nothing of what the procedures wrote.
                if (!device->alive && channels > 0)
                    std::memset(data, 0, std::size_t(frames) * channels * sizeof(float));
                deliverBuffer(data, channels, frames,
                              {device->peaks.data() + before, device->last.data() + before,
                               device->maxSteps.data() + before, device->silent.data() + before},
                              aggregate.heard.data());
                device->playLine.queue(now, frames, data, channels, before);
                before += channels;
            }
        }
        aggregate.sampleTime += frames;
        aggregate.cycleThread = std::thread::id();
        ++cycles_;
        cycleRan_.notify_all();
    }
    if (overloaded) notify(aggregate.id, kAudioDeviceProcessorOverload);
    return true;
}

void SimHardware::ioThreadMain(Aggregate* aggregate) {
    simAskForRealTimeScheduling();
    SimDeadline deadline;
    for (;;) {
        std::chrono::nanoseconds period{};
        {
            std::lock_guard cycle(aggregate->cycleMutex);
            if (!runCycle(*aggregate, true, period)) return;
        }
        if (deadline.advance(period)) simGiveUpRealTimeScheduling();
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

std::optional<std::uint64_t> SimHardware::waitCycles(std::uint64_t count, std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& giveUp) {
    // How often giveUp is asked: a client that has gone frees the control socket within this.
    constexpr auto askEvery = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    const std::uint64_t target = cycles_ + count;
    const auto reached = [&] { return cycles_ >= target; };
    while (!reached()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (giveUp) {
            lock.unlock();
            const bool gone = giveUp();
            lock.lock();
            if (gone) return std::nullopt;
        }
        cycleRan_.wait_until(lock, giveUp ? std::min(deadline, now + askEvery) : deadline, reached);
    }
    return cycles_;
}
