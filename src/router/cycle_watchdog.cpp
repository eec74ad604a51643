// The cycle watchdog: whether the IO cycles of a run keep coming. A device that loses its clock may
// simply stop calling the IO procedure, with no notification and no status, and a run must not go on
// saying it runs over silence. The IO thread only counts its cycles; the main queue looks at the
// count on the level reporter's timer, so the watchdog adds no timer, no wake-up while idle and no
// work to a cycle.
#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <vector>

namespace {

// How long a run may go without a cycle: this, or four periods when that is longer.
constexpr auto shortestLimit = std::chrono::milliseconds(500);
constexpr double periodsAllowed = 4.0;
// A look this long after the one before (the reporter looks every 100 ms) finds the process itself
// held up (the machine asleep, the process stopped): its IO thread was too, and is given its time
// again rather than judged.
constexpr auto lateLook = std::chrono::milliseconds(300);

}  // namespace

void Router::watchCycles() {
    cyclesSeen_ = counters_->cycles.load(std::memory_order_relaxed);
    cyclesMovedAt_ = lastCycleLook_ = std::chrono::steady_clock::now();
}

void Router::checkCycles() {
    if (aggregate_ == kAudioObjectUnknown || !ioRunning_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool late = now - lastCycleLook_ > lateLook;
    lastCycleLook_ = now;
    const std::uint64_t cycles = counters_->cycles.load(std::memory_order_relaxed);
    if (cycles != cyclesSeen_ || late) {
        // Some cycle ran since the last look; counting from this look errs on the late side.
        cyclesSeen_ = cycles;
        cyclesMovedAt_ = now;
        return;
    }
    // The period of the cycles as they run now; before the first, the buffer size read at the start.
    const std::uint32_t lastFrames = counters_->lastFrames.load(std::memory_order_relaxed);
    const double frames =
        lastFrames > 0 ? double(lastFrames) : double(readInteger(running_, protocol::key::buffer).value_or(0));
    const double rate = readNumber(running_, protocol::key::rate).value_or(0.0);
    const double periodMs = rate > 0.0 ? frames / rate * 1000.0 : 0.0;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    const Milliseconds limit = std::max(Milliseconds(shortestLimit), Milliseconds(periodsAllowed * periodMs));
    if (now - cyclesMovedAt_ < limit) return;

    // A cause the hardware can tell already is told instead, its notification still on its way: a
    // device gone, dead or with other channels, or a rate that changed (a rate switch stops the
    // cycles for a while). A device that has left the list is the device-list watcher's to tell.
    onRunChanged();
    const std::vector<RoutedDevice> routed = routedDevices_;
    for (const RoutedDevice& device : routed) {
        if (aggregate_ == kAudioObjectUnknown) return;
        onRateChanged(device.id, device.name);
    }
    if (aggregate_ == kAudioObjectUnknown ||
        !std::all_of(routed.begin(), routed.end(), [this](const RoutedDevice& device) { return listed(device.id); }))
        return;
    // A device that has stopped renders no fade.
    endRun(protocol::message::stoppedRunning(clockName_), Ending::cut);
}
