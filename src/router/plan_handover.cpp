#include "router/plan_handover.hpp"

#include <algorithm>
#include <utility>

PlanHandover::PlanHandover(std::unique_ptr<RenderPlan> first) : published_(first.get()), current_(first.release()) {}

PlanHandover::~PlanHandover() {
    reclaimAll();
    delete current_;
}

// A cycle: the count goes odd, then the plan is loaded. Both sequentially consistent, against the
// exchange and the load of the count in publish and startGrace: whichever comes first in their one
// order, a cycle that loads the old plan was counted before the main queue looked.
RenderPlan& PlanHandover::enter() noexcept {
    cycles_.fetch_add(1, std::memory_order_seq_cst);
    return *published_.load(std::memory_order_seq_cst);
}

// Releases everything the cycle did to the plan and its peaks to the main queue, which reads the
// count before it frees or reads them.
void PlanHandover::leave() noexcept { cycles_.fetch_add(1, std::memory_order_seq_cst); }

// After enter's count, in the same one order as flipPeakBanks' store and load.
float* PlanHandover::peakBank(RenderPlan& plan) const noexcept {
    return plan.peaks->bank(int(peakGeneration_.load(std::memory_order_seq_cst) & 1u));
}

bool PlanHandover::takeUp(const RenderPlan& plan) noexcept {
    if (plan.serial == lastTaken_) return false;
    lastTaken_ = plan.serial;
    takenUp_.store(plan.serial, std::memory_order_release);
    return true;
}

void PlanHandover::settle(const RenderPlan& plan) noexcept { settled_.store(plan.serial, std::memory_order_release); }

void PlanHandover::publish(std::unique_ptr<RenderPlan> plan) {
    RenderPlan* next = plan.release();
    RenderPlan* old = published_.exchange(next, std::memory_order_seq_cst);
    current_ = next;
    retired_.push_back({std::unique_ptr<RenderPlan>(old), startGrace()});
}

void PlanHandover::reclaim(const RenderPlan* pinned) {
    std::erase_if(retired_, [&](const Retired& r) { return r.plan.get() != pinned && graceOver(r.grace); });
}

void PlanHandover::reclaimAll() { retired_.clear(); }

Grace PlanHandover::startGrace() const { return {cycles_.load(std::memory_order_seq_cst)}; }

// Over when no cycle ran at the mark (every later one starts after it and loads what was published
// before it), or when the count has moved on from an odd mark: that cycle has left. Acquire, so
// whatever that cycle wrote is seen.
bool PlanHandover::graceOver(Grace grace) const {
    return grace.mark % 2 == 0 || cycles_.load(std::memory_order_seq_cst) != grace.mark;
}

// The count moves on by two a cycle. From an odd mark, the cycle in flight then ends at mark + 1.
std::uint64_t PlanHandover::cyclesEndedSince(Grace grace) const {
    const std::uint64_t from = grace.mark + grace.mark % 2;
    const std::uint64_t now = cycles_.load(std::memory_order_seq_cst);
    return now > from ? (now - from) / 2 : 0;
}

PlanHandover::FlippedBank PlanHandover::flipPeakBanks() {
    const std::uint32_t generation = peakGeneration_.load(std::memory_order_relaxed);
    // The bank the IO thread moves on to was cleared before this store, which releases it.
    peakGeneration_.store(generation + 1, std::memory_order_seq_cst);
    return {int(generation & 1u), startGrace()};
}
