#include "wire/message_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/level_reporter.hpp"
#include "router/router.hpp"
#include "router/routing_start.hpp"

#include <memory>

void Router::watchOverloads() {
    // The hardware reports each processor overload of the aggregate's IO: a cycle it could not run
    // in time. Counted here, on the main queue; the listener refers to the Router without owning it,
    // and the teardown removes it.
    overloadListener_ = std::make_shared<const std::function<void()>>([this] { ++overloads_; });
    hardware_.addPropertyListener(aggregate_, address(kAudioDeviceProcessorOverload), queue_, overloadListener_);
}

void Router::unwatchOverloads() {
    if (!overloadListener_) return;
    hardware_.removePropertyListener(aggregate_, address(kAudioDeviceProcessorOverload), queue_, overloadListener_);
    overloadListener_.reset();
}

JsonObject Router::stats() const {
    protocol::RunStats stats;
    if (aggregate_ == kAudioObjectUnknown || routedDevices_.size() != 2) return protocol::statsEvent(stats);
    stats.cycles = counters_->cycles.load(std::memory_order_relaxed);
    stats.silentCycles = counters_->silentCycles.load(std::memory_order_relaxed);
    stats.overloads = overloads_;
    stats.invalidSamples = counters_->invalidSamples.load(std::memory_order_relaxed);
    const double longest = double(counters_->longestRenderNanoseconds.load(std::memory_order_acquire));
    const double longestFrames = double(counters_->longestRenderFrames.load(std::memory_order_relaxed));
    const double total = double(counters_->renderNanoseconds.load(std::memory_order_relaxed));
    const double frames = double(counters_->frames.load(std::memory_order_relaxed));
    stats.longestRenderUs = roundToTenth(longest / 1000.0);
    // Against the cycles as they ran, whatever size they had: the time they gave, and for the longest
    // render its own cycle's period.
    const double rate = readNumber(running_, protocol::key::rate).value_or(0.0);
    if (rate > 0.0 && frames > 0.0) stats.load = roundToTenth(total / (frames / rate * 1e9) * 100.0);
    if (rate > 0.0 && longestFrames > 0.0) stats.peakLoad = roundToTenth(longest / (longestFrames / rate * 1e9) * 100.0);
    // The buffer size and the latency in effect now, read as the start reads them: another program
    // may have changed them since.
    const UInt32 buffer = u32Prop(hardware_, aggregate_, kAudioDevicePropertyBufferFrameSize);
    stats.buffer = buffer;
    stats.latencyMs = runLatencyMilliseconds(hardware_, routedDevices_[0].id, routedDevices_[1].id, buffer,
                                             sampleRate(hardware_, aggregate_));
    return protocol::statsEvent(stats);
}
