// Which crosspoint each route holds, across tables. A route is known by what it connects, its
// source and destination channels, never by its position: reordering a table, or sending it again,
// leaves every route on its crosspoint and so at its gain. Routes of one table that connect the same
// pair keep theirs by their gains. A route that leaves the table keeps its crosspoint while it fades
// out, and comes back to it, at the gain reached, if it returns in the meantime. Main queue.
//
// The crosspoints are a fixed room: a full table and three more fading out. Changes that come
// faster than fades end never make a route jump for want of one. Once fewer than a full table's
// worth are free after a table, the routes longest gone are hurried: they finish their fade early,
// on a short ramp (hurriedLength), and their crosspoints come free once they are silent. A route of
// a table that finds none free meanwhile waits, metered but silent, on the silent crosspoint, and
// fades in once one comes free.
#pragma once

#include "router/render_plan.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class CrosspointMap {
public:
    CrosspointMap();

    struct Held {
        std::int32_t crosspoint;  // silentCrosspoint while it waits for one
        std::uint32_t owner;      // 0 while it waits

        bool waiting() const { return crosspoint == silentCrosspoint; }
    };
    struct Leaving {
        Route route;
        Held held;
        std::uint64_t since;  // the serial of the first plan whose table it is not in
        bool hurried;         // finishing its fade early
    };

    // The crosspoints of a new table's usable routes, one per record (none for a dropped one), with
    // the gain each goes to. The routes of the table before that are not in this one start leaving
    // with plan `serial`; those that were still waiting are gone at once. Routes new to the table
    // take free crosspoints in table order, or wait.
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

    // Routes of the table waiting for a crosspoint.
    std::size_t waiting() const { return waiting_; }
    // Whether a route waiting could have a crosspoint now: one is free, or a leaving route is silent
    // in a plan the IO thread has taken up.
    bool roomForWaiting(std::uint64_t takenUp, const Crosspoints& gains) const;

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
        bool hurried = false;
    };

    static bool silent(const Entry& e, std::uint64_t takenUp, const Crosspoints& gains);
    // A free crosspoint for a new owner, or none.
    std::optional<Held> take();
    // Hurries the routes longest gone until, once they are silent, a full table fits beside the
    // routes waiting.
    void keepRoomForATable();
    template <class Keep>
    bool releaseWhere(Keep keep);

    std::map<Pair, std::vector<Entry>> entries_;
    std::vector<std::int32_t> free_;  // crosspoints nobody holds
    std::size_t waiting_ = 0;
    std::uint32_t nextOwner_ = 1;
    std::uint64_t tables_ = 0;
};
