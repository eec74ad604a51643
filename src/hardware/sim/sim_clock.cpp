#include "hardware/sim/sim_clock.hpp"

#include "hardware/target_os.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

using Nanoseconds = std::chrono::nanoseconds;

constexpr long kNanosecondsPerSecond = 1'000'000'000;
// How late a sleeper notices quit: short enough that destroying an aggregate is prompt.
constexpr Nanoseconds kQuitCheckInterval = std::chrono::milliseconds(5);
constexpr int kPeriodsBeforeSkipping = 4;
// Low among real-time priorities: above ordinary threads, below the kernel's own interrupt threads.
constexpr int kRealTimePriority = 10;

Nanoseconds sinceEpoch(const std::timespec& t) {
    return std::chrono::seconds(t.tv_sec) + Nanoseconds(t.tv_nsec);
}

std::timespec fromNanoseconds(Nanoseconds n) {
    std::timespec t{};
    t.tv_sec = static_cast<std::time_t>(n.count() / kNanosecondsPerSecond);
    t.tv_nsec = static_cast<long>(n.count() % kNanosecondsPerSecond);
    return t;
}

std::timespec monotonicNow() {
    std::timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

void sleepUntil(const std::timespec& when) {
#if AUDIO_ROUTER_MACOS
    // No clock_nanosleep there; the steady clock is the same monotonic clock.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(sinceEpoch(when))));
#else
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
#endif
}

}  // namespace

SimDeadline::SimDeadline() : when_(monotonicNow()) {}

bool SimDeadline::advance(Nanoseconds period) {
    const Nanoseconds now = sinceEpoch(monotonicNow());
    Nanoseconds next = sinceEpoch(when_) + period;
    const bool skipping = now - next > kPeriodsBeforeSkipping * period;
    if (skipping) next = now;
    when_ = fromNanoseconds(next);
    return skipping;
}

void SimDeadline::sleep(const std::atomic<bool>& quit) const {
    const Nanoseconds deadline = sinceEpoch(when_);
    for (;;) {
        if (quit.load(std::memory_order_acquire)) return;
        const Nanoseconds now = sinceEpoch(monotonicNow());
        if (now >= deadline) return;
        // Each step wakes at an absolute time too; the last one exactly at the deadline.
        sleepUntil(fromNanoseconds(std::min(deadline, now + kQuitCheckInterval)));
    }
}

void simAskForRealTimeScheduling() {
    sched_param parameters{};
    parameters.sched_priority = std::clamp(kRealTimePriority, sched_get_priority_min(SCHED_FIFO),
                                           sched_get_priority_max(SCHED_FIFO));
    // Refused (EPERM): the thread keeps the scheduling it has, and nothing needs saying.
    static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters));
}

void simGiveUpRealTimeScheduling() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters));
}
