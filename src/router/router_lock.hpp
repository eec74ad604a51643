// The one lock shared by the main queue and the real-time render callback.
//
// Guarantees, on every platform:
// - try_lock never waits: one atomic operation, wait-free, no system call. The IO thread uses only
//   try_lock and unlock.
// - unlock is one wait-free atomic operation and never enters the kernel (std::mutex's may, to
//   wake a waiter), so the IO thread never blocks in it.
// - lock (main queue only) spins, then yields the processor, until the word is free. The holders are
//   short sections of bounded work, so the wait is bounded too.
// - The lock word lives inside the object; the Router keeps it on the heap at a fixed address.
// On macOS it is os_unfair_lock, which promises the same and adds priority inheritance.
#pragma once

#include "hardware/target_os.hpp"

#if AUDIO_ROUTER_MACOS
#include <os/lock.h>
#else
#include <atomic>
#include <cstdint>
#include <thread>
#endif

class RouterLock {
public:
    RouterLock() = default;
    RouterLock(const RouterLock&) = delete;
    RouterLock& operator=(const RouterLock&) = delete;

#if AUDIO_ROUTER_MACOS
    void lock() noexcept { os_unfair_lock_lock(&word_); }
    bool try_lock() noexcept { return os_unfair_lock_trylock(&word_); }
    void unlock() noexcept { os_unfair_lock_unlock(&word_); }

private:
    os_unfair_lock word_ = OS_UNFAIR_LOCK_INIT;
#else
    bool try_lock() noexcept { return word_.exchange(1, std::memory_order_acquire) == 0; }
    void unlock() noexcept { word_.store(0, std::memory_order_release); }
    void lock() noexcept {
        for (unsigned spins = 0; !try_lock(); ++spins) {
            // Wait on plain loads, so the cache line is not bounced by writes while it is held.
            while (word_.load(std::memory_order_relaxed) != 0) {
                if (++spins >= 64) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }

private:
    std::atomic<std::uint32_t> word_{0};
#endif
};
