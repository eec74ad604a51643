// Aggregate devices: made from a description of sub-devices, their buffers being the sub-devices'
// buffers in sub-device order.
#include "hardware/sim/sim_hardware.hpp"

#include "hardware/sim/sim_model.hpp"

#include <algorithm>
#include <set>

namespace {

// 1 or 0 from a flag given as an integer or a boolean; nothing for anything else.
std::optional<std::int64_t> readFlag(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->second.is_boolean()) return found->second.get<bool>() ? 1 : 0;
    return readInteger(object, key);
}

}  // namespace

std::vector<UInt32> SimHardware::aggregateLayout(const Aggregate& aggregate, bool input,
                                                 std::chrono::steady_clock::time_point now) const {
    // The sub-devices that have shown up, in sub-device order: one that joins late takes its place.
    std::vector<UInt32> buffers;
    for (const auto& member : aggregate.members) {
        if (!aggregate.shows(member, input, now)) continue;
        const auto& stream = input ? member.input : member.output;
        buffers.insert(buffers.end(), stream.buffers.begin(), stream.buffers.end());
    }
    return buffers;
}

void SimHardware::Aggregate::sizeCycleStorage() {
    std::size_t inputBuffers = 0;
    std::size_t outputBuffers = 0;
    std::size_t inputChannels = 0;
    UInt32 widestOutput = 0;
    for (auto& member : members) {
        member.input.samples.assign(std::size_t(maxFrames) * simChannelTotal(member.input.buffers), 0.0f);
        member.output.samples.assign(std::size_t(maxFrames) * simChannelTotal(member.output.buffers), 0.0f);
        member.firstFill = inputChannels;
        inputChannels += simChannelTotal(member.input.buffers);
        inputBuffers += member.input.buffers.size();
        outputBuffers += member.output.buffers.size();
        for (const UInt32 channels : member.output.buffers) widestOutput = std::max(widestOutput, channels);
    }
    inputList = BufferListStorage(inputBuffers);
    outputList = BufferListStorage(outputBuffers);
    fills.assign(inputChannels, SimInputFill{});
    amplitudes.assign(inputChannels, 0.0);
    sineRow.resize(maxFrames);
    heard.assign(widestOutput, 0);
    fillsSignals = 0;  // none: worked out again at the next cycle
}

OSStatus SimHardware::createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) {
    AudioObjectID id;
    {
        std::lock_guard lock(mutex_);
        if (const auto failure = takeInjectedFailure(SimCall::createAggregate)) {
            if (*failure == kAudioHardwareNoError) outDevice = kAudioObjectUnknown;
            return *failure;
        }

        const auto uid = readString(description, "uid");
        const auto isPrivate = readFlag(description, "private");
        const auto subdevices = readObjectList(description, "subdevices");
        std::optional<std::string> name;
        if (const auto found = description.find("name"); found != description.end()) {
            if (!found->second.is_string()) return kAudio_ParamError;
            name = found->second.get<std::string>();
        }
        if (!uid || uid->empty() || !isPrivate || !subdevices || subdevices->empty()) return kAudio_ParamError;

        const auto now = std::chrono::steady_clock::now();
        std::vector<Aggregate::Member> members;
        std::set<std::string> seen;
        for (const JsonValue& entry : *subdevices) {
            const auto& subdevice = entry.get_ref<const JsonObject&>();
            const auto subUid = readString(subdevice, "uid");
            const auto drift = readFlag(subdevice, "drift");
            if (!subUid || !drift || !seen.insert(*subUid).second) return kAudio_ParamError;
            Device* device = plainDevice(*subUid);
            if (!device) return kAudioHardwareBadDeviceError;
            Aggregate::Member member;
            member.uid = *subUid;
            member.drift = *drift;
            member.device = device;
            // An unreadable configuration contributes no buffers.
            member.input.buffers = device->definition.inputs.value_or(std::vector<UInt32>{});
            member.output.buffers = device->definition.outputs.value_or(std::vector<UInt32>{});
            if (device->definition.joinDelayMs >= 0)
                member.joinsAt = now + std::chrono::milliseconds(device->definition.joinDelayMs);
            members.push_back(std::move(member));
        }

        std::string masterUid = members.front().uid;
        if (description.count("master")) {
            const auto master = readString(description, "master");
            if (!master) return kAudio_ParamError;
            if (!seen.count(*master)) {
                if (plainDevice(*master)) return kAudio_ParamError;
                return kAudioHardwareBadDeviceError;
            }
            masterUid = *master;
        }

        // Also while an aggregate of that UID is still being destroyed.
        if (uidHeld(*uid)) return kAudioHardwareIllegalOperationError;

        auto aggregate = std::make_shared<Aggregate>();
        aggregate->uid = *uid;
        aggregate->name = name;
        aggregate->isPrivate = *isPrivate;
        aggregate->masterUid = masterUid;
        aggregate->rate = plainDevice(masterUid)->definition.rate;
        aggregate->frameSize = defaultFrameSize_;
        aggregate->maxFrames = frameSizeRange_.max;
        if (inputDelayMs_ >= 0) aggregate->inputsShowAt = now + std::chrono::milliseconds(inputDelayMs_);
        if (outputDelayMs_ >= 0) aggregate->outputsShowAt = now + std::chrono::milliseconds(outputDelayMs_);
        aggregate->members = std::move(members);
        aggregate->sizeCycleStorage();  // every sample the IO path will touch, until the streams change
        reservePlayLines(*aggregate);
        aggregate->procs.reserve(Aggregate::kMaxProcs);

        id = nextObjectId_++;
        aggregate->id = id;
        deviceOrder_.push_back(id);
        aggregates_.emplace(id, std::move(aggregate));
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    outDevice = id;
    return kAudioHardwareNoError;
}

// With destroyDelayMs the aggregate is gone for the caller when this returns (no cycle runs any
// more, and every call that would use or change it, this one included, answers '!obj', as for an
// object that no longer exists), but it stays listed in 'dev#' and "state", answers property reads
// as it did, and holds its UID, until the delay has passed; then it leaves 'dev#' with a notification.
OSStatus SimHardware::destroyAggregateDevice(AudioObjectID device) {
    std::shared_ptr<Aggregate> aggregate;
    {
        std::lock_guard lock(mutex_);
        aggregate = aggregateWithId(device);
        if (!aggregate) return devices_.count(device) ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
        // From inside one of its own cycles it could never wait that cycle out.
        if (aggregate->cycleThread.load() == std::this_thread::get_id()) return kAudioHardwareIllegalOperationError;
        aggregate->destroyed = true;
        aggregate->quit = true;
        for (auto& proc : aggregate->procs) proc.running = false;
        aggregates_.erase(device);
        if (destroyDelayMs_ > 0) {
            destroying_.emplace(device, aggregate);
            timer_.schedule(std::chrono::milliseconds(destroyDelayMs_), [this, device] { forgetDestroyed(device); });
        } else {
            std::erase(deviceOrder_, device);
        }
    }
    if (destroyDelayMs_ == 0) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    if (aggregate->thread.joinable()) aggregate->thread.join();
    waitOutCycle(*aggregate);  // one that runCycles runs on another thread
    std::lock_guard lock(mutex_);
    discardPlayLines(*aggregate);
    return kAudioHardwareNoError;
}

void SimHardware::reservePlayLines(Aggregate& aggregate) {
    for (const auto& member : aggregate.members)
        if (Device* device = member.device)
            device->playLine.reserve(device->outputChannels, device->outputDelay(), aggregate.frameSize);
}

void SimHardware::discardPlayLines(Aggregate& aggregate) {
    for (const auto& member : aggregate.members)
        if (Device* device = member.device) device->playLine.discard();
}

void SimHardware::forgetDestroyed(AudioObjectID id) {
    std::shared_ptr<Aggregate> aggregate;  // let go of with no lock held
    {
        std::lock_guard lock(mutex_);
        const auto found = destroying_.find(id);
        if (found == destroying_.end()) return;
        aggregate = std::move(found->second);
        destroying_.erase(found);
        std::erase(deviceOrder_, id);
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}
