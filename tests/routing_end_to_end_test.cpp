// Routing through the simulated aggregate device, end to end: the router as the controller sees it,
// the simulator's state and outputs as the hardware would show them.
#include "support/sim_session.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string madiUid = "sim-madi";
const std::string deskUid = "sim-desk";

JsonObject device(const std::string& uid, const std::string& name, double rate, std::vector<int> inputs,
                  std::vector<int> outputs) {
    return {{"uid", uid}, {"name", name}, {"rate", rate}, {"inputs", inputs}, {"outputs", outputs}};
}

// MADI 64/64 in one buffer, a desk of 8/8 in four stereo buffers, with the latencies of the worked
// example (desk input 10 + 5, MADI output 20 + 9), a 44.1 kHz device and a spare.
JsonObject scenario(int inputDelayMs = 30) {
    JsonObject madi = device(madiUid, "MADI Card", 48000, {64}, {64});
    madi["latency"] = JsonObject{{"input", 32}, {"output", 20}};
    madi["safety"] = JsonObject{{"input", 8}, {"output", 9}};
    madi["signals"] = JsonArray{0.5, 0.25};
    JsonObject desk = device(deskUid, "Desk Interface", 48000, {2, 2, 2, 2}, {2, 2, 2, 2});
    desk["latency"] = JsonObject{{"input", 10}, {"output", 12}};
    desk["safety"] = JsonObject{{"input", 5}, {"output", 4}};
    desk["signals"] = JsonArray{0.125};
    return {{"inputDelayMs", inputDelayMs},
            {"devices", JsonArray{madi, desk, device("sim-slow", "Slow Desk", 44100, {2}, {2}),
                                  device("sim-spare", "Spare", 48000, {2}, {2})}}};
}

const JsonArray& array(const JsonObject& object, const std::string& key) {
    static const JsonArray empty;
    const auto found = object.find(key);
    return found != object.end() && found->second.is_array() ? found->second.get_ref<const JsonArray&>() : empty;
}

// The rate listeners of the run: those beyond the one the router keeps on every listed device all
// along (which sends devices when a rate changes).
std::size_t rateListeners(const JsonObject& state) {
    std::map<std::int64_t, std::size_t> perDevice;
    for (const JsonValue& listener : array(state, "listeners"))
        if (listener.value("selector", "") == "nsrt") ++perDevice[listener.value("object", std::int64_t(0))];
    std::size_t count = 0;
    for (const auto& [device, listeners] : perDevice) count += listeners - 1;
    return count;
}

// Nothing of a run is left with the hardware: no aggregate, no IO procedure, and no listener but those
// that live as long as the process: the device list's, and one rate listener per listed device.
void expectNothingLeft(SimSession& sim) {
    const JsonObject state = sim.ask({{"op", "state"}});
    EXPECT_TRUE(array(state, "aggregates").empty()) << JsonValue(state).dump();
    std::size_t deviceListListeners = 0;
    for (const JsonValue& listener : array(state, "listeners")) {
        const std::string selector = listener.value("selector", "");
        if (selector == "dev#") ++deviceListListeners;
        else EXPECT_EQ(selector, "nsrt") << listener.dump();
    }
    EXPECT_EQ(deviceListListeners, 1u);
    EXPECT_EQ(rateListeners(state), 0u);
}

std::size_t aggregatesListed(SimSession& sim) { return array(sim.ask({{"op", "state"}}), "aggregates").size(); }

// The next event proves that no event of its own came before it.
void expectNextIsAnswerTo(SimSession& sim, const std::string& probe) {
    sim.send({{"cmd", probe}});
    const JsonObject event = sim.nextEvent();
    EXPECT_EQ(readString(event, "message"), "Unknown command " + probe) << JsonValue(event).dump();
}

// The devices events that arrive within the window, failing the test on any other event but levels.
int devicesEventsOnlyWithin(SimSession& sim, std::chrono::milliseconds window) {
    int devices = 0;
    for (const std::string& line : sim.router().drainLines(window)) {
        const std::string name = eventName(decodeObjectLine(line).value_or(JsonObject{}));
        EXPECT_TRUE(name == "devices" || name == "levels") << line;
        devices += name == "devices";
    }
    return devices;
}

// The running event is written before the start registers its rate listeners, within the same
// main-queue task: the answer to a command sent after it proves the start has finished.
void settle(SimSession& sim) { expectNextIsAnswerTo(sim, "settle"); }

TEST(RoutingStart, everyFailureWritesItsOneMessageAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        JsonObject failNext;  // empty: none
        JsonObject command;
        std::string message;
    };
    const JsonObject pair{{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}};
    const auto with = [&](JsonObject changes) {
        JsonObject command = pair;
        for (auto& [key, value] : changes) command[key] = value;
        return command;
    };
    const Case cases[] = {
        {"no madi", {}, {{"cmd", "start"}, {"interface", deskUid}}, "Choose both interfaces"},
        {"interface as a number", {}, with({{"interface", 5}}), "Choose both interfaces"},
        {"neither connected", {}, with({{"madi", "x"}, {"interface", "y"}}), "The interface isn\u2019t connected"},
        {"empty interface", {}, with({{"interface", ""}}), "The interface isn\u2019t connected"},
        {"madi missing", {}, with({{"madi", "gone"}}), "The MADI interface isn\u2019t connected"},
        {"same device twice", {}, with({{"interface", madiUid}}), "Choose two different interfaces"},
        {"rates differ", {}, with({{"interface", "sim-slow"}}),
         "Slow Desk is at 44.1 kHz and MADI Card at 48.0 kHz: set both to the same rate (e.g. 48 kHz in Audio MIDI Setup)"},
        {"aggregate refused", {{"call", "createAggregate"}, {"status", -50}}, pair,
         "Couldn\u2019t combine the interfaces (Core Audio error -50)"},
        {"aggregate id 0", {{"call", "createAggregate"}, {"status", 0}}, pair,
         "Couldn\u2019t combine the interfaces (Core Audio error 0)"},
        {"IO procedure refused", {{"call", "createIOProc"}, {"status", -50}}, pair,
         "Couldn\u2019t start audio (Core Audio error -50)"},
        {"no IO procedure", {{"call", "createIOProc"}, {"status", 0}}, pair, "Couldn\u2019t start audio (Core Audio error 0)"},
        {"device hogged", {{"call", "startDevice"}, {"status", 560492391}}, pair,
         "An interface is in use exclusively by another app"},
        {"device refuses to start", {{"call", "startDevice"}, {"status", -10851}}, pair,
         "Couldn\u2019t start audio (Core Audio error -10851). If macOS asked for microphone access, allow Korvane and "
         "start again."},
    };
    SimSession sim(scenario());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failNext.empty()) {
            JsonObject request = c.failNext;
            request["op"] = "failNext";
            sim.ask(request);
        }
        sim.send(c.command);
        const JsonObject event = sim.nextEvent();
        EXPECT_EQ(eventName(event), "error");
        EXPECT_EQ(readString(event, "message"), c.message);
        expectNextIsAnswerTo(sim, "probe");  // no stopped in between
        expectNothingLeft(sim);
    }
}

TEST(RoutingStart, aFailedStartEndsTheRunBeforeItWithoutAStoppedEvent) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {});
    sim.send({{"cmd", "start"}, {"madi", madiUid}});
    EXPECT_EQ(readString(sim.nextEvent(), "message"), "Choose both interfaces");
    expectNextIsAnswerTo(sim, "probe");
    expectNothingLeft(sim);
}

TEST(RoutingStart, devicesWhoseRatesCannotBeReadNeverStartAtRateZero) {
    // Both read 0.0, so the rates agree; no run may start at that rate.
    SimSession sim({{"devices", JsonArray{device("a", "Card A", 48000, {2}, {2}), device("b", "Card B", 48000, {2}, {2})}}});
    sim.ask({{"op", "setRate"}, {"uid", "a"}, {"rate", nullptr}});
    sim.ask({{"op", "setRate"}, {"uid", "b"}, {"rate", nullptr}});
    sim.send({{"cmd", "start"}, {"madi", "a"}, {"interface", "b"}});
    const JsonObject event = sim.nextEvent();
    EXPECT_EQ(readString(event, "message"),
              "Card B has no valid sample rate: set it (e.g. to 48 kHz in Audio MIDI Setup) and start again");
    expectNextIsAnswerTo(sim, "probe");
    expectNothingLeft(sim);
}

// The kilohertz of a message between `before` and " kHz", checked to be the rate in full: digits, a
// point, one decimal, and the value it reads back as.
void expectKilohertzInFull(const std::string& message, const std::string& before, double hertz) {
    const std::size_t begin = message.find(before);
    ASSERT_NE(begin, std::string::npos) << message;
    const std::size_t from = begin + before.size();
    const std::string text = message.substr(from, message.find(" kHz", from) - from);
    const std::size_t point = text.find('.');
    EXPECT_TRUE(point != std::string::npos && point + 2 == text.size() &&
                text.find_first_not_of("0123456789.") == std::string::npos)
        << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), hertz / 1000) << text;
}

TEST(RoutingStart, ratesOfAnySizeAppearInFullInTheMessages) {
    for (const double rate : {1e65, 1.7976931348623157e308}) {
        SCOPED_TRACE(rate);
        SimSession sim(scenario());
        // The message of a start whose rates differ.
        sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", rate}});
        sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}});
        const std::string differ = readString(sim.nextEvent(), "message").value_or("");
        expectKilohertzInFull(differ, "Desk Interface is at ", rate);
        EXPECT_NE(differ.find(" kHz and MADI Card at 48.0 kHz: set both"), std::string::npos) << differ;

        // The message of a run whose device changed its rate.
        sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 48000}});
        sim.start(madiUid, deskUid, {});
        settle(sim);
        sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", rate}});
        const std::string changed = readString(sim.nextEvent(), "message").value_or("");
        expectKilohertzInFull(changed, "Desk Interface changed to ", rate);
        EXPECT_NE(changed.find(" kHz: routing stopped. Set both interfaces to 48.0 kHz and start again."),
                  std::string::npos)
            << changed;
    }
}

TEST(RoutingStart, aStartReportsTheReadBackBufferTheLatencyAndTheDroppedRoutes) {
    SimSession sim(scenario());
    const JsonObject running = sim.start(madiUid, deskUid,
                                         {route("madi", 1, "interface", 1), route("madi", 65, "madi", 1),
                                          route("interface", 8, "madi", 64), route("interface", 1, "interface", 9)});
    settle(sim);
    EXPECT_EQ(JsonValue(running).dump(),
              R"({"event":"running","rate":48000.0,"buffer":64,"latencyMs":3.6,"interface":"Desk Interface",)"
              R"("madi":"MADI Card","dropped":[1,3]})");

    const JsonObject state = sim.ask({{"op", "state"}});
    ASSERT_EQ(array(state, "aggregates").size(), 1u);
    const JsonValue& aggregate = array(state, "aggregates")[0];
    EXPECT_EQ(aggregate["name"], "ZELK Audio Router");
    EXPECT_EQ(aggregate["uid"], "zelk-audio-router-" + std::to_string(sim.router().pid()));
    EXPECT_TRUE(aggregate["private"] == true || aggregate["private"] == 1);
    EXPECT_EQ(aggregate["master"], madiUid);
    ASSERT_EQ(aggregate["subdevices"].size(), 2u);
    EXPECT_EQ(aggregate["subdevices"][0]["uid"], madiUid);
    EXPECT_TRUE(aggregate["subdevices"][0]["drift"] == false || aggregate["subdevices"][0]["drift"] == 0);
    EXPECT_EQ(aggregate["subdevices"][1]["uid"], deskUid);
    EXPECT_TRUE(aggregate["subdevices"][1]["drift"] == true || aggregate["subdevices"][1]["drift"] == 1);
    EXPECT_EQ(aggregate["frameSize"], 64);
    EXPECT_EQ(rateListeners(state), 2u);
}

TEST(RoutingStart, theBufferSizeIsTheOneInEffectAndOutOfRangeRequestsAskForSixtyFour) {
    SimSession sim(scenario());
    struct Case {
        JsonValue buffer;
        std::int64_t readBack;
    };
    const Case cases[] = {{256, 256}, {8, 15}, {100000, 4096}, {-1, 64}, {4294967296, 64}, {"128", 64}, {128.0, 128}};
    for (const Case& c : cases) {
        sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}, {"buffer", c.buffer}});
        const JsonObject running = sim.nextEvent();
        EXPECT_EQ(readInteger(running, "buffer"), c.readBack) << c.buffer.dump();
    }

    // Numbers as written: one no double holds counts as absent, and so does one with a fraction
    // however small; a whole one counts however it is written.
    const std::pair<const char*, std::int64_t> written[] = {
        {"1e400", 64}, {"-1e400", 64}, {"1.0000000000000001", 64}, {"2.56e2", 256}, {"25600e-2", 256}};
    for (const auto& [text, readBack] : written) {
        sim.router().send(std::string(R"({"cmd":"start","madi":"sim-madi","interface":"sim-desk","buffer":)") + text +
                          "}\n");
        const JsonObject running = sim.nextEvent();
        EXPECT_EQ(eventName(running), "running") << text;
        EXPECT_EQ(readInteger(running, "buffer"), readBack) << text;
    }
}

TEST(RoutingStart, latenciesAsLargeAsThirtyTwoBitsAllowAreSummedWhole) {
    constexpr std::int64_t most = 4294967295;
    JsonObject devices = scenario();
    JsonArray& list = devices["devices"].get_ref<JsonArray&>();
    list[0]["latency"]["output"] = most;
    list[0]["safety"]["output"] = most;
    list[1]["latency"]["input"] = most;
    list[1]["safety"]["input"] = most;
    SimSession sim(devices);
    // 4 × 4294967295 + 2 × 64 frames at 48 kHz.
    EXPECT_EQ(sim.start(madiUid, deskUid, {})["latencyMs"], 357913943.9);
}

TEST(RoutingStart, anInfiniteSampleReadsAsTheLoudestLevelAndNoRouteLosesItsReading) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1), route("madi", 2, "madi", 2)});
    // The peaks of the first levels event whose first route reads `first`; events written before
    // a change may still be in the pipe.
    const auto peaksOnceFirstReads = [&sim](double first) {
        for (int events = 0; events < 10; ++events) {
            const JsonObject levels = sim.nextLevels();
            if (levels.empty()) break;
            if (levels.at("peaks")[0] == first) return JsonValue(levels.at("peaks")).dump();
        }
        return std::string("no such levels event");
    };
    // Beyond the float range, so the device delivers an infinite sample.
    sim.ask({{"op", "signal"}, {"uid", madiUid}, {"channel", 1}, {"value", 1e39}});
    EXPECT_EQ(peaksOnceFirstReads(770.6), "[770.6,-12.0]");
    sim.ask({{"op", "signal"}, {"uid", madiUid}, {"channel", 1}, {"value", 0.5}});
    EXPECT_EQ(peaksOnceFirstReads(-6.0), "[-6.0,-12.0]");
}

TEST(RoutingStart, levelsComeTenTimesASecondWithOneValuePerRoutePosition) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1), route("madi", 99, "madi", 1), route("madi", 2, "madi", 2)});
    const auto begin = std::chrono::steady_clock::now();
    std::vector<JsonObject> levels;
    while (std::chrono::steady_clock::now() - begin < 1050ms) {
        const JsonObject event = sim.nextLevels(1s);
        ASSERT_EQ(eventName(event), "levels");
        levels.push_back(event);
    }
    EXPECT_GE(levels.size(), 8u);
    EXPECT_LE(levels.size(), 12u);
    const JsonValue& peaks = levels.back()["peaks"];
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_EQ(peaks[0], -6.0);
    EXPECT_EQ(peaks[1], -120);
    EXPECT_EQ(peaks[2], -12.0);
}

TEST(RoutingAudio, routedInputsArriveMixedAtTheirOutputsAndNowhereElse) {
    SimSession sim(scenario());
    sim.ask({{"op", "signal"}, {"uid", deskUid}, {"channel", 3}, {"value", -0.0625}});
    sim.start(madiUid, deskUid,
              {
                  route("madi", 1, "interface", 1),       // 0.5
                  route("madi", 2, "interface", 1),       // + 0.25: fan-in adds
                  route("madi", 1, "madi", 3),            // fan-out copies
                  route("madi", 1, "interface", 8),       // last interface output
                  route("interface", 1, "madi", 64),      // 0.125, interface to madi
                  route("interface", 3, "interface", 2),  // -0.0625, within the interface
              });
    sim.ask({{"op", "outputs"}, {"uid", madiUid}});  // start a fresh span on both devices
    sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    sim.ask({{"op", "wait"}, {"cycles", 20}});
    const JsonObject madi = sim.ask({{"op", "outputs"}, {"uid", madiUid}});
    const JsonObject desk = sim.ask({{"op", "outputs"}, {"uid", deskUid}});

    std::vector<double> madiExpected(64, 0.0), deskExpected(8, 0.0);
    madiExpected[2] = 0.5;
    madiExpected[63] = 0.125;
    deskExpected[0] = 0.75;
    deskExpected[1] = -0.0625;
    deskExpected[7] = 0.5;
    ASSERT_EQ(array(madi, "last").size(), 64u);
    ASSERT_EQ(array(desk, "last").size(), 8u);
    for (std::size_t c = 0; c < 64; ++c) EXPECT_EQ(array(madi, "last")[c], madiExpected[c]) << "madi out " << c + 1;
    for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(array(desk, "last")[c], deskExpected[c]) << "desk out " << c + 1;
    EXPECT_EQ(array(desk, "peaks")[0], 0.75);
    EXPECT_EQ(array(desk, "peaks")[1], 0.0625);

    JsonObject levels = sim.nextLevels();
    ASSERT_EQ(eventName(levels), "levels");
    EXPECT_EQ(JsonValue(levels["peaks"]).dump(), "[-6.0,-12.0,-6.0,-6.0,-18.1,-24.1]");
}

JsonObject with(JsonObject object, const JsonObject& members) {
    for (const auto& [key, value] : members) object[key] = value;
    return object;
}

// The outputs of a device over a span that starts now and lasts `cycles` IO cycles.
JsonObject outputsOver(SimSession& sim, const std::string& uid, int cycles) {
    sim.ask({{"op", "outputs"}, {"uid", uid}});
    sim.ask({{"op", "wait"}, {"cycles", cycles}});
    return sim.ask({{"op", "outputs"}, {"uid", uid}});
}

double at(const JsonObject& outputs, const std::string& key, std::size_t channel) {
    return array(outputs, key).at(channel).get<double>();
}

// Desk output 1 carries MADI input 1 (0.5) or 2 (0.25). A route switched in or out at once steps by
// its level from one sample to the next; faded over 20 ms (960 frames), by its level ÷ 960. The
// start fades in and the stop fades out, unless the fade is 0.
TEST(RoutingFades, aHardSwitchStepsByTheLevelAndAFadeByItOverTheFade) {
    constexpr double fadeStep = 0.5 / 960 * 1.01;  // the largest step of a 20 ms fade of 0.5, and rounding
    SimSession sim(scenario());
    const auto routesTo1 = [](std::int64_t in) { return JsonArray{route("madi", in, "interface", 1)}; };
    sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}, {"routes", routesTo1(1)}});
    EXPECT_EQ(eventName(sim.nextEvent()), "running");
    sim.ask({{"op", "wait"}, {"cycles", 40}});
    JsonObject desk = sim.ask({{"op", "outputs"}, {"uid", deskUid}});  // since before the start
    EXPECT_LE(at(desk, "maxStep", 0), fadeStep) << "the start fades in";
    EXPECT_EQ(at(desk, "last", 0), 0.5);

    struct Change {
        std::int64_t in;
        JsonValue fade;  // null: none given, the last one holds
        bool hard;
    };
    const Change changes[] = {{2, 0, true}, {1, nullptr, true}, {2, 20, false}, {1, nullptr, false}, {1, 0, false}};
    for (const Change& change : changes) {
        SCOPED_TRACE(testing::Message() << "to MADI " << change.in << ", fade " << change.fade.dump());
        JsonObject command{{"cmd", "routes"}, {"routes", routesTo1(change.in)}};
        if (!change.fade.is_null()) command["fade"] = change.fade;
        sim.ask({{"op", "outputs"}, {"uid", deskUid}});
        sim.send(command);
        EXPECT_EQ(eventName(sim.nextEvent()), "running");
        sim.ask({{"op", "wait"}, {"cycles", 40}});
        desk = sim.ask({{"op", "outputs"}, {"uid", deskUid}});
        EXPECT_EQ(at(desk, "last", 0), change.in == 1 ? 0.5 : 0.25);
        if (change.hard) EXPECT_EQ(at(desk, "maxStep", 0), 0.25);
        else EXPECT_LE(at(desk, "maxStep", 0), fadeStep);
    }

    // The last fade was 0: the stop cuts. Given 20 ms again, it fades out before the IO stops.
    sim.send({{"cmd", "routes"}, {"routes", routesTo1(1)}, {"fade", 20}});
    EXPECT_EQ(eventName(sim.nextEvent()), "running");
    sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    sim.send({{"cmd", "stop"}});
    EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
    desk = sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    EXPECT_LE(at(desk, "maxStep", 0), fadeStep);
    EXPECT_EQ(at(desk, "last", 0), 0.0);
}

// Sent again, or in another order, a table changes nothing audible: no route ramps, no sample moves.
TEST(RoutingFades, aTableSentAgainOrReorderedChangesNothingAudible) {
    SimSession sim(scenario());
    const JsonArray table{with(route("madi", 1, "interface", 1), {{"gain", -3}}), route("madi", 2, "interface", 2),
                          with(route("madi", 1, "interface", 3), {{"invert", true}}),
                          with(route("interface", 1, "interface", 4), {{"mute", true}})};
    sim.start(madiUid, deskUid, table);
    sim.ask({{"op", "wait"}, {"cycles", 40}});
    const JsonObject before = outputsOver(sim, deskUid, 1);
    for (const JsonArray& again : {table, JsonArray(table.rbegin(), table.rend()), table}) {
        sim.send({{"cmd", "routes"}, {"routes", again}});
        EXPECT_EQ(eventName(sim.nextEvent()), "running");
    }
    const JsonObject after = outputsOver(sim, deskUid, 20);
    EXPECT_EQ(JsonValue(array(after, "maxStep")).dump(), "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
    EXPECT_EQ(JsonValue(array(after, "last")).dump(), JsonValue(array(before, "last")).dump());
}

// Gains in dB, mute and polarity shape what reaches the outputs; the meters show each route's
// source, before all three.
TEST(RoutingGains, gainMuteAndPolarityShapeTheOutputsAndTheMetersShowTheSources) {
    SimSession sim(scenario());
    sim.send({{"cmd", "start"},
              {"madi", madiUid},
              {"interface", deskUid},
              {"fade", 0},
              {"routes", JsonArray{with(route("madi", 1, "interface", 1), {{"gain", -6.0206}}),
                                   with(route("madi", 1, "interface", 2), {{"mute", true}}),
                                   with(route("madi", 1, "interface", 3), {{"invert", true}}),
                                   with(route("madi", 2, "interface", 4), {{"gain", 6.0206}, {"invert", true}}),
                                   with(route("madi", 2, "interface", 5), {{"gain", 99}})}}});
    EXPECT_EQ(eventName(sim.nextEvent()), "running");
    const JsonObject desk = outputsOver(sim, deskUid, 20);
    EXPECT_NEAR(at(desk, "last", 0), 0.25, 1e-6);
    EXPECT_EQ(at(desk, "last", 1), 0.0);
    EXPECT_EQ(array(desk, "silent").at(1), desk.at("cycles"));
    EXPECT_EQ(at(desk, "last", 2), -0.5);
    EXPECT_NEAR(at(desk, "last", 3), -0.5, 1e-6);
    EXPECT_NEAR(at(desk, "last", 4), 0.25 * 15.848932, 1e-5) << "above +24 dB counts as +24";
    for (int reports = 0; reports < 10; ++reports) {
        const JsonObject levels = sim.nextLevels();
        if (JsonValue(levels["peaks"]).dump() == "[-6.0,-6.0,-6.0,-12.0,-12.0]") return;
    }
    ADD_FAILURE() << "no levels event showed the sources";
}

// A gain too large for a double to hold is that infinity, not absent: -1e400 dB is as silent as
// -1e308 dB, and 1e400 dB is held at +24 dB like any gain above it.
TEST(RoutingGains, aGainTooLargeToHoldCountsAsItsInfinity) {
    SimSession sim(scenario());
    const auto routeTo = [](int out, const char* gain) {
        return std::string(R"({"from":"madi","in":1,"to":"interface","out":)") + std::to_string(out) +
               R"(,"gain":)" + gain + "}";
    };
    sim.router().send(R"({"cmd":"start","madi":"sim-madi","interface":"sim-desk","fade":0,"routes":[)" +
                      routeTo(1, "-1e400") + "," + routeTo(2, "-1e308") + "," + routeTo(3, "1e400") + "," +
                      routeTo(4, "-1E+999") + "," + routeTo(5, "0") + "]}\n");
    const JsonObject running = sim.nextEvent();
    ASSERT_EQ(eventName(running), "running");
    EXPECT_TRUE(array(running, "dropped").empty()) << JsonValue(running).dump();
    const JsonObject desk = outputsOver(sim, deskUid, 20);
    EXPECT_EQ(at(desk, "peaks", 0), 0.0) << "-1e400 dB is silent";
    EXPECT_EQ(at(desk, "peaks", 1), 0.0);
    EXPECT_NEAR(at(desk, "last", 2), 0.5 * 15.848932, 1e-5) << "1e400 dB counts as +24";
    EXPECT_EQ(at(desk, "peaks", 3), 0.0);
    EXPECT_EQ(at(desk, "last", 4), 0.5) << "unity, for comparison";
}

// stats counts the run since it started, and reads zero while idle; the simulator's overload
// request is one overload more.
TEST(RoutingStats, statsCountTheRunAndItsOverloadsAndReadZeroWhileIdle) {
    SimSession sim(scenario());
    const auto stats = [&sim] {
        sim.send({{"cmd", "stats"}});
        const JsonObject event = sim.nextEvent();
        EXPECT_EQ(eventName(event), "stats");
        return event;
    };
    const std::string zeros =
        R"({"event":"stats","cycles":0,"silentCycles":0,"overloads":0,"longestRenderUs":0.0,"load":0.0,"peakLoad":0.0})";
    EXPECT_EQ(JsonValue(stats()).dump(), zeros);

    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    sim.ask({{"op", "wait"}, {"cycles", 20}});
    const JsonObject running = stats();
    EXPECT_GE(readInteger(running, "cycles").value_or(0), 20);
    EXPECT_EQ(readInteger(running, "silentCycles"), 0);
    EXPECT_GT(running.at("longestRenderUs").get<double>(), 0.0);
    EXPECT_GE(running.at("peakLoad").get<double>(), running.at("load").get<double>());
    sim.ask({{"op", "overload"}});
    EXPECT_GE(readInteger(stats(), "overloads").value_or(0), readInteger(running, "overloads").value_or(0) + 1);

    sim.send({{"cmd", "stop"}});
    EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
    EXPECT_EQ(JsonValue(stats()).dump(), zeros);
}

TEST(RoutingStart, inputsThatShowUpLateAreWaitedFor) {
    SimSession sim(scenario(300));
    const auto begin = std::chrono::steady_clock::now();
    const JsonObject running = sim.start(madiUid, deskUid, {route("interface", 8, "madi", 1)});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_EQ(array(running, "dropped").size(), 0u);
}


TEST(RoutingCommands, routesWhileRunningRewritesRunningWithOnlyDroppedNew) {
    SimSession sim(scenario());
    JsonObject running = sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});
    sim.send({{"cmd", "routes"}, {"routes", JsonArray{route("madi", 0, "madi", 1), route("madi", 1, "madi", 1)}}});
    JsonObject again = sim.nextEvent();
    running["dropped"] = JsonArray{0};
    EXPECT_EQ(JsonValue(again).dump(), JsonValue(running).dump());

    sim.send({{"cmd", "routes"}, {"routes", JsonArray{route("madi", 1, "madi", 1), 5}}});
    again = sim.nextEvent();
    EXPECT_EQ(JsonValue(again["dropped"]).dump(), "[]");
}

TEST(RoutingCommands, aNewStartWhileRunningReplacesTheAggregateUnderTheSameUid) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {});
    const JsonObject before = sim.ask({{"op", "state"}});
    sim.start(madiUid, deskUid, {});  // fails the test if a stopped event came first
    settle(sim);
    const JsonObject after = sim.ask({{"op", "state"}});
    ASSERT_EQ(array(after, "aggregates").size(), 1u);
    EXPECT_EQ(array(after, "aggregates")[0]["uid"], array(before, "aggregates")[0]["uid"]);
    EXPECT_NE(array(after, "aggregates")[0]["id"], array(before, "aggregates")[0]["id"]);
    EXPECT_EQ(rateListeners(after), 2u);
}

TEST(RoutingCommands, stopLeavesNothingBehindAndNoLevelsFollowStopped) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});
    sim.send({{"cmd", "stop"}});
    const JsonObject event = sim.nextEvent();
    EXPECT_EQ(JsonValue(event).dump(), R"({"event":"stopped"})");
    expectNothingLeft(sim);
    for (const std::string& line : sim.router().drainLines(400ms)) EXPECT_EQ(line.find("levels"), std::string::npos);
}

TEST(RoutingCommands, quitAndSigtermWhileRunningExitZeroWithoutALine) {
    for (const bool bySignal : {false, true}) {
        SimSession sim(scenario());
        sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});
        if (bySignal) sim.router().signal(SIGTERM);
        else sim.send({{"cmd", "quit"}});
        const auto status = sim.router().waitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        for (const std::string& line : sim.router().drainLines(100ms)) {
            const auto event = decodeObjectLine(line);
            ASSERT_TRUE(event);
            EXPECT_TRUE(eventName(*event) == "levels" || eventName(*event) == "devices") << line;
        }
    }
}

TEST(RoutingCommands, startsStillQueuedAtQuitOrEndOfInputDoNotHoldTheExitUp) {
    // Inputs that never show up: each start would wait its full second for them, and thirty of them
    // queued ahead of the end would keep the process for half a minute.
    for (const bool byQuit : {true, false}) {
        SCOPED_TRACE(byQuit ? "quit" : "end of input");
        SimSession sim(scenario(/*inputDelayMs=*/-1));
        JsonObject start{{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}, {"routes", JsonArray{route("madi", 1, "madi", 1)}}};
        std::string lines;
        for (int i = 0; i < 30; ++i) lines += JsonValue(start).dump() + "\n";
        if (byQuit) lines += "{\"cmd\":\"quit\"}\n";
        sim.router().send(lines);
        if (!byQuit) sim.router().closeInput();
        const auto status = sim.router().waitExit();
        ASSERT_TRUE(status) << "still running 10 s after the end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

TEST(RoutingCommands, aControllerThatStopsReadingWhileRoutingEndsTheProcessWithStatusZero) {
    // Once while a start is under way (its running event meets the closed pipe), once while levels
    // flow: the shutdown waits for the task in progress, then tears down as quit does.
    for (const bool midStart : {true, false}) {
        SimSession sim(scenario());
        if (midStart) {
            sim.send({{"cmd", "start"},
                      {"madi", madiUid},
                      {"interface", deskUid},
                      {"routes", JsonArray{route("madi", 1, "madi", 1)}}});
        } else {
            sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});
            sim.nextLevels();
        }
        sim.router().closeOutput();
        const auto status = sim.router().waitExit();
        ASSERT_TRUE(status) << "mid start: " << midStart;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "mid start: " << midStart << ", killed by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        EXPECT_EQ(sim.router().readAllStderr(100ms), "");
    }
}

TEST(DeviceWatchers, aRoutedDeviceUnpluggedGivesDevicesErrorStoppedInThatOrder) {
    for (const std::string& uid : {madiUid, deskUid}) {
        SimSession sim(scenario());
        sim.start(madiUid, deskUid, {});
        sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
        sim.ask({{"op", "unplug"}, {"uid", uid}});
        std::vector<JsonObject> events = sim.router().readUntil("stopped");
        std::erase_if(events, [](const JsonObject& e) { return eventName(e) == "levels"; });
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(eventName(events[0]), "devices");
        const std::string name = uid == madiUid ? "MADI Card" : "Desk Interface";
        EXPECT_EQ(JsonValue(events[1]).dump(),
                  R"({"event":"error","message":")" + name + R"( was disconnected: routing stopped"})");
        EXPECT_EQ(eventName(events[2]), "stopped");
        expectNothingLeft(sim);
    }
}

TEST(DeviceWatchers, whileIdleAPlugAndAnUnplugEachSendOneDevicesEventUnasked) {
    SimSession sim(scenario());
    sim.ask({{"op", "plug"}, {"device", device("usb-1", "USB", 48000, {2}, {2})}});
    const JsonObject plugged = sim.router().readEvent();
    ASSERT_EQ(eventName(plugged), "devices");
    EXPECT_EQ(array(plugged, "devices").size(), 5u);
    EXPECT_EQ(array(plugged, "devices").back()["uid"], "usb-1");
    sim.ask({{"op", "unplug"}, {"uid", "usb-1"}});
    const JsonObject unplugged = sim.router().readEvent();
    ASSERT_EQ(eventName(unplugged), "devices");
    EXPECT_EQ(array(unplugged, "devices").size(), 4u);
    EXPECT_TRUE(sim.router().drainLines(300ms).empty());

    sim.send({{"cmd", "devices"}});
    EXPECT_EQ(JsonValue(sim.router().readEvent()).dump(), JsonValue(unplugged).dump());
}

TEST(DeviceWatchers, anUnroutedDeviceComingAndGoingOnlySendsDevices) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {});
    sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
    sim.ask({{"op", "unplug"}, {"uid", "sim-spare"}});
    sim.ask({{"op", "plug"}, {"device", device("usb-1", "USB", 48000, {2}, {2})}});
    EXPECT_EQ(devicesEventsOnlyWithin(sim, 500ms), 2);
    EXPECT_EQ(array(sim.ask({{"op", "state"}}), "aggregates").size(), 1u);
}

TEST(DeviceWatchers, aRateChangeOfARoutedDeviceStopsRouting) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {});
    settle(sim);
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 48000}});  // the same rate: nothing happens
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 44100}});
    const JsonObject event = sim.nextEvent();
    EXPECT_EQ(readString(event, "message"),
              "Desk Interface changed to 44.1 kHz: routing stopped. Set both interfaces to 48.0 kHz and start again.");
    EXPECT_EQ(JsonValue(sim.nextEvent()).dump(), R"({"event":"stopped"})");
    expectNothingLeft(sim);

    sim.ask({{"op", "setRate"}, {"uid", madiUid}, {"rate", 96000}});  // after the run: nothing
    expectNextIsAnswerTo(sim, "probe");
}

// The rate listeners of the device list: how many each device holds, by UID.
std::map<std::string, int> rateListenersByUid(SimSession& sim) {
    std::map<std::string, int> count;
    const JsonObject state = sim.ask({{"op", "state"}});
    for (const JsonValue& listener : array(state, "listeners"))
        if (listener.value("selector", "") == "nsrt") ++count[listener.value("uid", "")];
    return count;
}

double listedRate(const JsonObject& devices, const std::string& uid) {
    for (const JsonValue& listed : array(devices, "devices"))
        if (listed.value("uid", "") == uid) return listed.value("rate", -1.0);
    return -1.0;
}

TEST(DeviceWatchers, whileIdleARateChangeOfAListedDeviceSendsDevicesWithTheNewRate) {
    SimSession sim(scenario());
    struct Case {
        std::string uid;
        JsonValue rate;
        double listed;
    };
    const Case cases[] = {{"sim-spare", 44100, 44100.0}, {deskUid, 96000, 96000.0}, {"sim-spare", nullptr, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid + " " + c.rate.dump());
        sim.ask({{"op", "setRate"}, {"uid", c.uid}, {"rate", c.rate}});
        const JsonObject devices = sim.router().readEvent();
        ASSERT_EQ(eventName(devices), "devices");
        EXPECT_EQ(listedRate(devices, c.uid), c.listed);
    }
    // The rate it already shows: nothing.
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 96000}});
    expectNextIsAnswerTo(sim, "probe");
    EXPECT_TRUE(sim.router().drainLines(300ms).empty());

    // A device plugged in later is watched too, and one unplugged gives its listener back.
    sim.ask({{"op", "plug"}, {"device", device("usb-1", "USB", 48000, {2}, {2})}});
    EXPECT_EQ(eventName(sim.router().readEvent()), "devices");
    sim.ask({{"op", "setRate"}, {"uid", "usb-1"}, {"rate", 88200}});
    EXPECT_EQ(listedRate(sim.router().readEvent(), "usb-1"), 88200.0);
    EXPECT_EQ(rateListenersByUid(sim)["usb-1"], 1);
    sim.ask({{"op", "unplug"}, {"uid", "usb-1"}});
    EXPECT_EQ(eventName(sim.router().readEvent()), "devices");
    const std::map<std::string, int> listeners = rateListenersByUid(sim);
    EXPECT_EQ(listeners, (std::map<std::string, int>{{madiUid, 1}, {deskUid, 1}, {"sim-slow", 1}, {"sim-spare", 1}}));
}

TEST(DeviceWatchers, whileRoutingAnUnroutedDevicesRateSendsDevicesAndARoutedOnesEndsTheRunBeforeDevicesFollow) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {});
    settle(sim);
    sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
    sim.ask({{"op", "setRate"}, {"uid", "sim-spare"}, {"rate", 44100}});
    EXPECT_EQ(devicesEventsOnlyWithin(sim, 500ms), 1);
    EXPECT_EQ(aggregatesListed(sim), 1u);

    // The run's own watcher speaks first; the list that follows the aggregate's removal has the rate.
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 44100}});
    std::vector<JsonObject> events = sim.router().readUntil("devices");
    std::erase_if(events, [](const JsonObject& e) { return eventName(e) == "levels"; });
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(eventName(events[0]), "error");
    EXPECT_EQ(eventName(events[1]), "stopped");
    EXPECT_EQ(listedRate(events[2], deskUid), 44100.0);
}

TEST(DeviceWatchers, aRoutedDeviceIsMissedEvenWhenAnotherSharesItsName) {
    JsonObject twins = scenario();
    twins["devices"].push_back(device("sim-desk-2", "Desk Interface", 48000, {2}, {2}));
    SimSession sim(twins);
    sim.start(madiUid, deskUid, {});
    sim.ask({{"op", "unplug"}, {"uid", deskUid}});
    const JsonObject event = sim.nextEvent();
    EXPECT_EQ(readString(event, "message"), "Desk Interface was disconnected: routing stopped");
    EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
}

// Against hardware that applies changes late and notifies in batches, as Core Audio may.

JsonObject lateScenario(std::initializer_list<std::pair<const std::string, JsonValue>> settings) {
    JsonObject s = scenario();
    for (const auto& [key, value] : settings) s[key] = value;
    return s;
}


TEST(CoreAudioAsynchrony, aRestartWaitsForTheLingeringAggregateOfTheRunBefore) {
    SimSession sim(lateScenario({{"destroyDelayMs", 1500}}));
    sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});
    sim.send({{"cmd", "stop"}});
    EXPECT_EQ(JsonValue(sim.nextEvent()).dump(), R"({"event":"stopped"})");
    // Stopping did not wait for the aggregate to go: it is still there.
    EXPECT_EQ(aggregatesListed(sim), 1u);

    sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});  // after stop
    settle(sim);
    sim.start(madiUid, deskUid, {route("madi", 1, "madi", 1)});  // while running
    settle(sim);
    const JsonObject state = sim.ask({{"op", "state"}});
    ASSERT_EQ(array(state, "aggregates").size(), 1u);
    EXPECT_EQ(JsonValue(array(state, "aggregates")[0]["procs"]).dump(), R"([{"running":true}])");
    EXPECT_EQ(rateListeners(state), 2u);
}

TEST(CoreAudioAsynchrony, anAggregateThatOutstaysTheWaitFailsTheStartAsCouldNotCombine) {
    SimSession sim(lateScenario({{"destroyDelayMs", 6000}}));
    sim.start(madiUid, deskUid, {});
    sim.send({{"cmd", "stop"}});
    EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
    sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}});
    const JsonObject event = sim.nextEvent(std::chrono::seconds(10));
    EXPECT_EQ(readString(event, "message"), "Couldn\u2019t combine the interfaces (Core Audio error 1852797029)");
    expectNextIsAnswerTo(sim, "probe");
}

TEST(CoreAudioAsynchrony, runningReportsTheFrameSizeInEffectWhenItIsAppliedLate) {
    struct Case {
        std::int64_t requested;
        std::int64_t inEffect;
        double latencyMs;  // desk input 10 + 5, MADI output 20 + 9, two buffers, at 48 kHz
    };
    const Case cases[] = {{128, 128, 6.3}, {8, 15, 1.5}, {100000, 4096, 171.6}};
    SimSession sim(lateScenario({{"frameSizeDelayMs", 300}, {"defaultFrameSize", 512}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const JsonObject running = sim.start(madiUid, deskUid, {}, c.requested);
        EXPECT_EQ(running.at("buffer"), c.inEffect);
        EXPECT_EQ(running.at("latencyMs"), c.latencyMs);
        settle(sim);
        EXPECT_EQ(array(sim.ask({{"op", "state"}}), "aggregates")[0]["frameSize"], c.inEffect);
    }
}

TEST(CoreAudioAsynchrony, routesToOutputsThatShowUpLateAreKept) {
    SimSession sim(lateScenario({{"outputDelayMs", 300}}));
    const JsonObject running =
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 8), route("interface", 1, "madi", 64)});
    EXPECT_EQ(JsonValue(running.at("dropped")).dump(), "[]");
    sim.ask({{"op", "wait"}, {"cycles", 20}});
    sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    sim.ask({{"op", "wait"}, {"cycles", 20}});
    EXPECT_EQ(sim.ask({{"op", "outputs"}, {"uid", deskUid}})["peaks"][7], 0.5);
}

TEST(CoreAudioAsynchrony, aRoutedDeviceThatLeftAndCameBackBeforeTheWatcherRanStopsRouting) {
    for (const std::string returningName : {"Desk Interface", "Desk Interface II"}) {
        SCOPED_TRACE(returningName);
        SimSession sim(lateScenario({{"coalesceMs", 300}}));
        sim.start(madiUid, deskUid, {});
        settle(sim);
        sim.ask({{"op", "unplug"}, {"uid", deskUid}});
        sim.ask({{"op", "plug"}, {"device", device(deskUid, returningName, 48000, {2, 2, 2, 2}, {2, 2, 2, 2})}});
        const JsonObject event = sim.nextEvent();
        EXPECT_EQ(readString(event, "message"), "Desk Interface was disconnected: routing stopped");
        EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
        expectNothingLeft(sim);
    }
}

TEST(CoreAudioAsynchrony, notificationsOfAValueThatEndsWhereItStartedChangeNothing) {
    SimSession sim(lateScenario({{"coalesceMs", 300}}));
    sim.start(madiUid, deskUid, {});
    settle(sim);
    sim.router().drainLines(500ms);  // the devices event of the aggregate's creation
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 44100}});
    sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", 48000}});
    sim.ask({{"op", "plug"}, {"device", device("usb-1", "USB", 48000, {2}, {2})}});
    sim.ask({{"op", "unplug"}, {"uid", "usb-1"}});
    EXPECT_EQ(devicesEventsOnlyWithin(sim, 900ms), 1);
    expectNextIsAnswerTo(sim, "probe");
    EXPECT_EQ(aggregatesListed(sim), 1u);
}

// Against hardware that fails as Core Audio does on real Macs.

const std::string microphoneOff =
    "Microphone access is off: allow Korvane in System Settings \u203a Privacy & Security \u203a Microphone and start again.";

JsonObject stateOf(SimSession& sim) { return sim.ask({{"op", "state"}}); }

// The peak of each listed output channel of the device over `cycles` fresh cycles.
std::vector<double> peaksOver(SimSession& sim, const std::string& uid, const std::vector<std::size_t>& channels,
                              std::int64_t cycles = 20) {
    sim.ask({{"op", "outputs"}, {"uid", uid}});
    sim.ask({{"op", "wait"}, {"cycles", cycles}});
    const JsonObject outputs = sim.ask({{"op", "outputs"}, {"uid", uid}});
    std::vector<double> peaks;
    for (const std::size_t channel : channels) peaks.push_back(array(outputs, "peaks").at(channel - 1).get<double>());
    return peaks;
}

// The error and stopped a watcher ends a run with; nothing of the run is left after them.
void expectRunEndsWith(SimSession& sim, const std::string& message) {
    const JsonObject error = sim.nextEvent();
    EXPECT_EQ(eventName(error), "error");
    EXPECT_EQ(readString(error, "message"), message);
    EXPECT_EQ(JsonValue(sim.nextEvent()).dump(), R"({"event":"stopped"})");
    expectNothingLeft(sim);
}

TEST(MicrophoneAccess, aStartWithAccessDeniedOrRestrictedFailsBeforeMakingAnAggregate) {
    for (const std::string access : {"denied", "restricted"}) {
        SCOPED_TRACE(access);
        JsonObject settings = scenario();
        settings["microphone"] = access;
        SimSession sim(settings);
        sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}});
        EXPECT_EQ(readString(sim.nextEvent(), "message"), microphoneOff);
        expectNextIsAnswerTo(sim, "probe");  // no stopped, and no devices event: no aggregate came and went
        expectNothingLeft(sim);
        EXPECT_EQ(JsonValue(stateOf(sim)["microphone"]).dump(), R"({"access":")" + access + R"(","asked":false})");
    }
}

// The first minute of a new user: the start asks, the inputs are silent until the person allows,
// and sound flows from then on; access taken away in System Settings ends the run as a refusal
// at the prompt would.
TEST(MicrophoneAccess, aStartNotYetAllowedAsksRunsSilentUntilConsentAndStopsWhenAccessIsWithdrawn) {
    JsonObject settings = scenario();
    settings["microphone"] = "notDetermined";
    SimSession sim(settings);
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    EXPECT_EQ(JsonValue(stateOf(sim)["microphone"]).dump(), R"({"access":"notDetermined","asked":true})");
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.0});

    sim.ask({{"op", "microphone"}, {"access", "authorized"}});
    sim.ask({{"op", "wait"}, {"cycles", 2}});
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5});
    expectNextIsAnswerTo(sim, "probe");

    sim.ask({{"op", "microphone"}, {"access", "denied"}});
    expectRunEndsWith(sim, microphoneOff);
}

TEST(MicrophoneAccess, aRefusalAtThePromptStopsRouting) {
    for (const std::string access : {"denied", "restricted"}) {
        SCOPED_TRACE(access);
        JsonObject settings = scenario();
        settings["microphone"] = "notDetermined";
        SimSession sim(settings);
        sim.start(madiUid, deskUid, {});
        settle(sim);
        sim.ask({{"op", "microphone"}, {"access", access}});
        expectRunEndsWith(sim, microphoneOff);
    }
}

TEST(AggregateLayout, aSubDeviceThatNeverJoinsFailsTheStartNamingItAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        std::string missing;
    };
    const Case cases[] = {
        {"the MADI device", [](JsonObject& s) { s["devices"][0]["joinDelayMs"] = -1; }, "MADI Card"},
        {"the interface", [](JsonObject& s) { s["devices"][1]["joinDelayMs"] = -1; }, "Desk Interface"},
        // No inputs of either ever show up: both are missing, and the interface is named, as when
        // both leave the list.
        {"every input", [](JsonObject& s) { s["inputDelayMs"] = -1; }, "Desk Interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject settings = scenario();
        c.change(settings);
        SimSession sim(settings);
        const auto begin = std::chrono::steady_clock::now();
        sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}, {"routes", JsonArray{route("madi", 1, "madi", 1)}}});
        EXPECT_EQ(readString(sim.nextEvent(), "message"),
                  "Couldn\u2019t combine the interfaces: " + c.missing + " didn\u2019t join. Check its connection and start again.");
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms) << "the sub-devices had their time to join";
        expectNextIsAnswerTo(sim, "probe");
        expectNothingLeft(sim);
    }
}

TEST(AggregateLayout, aMadiDeviceThatJoinsAfterTheInterfaceIsWaitedForAndEachSideReachesItsOwnChannels) {
    JsonObject settings = scenario();
    settings["devices"][0]["joinDelayMs"] = 300;  // the interface's buffers come first, alone
    SimSession sim(settings);
    const auto begin = std::chrono::steady_clock::now();
    const JsonObject running =
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 2), route("interface", 1, "madi", 64)});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_EQ(JsonValue(running.at("dropped")).dump(), "[]");
    EXPECT_EQ(peaksOver(sim, deskUid, {1, 2}), (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(peaksOver(sim, madiUid, {1, 64}), (std::vector<double>{0.0, 0.125}));
}

TEST(AggregateLayout, aStreamLayoutChangeOfEitherDeviceStopsRoutingNamingIt) {
    struct Case {
        std::string uid;
        JsonObject change;
        std::string name;
    };
    const Case cases[] = {
        {deskUid, {{"inputs", JsonArray{2, 2, 2}}}, "Desk Interface"},
        {madiUid, {{"outputs", JsonArray{32, 32}}}, "MADI Card"},
        {deskUid, {{"outputs", nullptr}}, "Desk Interface"},  // unreadable from now on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSession sim(scenario());
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
        settle(sim);
        // The same layout again notifies, and changes nothing.
        sim.ask({{"op", "setStreams"}, {"uid", deskUid}, {"inputs", JsonArray{2, 2, 2, 2}}});
        expectNextIsAnswerTo(sim, "probe");
        JsonObject request = c.change;
        request["op"] = "setStreams";
        request["uid"] = c.uid;
        sim.ask(request);
        expectRunEndsWith(sim, c.name + " changed its channels: routing stopped. Start again.");
    }
}

TEST(DeviceLife, aRoutedDeviceThatDiesStopsRoutingAsDisconnected) {
    for (const std::string& uid : {madiUid, deskUid}) {
        SimSession sim(scenario());
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
        settle(sim);
        sim.ask({{"op", "die"}, {"uid", uid}});
        expectRunEndsWith(sim, (uid == madiUid ? "MADI Card" : "Desk Interface") + std::string(" was disconnected: routing stopped"));
    }
}

TEST(DeviceLife, aRateThatCannotBeReadIsADisconnectionNeverARateOfZero) {
    // The device goes with its rate notified first, or stays listed with its rate unreadable.
    for (const bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "unreadable");
        JsonObject settings = scenario();
        settings["unplugNotifiesRateFirst"] = true;
        SimSession sim(settings);
        sim.start(madiUid, deskUid, {});
        settle(sim);
        sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
        if (unplugged) sim.ask({{"op", "unplug"}, {"uid", deskUid}});
        else sim.ask({{"op", "setRate"}, {"uid", deskUid}, {"rate", nullptr}});
        std::vector<JsonObject> events = sim.router().readUntil("stopped");
        std::erase_if(events, [](const JsonObject& e) { return eventName(e) == "levels"; });
        // Unplugged, the devices event comes first, as for any device that leaves.
        ASSERT_EQ(events.size(), unplugged ? 3u : 2u);
        if (unplugged) {
            EXPECT_EQ(eventName(events.front()), "devices");
        }
        EXPECT_EQ(readString(events[events.size() - 2], "message"), "Desk Interface was disconnected: routing stopped");
        expectNothingLeft(sim);
    }
}

TEST(DeviceLife, aRestartOfTheAudioSystemStopsRoutingLeavesNothingAndTheNextStartWorks) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    settle(sim);
    sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
    sim.ask({{"op", "resetSystem"}});
    std::vector<JsonObject> events = sim.router().readUntil("stopped");
    std::erase_if(events, [](const JsonObject& e) { return eventName(e) == "levels"; });
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(eventName(events[0]), "devices");
    EXPECT_EQ(array(events[0], "devices").size(), 4u);  // every device, back under a new id
    EXPECT_EQ(readString(events[1], "message"), "The audio system restarted: routing stopped. Start again.");
    expectNothingLeft(sim);

    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    settle(sim);
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5});
}

TEST(FrameSize, aRequestOutsideTheRangeIsClampedBeforeItIsWrittenWhereTheHardwareRefusesIt) {
    JsonObject settings = scenario();
    settings["frameSizeOutOfRange"] = "reject";
    settings["defaultFrameSize"] = 512;
    SimSession sim(settings);
    const std::pair<std::int64_t, std::int64_t> cases[] = {{8, 15}, {100000, 4096}, {256, 256}};
    for (const auto& [requested, inEffect] : cases) {
        SCOPED_TRACE(requested);
        EXPECT_EQ(sim.start(madiUid, deskUid, {}, requested).at("buffer"), inEffect);
        settle(sim);
        EXPECT_EQ(array(stateOf(sim), "aggregates")[0]["frameSize"], inEffect);
    }
}

}  // namespace
