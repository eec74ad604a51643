// How a render plan passes from the main queue to the IO thread, and how the peaks come back,
// without a lock. The IO thread never waits and always finds a plan.
//
// The main queue publishes each new plan with one atomic exchange. The IO thread takes the current
// plan at the start of every cycle and marks the cycle in flight on one counter, bumped as the cycle
// begins and again as it ends (odd: a cycle runs). An old plan is freed only after a grace period:
// the cycle in flight when it was replaced, if any, has ended, so no cycle can still be reading it.
// The main queue never waits for that; it frees retired plans later, when it passes by (the next
// swap, a level report, the teardown).
//
// Peaks go back the same way: each plan has two banks of peak slots, and the IO thread raises the
// slots of the bank a generation number names. The level reporter moves the generation on, and reads
// and clears the bank left behind once its grace period is over.
//
// Threads: enter, leave, peakBank, takeUp and settle are the IO thread's (one cycle at a time, as an
// IO procedure is called); everything else is the main queue's.
#pragma once

#include "router/render_plan.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A point from which the main queue waits, without blocking, for the cycle then in flight to end.
struct Grace {
    std::uint64_t mark = 0;  // the cycle counter then: odd while a cycle ran
};

class PlanHandover {
public:
    explicit PlanHandover(std::unique_ptr<RenderPlan> first);
    ~PlanHandover();  // frees every plan: no cycle may run any more
    PlanHandover(const PlanHandover&) = delete;
    PlanHandover& operator=(const PlanHandover&) = delete;

    // IO thread. A cycle starts with enter, which gives the plan to follow, and ends with leave;
    // between the two the plan and the peak bank may be used. Wait-free: two atomic additions and
    // two loads, no system call.
    RenderPlan& enter() noexcept;
    void leave() noexcept;
    // The bank of the plan's peak slots this cycle raises.
    float* peakBank(RenderPlan& plan) const noexcept;
    // Whether the plan is new to the IO thread; if so, the main queue learns that it has been taken up.
    bool takeUp(const RenderPlan& plan) noexcept;
    // The plan's ramps have all reached their targets.
    void settle(const RenderPlan& plan) noexcept;

    // Main queue. The plan published last (the one the IO thread follows, or will from its next cycle).
    RenderPlan& plan() const { return *current_; }
    // Puts the plan in place with one exchange; the old one is kept until no cycle can read it.
    void publish(std::unique_ptr<RenderPlan> plan);
    // Frees the retired plans whose grace period is over, all but `pinned`.
    void reclaim(const RenderPlan* pinned = nullptr);
    // Frees every retired plan; only when no cycle runs or will (the IO procedure stopped).
    void reclaimAll();
    std::size_t retiredCount() const { return retired_.size(); }

    Grace startGrace() const;
    bool graceOver(Grace grace) const;
    // How many cycles have begun after the grace point and ended: cycles that followed the one in
    // flight then, if any.
    std::uint64_t cyclesEndedSince(Grace grace) const;

    // Moves the IO thread on to the other bank of peak slots; returns the bank left behind, to be
    // read once the grace period returned with it is over.
    struct FlippedBank {
        int bank;
        Grace grace;
    };
    FlippedBank flipPeakBanks();

    // Serial numbers of the last plan the IO thread took up, and of the last whose ramps it settled.
    std::uint64_t takenUp() const { return takenUp_.load(std::memory_order_acquire); }
    std::uint64_t settled() const { return settled_.load(std::memory_order_acquire); }

private:
    struct Retired {
        std::unique_ptr<RenderPlan> plan;
        Grace grace;
    };

    // Shared with the IO thread. Sequentially consistent, so that a plan exchanged before the main
    // queue reads an even count is the one every later cycle loads.
    std::atomic<RenderPlan*> published_;
    std::atomic<std::uint64_t> cycles_{0};       // bumped as a cycle starts and as it ends
    std::atomic<std::uint32_t> peakGeneration_{0};
    std::atomic<std::uint64_t> takenUp_{0};
    std::atomic<std::uint64_t> settled_{0};
    std::uint64_t lastTaken_ = 0;  // the IO thread's own

    // The main queue's own.
    RenderPlan* current_;
    std::vector<Retired> retired_;
};
