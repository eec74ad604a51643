// The handover of render plans and peaks between the main queue and the IO thread, with a cycle
// held in flight by hand: what is freed or read when, and which plan and bank a cycle takes.
#include "router/plan_handover.hpp"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<RenderPlan> planNumber(std::uint64_t serial) {
    return compileRenderPlan({{1, 0, 0, 1, 0, 0, 1}}, serial);
}

TEST(PlanHandover, a_replaced_plan_is_freed_only_once_the_cycle_in_flight_has_left) {
    PlanHandover handover(planNumber(1));
    RenderPlan& inFlight = handover.enter();
    handover.publish(planNumber(2));
    handover.reclaim();
    EXPECT_EQ(handover.retiredCount(), 1u) << "the cycle in flight still reads plan 1";
    EXPECT_EQ(inFlight.serial, 1u);  // still there: ASan would see it freed
    EXPECT_EQ(handover.plan().serial, 2u);
    handover.leave();
    handover.reclaim();
    EXPECT_EQ(handover.retiredCount(), 0u);

    // Replaced while no cycle runs: no cycle can ever read it again.
    handover.publish(planNumber(3));
    handover.reclaim();
    EXPECT_EQ(handover.retiredCount(), 0u);
    EXPECT_EQ(handover.enter().serial, 3u) << "the next cycle takes the plan published last";
    handover.leave();

    // A plan a report still reads stays, whatever its grace.
    handover.publish(planNumber(4));
    const RenderPlan* pinned = &handover.plan();
    handover.publish(planNumber(5));
    handover.reclaim(pinned);
    EXPECT_EQ(handover.retiredCount(), 1u);
    handover.reclaim();
    EXPECT_EQ(handover.retiredCount(), 0u);
}

TEST(PlanHandover, a_peak_bank_left_behind_is_read_only_once_the_cycle_in_flight_has_left) {
    PlanHandover handover(planNumber(1));
    RenderPlan& plan = handover.enter();
    EXPECT_EQ(handover.peakBank(plan), plan.peaks->bank(0));
    const PlanHandover::FlippedBank flipped = handover.flipPeakBanks();
    EXPECT_EQ(flipped.bank, 0);
    EXPECT_FALSE(handover.graceOver(flipped.grace)) << "the cycle in flight may still raise bank 0";
    handover.leave();
    EXPECT_TRUE(handover.graceOver(flipped.grace));

    RenderPlan& next = handover.enter();
    EXPECT_EQ(handover.peakBank(next), next.peaks->bank(1)) << "later cycles raise the other bank";
    handover.leave();
    const PlanHandover::FlippedBank idle = handover.flipPeakBanks();
    EXPECT_EQ(idle.bank, 1);
    EXPECT_TRUE(handover.graceOver(idle.grace)) << "no cycle ran at the flip";
}

TEST(PlanHandover, the_main_queue_learns_when_a_plan_is_taken_up_and_settled) {
    PlanHandover handover(planNumber(1));
    EXPECT_EQ(handover.takenUp(), 0u);
    RenderPlan& plan = handover.enter();
    EXPECT_TRUE(handover.takeUp(plan));
    EXPECT_FALSE(handover.takeUp(plan)) << "once per plan";
    handover.settle(plan);
    handover.leave();
    EXPECT_EQ(handover.takenUp(), 1u);
    EXPECT_EQ(handover.settled(), 1u);
    handover.publish(planNumber(2));
    EXPECT_TRUE(handover.takeUp(handover.enter()));
    handover.leave();
    EXPECT_EQ(handover.takenUp(), 2u);
    EXPECT_EQ(handover.settled(), 1u);
}

}  // namespace
