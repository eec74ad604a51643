#include "router/route_table.hpp"

#include "wire/message_catalogue.hpp"
#include "router/route_gain.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// The aggregate index offset + number − 1 of a channel numbered from 1, if it falls below limit.
// Written so that no sum can overflow, whatever number the controller sent.
std::optional<std::int64_t> aggregateIndex(std::int64_t offset, std::int64_t number, std::int64_t limit) {
    if (number < 1 || offset < 0 || offset >= limit) return std::nullopt;
    if (number - 1 >= limit - offset) return std::nullopt;
    return offset + number - 1;
}

// The render callback indexes buffers with these without testing them.
bool sound(const ChannelSlot& slot) {
    return slot.buffer >= 0 && slot.stride >= 1 && slot.channel >= 0 && slot.channel < slot.stride;
}

}  // namespace

Route compileRoute(const JsonValue& route, const ChannelMap& inMap, const ChannelMap& outMap,
                   const std::map<std::string, SideOffset>& firstOffset) {
    if (!route.is_object()) return droppedRoute;
    const auto& object = route.get_ref<const JsonObject&>();
    const auto from = readString(object, protocol::key::from);
    const auto to = readString(object, protocol::key::to);
    const auto in = readInteger(object, protocol::key::in);
    const auto out = readInteger(object, protocol::key::out);
    if (!from || !to || !in || !out) return droppedRoute;

    const auto source = firstOffset.find(*from);
    const auto destination = firstOffset.find(*to);
    if (source == firstOffset.end() || destination == firstOffset.end()) return droppedRoute;

    // The madi side comes first in the aggregate and ends where the interface side begins; the
    // interface side runs to the end of the map. Either way the map itself bounds the index, since
    // a map holds only what the device reported.
    const auto interfaceSide = firstOffset.find(protocol::key::interface);
    const auto sideEnd = [&](const std::string& side, std::int64_t SideOffset::*direction, std::size_t mapSize) {
        const auto size = std::int64_t(mapSize);
        if (side != protocol::key::madi) return size;
        return interfaceSide == firstOffset.end() ? 0 : std::min(interfaceSide->second.*direction, size);
    };
    const auto ai = aggregateIndex(source->second.inputs, *in, sideEnd(*from, &SideOffset::inputs, inMap.size()));
    const auto ao = aggregateIndex(destination->second.outputs, *out, sideEnd(*to, &SideOffset::outputs, outMap.size()));
    if (!ai || !ao) return droppedRoute;

    const ChannelSlot& src = inMap[std::size_t(*ai)];
    const ChannelSlot& dst = outMap[std::size_t(*ao)];
    if (!sound(src) || !sound(dst)) return droppedRoute;
    return {1, src.buffer, src.channel, src.stride, dst.buffer, dst.channel, dst.stride};
}

const JsonArray& commandRoutes(const JsonObject& command) {
    static const JsonArray none;
    const JsonArray* routes = readObjectList(command, protocol::key::routes);
    return routes ? *routes : none;
}

CompiledRoutes compileRoutes(const JsonArray& list, const ChannelMap& inMap, const ChannelMap& outMap,
                             const std::map<std::string, SideOffset>& firstOffset) {
    const auto n = std::min(std::int64_t(list.size()), maxRoutes);
    CompiledRoutes compiled;
    compiled.records.reserve(std::size_t(n));
    compiled.gains.reserve(std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const JsonValue& route = list[std::size_t(i)];
        const Route record = compileRoute(route, inMap, outMap, firstOffset);
        if (record.valid == 0) compiled.dropped.push_back(i);
        compiled.records.push_back(record);
        compiled.gains.push_back(routeGain(route));
    }
    return compiled;
}

void Router::setRoutes(const JsonArray& list) {
    CompiledRoutes compiled = compileRoutes(list, inMap_, outMap_, firstOffset_);
    targets_ = std::move(compiled.gains);
    // A new table starts its peaks afresh: the first report after it covers only the time since.
    publishPlan(std::move(compiled.records), targets_, nullptr);

    dropped_ = std::move(compiled.dropped);
    if (!running_.empty()) running_[protocol::key::dropped] = dropped_;
}

void Router::publishPlan(std::vector<Route> table, const std::vector<float>& targets, std::shared_ptr<PeakBanks> peaks) {
    const std::uint64_t serial = ++planSerial_;
    const std::vector<std::optional<CrosspointMap::Held>> held = crosspointMap_.assign(table, targets, serial);
    if (!ioRunning_) crosspointMap_.releaseLeaving();  // nothing plays them: gone at once
    std::vector<PlanEntry> entries;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (held[i]) entries.push_back({table[i], std::int32_t(i), held[i]->crosspoint, held[i]->owner, targets[i]});
    // Routes that have left fade out in the plan, after the table's, on peak slots no report reads.
    auto slot = std::int32_t(table.size());
    for (const CrosspointMap::Leaving& leaving : crosspointMap_.leaving())
        entries.push_back({leaving.route, slot++, leaving.held.crosspoint, leaving.held.owner, 0.0f});

    // Everything is allocated and worked out here; the IO thread takes the plan as it is.
    handover_->publish(compileRenderPlan(std::move(table), std::move(entries), fadeFrames(fadeMs_, rate_), serial,
                                         std::move(peaks)));
    handover_->reclaim(pinnedPlan());
}

void Router::releaseSilentRoutes() {
    // Only once every ramp of the plan is over: a plan swapped in mid-ramp would start the ramps
    // still running afresh, from the gains reached, and stretch them.
    const RenderPlan& current = handover_->plan();
    if (!ioRunning_ || handover_->settled() < current.serial) return;
    if (!crosspointMap_.releaseSilent(handover_->takenUp(), *crosspoints_)) return;
    publishPlan(current.routes, targets_, current.peaks);
}
