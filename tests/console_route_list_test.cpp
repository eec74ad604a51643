// The console's route lists: channel names, the JSON they travel as, and route files.
#include "console/route_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives a name only and creates nothing, so the caller makes the file and removes it. The process
// id keeps test processes that run at once apart, and the counter keeps the calls of one process
// apart: in process 4321 the first call with ".json" ends in "-4321-0.json". The suffix after the
// counter also stops name 1 from being a prefix of name 10, which filesBeside relies on.
std::string temporaryPath(const std::string& suffix) {
    static int counter = 0;
    return "/tmp/audio-router-console-routes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
}

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// up as a failed comparison in the caller.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The files in the folder of `path` whose names begin with its name.
std::size_t filesBeside(const std::string& path) {
    const std::filesystem::path file(path);
    std::size_t count = 0;
    // rfind with position 0 matches at the start of the name alone. The file itself counts as one,
    // so a result of 1 means that nothing named after it, such as the same name with ".tmp" added,
    // lies in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(file.filename().string(), 0) == 0) ++count;
    return count;
}

}  // namespace

TEST(ConsoleRouteList, channelsAreNamedAsAPersonReadsThem) {
    EXPECT_EQ(channelName(Side::madi, 1), "MADI 1");
    EXPECT_EQ(channelName(Side::interface, 3), "Interface 3");
    EXPECT_EQ(channelName(Side::madi, 64), "MADI 64");
}

TEST(ConsoleRouteList, routesTravelAsTheProtocolsRouteObjects) {
    // The text is compared whole, so the order of the members counts as well as their values. Gain
    // and the two flags are left at their defaults here, and such a route travels with four
    // members only.
    const JsonArray array = routeArray({{Side::madi, 1, Side::interface, 2}, {Side::interface, 8, Side::madi, 64}});
    EXPECT_EQ(JsonValue(array).dump(),
              R"([{"from":"madi","in":1,"to":"interface","out":2},{"from":"interface","in":8,"to":"madi","out":64}])");
}

TEST(ConsoleRouteList, aSavedFileLoadsBackAndHoldsTheRoutesArrayItself) {
    // The lists cover no routes at all, one route, the highest channel number 9999, and a gain
    // with both flags set. The last route sets the gain to its upper bound and leaves the flags at
    // their defaults.
    const std::vector<std::vector<ConsoleRoute>> lists = {
        {},
        {{Side::madi, 1, Side::interface, 1}},
        {{Side::madi, 1, Side::interface, 2}, {Side::interface, 8, Side::madi, 64}, {Side::madi, 9999, Side::madi, 1}},
        {{Side::madi, 1, Side::interface, 2, -6.5, true, true}, {Side::madi, 2, Side::interface, 3, highestGainDb}},
    };
    for (const std::vector<ConsoleRoute>& routes : lists) {
        SCOPED_TRACE(routes.size());
        const std::string path = temporaryPath(".json");
        std::string error;
        ASSERT_TRUE(saveRouteFile(path, routes, error)) << error;
        EXPECT_EQ(filesBeside(path), 1u) << "a temporary file was left beside it";
        // The file is exactly what the routes member of a command would carry.
        const std::optional<JsonValue> text = decodeJson(readFile(path), HugeNumbers::refused);
        ASSERT_TRUE(text);
        // Parsed values are compared, not text, so the white space a save writes is free to
        // change.
        EXPECT_EQ(*text, JsonValue(routeArray(routes)));
        const std::optional<std::vector<ConsoleRoute>> loaded = loadRouteFile(path, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(*loaded, routes);
        std::remove(path.c_str());
    }
}

TEST(ConsoleRouteList, aSaveReplacesTheOldFileAndAFailedOneLeavesNothing) {
    const std::string path = temporaryPath(".json");
    // The unnamed stream is destroyed at the end of the statement, which puts the old text on disk
    // before the save begins.
    std::ofstream(path) << "old";
    std::string error;
    ASSERT_TRUE(saveRouteFile(path, {{Side::madi, 5, Side::madi, 6}}, error)) << error;
    EXPECT_NE(readFile(path).find("\"in\":5"), std::string::npos);
    EXPECT_EQ(filesBeside(path), 1u) << "a temporary file was left beside it";
    std::remove(path.c_str());

    // The folder does not exist, so no file can be created there, and the message has to name the
    // path that failed.
    const std::string nowhere = "/nonexistent-directory-of-the-console-test/routes.json";
    EXPECT_FALSE(saveRouteFile(nowhere, {}, error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
}

TEST(ConsoleRouteList, aSaveKeepsTheFilesModeAndFollowsNoLinkPlantedBesideIt) {
    const std::string path = temporaryPath(".json");
    std::ofstream(path) << "[]";
    // 0600 is narrower than the 0644 that a new file gets under the common mask of 022, so a save
    // that made a fresh file without copying the old mode would be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Links at the names a save might once have written through: their targets stay as they are.
    const std::string victim = temporaryPath(".victim");
    std::ofstream(victim) << "precious";
    std::vector<std::string> links;
    for (const char* suffix : {".saving", ".tmp", "~"}) {
        links.push_back(path + suffix);
        // Opening one of these names for writing would follow the link and overwrite the victim's
        // "precious".
        ASSERT_EQ(::symlink(victim.c_str(), links.back().c_str()), 0);
    }
    std::string error;
    ASSERT_TRUE(saveRouteFile(path, {{Side::madi, 1, Side::interface, 2}}, error)) << error;

    EXPECT_EQ(readFile(victim), "precious");
    struct stat info {};
    // lstat describes the path itself. stat would follow a link and report its target, hiding that
    // the route file had been replaced by one.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the route file became a link";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(path).find("\"out\":2"), std::string::npos);
    for (const std::string& link : links) std::remove(link.c_str());
    std::remove(victim.c_str());
    std::remove(path.c_str());

    // A new file gets the mode any new file of the process gets.
    const mode_t mask = ::umask(022);
    // The path was removed just above, so this save has no earlier mode to keep.
    ASSERT_TRUE(saveRouteFile(path, {}, error)) << error;
    ::umask(mask);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // A file asked for with 0666 under the mask 022 ends as 0666 & ~022 = 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    std::remove(path.c_str());
}

TEST(ConsoleRouteList, onlyARegularFileOfSensibleSizeLoadsAndAnythingElseIsRefusedAtOnce) {
    // A FIFO with no writer would block a plain open for good; /dev/zero never ends.
    const std::string fifo = temporaryPath(".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = temporaryPath(".d");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string large = temporaryPath(".json");
    {
        // A valid list, padded with white space past the limit.
        std::ofstream file(large);
        // The file comes to maxRouteFileBytes + 2 bytes. Its content is a valid empty list, so
        // size is the one ground for refusing it.
        file << "[" << std::string(maxRouteFileBytes, ' ') << "]";
    }
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {directory, "is a directory"},
        {large, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(loadRouteFile(c.path, error));
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // What 256 routes take, with members of their own, loads.
    JsonArray full;
    // Long side names, four-digit channels and a 1000-character note make each route large: 256 of
    // them pass 256,000 bytes, which the size limit must still admit.
    for (std::size_t i = 0; i < maxRoutes; ++i) {
        JsonObject route = routeObject({Side::interface, 9999, Side::interface, 9999});
        route["note"] = std::string(1000, 'x');
        full.emplace_back(std::move(route));
    }
    // Truncating discards the oversized text left from the case above, so the same path now holds
    // only the full list.
    std::ofstream(large, std::ios::trunc) << JsonValue(full).dump(2);
    std::string error;
    const auto loaded = loadRouteFile(large, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->size(), maxRoutes);
    for (const std::string& path : {fifo, large}) std::remove(path.c_str());
    ::rmdir(directory.c_str());
}

TEST(ConsoleRouteList, onlyWellFormedRouteListsLoadAndTheErrorSaysWhere) {
    struct Case {
        const char* text;
        const char* errorPart;
    };
    // Each row pairs a text with a part of the error it must give. Routes are counted from 1 in
    // messages, side names are case-sensitive ("MADI" is refused), and channels 0 and 10000 lie
    // just outside the range 1 to 9999.
    const Case cases[] = {
        {R"({"from":"madi","in":1,"to":"madi","out":1})", "not a list of routes"},
        {R"([5])", "route 1 is not an object"},
        {R"([{"from":"madi","in":1,"to":"madi","out":1},{"from":"MADI","in":1,"to":"madi","out":1}])", "route 2"},
        {R"([{"in":1,"to":"madi","out":1}])", "\"from\" and \"to\""},
        {R"([{"from":"madi","in":0,"to":"madi","out":1}])", "channel numbers from 1 to 9999"},
        {R"([{"from":"madi","in":"3","to":"madi","out":1}])", "channel numbers"},
        {R"([{"from":"madi","in":1.5,"to":"madi","out":1}])", "channel numbers"},
        {R"([{"from":"madi","in":1,"to":"madi","out":10000}])", "channel numbers"},
        {R"([{"from":"madi","in":1,"to":"madi"}])", "channel numbers"},
        {R"([{"from":"madi","in":1,"to":"madi","out":1,"gain":"-6"}])", "\"gain\" must be a number"},
        {R"([{"from":"madi","in":1,"to":"madi","out":1,"mute":1}])", "\"mute\" must be true or false"},
        {R"([{"from":"madi","in":1,"to":"madi","out":1,"invert":"yes"}])", "\"invert\" must be true or false"},
        {"[{\"from\":", "not JSON"},
        {"", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = temporaryPath(".json");
        std::ofstream(path) << c.text;
        std::string error;
        EXPECT_FALSE(loadRouteFile(path, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.rfind(path, 0), 0u) << "the error names the file: " << error;
        std::remove(path.c_str());
    }
    std::string error;
    // The path is new and nothing was written there, so the error comes from the system's failure
    // to open it.
    EXPECT_FALSE(loadRouteFile(temporaryPath(".missing"), error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ConsoleRouteList, listsBeyondWhatTheRouterUsesAreRefusedAndOtherMembersIgnored) {
    // One route more than the limit, all equal. Removing one below leaves exactly maxRoutes, which
    // must be accepted, so both sides of the boundary are tested and duplicates are no ground for
    // refusal.
    JsonArray many(maxRoutes + 1, JsonValue(routeObject({})));
    std::string error;
    EXPECT_FALSE(readRouteArray(JsonValue(many), error));
    EXPECT_NE(error.find("at most 256"), std::string::npos) << error;
    many.pop_back();
    EXPECT_TRUE(readRouteArray(JsonValue(many), error));

    // A double ends near 1.8e308, so 1e400 and -1e400 are read as infinities in this mode. They
    // then become highestGainDb and lowestGainDb, just as the finite 40 becomes highestGainDb.
    const std::optional<JsonValue> extra = decodeJson(
        R"([{"from":"interface","in":2,"to":"madi","out":3,"gain":40,"note":"x"},)"
        R"({"from":"madi","in":1,"to":"madi","out":1,"gain":-1e400},{"from":"madi","in":1,"to":"madi","out":2,"gain":1e400}])",
        HugeNumbers::infinite);
    ASSERT_TRUE(extra);
    const std::optional<std::vector<ConsoleRoute>> routes = readRouteArray(*extra, error);
    ASSERT_TRUE(routes) << error;
    EXPECT_EQ(*routes, (std::vector<ConsoleRoute>{{Side::interface, 2, Side::madi, 3, highestGainDb},
                                                 {Side::madi, 1, Side::madi, 1, lowestGainDb},
                                                 {Side::madi, 1, Side::madi, 2, highestGainDb}}))
        << "a gain beyond what the console offers, too large to hold included, is held to its least or most";
}
