// SimHardware: construction, the device set and its control operations, and property listeners.
// Properties, aggregates and IO live in files of their own.
#include "hardware/sim/sim_hardware.hpp"

#include "hardware/sim/sim_model.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

void checkSignal(const SimSignal& signal) {
    if (const auto* constant = std::get_if<double>(&signal)) {
        if (!std::isfinite(*constant)) throw SimError("a signal value must be a finite number");
        return;
    }
    const auto& sine = std::get<SimSine>(signal);
    if (!std::isfinite(sine.frequency) || sine.frequency < 0 || !std::isfinite(sine.amplitude))
        throw SimError("a sine needs a finite frequency of 0 or more and a finite amplitude");
}

void checkRate(const std::optional<Float64>& rate) {
    if (rate && (!std::isfinite(*rate) || *rate <= 0)) throw SimError("a rate must be a number above 0");
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::optional<SimCall> simCallNamed(std::string_view name) {
    if (name == "createAggregate") return SimCall::createAggregate;
    if (name == "createIOProc") return SimCall::createIOProc;
    if (name == "startDevice") return SimCall::startDevice;
    return std::nullopt;
}

SimHardware::SimHardware(SimScenario scenario, SimPacing pacing)
    : pacing_(pacing),
      inputDelayMs_(scenario.inputDelayMs),
      defaultFrameSize_(scenario.defaultFrameSize),
      frameSizeRange_(scenario.frameSizeRange),
      outputDelayMs_(scenario.outputDelayMs),
      frameSizeDelayMs_(scenario.frameSizeDelayMs),
      destroyDelayMs_(scenario.destroyDelayMs),
      coalesceMs_(scenario.coalesceMs),
      frameSizeOutOfRange_(scenario.frameSizeOutOfRange),
      unplugNotifiesRateFirst_(scenario.unplugNotifiesRateFirst),
      microphone_(scenario.microphone),
      listeners_(std::make_shared<Listeners>()) {
    if (frameSizeRange_.min < 1 || frameSizeRange_.min > frameSizeRange_.max || frameSizeRange_.max > kSimMaxFrameSize)
        throw SimError("frameSizeRange must satisfy 1 <= min <= max <= " + std::to_string(kSimMaxFrameSize));
    if (defaultFrameSize_ < frameSizeRange_.min || defaultFrameSize_ > frameSizeRange_.max)
        throw SimError("defaultFrameSize is outside frameSizeRange");
    if (inputDelayMs_ < -1 || inputDelayMs_ > kSimMaxDelayMs) throw SimError("inputDelayMs must be -1 or up to an hour");
    if (outputDelayMs_ < -1 || outputDelayMs_ > kSimMaxDelayMs) throw SimError("outputDelayMs must be -1 or up to an hour");
    for (const std::int64_t delay : {frameSizeDelayMs_, destroyDelayMs_, coalesceMs_})
        if (delay < 0 || delay > kSimMaxDelayMs)
            throw SimError("frameSizeDelayMs, destroyDelayMs and coalesceMs must be from 0 up to an hour");
    std::lock_guard lock(mutex_);
    for (const SimDeviceDefinition& device : scenario.devices) addDevice(device);
}

SimHardware::~SimHardware() {
    timer_.stop();
    std::vector<std::shared_ptr<Aggregate>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, aggregate] : aggregates_) {
            aggregate->destroyed = true;
            aggregate->quit = true;
            all.push_back(aggregate);
        }
        for (auto& [id, aggregate] : destroying_) all.push_back(aggregate);
        all.insert(all.end(), retired_.begin(), retired_.end());
    }
    for (const auto& aggregate : all) {
        if (!aggregate->thread.joinable()) continue;
        if (aggregate->thread.get_id() == std::this_thread::get_id()) aggregate->thread.detach();
        else aggregate->thread.join();
    }
}

SimHardware::Device* SimHardware::plainDevice(const std::string& uid) const {
    if (uid.empty()) return nullptr;  // an unreadable UID names nothing
    for (const auto& [id, device] : devices_)
        if (device->definition.uid == uid) return device.get();
    return nullptr;
}

SimHardware::Device& SimHardware::requirePlainDevice(const std::string& uid, std::string_view notForAggregates) const {
    if (Device* device = plainDevice(uid)) return *device;
    if (uidHeld(uid)) throw SimError(quoted(uid) + " is an aggregate device; " + std::string(notForAggregates));
    throw SimError("no device with UID " + quoted(uid));
}

std::shared_ptr<SimHardware::Aggregate> SimHardware::aggregateWithId(AudioObjectID id) const {
    const auto found = aggregates_.find(id);
    return found == aggregates_.end() ? nullptr : found->second;
}

const SimHardware::Aggregate* SimHardware::listedAggregate(AudioObjectID id) const {
    if (const auto found = aggregates_.find(id); found != aggregates_.end()) return found->second.get();
    if (const auto found = destroying_.find(id); found != destroying_.end()) return found->second.get();
    return nullptr;
}

bool SimHardware::uidHeld(const std::string& uid) const {
    if (uid.empty()) return false;
    if (plainDevice(uid)) return true;
    for (const auto* aggregates : {&aggregates_, &destroying_})
        for (const auto& [id, aggregate] : *aggregates)
            if (aggregate->uid == uid) return true;
    return false;
}

// An aggregate still being destroyed is not among them: only 'dev#', "state" and property reads
// still see it.
bool SimHardware::objectExists(AudioObjectID object) const {
    return object == kAudioObjectSystemObject || devices_.count(object) != 0 || aggregates_.count(object) != 0;
}

std::optional<OSStatus> SimHardware::takeInjectedFailure(SimCall call) {
    const auto found = injectedFailures_.find(call);
    if (found == injectedFailures_.end()) return std::nullopt;
    const OSStatus status = found->second;
    injectedFailures_.erase(found);
    return status;
}

AudioObjectID SimHardware::addDevice(const SimDeviceDefinition& definition) {
    if (uidHeld(definition.uid)) throw SimError("a device with UID " + quoted(definition.uid) + " is already present");
    checkRate(definition.rate);
    const std::size_t inputs = simChannelTotal(definition.inputs);
    const std::size_t outputs = simChannelTotal(definition.outputs);
    const auto tooMany = [](const std::optional<std::vector<UInt32>>& buffers, std::size_t total) {
        return total > kSimMaxChannelsPerScope || (buffers && buffers->size() > kSimMaxChannelsPerScope);
    };
    if (tooMany(definition.inputs, inputs) || tooMany(definition.outputs, outputs))
        throw SimError("a device has at most " + std::to_string(kSimMaxChannelsPerScope) +
                       " channels and buffers per scope");
    if (definition.signals.size() > inputs) throw SimError("more signals than input channels");
    for (const SimSignal& signal : definition.signals) checkSignal(signal);

    auto device = std::make_unique<Device>();
    device->id = nextObjectId_++;
    device->definition = definition;
    device->definition.signals.resize(inputs, SimSignal(0.0));
    device->inputChannels = inputs;
    device->outputChannels = outputs;
    device->phasors.assign(inputs, SimPhasor{});
    device->peaks.assign(outputs, 0.0f);
    device->last.assign(outputs, 0.0f);
    device->maxSteps.assign(outputs, 0.0f);
    device->silent.assign(outputs, 0);
    device->played.assign(outputs, 0.0f);
    const AudioObjectID id = device->id;
    deviceOrder_.push_back(id);
    devices_.emplace(id, std::move(device));
    return id;
}

AudioObjectID SimHardware::plug(const SimDeviceDefinition& device) {
    AudioObjectID id;
    {
        std::lock_guard lock(mutex_);
        id = addDevice(device);
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
}

AudioObjectID SimHardware::plug(const JsonValue& definition) { return plug(parseDeviceDefinition(definition)); }

void SimHardware::unplug(const std::string& uid) {
    AudioObjectID gone;
    {
        std::lock_guard lock(mutex_);
        Device* device = &requirePlainDevice(uid, "only destroying it removes it");
        // The IO path reaches devices only through members, under mutex_: from here on it skips them.
        for (const auto* aggregates : {&aggregates_, &destroying_})
            for (const auto& [id, aggregate] : *aggregates)
                for (auto& member : aggregate->members)
                    if (member.device == device) member.device = nullptr;
        gone = device->id;
        std::erase(deviceOrder_, gone);
        devices_.erase(gone);
        ++signalsVersion_;  // no fill may keep pointing at its phasors
    }
    // Its properties are gone by the time these run: reads fail with '!obj'.
    if (unplugNotifiesRateFirst_) notify(gone, kAudioDevicePropertyNominalSampleRate);
    notify(gone, kAudioDevicePropertyDeviceIsAlive);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void SimHardware::setRate(const std::string& uid, std::optional<Float64> rate) {
    checkRate(rate);
    std::vector<AudioObjectID> changed;
    {
        std::lock_guard lock(mutex_);
        if (Device* device = plainDevice(uid)) {
            device->definition.rate = rate;
            changed.push_back(device->id);
            for (auto& [id, aggregate] : aggregates_) {
                // A named reference, since clang before 16 lets no lambda capture a structured binding.
                const std::string& masterUid = aggregate->masterUid;
                const bool masterPresent = std::any_of(
                    aggregate->members.begin(), aggregate->members.end(),
                    [&](const Aggregate::Member& member) { return member.device == device && member.uid == masterUid; });
                if (masterPresent) {
                    aggregate->rate = rate;
                    changed.push_back(id);
                }
            }
        } else {
            for (auto& [id, aggregate] : aggregates_)
                if (!uid.empty() && aggregate->uid == uid) {
                    aggregate->rate = rate;
                    changed.push_back(id);
                }
            if (changed.empty()) throw SimError("no device with UID " + quoted(uid));
        }
    }
    for (const AudioObjectID object : changed) notify(object, kAudioDevicePropertyNominalSampleRate);
}

void SimHardware::failNext(SimCall call, OSStatus status) {
    std::lock_guard lock(mutex_);
    injectedFailures_[call] = status;
}

void SimHardware::signal(const std::string& uid, std::size_t channel, const SimSignal& signal) {
    checkSignal(signal);
    std::lock_guard lock(mutex_);
    Device* device = plainDevice(uid);
    if (!device) throw SimError("no device with UID " + quoted(uid) + " (aggregates take their inputs from their sub-devices)");
    if (channel < 1 || channel > device->inputChannels)
        throw SimError(quoted(uid) + " has no input channel " + std::to_string(channel) + " (it has " +
                       std::to_string(device->inputChannels) + ")");
    device->definition.signals[channel - 1] = signal;
    ++signalsVersion_;
}

SimOutputs SimHardware::outputs(const std::string& uid) {
    std::lock_guard lock(mutex_);
    Device* device = plainDevice(uid);
    if (!device) throw SimError("no device with UID " + quoted(uid) + " (aggregates deliver to their sub-devices)");
    SimOutputs result{device->peaks, device->last, device->maxSteps, device->silent, device->cycles, device->played};
    std::fill(device->peaks.begin(), device->peaks.end(), 0.0f);
    std::fill(device->maxSteps.begin(), device->maxSteps.end(), 0.0f);
    std::fill(device->silent.begin(), device->silent.end(), 0);
    device->cycles = 0;
    return result;
}

MicrophoneAccess SimHardware::microphoneAccess() {
    std::lock_guard lock(mutex_);
    return microphone_;
}

void SimHardware::requestMicrophoneAccess() {
    std::lock_guard lock(mutex_);
    microphoneAsked_ = true;
}

void SimHardware::setMicrophoneAccess(MicrophoneAccess access) {
    std::lock_guard lock(mutex_);
    microphone_ = access;
}

void SimHardware::die(const std::string& uid) {
    AudioObjectID id;
    {
        std::lock_guard lock(mutex_);
        Device& device = requirePlainDevice(uid, "only its sub-devices die");
        device.alive = false;
        id = device.id;
    }
    notify(id, kAudioDevicePropertyDeviceIsAlive);
}

void SimHardware::setStreams(const std::string& uid, const std::optional<SimStreamConfiguration>& inputs,
                             const std::optional<SimStreamConfiguration>& outputs) {
    for (const auto* configuration : {&inputs, &outputs}) {
        if (!*configuration || !**configuration) continue;
        const auto& buffers = ***configuration;
        if (buffers.size() > kSimMaxChannelsPerScope || simChannelTotal(buffers) > kSimMaxChannelsPerScope)
            throw SimError("a device has at most " + std::to_string(kSimMaxChannelsPerScope) +
                           " channels and buffers per scope");
    }
    // Every aggregate that holds the device reallocates what its cycles touch, so none of its cycles
    // may run meanwhile: their cycle mutexes are taken first (in id order), then mutex_. Should an
    // aggregate of the device be made in between, the round starts again.
    const auto holding = [this](const Device* device) {
        std::vector<std::shared_ptr<Aggregate>> found;
        for (const auto& [id, aggregate] : aggregates_)
            for (const auto& member : aggregate->members)
                if (member.device == device) {
                    found.push_back(aggregate);
                    break;
                }
        return found;
    };
    std::vector<AudioObjectID> changed;
    for (;;) {
        std::vector<std::shared_ptr<Aggregate>> aggregates;
        constexpr std::string_view notForAggregates = "its streams are its sub-devices'";
        {
            std::lock_guard lock(mutex_);
            aggregates = holding(&requirePlainDevice(uid, notForAggregates));
        }
        std::vector<std::unique_lock<std::mutex>> cycles;
        for (const auto& aggregate : aggregates) cycles.emplace_back(aggregate->cycleMutex);
        std::lock_guard lock(mutex_);
        Device* device = &requirePlainDevice(uid, notForAggregates);  // unplugged meanwhile: refused
        if (holding(device) != aggregates) continue;

        SimDeviceDefinition& definition = device->definition;
        if (inputs) definition.inputs = *inputs;
        if (outputs) definition.outputs = *outputs;
        device->inputChannels = simChannelTotal(definition.inputs);
        device->outputChannels = simChannelTotal(definition.outputs);
        definition.signals.resize(device->inputChannels, SimSignal(0.0));
        device->phasors.resize(device->inputChannels, SimPhasor{});
        device->peaks.resize(device->outputChannels, 0.0f);
        device->last.resize(device->outputChannels, 0.0f);
        device->maxSteps.resize(device->outputChannels, 0.0f);
        device->silent.resize(device->outputChannels, 0);
        device->played.resize(device->outputChannels, 0.0f);
        changed.push_back(device->id);
        for (const auto& aggregate : aggregates) {
            for (auto& member : aggregate->members) {
                if (member.device != device) continue;
                // An unreadable configuration contributes no buffers, as at creation.
                member.input.buffers = definition.inputs.value_or(std::vector<UInt32>{});
                member.output.buffers = definition.outputs.value_or(std::vector<UInt32>{});
            }
            aggregate->sizeCycleStorage();
            reservePlayLines(*aggregate);
            changed.push_back(aggregate->id);
        }
        ++signalsVersion_;  // fills point at samples and phasors that have moved
        break;
    }
    for (const AudioObjectID object : changed) notify(object, kAudioDevicePropertyStreamConfiguration);
}

void SimHardware::resetSystem() {
    std::vector<std::shared_ptr<Aggregate>> destroyed;
    {
        std::lock_guard lock(mutex_);
        for (const auto* aggregates : {&aggregates_, &destroying_})
            for (const auto& [id, aggregate] : *aggregates) {
                aggregate->destroyed = true;
                aggregate->quit = true;
                for (auto& proc : aggregate->procs) proc.running = false;
                discardPlayLines(*aggregate);
                for (auto& member : aggregate->members) member.device = nullptr;
                std::erase(deviceOrder_, id);
                destroyed.push_back(aggregate);
            }
        aggregates_.clear();
        destroying_.clear();
        // Their IO threads end by themselves at their next cycle; the destructor joins them, since
        // the router may be starting one of them on its own thread right now.
        retired_.insert(retired_.end(), destroyed.begin(), destroyed.end());

        // Every other device comes back under a new id, in the same order, alive, with its
        // properties and signals.
        std::map<AudioObjectID, std::unique_ptr<Device>> renumbered;
        for (AudioObjectID& id : deviceOrder_) {
            auto device = std::move(devices_.at(id));
            id = device->id = nextObjectId_++;
            device->alive = true;
            renumbered.emplace(id, std::move(device));
        }
        devices_ = std::move(renumbered);
    }
    for (const auto& aggregate : destroyed) {
        waitOutCycle(*aggregate);  // its procedures are not called again once this returns
        notify(aggregate->id, kAudioDevicePropertyDeviceIsAlive);
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void SimHardware::overload() {
    std::vector<AudioObjectID> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, aggregate] : aggregates_)
            if (std::any_of(aggregate->procs.begin(), aggregate->procs.end(),
                            [](const Aggregate::Proc& proc) { return proc.running; }))
                running.push_back(id);
    }
    for (const AudioObjectID id : running) notify(id, kAudioDeviceProcessorOverload);
}

void SimHardware::stall(const std::string& uid, std::int64_t milliseconds) {
    if (milliseconds < -1 || milliseconds > kSimMaxDelayMs) throw SimError("a stall lasts -1 or 0 up to an hour");
    std::lock_guard lock(mutex_);
    Device& device = requirePlainDevice(uid, "its clock is its clock master's");
    if (milliseconds == 0) device.stalledUntil.reset();
    else if (milliseconds < 0) device.stalledUntil = std::chrono::steady_clock::time_point::max();
    else device.stalledUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

JsonObject SimHardware::state() const {
    const auto now = std::chrono::steady_clock::now();
    const auto optionalJson = [](const auto& value) { return value ? JsonValue(*value) : JsonValue(nullptr); };

    std::lock_guard lock(mutex_);
    JsonArray devices;
    JsonArray aggregates;
    for (const AudioObjectID id : deviceOrder_) {
        JsonObject entry;
        entry["id"] = id;
        if (const auto device = devices_.find(id); device != devices_.end()) {
            const SimDeviceDefinition& definition = device->second->definition;
            entry["uid"] = definition.uid;
            entry["name"] = optionalJson(definition.name);
            entry["rate"] = optionalJson(definition.rate);
            entry["transport"] = fourCharCodeText(definition.transport);
            entry["inputs"] = definition.inputs ? JsonValue(device->second->inputChannels) : JsonValue(nullptr);
            entry["outputs"] = definition.outputs ? JsonValue(device->second->outputChannels) : JsonValue(nullptr);
            devices.emplace_back(std::move(entry));
            continue;
        }
        const Aggregate& aggregate = *listedAggregate(id);
        entry["uid"] = aggregate.uid;
        entry["name"] = optionalJson(aggregate.name);
        entry["rate"] = optionalJson(aggregate.rate);
        entry["transport"] = fourCharCodeText(kAudioDeviceTransportTypeAggregate);
        entry["inputs"] = simChannelTotal(aggregateLayout(aggregate, true, now));
        entry["outputs"] = simChannelTotal(aggregateLayout(aggregate, false, now));
        devices.emplace_back(entry);

        JsonObject made;
        made["id"] = id;
        made["uid"] = aggregate.uid;
        made["name"] = optionalJson(aggregate.name);
        made["private"] = aggregate.isPrivate;
        made["master"] = aggregate.masterUid;
        JsonArray subdevices;
        for (const auto& member : aggregate.members)
            subdevices.emplace_back(JsonObject{{"uid", member.uid}, {"drift", member.drift}});
        made["subdevices"] = std::move(subdevices);
        made["frameSize"] = aggregate.frameSize;
        JsonArray procs;
        for (const auto& proc : aggregate.procs) procs.emplace_back(JsonObject{{"running", proc.running}});
        made["procs"] = std::move(procs);
        aggregates.emplace_back(std::move(made));
    }

    JsonArray listeners;
    {
        std::lock_guard listenersLock(listeners_->mutex);
        for (const auto& registration : listeners_->entries)
            listeners.emplace_back(JsonObject{{"object", registration.object},
                                              {"uid", optionalJson(registration.uid)},
                                              {"selector", fourCharCodeText(registration.address.mSelector)}});
    }

    JsonObject result;
    result["devices"] = std::move(devices);
    result["aggregates"] = std::move(aggregates);
    result["listeners"] = std::move(listeners);
    result["cycles"] = cycles_;
    result["microphone"] = JsonObject{{"access", microphoneAccessName(microphone_)}, {"asked", microphoneAsked_}};
    return result;
}

namespace {

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

OSStatus SimHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          DispatchQueue& queue, const PropertyListener& listener) {
    if (!listener || !*listener) return kAudio_ParamError;
    std::optional<std::string> uid;
    {
        std::lock_guard lock(mutex_);
        if (!objectExists(object)) return kAudioHardwareBadObjectError;
        // The properties that change under the router: the device list, a nominal rate, an
        // aggregate's frame size (which may settle after the write that asked for it), whether a
        // device is alive, a stream layout, which is listened to in a scope or in all of them, and
        // the processor overloads of a device's IO.
        const bool isAggregate = aggregates_.count(object) != 0;
        const AudioObjectPropertySelector selector = address.mSelector;
        const bool streams = selector == kAudioDevicePropertyStreamConfiguration;
        const bool notifies = object == kAudioObjectSystemObject
                                  ? selector == kAudioHardwarePropertyDevices
                                  : selector == kAudioDevicePropertyNominalSampleRate ||
                                        selector == kAudioDevicePropertyDeviceIsAlive || streams ||
                                        selector == kAudioDeviceProcessorOverload ||
                                        (isAggregate && selector == kAudioDevicePropertyBufferFrameSize);
        const bool scopeKnown = streams ? address.mScope == kAudioObjectPropertyScopeInput ||
                                              address.mScope == kAudioObjectPropertyScopeOutput ||
                                              address.mScope == kAudioObjectPropertyScopeWildcard
                                        : address.mScope == kAudioObjectPropertyScopeGlobal;
        if (!notifies || !scopeKnown || address.mElement != kAudioObjectPropertyElementMain)
            return kAudioHardwareUnknownPropertyError;
        if (const auto device = devices_.find(object); device != devices_.end())
            uid = device->second->definition.uid;
        else if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end())
            uid = aggregate->second->uid;
    }
    std::lock_guard lock(listeners_->mutex);
    for (const auto& entry : listeners_->entries)
        if (entry.object == object && sameAddress(entry.address, address) && entry.queue == &queue &&
            entry.listener == listener)
            return kAudioHardwareNoError;  // registered already: once is enough
    listeners_->entries.push_back({listeners_->nextSerial++, object, address, &queue, listener, uid});
    return kAudioHardwareNoError;
}

OSStatus SimHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             DispatchQueue& queue, const PropertyListener& listener) {
    {
        // A registration outlives its object (which then never notifies), so the router's teardown
        // can still take back a listener on a device that has gone.
        std::lock_guard lock(listeners_->mutex);
        auto& entries = listeners_->entries;
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const Listeners::Entry& entry) {
            return entry.object == object && sameAddress(entry.address, address) && entry.queue == &queue &&
                   entry.listener == listener;
        });
        if (found != entries.end()) {
            entries.erase(found);
            return kAudioHardwareNoError;
        }
    }
    std::lock_guard lock(mutex_);
    return objectExists(object) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
}

void SimHardware::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    if (coalesceMs_ == 0) return notifyNow(object, selector);
    std::uint64_t change;
    {
        std::lock_guard lock(listeners_->mutex);
        change = listeners_->nextChange++;
        listeners_->held[{object, selector}] = change;
    }
    // Each change starts the wait anew; the task of an earlier change finds itself overtaken.
    timer_.schedule(std::chrono::milliseconds(coalesceMs_), [this, object, selector, change] {
        {
            std::lock_guard lock(listeners_->mutex);
            const auto found = listeners_->held.find({object, selector});
            if (found == listeners_->held.end() || found->second != change) return;
            listeners_->held.erase(found);
        }
        notifyNow(object, selector);
    });
}

void SimHardware::notifyNow(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::vector<std::tuple<DispatchQueue*, std::uint64_t, PropertyListener>> due;
    {
        std::lock_guard lock(listeners_->mutex);
        for (const auto& entry : listeners_->entries)
            if (entry.object == object && entry.address.mSelector == selector)
                due.emplace_back(entry.queue, entry.serial, entry.listener);
    }
    // Posted with no lock held, so a queue that runs tasks at once may call straight back in.
    for (auto& [queue, serial, listener] : due)
        queue->async([listeners = listeners_, serial = serial, listener = listener] {
            // Removed after this was posted: it must not run.
            if (listeners->registered(serial)) (*listener)();
        });
}
