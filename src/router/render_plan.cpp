/*
 * Compiles routes into a plan that a cycle can follow by table position alone. For each direction
 * a Side first notes the buffers and strides, then gives buffers of several channels scratch rows,
 * then hands out pointer-table positions as the entries name channels. The order matters: rows are
 * counted before scratch is allocated, in-place buffers take their positions before any route
 * does, and pointer positions are settled last. A table whose strides clash or that needs too many
 * rows returns early, marked as not followable.
 */
#include "router/render_plan.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace {

// One direction's buffers and channels, as the usable records name them.
struct Side {
    std::map<std::int32_t, std::int32_t> strides;  // buffer → stride, ascending by buffer
    std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> entries;  // (buffer, channel) → table position
    std::int64_t rows = 0;

    // False when the buffer was seen before with another stride.
    bool note(std::int32_t buffer, std::int32_t stride) { return strides.try_emplace(buffer, stride).first->second == stride; }

    // Buffers of strides 1, 2 and 8 get firstRow stagedInPlace, 0 and 2, and leave rows at 10.
    // Call it once per Side, since rows keeps growing.
    std::vector<PlanBuffer> buffers() {
        std::vector<PlanBuffer> list;
        for (const auto& [index, stride] : strides) {
            list.push_back({index, stride, stride > 1 ? std::int32_t(rows) : stagedInPlace, 0});
            if (stride > 1) rows += stride;
        }
        return list;
    }

    // The table position of a channel, added on first use.
    template <class Pointer>
    std::int32_t entry(std::int32_t buffer, std::int32_t channel, const std::vector<PlanBuffer>& list, float* scratch,
                       std::vector<Pointer>& table, std::vector<std::int32_t>& inPlace) {
        // The size is read before the push below, so a new channel's position is the index its
        // pointer lands on. A channel seen before keeps its position, so routes that share it
        // share one pointer.
        const auto [at, added] = entries.try_emplace({buffer, channel}, std::int32_t(table.size()));
        if (added) {
            // The search must succeed, as its result is used untested: every entry's buffers are
            // noted before the list is built.
            const PlanBuffer& b = *std::find_if(list.begin(), list.end(), [&](const PlanBuffer& p) { return p.index == buffer; });
            if (b.firstRow == stagedInPlace) {
                // Only a null placeholder for now, because the device's data pointer is known only
                // during a cycle.
                inPlace.push_back(at->second);
                table.push_back(nullptr);
            } else {
                // With firstRow 2, channel 3 reads row 5, which is 5 × 68 = 340 floats into the
                // scratch.
                table.push_back(scratch + (b.firstRow + channel) * rowPitch);
            }
        }
        return at->second;
    }

    // Entries 0 to n - 1 for the n in-place buffers, in list order, before any route takes one.
    template <class Pointer>
    void placeInPlace(const std::vector<PlanBuffer>& list, std::vector<Pointer>& table, std::vector<std::int32_t>& inPlace) {
        for (const PlanBuffer& b : list)
            if (b.firstRow == stagedInPlace) entry(b.index, 0, list, nullptr, table, inPlace);
    }

    // How many leading buffers of the list, 0 to n - 1, are in place at entries 0 to n - 1.
    static std::int64_t inPlaceRun(const std::vector<PlanBuffer>& list) {
        std::int64_t n = 0;
        // Stops at the first gap or staged buffer: in-place buffers 0, 1 and 3 give a run of 2.
        while (n < std::int64_t(list.size()) && list[std::size_t(n)].index == n &&
               list[std::size_t(n)].firstRow == stagedInPlace && list[std::size_t(n)].entry == n)
            ++n;
        return n;
    }

    // Each buffer's pointer position, once every channel has its own.
    template <class Pointer>
    void placePointers(std::vector<PlanBuffer>& list, std::vector<Pointer>& table) {
        // One spare position serves all staged buffers of this direction. Taken any earlier, it
        // would shift the positions of channels still to be added.
        const auto spare = std::int32_t(table.size());
        table.push_back(nullptr);
        for (PlanBuffer& b : list) b.entry = b.firstRow == stagedInPlace ? entries.at({b.index, 0}) : spare;
    }
};

}  // namespace

std::unique_ptr<RenderPlan> compileRenderPlan(std::vector<Route> routes, std::vector<PlanEntry> entries,
                                              std::int64_t fadeFrames, std::uint64_t serial,
                                              std::shared_ptr<PeakBanks> peaks) {
    auto plan = std::make_unique<RenderPlan>();
    plan->serial = serial;
    if (std::int64_t(routes.size()) > maxRoutes) routes.resize(std::size_t(maxRoutes));
    plan->routes = std::move(routes);
    plan->entries = std::move(entries);
    plan->fadeFrames = fadeFrames;
    plan->ramps.resize(plan->entries.size());
    // Routes that have left use slots past the table, so the banks must reach the highest slot: 3
    // routes and a leaving one on slot 4 need 5.
    std::int64_t slots = std::int64_t(plan->routes.size());
    for (const PlanEntry& e : plan->entries) {
        plan->unity = plan->unity && isUnity(e.target);
        slots = std::max<std::int64_t>(slots, e.slot + 1);
    }
    plan->peaks = peaks && peaks->slots() >= slots ? std::move(peaks) : std::make_shared<PeakBanks>(slots);

    Side in;
    Side out;
    // When the input side clashes the output side is not noted, which does no harm because both
    // lists are then cleared.
    for (const PlanEntry& e : plan->entries)
        if (!(in.note(e.route.inBuffer, e.route.inStride) && out.note(e.route.outBuffer, e.route.outStride)))
            plan->followable = false;
    plan->inputs = in.buffers();
    plan->outputs = out.buffers();
    // Entries, ramps and peaks are already set here, so the route-by-route path still has them.
    if (!plan->followable || in.rows > maxScratchRows || out.rows > maxScratchRows) {
        plan->followable = false;
        plan->inputs.clear();
        plan->outputs.clear();
        return plan;
    }
    plan->staged = in.rows + out.rows > 0;
    // Zeroed: rows no route writes must read as silence.
    if (in.rows > 0) plan->inRows = std::make_unique<float[]>(std::size_t(in.rows * rowPitch));
    if (out.rows > 0) plan->outRows = std::make_unique<float[]>(std::size_t(out.rows * rowPitch));

    in.placeInPlace(plan->inputs, plan->sources, plan->inPlaceSources);
    out.placeInPlace(plan->outputs, plan->destinations, plan->inPlaceDestinations);
    std::vector<bool> fed;  // output channels, by table position, that an earlier route writes
    for (std::int32_t entry = 0; entry < std::int32_t(plan->entries.size()); ++entry) {
        const PlanEntry& e = plan->entries[std::size_t(entry)];
        const Route& r = e.route;
        const auto source = in.entry(r.inBuffer, r.inChannel, plan->inputs, plan->inRows.get(), plan->sources,
                                     plan->inPlaceSources);
        const auto destination = out.entry(r.outBuffer, r.outChannel, plan->outputs, plan->outRows.get(),
                                           plan->destinations, plan->inPlaceDestinations);
        fed.resize(plan->destinations.size());
        // Of three routes into one channel, the first in entry order stores and the other two add,
        // so nothing has to clear the channel beforehand.
        const bool first = !fed[std::size_t(destination)];
        fed[std::size_t(destination)] = true;
        (first ? plan->firstSteps : plan->addSteps).push_back({e.slot, source, destination, entry});
    }
    in.placePointers(plan->inputs, plan->sources);
    out.placePointers(plan->outputs, plan->destinations);
    // Needs the entry fields that placePointers has just set.
    plan->inPlaceInputRun = Side::inPlaceRun(plan->inputs);
    plan->inPlaceOutputRun = Side::inPlaceRun(plan->outputs);
    const auto staged = [](const PlanBuffer& b) { return b.firstRow != stagedInPlace; };
    std::copy_if(plan->inputs.begin(), plan->inputs.end(), std::back_inserter(plan->stagedInputs), staged);
    std::copy_if(plan->outputs.begin(), plan->outputs.end(), std::back_inserter(plan->stagedOutputs), staged);
    // The lists ascend by buffer index, so the last element holds the highest.
    if (!plan->inputs.empty()) plan->inputsNeeded = plan->inputs.back().index + 1;
    if (!plan->outputs.empty()) plan->outputsNeeded = plan->outputs.back().index + 1;
    // Routes into buffers 0 and 3 make outputsNeeded 4 and leave 1 and 2 unwritten.
    for (std::int32_t b = 0; b < plan->outputsNeeded; ++b)
        if (!out.strides.contains(b)) plan->unwritten.push_back(b);
    return plan;
}

std::unique_ptr<RenderPlan> compileRenderPlan(std::vector<Route> routes, std::uint64_t serial) {
    std::vector<PlanEntry> entries;
    const auto count = std::min<std::int64_t>(std::int64_t(routes.size()), maxRoutes);
    // Slot and crosspoint are the table position, so an unusable record leaves a gap instead of
    // moving later routes down.
    for (std::int32_t i = 0; i < std::int32_t(count); ++i)
        if (routes[std::size_t(i)].valid != 0) entries.push_back({routes[std::size_t(i)], i, i, 1, 1.0f});
    return compileRenderPlan(std::move(routes), std::move(entries), 0, serial);
}
