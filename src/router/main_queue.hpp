// The main queue: one thread runs posted tasks one at a time, first in, first out. Every piece of
// control work of the router runs here, so its state needs no lock.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

class MainQueue final : public DispatchQueue {
public:
    MainQueue();

    // Any thread: queues the task behind everything posted before it. The poster does not wait.
    void async(std::function<void()> task) override;

    // Main thread: serves the queue for good. Never returns.
    [[noreturn]] void runForever();

    // Main thread, for tests and tools: runs what is ready now, or waits up to `limit` for work.
    std::size_t poll();
    std::size_t runFor(std::chrono::steady_clock::duration limit);

    asio::io_context& context() { return context_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepServing_;
};

// A repeating timer whose handler runs as a main-queue task. Deadlines are absolute (first, then
// first + k × interval), so the period never drifts; a deadline missed by more than an interval is
// skipped rather than fired in a burst. Main thread only.
class RepeatingTimer {
public:
    RepeatingTimer(MainQueue& queue, std::chrono::steady_clock::duration firstDelay,
                   std::chrono::steady_clock::duration interval, std::function<void()> handler);
    ~RepeatingTimer();  // cancels
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // After this returns the handler never runs again, even if its deadline has already passed
    // and its task is queued.
    void cancel();

    struct State;

private:
    static void schedule(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};
