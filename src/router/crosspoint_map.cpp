#include "router/crosspoint_map.hpp"

#include <algorithm>
#include <utility>

CrosspointMap::CrosspointMap() { clear(); }

std::vector<std::optional<CrosspointMap::Held>> CrosspointMap::assign(const std::vector<Route>& table,
                                                                    const std::vector<float>& targets,
                                                                    std::uint64_t serial) {
    ++tables_;
    std::vector<std::optional<Held>> held(table.size());
    const auto claim = [&](std::size_t i, Entry& entry) {
        entry.leftAt = 0;
        entry.table = tables_;
        entry.target = targets[i];
        held[i] = entry.held;
    };
    // First the routes whose pair and gain are as before, then the rest by pair alone: two routes
    // of one pair swapped in the table keep their gains, and one whose gain changes ramps from it.
    for (const bool sameGain : {true, false})
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Route& r = table[i];
            if (r.valid == 0 || held[i]) continue;
            std::vector<Entry>& candidates = entries_[{r.inBuffer, r.inChannel, r.outBuffer, r.outChannel}];
            const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const Entry& e) {
                return e.table != tables_ && (!sameGain || e.target == targets[i]);
            });
            if (found != candidates.end()) claim(i, *found);
        }
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Route& r = table[i];
        if (r.valid == 0 || held[i]) continue;
        const Held fresh = take();  // before the lookup: taking may let a route go
        entries_[{r.inBuffer, r.inChannel, r.outBuffer, r.outChannel}].push_back({fresh, r});
        claim(i, entries_[{r.inBuffer, r.inChannel, r.outBuffer, r.outChannel}].back());
    }
    for (auto& [pair, list] : entries_)
        for (Entry& entry : list)
            if (entry.table != tables_ && entry.leftAt == 0) entry.leftAt = serial;
    return held;
}

std::vector<CrosspointMap::Leaving> CrosspointMap::leaving() const {
    std::vector<Leaving> list;
    for (const auto& [pair, entries] : entries_)
        for (const Entry& entry : entries)
            if (entry.leftAt != 0) list.push_back({entry.route, entry.held, entry.leftAt});
    std::stable_sort(list.begin(), list.end(), [](const Leaving& a, const Leaving& b) { return a.since < b.since; });
    return list;
}

template <class Keep>
bool CrosspointMap::releaseWhere(Keep keep) {
    bool any = false;
    for (auto pair = entries_.begin(); pair != entries_.end();) {
        std::vector<Entry>& list = pair->second;
        for (std::size_t i = list.size(); i-- > 0;)
            if (!keep(list[i])) {
                free_.push_back(list[i].held.crosspoint);
                list.erase(list.begin() + std::ptrdiff_t(i));
                any = true;
            }
        pair = list.empty() ? entries_.erase(pair) : std::next(pair);
    }
    return any;
}

bool CrosspointMap::releaseSilent(std::uint64_t takenUp, const Crosspoints& gains) {
    return releaseWhere([&](const Entry& e) {
        if (e.leftAt == 0 || takenUp < e.leftAt) return true;
        // A gain left for another owner was never this route's: it counts as 0.
        const CrosspointGain gain = gains.load(e.held.crosspoint);
        return gain.owner == e.held.owner && !isSilent(gain.gain);
    });
}

void CrosspointMap::releaseLeaving() {
    releaseWhere([](const Entry& e) { return e.leftAt == 0; });
}

void CrosspointMap::clear() {
    entries_.clear();
    free_.clear();
    for (std::int32_t c = maxCrosspoints; c-- > 0;) free_.push_back(c);  // the lowest taken first
}

CrosspointMap::Held CrosspointMap::take() {
    if (free_.empty()) {
        // A table holds at most maxRoutes, so most routes hold theirs while leaving: the one longest
        // gone stops at once.
        std::uint64_t oldest = UINT64_MAX;
        for (const auto& [pair, list] : entries_)
            for (const Entry& e : list)
                if (e.leftAt != 0) oldest = std::min(oldest, e.leftAt);
        bool released = false;
        releaseWhere([&](const Entry& e) {
            const bool go = !released && e.leftAt == oldest;
            released = released || go;
            return !go;
        });
    }
    const std::int32_t crosspoint = free_.back();
    free_.pop_back();
    // A new owner for every taking, so the slot's last gain, left for someone else, counts as 0.
    const std::uint32_t owner = nextOwner_++;
    if (nextOwner_ == 0) nextOwner_ = 1;
    return {crosspoint, owner};
}
