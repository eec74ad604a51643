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
    // True when it did.
    bool advance(std::chrono::nanoseconds period);

    // Sleeps until the deadline, or until `quit` is set, which is looked at every few milliseconds.
    void sleep(const std::atomic<bool>& quit) const;

private:
    std::timespec when_{};
};

// Asks for the scheduling that audio IO threads get: first in, first out, above every ordinary
// thread, so that a cycle is neither preempted nor woken late by the machine's other work. Where
// the system refuses (no privilege for it), the calling thread goes on as it was.
void simAskForRealTimeScheduling();

// Back to ordinary scheduling, for a thread that cannot keep up: one that never sleeps must not
// hold a processor above every ordinary thread (the system demotes an audio thread over its budget
// in the same way).
void simGiveUpRealTimeScheduling();
