#include "hardware/sim/sim_timer.hpp"

SimTimer::~SimTimer() { stop(); }

void SimTimer::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    due_.emplace(Clock::now() + delay, std::move(task));  // after others due at the same time
    if (!thread_.joinable()) thread_ = std::thread(&SimTimer::run, this);
    changed_.notify_one();
}

void SimTimer::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        due_.clear();
        thread = std::move(thread_);
        changed_.notify_one();
    }
    if (!thread.joinable()) return;
    // A task that ends the simulator runs on the timer's own thread, which cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void SimTimer::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (due_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = due_.begin();
        // A copy: the wait reads the deadline again after waking, when stop may have freed its entry.
        const Clock::time_point when = first->first;
        if (Clock::now() < when) {
            changed_.wait_until(lock, when);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        due_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}
