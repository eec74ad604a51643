#include "wire/message_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/level_reporter.hpp"
#include "router/router.hpp"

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
    if (aggregate_ == kAudioObjectUnknown) return protocol::statsEvent(stats);
    stats.cycles = counters_->cycles.load(std::memory_order_relaxed);
    stats.silentCycles = counters_->silentCycles.load(std::memory_order_relaxed);
    stats.overloads = overloads_;
    stats.invalidSamples = counters_->invalidSamples.load(std::memory_order_relaxed);
    const double longest = double(counters_->longestRenderNanoseconds.load(std::memory_order_relaxed));
    const double total = double(counters_->renderNanoseconds.load(std::memory_order_relaxed));
    stats.longestRenderUs = roundToTenth(longest / 1000.0);
    // The period of a cycle at the buffer size in effect, in nanoseconds.
    const double frames = double(readInteger(running_, protocol::key::buffer).value_or(0));
    const double rate = readNumber(running_, protocol::key::rate).value_or(0.0);
    const double period = rate > 0.0 ? frames / rate * 1e9 : 0.0;
    if (period > 0.0 && stats.cycles > 0) {
        stats.load = roundToTenth(total / (double(stats.cycles) * period) * 100.0);
        stats.peakLoad = roundToTenth(longest / period * 100.0);
    }
    return protocol::statsEvent(stats);
}
