// For the simulator's fuzz targets: an aggregate of some devices with a started IO procedure that
// reads every input sample and writes every output sample it is handed, so AddressSanitizer sees any
// buffer that is shorter than it claims. Stepped pacing: cycles run only in runCycles.
#pragma once

#include "hardware/sim/sim_hardware.hpp"

#include <string>
#include <vector>

class SimIoRig {
public:
    // Builds and starts the aggregate; quietly nothing when the simulator refuses (a fuzzed device set
    // may hold nothing an aggregate can use).
    SimIoRig(SimHardware& hardware, const std::vector<std::string>& subdevices) : hardware_(hardware) {
        if (subdevices.empty()) return;
        JsonArray list;
        for (std::size_t i = 0; i < subdevices.size(); ++i)
            list.push_back(JsonObject{{"uid", subdevices[i]}, {"drift", i == 0 ? 0 : 1}});
        const JsonObject description{{"name", "Fuzz Aggregate"}, {"uid", "fuzz-aggregate"}, {"private", 1},
                                     {"master", subdevices.front()}, {"subdevices", list}};
        if (hardware_.createAggregateDevice(description, aggregate_) != 0) return;
        if (hardware_.createIOProcID(aggregate_, touchEverySample, nullptr, proc_) != 0) return;
        started_ = hardware_.deviceStart(aggregate_, proc_) == 0;
    }
    ~SimIoRig() {
        if (started_) hardware_.deviceStop(aggregate_, proc_);
        if (proc_) hardware_.destroyIOProcID(aggregate_, proc_);
        if (aggregate_) hardware_.destroyAggregateDevice(aggregate_);
    }
    SimIoRig(const SimIoRig&) = delete;
    SimIoRig& operator=(const SimIoRig&) = delete;

    bool started() const { return started_; }

private:
    static OSStatus touchEverySample(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                                     const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*, void*) {
        float sum = 0.0f;
        if (input)
            for (UInt32 b = 0; b < input->mNumberBuffers; ++b) {
                const AudioBuffer& buffer = input->mBuffers[b];
                const auto* samples = static_cast<const float*>(buffer.mData);
                for (UInt32 i = 0; i < buffer.mDataByteSize / sizeof(float); ++i) sum += samples[i];
            }
        if (output)
            for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
                AudioBuffer& buffer = output->mBuffers[b];
                auto* samples = static_cast<float*>(buffer.mData);
                for (UInt32 i = 0; i < buffer.mDataByteSize / sizeof(float); ++i)
                    samples[i] = sum == sum ? 0.5f : 0.25f;  // uses the sum, so the reads stay
            }
        return 0;
    }

    SimHardware& hardware_;
    AudioObjectID aggregate_ = 0;
    AudioDeviceIOProcID proc_ = nullptr;
    bool started_ = false;
};
