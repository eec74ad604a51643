#include "router/route_table.hpp"

#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace {

using protocol::key::interface;
using protocol::key::madi;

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
    const auto interfaceSide = firstOffset.find(interface);
    const auto sideEnd = [&](const std::string& side, std::int64_t SideOffset::*direction, std::size_t mapSize) {
        const auto size = std::int64_t(mapSize);
        if (side != madi) return size;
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

CompiledRoutes compileRoutes(const JsonArray& list, const ChannelMap& inMap, const ChannelMap& outMap,
                             const std::map<std::string, SideOffset>& firstOffset) {
    const auto n = std::min(std::int64_t(list.size()), maxRoutes);
    CompiledRoutes compiled;
    compiled.records.reserve(std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const Route record = compileRoute(list[std::size_t(i)], inMap, outMap, firstOffset);
        if (record.valid == 0) compiled.dropped.push_back(i);
        compiled.records.push_back(record);
    }
    return compiled;
}

void Router::setRoutes(const JsonArray& list) {
    CompiledRoutes compiled = compileRoutes(list, inMap_, outMap_, firstOffset_);

    // Everything that allocates or copies happens outside the lock: a cycle that finds it busy
    // plays silence, so the IO thread is shut out only for the swap and the clearing of the slots.
    std::unique_ptr<RenderPlan> plan = compileRenderPlan(std::move(compiled.records));
    const auto n = std::int64_t(plan->routes.size());
    {
        std::lock_guard guard(*lock_);
        plan_.swap(plan);
        std::fill_n(peaks_.get(), n, 0.0f);
    }
    plan.reset();  // the old plan, freed only once the lock is given back

    dropped_ = std::move(compiled.dropped);
    if (!running_.empty()) running_[protocol::key::dropped] = dropped_;
}
