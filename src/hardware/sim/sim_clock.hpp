// The IO threads' clock: absolute deadlines on the monotonic clock, so a cycle's own run time and
// a late wake-up never add up into drift.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

class SimDeadline {
public:
    SimDeadline();  // now

    // Moves on by one period. A deadline left more than a few periods behind (a stalled machine)
    // restarts from now, so the thread skips those cycles rather than running them in a burst.
    void advance(std::chrono::nanoseconds period);

    // Sleeps until the deadline, or until `quit` is set, which is looked at every few milliseconds.
    void sleep(const std::atomic<bool>& quit) const;

private:
    std::timespec when_{};
};
