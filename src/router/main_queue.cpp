#include "router/main_queue.hpp"

#include <asio/post.hpp>

#include <cstdlib>

MainQueue::MainQueue() : keepServing_(asio::make_work_guard(context_)) {}

void MainQueue::async(std::function<void()> task) { asio::post(context_, std::move(task)); }

void MainQueue::runForever() {
    for (;;) context_.run();  // run() only returns if stopped; serve again
}

std::size_t MainQueue::poll() {
    if (context_.stopped()) context_.restart();
    return context_.poll();
}

std::size_t MainQueue::runFor(std::chrono::steady_clock::duration limit) {
    if (context_.stopped()) context_.restart();
    return context_.run_for(limit);
}

struct RepeatingTimer::State {
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::duration interval;
    std::function<void()> handler;
    bool cancelled = false;

    explicit State(asio::io_context& context) : timer(context) {}
};

RepeatingTimer::RepeatingTimer(MainQueue& queue, std::chrono::steady_clock::duration firstDelay,
                               std::chrono::steady_clock::duration interval, std::function<void()> handler)
    : state_(std::make_shared<State>(queue.context())) {
    state_->deadline = std::chrono::steady_clock::now() + firstDelay;
    state_->interval = interval;
    state_->handler = std::move(handler);
    schedule(state_);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    state_->cancelled = true;
    state_->timer.cancel();
}

void RepeatingTimer::schedule(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const asio::error_code& error) {
        // An expiry already queued when cancel ran still arrives without an error: the flag stops it.
        if (error || state->cancelled) return;
        const auto now = std::chrono::steady_clock::now();
        do state->deadline += state->interval;
        while (state->deadline <= now);
        schedule(state);
        state->handler();
    });
}
