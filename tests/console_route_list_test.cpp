// The console's route lists: channel names, the JSON they travel as, and route files.
#include "console/route_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string temporaryPath(const std::string& suffix) {
    static int counter = 0;
    return "/tmp/audio-router-console-routes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

TEST(ConsoleRouteList, channelsAreNamedAsAPersonReadsThem) {
    EXPECT_EQ(channelName(Side::madi, 1), "MADI 1");
    EXPECT_EQ(channelName(Side::interface, 3), "Interface 3");
    EXPECT_EQ(channelName(Side::madi, 64), "MADI 64");
}

TEST(ConsoleRouteList, routesTravelAsTheProtocolsRouteObjects) {
    const JsonArray array = routeArray({{Side::madi, 1, Side::interface, 2}, {Side::interface, 8, Side::madi, 64}});
    EXPECT_EQ(JsonValue(array).dump(),
              R"([{"from":"madi","in":1,"to":"interface","out":2},{"from":"interface","in":8,"to":"madi","out":64}])");
}

TEST(ConsoleRouteList, aSavedFileLoadsBackAndHoldsTheRoutesArrayItself) {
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
        EXPECT_FALSE(exists(path + ".saving"));
        // The file is exactly what the routes member of a command would carry.
        const std::optional<JsonValue> text = decodeJson(readFile(path), HugeNumbers::refused);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, JsonValue(routeArray(routes)));
        const std::optional<std::vector<ConsoleRoute>> loaded = loadRouteFile(path, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(*loaded, routes);
        std::remove(path.c_str());
    }
}

TEST(ConsoleRouteList, aSaveReplacesTheOldFileAndAFailedOneLeavesNothing) {
    const std::string path = temporaryPath(".json");
    std::ofstream(path) << "old";
    std::string error;
    ASSERT_TRUE(saveRouteFile(path, {{Side::madi, 5, Side::madi, 6}}, error)) << error;
    EXPECT_NE(readFile(path).find("\"in\":5"), std::string::npos);
    std::remove(path.c_str());

    const std::string nowhere = "/nonexistent-directory-of-the-console-test/routes.json";
    EXPECT_FALSE(saveRouteFile(nowhere, {}, error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
}

TEST(ConsoleRouteList, onlyWellFormedRouteListsLoadAndTheErrorSaysWhere) {
    struct Case {
        const char* text;
        const char* errorPart;
    };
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
    EXPECT_FALSE(loadRouteFile(temporaryPath(".missing"), error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ConsoleRouteList, listsBeyondWhatTheRouterUsesAreRefusedAndOtherMembersIgnored) {
    JsonArray many(maxRoutes + 1, JsonValue(routeObject({})));
    std::string error;
    EXPECT_FALSE(readRouteArray(JsonValue(many), error));
    EXPECT_NE(error.find("at most 256"), std::string::npos) << error;
    many.pop_back();
    EXPECT_TRUE(readRouteArray(JsonValue(many), error));

    const std::optional<JsonValue> extra =
        decodeJson(R"([{"from":"interface","in":2,"to":"madi","out":3,"gain":40,"note":"x"}])", HugeNumbers::null);
    ASSERT_TRUE(extra);
    const std::optional<std::vector<ConsoleRoute>> routes = readRouteArray(*extra, error);
    ASSERT_TRUE(routes) << error;
    EXPECT_EQ(*routes, (std::vector<ConsoleRoute>{{Side::interface, 2, Side::madi, 3, highestGainDb}}))
        << "a gain the router would not take is held to its most";
}
