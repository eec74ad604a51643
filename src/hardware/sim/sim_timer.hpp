// The simulator's own clock for work it does later, as Core Audio finishes many changes after the
// call that asked for them: one thread that runs tasks at their deadlines, in deadline order (tasks
// due at the same time in the order they were scheduled).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class SimTimer {
public:
    using Clock = std::chrono::steady_clock;

    SimTimer() = default;
    // Stops (see stop).
    ~SimTimer();
    SimTimer(const SimTimer&) = delete;
    SimTimer& operator=(const SimTimer&) = delete;

    // Runs `task` on the timer's thread once `delay` has passed. Any thread; the task runs with no
    // lock of the timer held, so it may schedule more. Does nothing once stopped.
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);

    // Drops every task not yet begun and waits for one that is running. Afterwards nothing runs.
    void stop();

private:
    void run();

    std::mutex mutex_;  // taken last: nothing is called while it is held
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stopped_ = false;
    std::thread thread_;  // started with the first task
};
