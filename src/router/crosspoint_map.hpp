// Which crosspoint each route holds, across tables. A route is known by what it connects, its
// source and destination channels, never by its position: reordering a table, or sending it again,
// leaves every route on its crosspoint and so at its gain. Routes of one table that connect the same
// pair keep theirs by their gains. A route that leaves the table keeps its crosspoint while it fades
// out, and comes back to it, at the gain reached, if it returns in the meantime. Main queue.
#pragma once

#include "router/render_plan.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class CrosspointMap {
public:
    CrosspointMap();

    struct Held {
        std::int32_t crosspoint;
        std::uint32_t owner;
    };
    struct Leaving {
        Route route;
        Held held;
        std::uint64_t since;  // the serial of the first plan whose table it is not in
    };

    // The crosspoints of a new table's usable routes, one per record (none for a dropped one), with
    // the gain each goes to. The routes of the table before that are not in this one start leaving
    // with plan `serial`. When every crosspoint is taken, the route longest gone is let go at once.
    std::vector<std::optional<Held>> assign(const std::vector<Route>& table, const std::vector<float>& targets,
                                            std::uint64_t serial);
    // The routes that have left and may still sound, longest gone first.
    std::vector<Leaving> leaving() const;
    // Lets go of the leaving routes that are silent in a plan the IO thread has taken up (`takenUp`,
    // a serial): their crosspoints hold 0 for them. Whether any went.
    bool releaseSilent(std::uint64_t takenUp, const Crosspoints& gains);
    // Lets go of every leaving route, when nothing plays them any more.
    void releaseLeaving();
    // Forgets everything: a new run starts from silence.
    void clear();

private:
    struct Pair {
        std::int32_t inBuffer, inChannel, outBuffer, outChannel;
        auto operator<=>(const Pair&) const = default;
    };
    struct Entry {
        Held held;
        Route route;
        float target = 1.0f;       // its gain in the last table it was in
        std::uint64_t leftAt = 0;  // 0 while in the table
        std::uint64_t table = 0;   // the last table it was in, by number
    };

    Held take();
    template <class Keep>
    bool releaseWhere(Keep keep);

    std::map<Pair, std::vector<Entry>> entries_;
    std::vector<std::int32_t> free_;  // crosspoints nobody holds
    std::uint32_t nextOwner_ = 1;
    std::uint64_t tables_ = 0;
};
