#include "router/crosspoint_map.hpp"

#include <algorithm>
#include <utility>

namespace {

constexpr CrosspointMap::Held waitingForOne{silentCrosspoint, 0};

}  // namespace

CrosspointMap::CrosspointMap() { clear(); }

std::vector<std::optional<CrosspointMap::Held>> CrosspointMap::assign(const std::vector<Route>& table,
                                                                    const std::vector<float>& targets,
                                                                    std::uint64_t serial) {
    ++tables_;
    // Where each route's entry is: indices stay valid, since nothing is erased before the end.
    struct Place {
        Pair pair;
        std::size_t index;
    };
    std::vector<std::optional<Place>> places(table.size());
    const auto pairOf = [](const Route& r) { return Pair{r.inBuffer, r.inChannel, r.outBuffer, r.outChannel}; };
    const auto claim = [&](std::size_t i, const Pair& pair, std::size_t index) {
        Entry& entry = entries_[pair][index];
        entry.leftAt = 0;
        entry.hurried = false;
        entry.table = tables_;
        entry.target = targets[i];
        places[i] = Place{pair, index};
    };
    // First the routes whose pair and gain are as before, then the rest by pair alone: two routes
    // of one pair swapped in the table keep their gains, and one whose gain changes ramps from it.
    for (const bool sameGain : {true, false})
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].valid == 0 || places[i]) continue;
            const Pair pair = pairOf(table[i]);
            const auto found = entries_.find(pair);
            if (found == entries_.end()) continue;
            const std::vector<Entry>& candidates = found->second;
            const auto entry = std::find_if(candidates.begin(), candidates.end(), [&](const Entry& e) {
                return e.table != tables_ && (!sameGain || e.target == targets[i]);
            });
            if (entry != candidates.end()) claim(i, pair, std::size_t(entry - candidates.begin()));
        }
    // Then, in table order, a crosspoint for each route that has none: a new one, or one waiting.
    std::vector<std::optional<Held>> held(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].valid == 0) continue;
        if (!places[i]) {
            const Pair pair = pairOf(table[i]);
            std::vector<Entry>& list = entries_[pair];
            list.push_back({waitingForOne, table[i]});
            claim(i, pair, list.size() - 1);
        }
        Entry& entry = entries_[places[i]->pair][places[i]->index];
        if (entry.held.waiting())
            if (const auto fresh = take()) entry.held = *fresh;
        held[i] = entry.held;
    }
    // The routes of the table before that are not in this one leave; one still waiting was never
    // heard, and goes at once.
    for (auto& [pair, list] : entries_)
        for (Entry& entry : list)
            if (entry.table != tables_ && entry.leftAt == 0) entry.leftAt = serial;
    releaseWhere([](const Entry& e) { return e.leftAt == 0 || !e.held.waiting(); });
    waiting_ = std::size_t(std::count_if(held.begin(), held.end(), [](const auto& h) { return h && h->waiting(); }));
    keepRoomForATable();
    return held;
}

std::vector<CrosspointMap::Leaving> CrosspointMap::leaving() const {
    std::vector<Leaving> list;
    for (const auto& [pair, entries] : entries_)
        for (const Entry& entry : entries)
            if (entry.leftAt != 0) list.push_back({entry.route, entry.held, entry.leftAt, entry.hurried});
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
                if (!list[i].held.waiting()) free_.push_back(list[i].held.crosspoint);
                list.erase(list.begin() + std::ptrdiff_t(i));
                any = true;
            }
        pair = list.empty() ? entries_.erase(pair) : std::next(pair);
    }
    return any;
}

bool CrosspointMap::silent(const Entry& e, std::uint64_t takenUp, const Crosspoints& gains) {
    if (e.leftAt == 0 || takenUp < e.leftAt) return false;
    // A gain left for another owner was never this route's: it counts as 0.
    const CrosspointGain gain = gains.load(e.held.crosspoint);
    return gain.owner != e.held.owner || isSilent(gain.gain);
}

bool CrosspointMap::releaseSilent(std::uint64_t takenUp, const Crosspoints& gains) {
    return releaseWhere([&](const Entry& e) { return !silent(e, takenUp, gains); });
}

void CrosspointMap::releaseLeaving() {
    releaseWhere([](const Entry& e) { return e.leftAt == 0; });
}

bool CrosspointMap::roomForWaiting(std::uint64_t takenUp, const Crosspoints& gains) const {
    if (waiting_ == 0) return false;
    if (!free_.empty()) return true;
    for (const auto& [pair, list] : entries_)
        for (const Entry& e : list)
            if (silent(e, takenUp, gains)) return true;
    return false;
}

void CrosspointMap::clear() {
    entries_.clear();
    free_.clear();
    waiting_ = 0;
    for (std::int32_t c = maxCrosspoints; c-- > 0;) free_.push_back(c);  // the lowest taken first
}

std::optional<CrosspointMap::Held> CrosspointMap::take() {
    if (free_.empty()) return std::nullopt;
    const std::int32_t crosspoint = free_.back();
    free_.pop_back();
    // A new owner for every taking, so the slot's last gain, left for someone else, counts as 0.
    const std::uint32_t owner = nextOwner_++;
    if (nextOwner_ == 0) nextOwner_ = 1;
    return Held{crosspoint, owner};
}

void CrosspointMap::keepRoomForATable() {
    // Room once the hurried routes are silent: the free crosspoints and theirs.
    std::size_t room = free_.size();
    std::vector<Entry*> atTheirPace;
    for (auto& [pair, list] : entries_)
        for (Entry& e : list)
            if (e.leftAt != 0) {
                if (e.hurried) ++room;
                else atTheirPace.push_back(&e);
            }
    const std::size_t wanted = waiting_ + std::size_t(maxRoutes);
    if (room >= wanted) return;
    std::stable_sort(atTheirPace.begin(), atTheirPace.end(),
                     [](const Entry* a, const Entry* b) { return a->leftAt < b->leftAt; });
    for (Entry* e : atTheirPace) {
        if (room >= wanted) break;
        e->hurried = true;
        ++room;
    }
}
