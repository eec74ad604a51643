// Routing through the simulated aggregate device, end to end: the router as the controller sees it,
// the simulator's state and outputs as the hardware would show them.
#include "support/sim_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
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

// The devices events written before the answer to a probe sent now, failing the test on any other
// event but levels. The simulator's changes notify before its reply, and the router handles the
// notifications in order, so every devices event they cause comes before the answer, however slow
// the machine.
int devicesEventsBeforeAnswer(SimSession& sim) {
    sim.send({{"cmd", "probe"}});
    int devices = 0;
    for (;;) {
        const std::optional<std::string> line = sim.router().readLine();
        if (!line) {
            ADD_FAILURE() << "no answer to the probe";
            return devices;
        }
        const JsonObject event = decodeObjectLine(*line).value_or(JsonObject{});
        const std::string name = eventName(event);
        if (name == "error" && readString(event, "message") == "Unknown command probe") return devices;
        EXPECT_TRUE(name == "devices" || name == "levels") << *line;
        devices += name == "devices";
    }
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
        // 'stop' from any call: the audio server has gone, which no status number says better.
        {"server gone at the aggregate", {{"call", "createAggregate"}, {"status", 1937010544}}, pair,
         "The audio server isn\u2019t running"},
        {"server gone at the IO procedure", {{"call", "createIOProc"}, {"status", 1937010544}}, pair,
         "The audio server isn\u2019t running"},
        {"server gone at the start", {{"call", "startDevice"}, {"status", 1937010544}}, pair,
         "The audio server isn\u2019t running"},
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
              R"("madi":"MADI Card","dropped":[1,3],"clock":"sim-madi"})");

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

// A stop fades every route out, and the IO stops only once the fade has reached the converters, a
// buffer, the output latency and the safety offset after the cycle that rendered its last frame: what
// both devices played ends on the ramp's zero, with no step. At a small buffer, a large one, and one
// that the hardware grew to only after the start read back its size (so the wait must follow the
// cycles as they run). Desk output 1 carries MADI input 1 (0.5), MADI output 3 MADI input 2 (0.25).
TEST(RoutingFades, whatTheConvertersPlayEndsOnTheFadesZeroAtEveryBufferSize) {
    struct Case {
        const char* what;
        std::int64_t buffer;
        JsonObject settings;
    };
    const Case cases[] = {
        {"64 frames", 64, {}},
        {"1024 frames", 1024, {}},
        {"1024 frames from 1.5 s on, after a start that read back 64", 1024,
         {{"defaultFrameSize", 64}, {"frameSizeDelayMs", 1500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimSession sim(with(scenario(), c.settings));
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1), route("madi", 2, "madi", 3)}, c.buffer);
        const auto frameSize = [&sim] {
            const JsonObject state = sim.ask({{"op", "state"}});
            const JsonArray& aggregates = array(state, "aggregates");
            return aggregates.empty() ? 0 : aggregates[0].value("frameSize", 0);
        };
        for (const auto until = std::chrono::steady_clock::now() + 5s;
             frameSize() != c.buffer && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(frameSize(), c.buffer);
        // Faded in (20 ms), and played: 40 ms and the latencies are within 2 cycles of 1024 frames.
        sim.ask({{"op", "wait"}, {"cycles", c.buffer == 64 ? 40 : 4}});
        EXPECT_EQ(at(sim.ask({{"op", "outputs"}, {"uid", deskUid}}), "played", 0), 0.5);
        EXPECT_EQ(at(sim.ask({{"op", "outputs"}, {"uid", madiUid}}), "played", 2), 0.25);

        sim.send({{"cmd", "stop"}});
        EXPECT_EQ(eventName(sim.nextEvent()), "stopped");
        const JsonObject desk = sim.ask({{"op", "outputs"}, {"uid", deskUid}});
        const JsonObject madi = sim.ask({{"op", "outputs"}, {"uid", madiUid}});
        EXPECT_EQ(at(desk, "played", 0), 0.0);
        EXPECT_EQ(at(madi, "played", 2), 0.0);
        EXPECT_LE(at(desk, "maxStep", 0), 0.5 / 960 * 1.01);
        EXPECT_LE(at(madi, "maxStep", 2), 0.25 / 960 * 1.01);
    }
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

// Four tables of 256 new routes sent 50 ms apart, within fades of a second, fill the router's room
// for routes fading out: those longest gone finish early, on a short ramp, so no output steps; a
// second later the last table sounds whole.
TEST(RoutingFades, tablesChangedFasterThanTheirFadesEndNeverClick) {
    JsonObject withInputs = scenario();
    withInputs["devices"][0]["signals"] = JsonArray(18, 0.25);  // MADI inputs 1 to 18: all the tables read
    SimSession sim(withInputs);
    // Input j / 72 to output j % 72, over both sides: no two routes of the five tables alike.
    const auto table = [](std::int64_t t) {
        JsonArray routes;
        for (std::int64_t j = t * 256; j < (t + 1) * 256; ++j) {
            const std::int64_t out = j % 72;
            routes.push_back(route("madi", j / 72 + 1, out < 64 ? "madi" : "interface", out < 64 ? out + 1 : out - 63));
        }
        return routes;
    };
    sim.send({{"cmd", "start"}, {"madi", madiUid}, {"interface", deskUid}, {"routes", table(0)}, {"fade", 0}});
    EXPECT_EQ(eventName(sim.nextEvent()), "running");
    sim.ask({{"op", "wait"}, {"cycles", 4}});
    for (const std::string& uid : {madiUid, deskUid}) sim.ask({{"op", "outputs"}, {"uid", uid}});
    for (std::int64_t t = 1; t <= 4; ++t) {
        sim.send({{"cmd", "routes"}, {"routes", table(t)}, {"fade", 1000}});
        EXPECT_EQ(eventName(sim.nextEvent()), "running");
        std::this_thread::sleep_for(50ms);
    }
    // 900 cycles (1.2 s) and every fade is over. Counted a hundred at a time: 256 fading routes in a
    // sanitizer's build on a loaded machine may render slower than real time, and the simulator
    // gives a wait 5 s.
    for (int waited = 0; waited < 900; waited += 100) sim.ask({{"op", "wait"}, {"cycles", 100}});
    std::vector<double> maxSteps, last;
    for (const std::string& uid : {madiUid, deskUid}) {
        const JsonObject outputs = sim.ask({{"op", "outputs"}, {"uid", uid}});
        for (const JsonValue& step : array(outputs, "maxStep")) maxSteps.push_back(step.get<double>());
        for (const JsonValue& sample : array(outputs, "last")) last.push_back(sample.get<double>());
    }
    ASSERT_EQ(last.size(), 72u);
    // A route cut at once steps by its 0.25 at the gain it had reached; hurried, by 0.25 ÷ 480.
    EXPECT_LT(*std::max_element(maxSteps.begin(), maxSteps.end()), 0.01) << JsonValue(maxSteps).dump();
    for (std::size_t o = 0; o < 72; ++o) {
        std::int64_t feeding = 0;
        for (std::int64_t j = 4 * 256; j < 5 * 256; ++j) feeding += j % 72 == std::int64_t(o);
        EXPECT_EQ(last[o], 0.25 * double(feeding)) << "output " << o;
    }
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

// A fader being dragged: 50 tables a second, the same route at a gain that moves. Its meter shows
// its source, a steady -6 dBFS, in every levels event: no table loses the peaks raised before it.
TEST(RoutingGains, aMeterMissesNoPeakWhileItsRoutesGainMovesFiftyTimesASecond) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)}, 512);
    int levels = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int k = 1; k <= 100; ++k) {
        const JsonObject moved = with(route("madi", 1, "interface", 1), {{"gain", -0.5 * (k % 24)}});
        sim.send({{"cmd", "routes"}, {"routes", JsonArray{moved}}});
        const auto left = begin + k * 20ms - std::chrono::steady_clock::now();
        for (const std::string& line :
             sim.router().drainLines(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 0ms))) {
            const JsonObject event = decodeObjectLine(line).value_or(JsonObject{});
            if (eventName(event) != "levels") {
                EXPECT_TRUE(eventName(event) == "running" || eventName(event) == "devices") << line;
                continue;
            }
            ++levels;
            EXPECT_EQ(event.at("peaks"), JsonArray{-6.0}) << line;
        }
    }
    EXPECT_GE(levels, 15);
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
        R"({"event":"stats","cycles":0,"silentCycles":0,"overloads":0,"longestRenderUs":0.0,"load":0.0,"peakLoad":0.0,)"
        R"("buffer":0,"latencyMs":0.0,"invalidSamples":0})";
    EXPECT_EQ(JsonValue(stats()).dump(), zeros);

    const JsonObject started = sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)}, 128);
    sim.ask({{"op", "wait"}, {"cycles", 20}});
    const JsonObject running = stats();
    EXPECT_GE(readInteger(running, "cycles").value_or(0), 20);
    EXPECT_EQ(readInteger(running, "silentCycles"), 0);
    EXPECT_GT(running.at("longestRenderUs").get<double>(), 0.0);
    EXPECT_GE(running.at("peakLoad").get<double>(), running.at("load").get<double>());
    EXPECT_EQ(readInteger(running, "invalidSamples"), 0);
    // The buffer size and the latency in effect, which nothing has changed since the start.
    EXPECT_EQ(running.at("buffer"), 128);
    EXPECT_EQ(running.at("buffer"), started.at("buffer"));
    EXPECT_EQ(running.at("latencyMs"), started.at("latencyMs"));
    sim.ask({{"op", "overload"}});
    EXPECT_GE(readInteger(stats(), "overloads").value_or(0), readInteger(running, "overloads").value_or(0) + 1);

    // An infinite input sample never reaches an output: the device gets 0, and stats counts it.
    sim.ask({{"op", "signal"}, {"uid", madiUid}, {"channel", 1}, {"value", 1e39}});
    sim.ask({{"op", "wait"}, {"cycles", 2}});
    const JsonObject desk = outputsOver(sim, deskUid, 4);
    EXPECT_EQ(at(desk, "peaks", 0), 0.0);
    EXPECT_GE(readInteger(stats(), "invalidSamples").value_or(0), 4 * 64);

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

// The resident memory of a process in KiB, where /proc tells it.
std::optional<long> residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return std::nullopt;
}

// A controller's writing side at full speed: pairs of commands, a probe answered with an error that
// names it ("n" and the pair's number, from 0) and stats, as fast as the router's standard input
// takes them, until stopped.
class Flood {
public:
    explicit Flood(ChildProcess& router)
        : router_(router), thread_([this] {
              for (std::int64_t n = 0; !stopping_;) {
                  std::string chunk;
                  for (const std::int64_t end = n + 64; n < end; ++n)
                      chunk += R"({"cmd":"n)" + std::to_string(n) + R"("})" + "\n" + R"({"cmd":"stats"})" + "\n";
                  router_.send(chunk);  // blocks while the router takes no more; returns once it has gone
                  sent_ = n;
              }
              done_ = true;
          }) {}
    // A router that still takes nothing when a test gives up would hold the writer for good: then
    // it goes.
    ~Flood() {
        stop();
        for (int k = 0; k < 200 && !done_; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done_) router_.signal(SIGKILL);
        thread_.join();
    }

    // Pairs written whole.
    std::int64_t sent() const { return sent_; }
    // The pairs being written are the last; done() once they are, which needs the router to take them.
    void stop() { stopping_ = true; }
    bool done() const { return done_; }

private:
    ChildProcess& router_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::int64_t> sent_{0};
    std::thread thread_;
};

// A controller that stops reading for ten seconds while it sends as fast as the pipe takes its
// commands. The router stops taking them once its answers wait, so the pipe pushes back and nothing
// in the router grows; read again, every answer comes, once and in order, and the meters are
// current: of the readings taken while nothing could be written, only the last comes.
TEST(RoutingCommands, aControllerThatStopsReadingHoldsTheRouterFlatThenGetsEveryAnswerOnceInOrderAndCurrentLevels) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});  // MADI input 1 carries 0.5: -6.0 dB
    ChildProcess& router = sim.router();
    const auto setInput = [&](double value) { sim.ask({{"op", "signal"}, {"uid", madiUid}, {"channel", 1}, {"value", value}}); };

    std::int64_t answered = 0;  // pairs whose two answers came, in order
    bool statsNext = false;
    std::string firstFault;       // the first line out of order, if any
    std::vector<double> levels;  // of the route, as read
    const auto readOne = [&](std::chrono::milliseconds timeout) {
        const auto line = router.readLine(timeout);
        if (!line) return false;
        const JsonObject event = parseOutputLine(*line).value_or(JsonObject{});
        const std::string name = eventName(event);
        bool inOrder = true;
        if (name == "levels") {
            levels.push_back(event.at("peaks").at(0).get<double>());
        } else if (name == "error") {
            inOrder = !statsNext && readString(event, "message") == "Unknown command n" + std::to_string(answered);
            statsNext = true;
        } else if (name == "stats") {
            inOrder = statsNext;
            statsNext = false;
            ++answered;
        } else {
            inOrder = name == "devices";
        }
        if (!inOrder && firstFault.empty()) firstFault = *line + " after " + std::to_string(answered) + " pairs";
        return true;
    };

    Flood flood(router);
    while (answered < 500) ASSERT_TRUE(readOne(5s)) << "the answers stopped";

    // The controller stops reading. Within a second or so (longer in a sanitizer's build) the pipes
    // and the router's bounded queues are full; from then on nothing may grow and nothing more can
    // be written. The input reads -18.1 dB from the fifth second to the ninth, -12.0 after.
    const auto stopped = std::chrono::steady_clock::now();
    const std::int64_t sentAtStop = flood.sent();
    std::this_thread::sleep_until(stopped + 5s);
    const std::optional<long> before = residentKib(router.pid());
    setInput(0.125);
    std::this_thread::sleep_until(stopped + 9s);
    setInput(0.25);
    std::this_thread::sleep_until(stopped + 10s);
    const std::optional<long> after = residentKib(router.pid());
    const std::int64_t sentWhileStopped = flood.sent() - sentAtStop;

    levels.clear();
    const auto resumed = std::chrono::steady_clock::now();
    flood.stop();
    while (!(flood.done() && answered == flood.sent() && !statsNext))
        if (!readOne(5s)) break;
    const auto caughtUp = std::chrono::steady_clock::now();

    EXPECT_EQ(firstFault, "");
    EXPECT_EQ(answered, flood.sent()) << "every answer, each once";
    // Two pipes of 64 KiB and the router's queues (64 KiB of answers, 64 commands) hold about 3,000
    // pairs; a router that kept reading would have taken over 100,000.
    EXPECT_LT(sentWhileStopped, 10000) << "the pipe pushes back";
    // The tolerance is for the allocator's pages coming and going: the unbounded queue this replaced
    // grew 9 MB a second.
    if (before && after) {
        EXPECT_LT(*after - *before, 2048) << "KiB resident, from " << *before;
    }

    // First what the pipe and the writer held when the controller stopped, from before the change
    // (how many depends on how fast it had been reading); then the last reading of the stop, and
    // those taken since. A backlog would have brought the forty readings of -18.1 dB.
    const auto old = std::count(levels.begin(), levels.end(), -6.0);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), -18.1), 0) << JsonValue(levels).dump();
    EXPECT_LE(levels.size(), std::size_t(old + 2 + (caughtUp - resumed) / 100ms)) << JsonValue(levels).dump();
    EXPECT_EQ(sim.nextLevels().at("peaks").at(0), -12.0);
}

// The main queue never waits for the controller: with its answers unread, a routed device that
// leaves still ends the run, and SIGTERM still ends the process.
TEST(RoutingCommands, aControllerThatStopsReadingHoldsUpNeitherTheWatchersNorSigterm) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    Flood flood(sim.router());
    std::this_thread::sleep_for(1s);  // far more answers than the pipe holds, none read
    sim.ask({{"op", "unplug"}, {"uid", deskUid}});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (aggregatesListed(sim) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(aggregatesListed(sim), 0u) << "the run ended with nobody reading";
    sim.router().signal(SIGTERM);
    const auto status = sim.router().waitExit();
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(DeviceWatchers, aRoutedDeviceUnpluggedGivesDevicesErrorStoppedInThatOrder) {
    for (const std::string& uid : {madiUid, deskUid}) {
        SimSession sim(scenario());
        sim.start(madiUid, deskUid, {});
        settle(sim);  // the devices event of the aggregate's creation is out before the answer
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
    settle(sim);  // the devices event of the aggregate's creation is out before the answer
    sim.router().drainLines(200ms);  // the devices event of the aggregate's creation
    sim.ask({{"op", "unplug"}, {"uid", "sim-spare"}});
    sim.ask({{"op", "plug"}, {"device", device("usb-1", "USB", 48000, {2}, {2})}});
    EXPECT_EQ(devicesEventsBeforeAnswer(sim), 2);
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
    EXPECT_EQ(devicesEventsBeforeAnswer(sim), 1);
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

// The cycle watchdog. The clock master that stalls stops the aggregate's cycles without a word, as
// a MADI card that loses its clock source does: 500 ms without a cycle (at these buffer sizes) end
// the run, naming the device; anything shorter is no more than a dropout.
const std::string madiStopped = "MADI Card stopped running: routing stopped. Check its clock source and start again.";

TEST(CycleWatchdog, aShortStallChangesNothingALongOneEndsTheRunAndOnceTheClockRunsAStartWorks) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    settle(sim);
    sim.ask({{"op", "stall"}, {"uid", madiUid}, {"ms", 200}});
    devicesEventsOnlyWithin(sim, 1000ms);
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5}) << "the run goes on";

    sim.ask({{"op", "stall"}, {"uid", madiUid}, {"ms", -1}});
    expectRunEndsWith(sim, madiStopped);

    // A start after which no cycle comes is caught the same way.
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    expectRunEndsWith(sim, madiStopped);

    sim.ask({{"op", "stall"}, {"uid", madiUid}, {"ms", 0}});
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    settle(sim);
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5});
    devicesEventsOnlyWithin(sim, 700ms);
}

TEST(CycleWatchdog, aStalledFollowerLeavesTheRunGoingWithItsInputsSilentAndNothingPlayedOnIt) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1), route("interface", 1, "madi", 1)});
    settle(sim);
    sim.ask({{"op", "stall"}, {"uid", deskUid}, {"ms", -1}});
    devicesEventsOnlyWithin(sim, 800ms);
    sim.ask({{"op", "outputs"}, {"uid", deskUid}});
    EXPECT_EQ(peaksOver(sim, madiUid, {1}), std::vector<double>{0.0}) << "the desk's input carries zeros";
    EXPECT_EQ(readInteger(sim.ask({{"op", "outputs"}, {"uid", deskUid}}), "cycles"), 0) << "the desk plays nothing";

    sim.ask({{"op", "stall"}, {"uid", deskUid}, {"ms", 0}});
    EXPECT_EQ(peaksOver(sim, madiUid, {1}), std::vector<double>{0.125});
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5});
}

// Cycles that stop have a cause the hardware may tell before its notification comes (here held back
// 10 s, longer than the wait for the event): the watchdog tells that cause rather than its own.
TEST(CycleWatchdog, aCauseTheHardwareCanTellAlreadyIsToldInsteadOfTheStoppedClock) {
    struct Case {
        const char* name;
        JsonObject request;
        std::string message;
    };
    const Case cases[] = {
        {"a rate change", {{"op", "setRate"}, {"uid", deskUid}, {"rate", 44100}},
         "Desk Interface changed to 44.1 kHz: routing stopped. Set both interfaces to 48.0 kHz and start again."},
        {"a death", {{"op", "die"}, {"uid", deskUid}}, "Desk Interface was disconnected: routing stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject settings = scenario();
        settings["coalesceMs"] = 10000;
        SimSession sim(settings);
        sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
        settle(sim);
        sim.ask({{"op", "stall"}, {"uid", madiUid}, {"ms", -1}});
        sim.ask(c.request);
        EXPECT_EQ(readString(sim.nextEvent(), "message"), c.message);
        EXPECT_EQ(JsonValue(sim.nextEvent()).dump(), R"({"event":"stopped"})");
    }
}

// A process that was itself held up (a stopped process, a machine asleep) held its IO thread up as
// well: when it goes on, the cycles are given their time again rather than judged at once.
TEST(CycleWatchdog, aRouterThatWasItselfHeldUpGoesOnRouting) {
    SimSession sim(scenario());
    sim.start(madiUid, deskUid, {route("madi", 1, "interface", 1)});
    settle(sim);
    sim.router().signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    sim.router().signal(SIGCONT);
    devicesEventsOnlyWithin(sim, 800ms);
    EXPECT_EQ(peaksOver(sim, deskUid, {1}), std::vector<double>{0.5});
}

}  // namespace
