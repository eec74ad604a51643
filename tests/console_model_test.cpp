// The console's model, driven as the main loop drives it: router lines in, keys in, commands out.
#include "console/console_model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string devicesLine =
    R"({"event":"devices","devices":[{"uid":"sim-madi","name":"MADI Card","inputs":64,"outputs":64,"rate":48000.0},)"
    R"({"uid":"sim-desk","name":"Desk Interface","inputs":8,"outputs":8,"rate":48000.0},)"
    R"({"uid":"sim-out","name":"Speakers","inputs":0,"outputs":2,"rate":48000}]})";
const std::string runningLine =
    R"({"event":"running","rate":48000.0,"buffer":64,"latencyMs":4.9,"interface":"Desk Interface","madi":"MADI Card","dropped":[]})";

KeyPress key(char32_t c) {
    return {KeyPress::text, c};
}
KeyPress key(KeyPress::Kind kind) {
    return {kind, 0};
}

// A model that has met the router and heard of three devices; commands sent so far are taken.
class ConsoleModelTest : public ::testing::Test {
protected:
    explicit ConsoleModelTest(std::vector<ConsoleRoute> routes = {}) : model(std::move(routes)) {}

    void SetUp() override {
        model.handleLine(R"({"event":"ready","version":1})", now);
        model.handleLine(devicesLine, now);
        sent = model.takeCommands();
    }

    void press(const std::vector<KeyPress>& keys) {
        for (const KeyPress& k : keys) model.handleKey(k, now);
    }
    void type(const std::string& text) {
        for (const char c : text) model.handleKey(key(char32_t(c)), now);
    }
    // Chooses MADI Card and Desk Interface by keys, starts, and answers as the router does.
    void startRunning() {
        type("m");
        press({key(KeyPress::down)});
        type("is");
        model.handleLine(runningLine, now);
        model.takeCommands();
    }
    static std::string cmd(const JsonObject& command) { return readString(command, "cmd").value_or(""); }

    double now = 100.0;
    ConsoleModel model;
    std::vector<JsonObject> sent;
};

class ConsoleModelWithRoutesTest : public ConsoleModelTest {
protected:
    ConsoleModelWithRoutesTest()
        : ConsoleModelTest({{Side::madi, 1, Side::interface, 1}, {Side::madi, 2, Side::interface, 2},
                            {Side::madi, 3, Side::interface, 3}}) {}
};

}  // namespace

TEST_F(ConsoleModelTest, readyAsksForTheDevicesAndWhatTheRouterRunsOnAndTheListIsKept) {
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(cmd(sent[0]), "devices");
    EXPECT_EQ(cmd(sent[1]), "system");
    EXPECT_EQ(model.audioSystem(), "");
    model.handleLine(R"({"event":"system","name":"PipeWire"})", now);
    EXPECT_EQ(model.audioSystem(), "PipeWire");
    EXPECT_EQ(model.state(), RouterState::idle);
    ASSERT_EQ(model.devices().size(), 3u);
    EXPECT_EQ(model.devices()[1].name, "Desk Interface");
    EXPECT_EQ(model.devices()[1].inputs, 8);
    EXPECT_EQ(model.devices()[2].rate, 48000.0);
}

TEST_F(ConsoleModelTest, linesThatAreNoUsableEventChangeNothing) {
    for (const char* line : {"", "not json", "[1,2]", R"({"event":5})", R"({"event":"levels","peaks":"loud"})",
                             R"({"event":"devices","devices":7})", R"({"event":"somethingNew"})"})
        model.handleLine(line, now);
    EXPECT_EQ(model.devices().size(), 3u);
    EXPECT_EQ(model.state(), RouterState::idle);
    EXPECT_TRUE(model.takeCommands().empty());
    // Malformed devices are skipped, the rest kept.
    model.handleLine(R"({"event":"devices","devices":[5,{"name":"no uid"},{"uid":"u"}]})", now);
    ASSERT_EQ(model.devices().size(), 1u);
    EXPECT_EQ(model.devices()[0].name, "u");
}

TEST_F(ConsoleModelTest, thePairIsChosenByKeysAndOneDeviceCannotBeBoth) {
    type("m");
    press({key(KeyPress::down)});
    type("i");
    EXPECT_EQ(model.madiUid(), "sim-madi");
    EXPECT_EQ(model.interfaceUid(), "sim-desk");
    type("m");  // the interface becomes the MADI side too: it leaves the interface side
    EXPECT_EQ(model.madiUid(), "sim-desk");
    EXPECT_EQ(model.interfaceUid(), "");
    // The cursor stops at the ends of the list.
    press({key(KeyPress::down), key(KeyPress::down), key(KeyPress::down)});
    EXPECT_EQ(model.deviceCursor(), 2u);
    press({key(KeyPress::up), key(KeyPress::up), key(KeyPress::up)});
    EXPECT_EQ(model.deviceCursor(), 0u);
}

TEST_F(ConsoleModelTest, startNeedsBothInterfacesAndCarriesTheRoutes) {
    type("s");
    EXPECT_TRUE(model.takeCommands().empty());
    EXPECT_TRUE(model.statusIsError());
    EXPECT_EQ(model.state(), RouterState::idle);

    type("m");
    press({key(KeyPress::down)});
    type("i");
    type("a");  // one route, MADI 1 → Interface 1
    type("s");
    const std::vector<JsonObject> commands = model.takeCommands();
    ASSERT_EQ(commands.size(), 1u) << "editing while idle sends nothing";
    EXPECT_EQ(JsonValue(commands[0]).dump(),
              R"({"cmd":"start","madi":"sim-madi","interface":"sim-desk","routes":[{"from":"madi","in":1,"to":"interface","out":1}],"fade":20.0})");
    EXPECT_EQ(model.state(), RouterState::starting);

    model.handleLine(runningLine, now);
    EXPECT_EQ(model.state(), RouterState::running);
    ASSERT_TRUE(model.run());
    EXPECT_EQ(model.run()->madiName, "MADI Card");
    EXPECT_EQ(model.run()->buffer, 64);
    EXPECT_DOUBLE_EQ(model.run()->latencyMs, 4.9);
}

TEST_F(ConsoleModelTest, aFailedStartShowsTheRoutersMessageAndLeavesItIdle) {
    startRunning();
    model.handleLine(R"({"event":"stopped"})", now);
    type("s");
    model.handleLine(R"({"event":"error","message":"The interface isn\u2019t connected"})", now);
    EXPECT_EQ(model.state(), RouterState::idle);
    EXPECT_TRUE(model.statusIsError());
    EXPECT_EQ(model.status(), "The interface isn\u2019t connected");
}

// A start ends the run before it before it can fail, so an error that answers a start leaves the
// router idle, whatever the console showed: here the first of two starts runs, the second fails.
TEST_F(ConsoleModelWithRoutesTest, anErrorThatAnswersAStartLeavesTheConsoleIdleAndTheNextRunMetered) {
    startRunning();
    model.handleLine(R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})", now);
    type("ss");
    model.handleLine(runningLine, now);
    EXPECT_EQ(model.state(), RouterState::starting) << "the second start is still to be answered";
    model.handleLine(R"({"event":"error","message":"Couldn\u2019t combine the interfaces: Desk Interface didn\u2019t join. Check its connection and start again."})", now);
    EXPECT_EQ(model.state(), RouterState::idle);
    EXPECT_FALSE(model.run()) << "no run left for the header to show";
    EXPECT_EQ(model.meter(0).lastPeak(), silenceDb);
    EXPECT_TRUE(model.statusIsError());

    // Edits while a start fails go nowhere: the idle router answers them with nothing.
    type("s");
    press({key(KeyPress::tab)});
    type("u");
    model.handleLine(R"({"event":"error","message":"The interface isn\u2019t connected"})", now);
    EXPECT_EQ(model.state(), RouterState::idle);

    // The next run meters at once.
    type("s");
    model.handleLine(runningLine, now);
    EXPECT_EQ(model.state(), RouterState::running);
    model.handleLine(R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})", now);
    EXPECT_DOUBLE_EQ(model.meter(1).lastPeak(), -20.0);
}

// Whose clock drives the run, by the UID running names: the MADI device's, the interface's (and
// the MADI device resampled), another device's, or not said by a router that does not tell.
TEST_F(ConsoleModelTest, theRunKnowsWhoseClockDrivesItFromTheUidRunningNames) {
    struct Case {
        const char* clockMember;
        RunClock clock;
    };
    for (const Case& c : {Case{"", RunClock::unknown}, Case{R"(,"clock":"sim-madi")", RunClock::madi},
                          Case{R"(,"clock":"sim-desk")", RunClock::interface}, Case{R"(,"clock":null)", RunClock::other},
                          Case{R"(,"clock":"sim-out")", RunClock::other}}) {
        SCOPED_TRACE(c.clockMember);
        type("m");
        press({key(KeyPress::down)});
        type("is");
        std::string line = runningLine;
        line.insert(line.size() - 1, c.clockMember);
        model.handleLine(line, now);
        ASSERT_TRUE(model.run());
        EXPECT_EQ(model.run()->clock, c.clock);
        type("x");
        model.handleLine(R"({"event":"stopped"})", now);
        press({key(KeyPress::up)});
        model.takeCommands();
    }
}

// A start sent after a stop but answered after it: the stop's `stopped` does not end what follows.
TEST_F(ConsoleModelWithRoutesTest, aStartSentBehindAStopIsStillAwaitedWhenTheStopIsAnswered) {
    startRunning();
    type("xs");
    model.handleLine(R"({"event":"stopped"})", now);
    EXPECT_EQ(model.state(), RouterState::starting);
    press({key(KeyPress::tab)});
    type("u");  // goes to the router, which answers it once the start has run
    ASSERT_EQ(model.takeCommands().size(), 3u);
    model.handleLine(runningLine, now);
    model.handleLine(R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})", now);
    EXPECT_EQ(model.meter(1).lastPeak(), silenceDb) << "levels before the edit's answer are for the list before it";
    model.handleLine(runningLine, now);
    model.handleLine(R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})", now);
    EXPECT_EQ(model.state(), RouterState::running);
    EXPECT_DOUBLE_EQ(model.meter(1).lastPeak(), -20.0);
}

// A router that owes a line (an answer, or levels while it routes) and writes none for a while is
// reported once, and the report goes once it writes again; one that owes nothing is never reported.
TEST_F(ConsoleModelTest, aRouterSilentWhileItOwesALineIsReportedOnceAndAgainWhenItAnswers) {
    model.watchRouter(now + 60, false);
    EXPECT_FALSE(model.routerSilenceReported()) << "idle, and nothing asked";

    startRunning();
    model.handleLine(R"({"event":"levels","peaks":[]})", now);
    model.watchRouter(now + routerPatience - 0.1, false);
    EXPECT_FALSE(model.routerSilenceReported());
    model.watchRouter(now + routerPatience, false);
    EXPECT_TRUE(model.routerSilenceReported());
    EXPECT_TRUE(model.statusIsError());
    EXPECT_EQ(model.status().rfind("The router is not answering", 0), 0u) << model.status();
    EXPECT_NE(model.status().find("q quits"), std::string::npos) << model.status();
    model.handleLine(R"({"event":"levels","peaks":[]})", now + 10);
    model.watchRouter(now + 10, false);
    EXPECT_FALSE(model.routerSilenceReported());
    EXPECT_EQ(model.status(), "The router answers again");

    // A start takes seconds of its own before it answers.
    now += 20;
    type("x");
    model.handleLine(R"({"event":"stopped"})", now);
    model.watchRouter(now + 30, false);
    EXPECT_FALSE(model.routerSilenceReported());
    now += 30;
    type("s");
    model.watchRouter(now, false);
    model.watchRouter(now + startPatience - 0.1, false);
    EXPECT_FALSE(model.routerSilenceReported());
    model.watchRouter(now + startPatience, false);
    EXPECT_TRUE(model.routerSilenceReported());
    model.handleLine(runningLine, now + startPatience + 1);
    model.watchRouter(now + startPatience + 1, false);
    EXPECT_FALSE(model.routerSilenceReported());

    // Commands that the pipe does not take are reported at once, whatever else.
    model.watchRouter(now + startPatience + 1, true);
    EXPECT_TRUE(model.routerSilenceReported());
}

TEST_F(ConsoleModelTest, aRunEndedByTheRouterKeepsItsErrorInTheStatusLine) {
    startRunning();
    model.handleLine(R"({"event":"error","message":"Desk Interface was disconnected: routing stopped"})", now);
    model.handleLine(R"({"event":"stopped"})", now);
    EXPECT_EQ(model.state(), RouterState::idle);
    EXPECT_FALSE(model.run());
    EXPECT_EQ(model.status(), "Desk Interface was disconnected: routing stopped");
    EXPECT_TRUE(model.statusIsError());

    // A stop that the person asks for says so plainly.
    startRunning();
    type("x");
    ASSERT_EQ(model.takeCommands().size(), 1u);
    model.handleLine(R"({"event":"stopped"})", now);
    EXPECT_EQ(model.status(), "Routing stopped");
    EXPECT_FALSE(model.statusIsError());
}

TEST_F(ConsoleModelTest, routesAreAddedAfterTheCursorWithTheNextChannels) {
    type("a");
    EXPECT_EQ(model.focus(), Focus::routes);
    type("a");
    press({key(KeyPress::up)});
    type("a");
    EXPECT_EQ(model.routes(), (std::vector<ConsoleRoute>{{Side::madi, 1, Side::interface, 1},
                                                        {Side::madi, 2, Side::interface, 2},
                                                        {Side::madi, 2, Side::interface, 2}}));
    EXPECT_EQ(model.routeCursor(), 1u);
}

TEST_F(ConsoleModelWithRoutesTest, theFieldUnderTheCursorIsChangedByStepsDigitsAndSideKeys) {
    press({key(KeyPress::tab)});
    // from: + flips the side; m and i set it.
    type("+");
    EXPECT_EQ(model.routes()[0].from, Side::interface);
    type("m");
    EXPECT_EQ(model.routes()[0].from, Side::madi);
    // in: digits apply on Enter, a leading 0 is not a channel, Escape drops the entry.
    press({key(KeyPress::right)});
    type("012");
    EXPECT_EQ(model.entry(), "12");
    EXPECT_EQ(model.routes()[0].in, 1) << "not applied before Enter";
    press({key(KeyPress::enter)});
    EXPECT_EQ(model.routes()[0].in, 12);
    type("7");
    press({key(KeyPress::escape)});
    EXPECT_EQ(model.routes()[0].in, 12);
    // Digits are kept to four; moving away applies them.
    type("123456");
    press({key(KeyPress::down)});
    EXPECT_EQ(model.routes()[0].in, 1234);
    EXPECT_EQ(model.routeCursor(), 1u);
    // out: steps stay within 1…9999.
    press({key(KeyPress::right), key(KeyPress::right)});
    EXPECT_EQ(model.field(), RouteField::out);
    type("--+");
    EXPECT_EQ(model.routes()[1].out, 2);
    type("-----");
    EXPECT_EQ(model.routes()[1].out, 1);
    type("9999+");
    press({key(KeyPress::enter)});
    type("+");
    EXPECT_EQ(model.routes()[1].out, maxChannel);
    // Backspace takes back the last digit.
    type("45");
    press({key(KeyPress::backspace), key(KeyPress::enter)});
    EXPECT_EQ(model.routes()[1].out, 4);
}

TEST_F(ConsoleModelWithRoutesTest, whileRunningEveryEditSendsTheWholeListAndMetersFollowTheirRoutes) {
    startRunning();
    model.handleLine(R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})", now);
    EXPECT_DOUBLE_EQ(model.meter(1).lastPeak(), -20.0);

    press({key(KeyPress::tab), key(KeyPress::down)});
    type("d");  // removes MADI 2 → Interface 2; the third route's meter moves up with it
    std::vector<JsonObject> commands = model.takeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(JsonValue(commands[0]).dump(),
              R"({"cmd":"routes","routes":[{"from":"madi","in":1,"to":"interface","out":1},{"from":"madi","in":3,"to":"interface","out":3}],"fade":20.0})");
    ASSERT_EQ(model.routes().size(), 2u);
    EXPECT_DOUBLE_EQ(model.meter(0).lastPeak(), -6.0);
    EXPECT_EQ(model.meter(1).lastPeak(), -120.0);
    model.handleLine(runningLine, now);

    // Each of these edits one route and sends the list once.
    for (const std::vector<KeyPress>& edit :
         std::vector<std::vector<KeyPress>>{{key(U'+')}, {key(U'a')}, {key(KeyPress::del)},
                                                {key(KeyPress::right), key(U'9'), key(KeyPress::enter)}}) {
        press(edit);
        commands = model.takeCommands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(cmd(commands[0]), "routes");
        EXPECT_EQ(commands[0].at("routes").size(), model.routes().size());
        model.handleLine(runningLine, now);  // the router's answer
    }
    // More peaks than routes is read as far as the routes go.
    model.handleLine(R"({"event":"levels","peaks":[-1.0,-2.0,-3.0,-4.0]})", now);
    EXPECT_DOUBLE_EQ(model.meter(model.routes().size() - 1).lastPeak(), -2.0);
}

TEST_F(ConsoleModelWithRoutesTest, gainMuteAndPolarityAreEditedPerRouteAndSentWithTheFadeChosen) {
    startRunning();
    press({key(KeyPress::tab), key(KeyPress::down)});
    // Each edit sends the whole list once; the router answers each.
    const auto edit = [this](const std::string& keys) {
        type(keys);
        std::vector<JsonObject> commands = model.takeCommands();
        EXPECT_EQ(commands.size(), keys.size()) << keys;
        for (std::size_t k = 0; k < commands.size(); ++k) model.handleLine(runningLine, now);
        return commands.empty() ? JsonObject{} : commands.back();
    };
    // The gain field, right of out and the last: +/- step a dB at a time within -60…+24, 0 puts it back.
    press({key(KeyPress::right), key(KeyPress::right), key(KeyPress::right), key(KeyPress::right), key(KeyPress::right)});
    EXPECT_EQ(model.field(), RouteField::gain);
    EXPECT_EQ(JsonValue(edit("--")["routes"][1]).dump(), R"({"from":"madi","in":2,"to":"interface","out":2,"gain":-2.0})");
    edit(std::string(30, '+'));
    EXPECT_EQ(model.routes()[1].gain, highestGainDb);
    EXPECT_EQ(JsonValue(edit("0")["routes"][1]).dump(), R"({"from":"madi","in":2,"to":"interface","out":2})");
    // u and p toggle mute and polarity of the route under the cursor, from any field.
    EXPECT_EQ(edit("u")["routes"][1]["mute"], true);
    const JsonObject inverted = edit("p");
    EXPECT_EQ(inverted.at("routes")[1]["invert"], true);
    EXPECT_EQ(inverted.at("routes")[0].size(), 4u) << "the other routes stay plain";
    edit("u");
    EXPECT_FALSE(model.routes()[1].mute);
    EXPECT_TRUE(model.routes()[1].invert);
    // f steps through the fades; every command from then on carries the one chosen.
    for (const double fade : {100.0, 500.0, 1000.0, 0.0, 20.0}) {
        type("f");
        EXPECT_EQ(model.fadeMs(), fade);
        EXPECT_EQ(edit("p")["fade"], fade);
    }
}

TEST_F(ConsoleModelWithRoutesTest, theLoadIsAskedForOnceASecondWhileRunningAndShownUntilTheRunEnds) {
    const std::string levels = R"({"event":"levels","peaks":[-6.0,-20.0,-120.0]})";
    for (int k = 0; k < 20; ++k) model.handleLine(levels, now);
    EXPECT_TRUE(model.takeCommands().empty()) << "nothing is asked while idle";
    startRunning();
    int asked = 0;
    for (int k = 0; k < 25; ++k) {
        model.handleLine(levels, now);
        for (const JsonObject& command : model.takeCommands()) asked += cmd(command) == "stats";
    }
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(model.load());
    model.handleLine(R"({"event":"stats","cycles":750,"silentCycles":0,"overloads":3,"longestRenderUs":40.5,"load":1.5,"peakLoad":3.0})", now);
    ASSERT_TRUE(model.load());
    EXPECT_DOUBLE_EQ(model.load()->load, 1.5);
    EXPECT_DOUBLE_EQ(model.load()->peakLoad, 3.0);
    EXPECT_EQ(model.load()->overloads, 3);
    model.handleLine(R"({"event":"stopped"})", now);
    EXPECT_FALSE(model.load());
}

TEST_F(ConsoleModelWithRoutesTest, droppedPositionsComeFromTheLatestRunningEventAndLeaveOnEdit) {
    startRunning();
    model.handleLine(
        R"({"event":"running","rate":48000.0,"buffer":64,"latencyMs":4.9,"interface":"Desk Interface","madi":"MADI Card","dropped":[0,2,-1,"x"]})",
        now);
    EXPECT_TRUE(model.isDropped(0));
    EXPECT_FALSE(model.isDropped(1));
    EXPECT_TRUE(model.isDropped(2));
    EXPECT_NE(model.status().find("2 routes dropped"), std::string::npos) << model.status();

    // Two edits in a row: the answer to the first, and levels before the last answer, belong to a
    // list that is gone, so they are not shown on this one.
    press({key(KeyPress::tab)});
    type("d");
    EXPECT_FALSE(model.isDropped(0)) << "positions have moved; the router's answer tells anew";
    type("d");
    model.handleLine(
        R"({"event":"running","rate":48000.0,"buffer":64,"latencyMs":4.9,"interface":"Desk Interface","madi":"MADI Card","dropped":[0]})",
        now);
    model.handleLine(R"({"event":"levels","peaks":[-3.0]})", now);
    EXPECT_FALSE(model.isDropped(0));
    EXPECT_EQ(model.meter(0).lastPeak(), silenceDb);
    model.handleLine(runningLine, now);
    model.handleLine(R"({"event":"levels","peaks":[-3.0]})", now);
    EXPECT_FALSE(model.isDropped(0));
    EXPECT_DOUBLE_EQ(model.meter(0).lastPeak(), -3.0);
    EXPECT_EQ(model.status().find("dropped"), std::string::npos) << model.status();
    model.handleLine(R"({"event":"stopped"})", now);
    EXPECT_FALSE(model.isDropped(0));
}

TEST_F(ConsoleModelTest, theDeviceListFollowsChangesAndKeepsTheCursorAndChoice) {
    press({key(KeyPress::down)});
    type("i");
    // The MADI card goes away and a new device comes: the cursor stays on Desk Interface.
    model.handleLine(
        R"({"event":"devices","devices":[{"uid":"usb-1","name":"USB","inputs":2,"outputs":2,"rate":48000.0},)"
        R"({"uid":"sim-out","name":"Speakers","inputs":0,"outputs":2,"rate":48000.0},)"
        R"({"uid":"sim-desk","name":"Desk Interface","inputs":8,"outputs":8,"rate":48000.0}]})",
        now);
    EXPECT_EQ(model.deviceCursor(), 2u);
    EXPECT_EQ(model.interfaceUid(), "sim-desk");
    // The chosen device leaves: the choice stays, shown as not connected; the cursor stays in range.
    model.handleLine(R"({"event":"devices","devices":[{"uid":"usb-1","name":"USB","inputs":2,"outputs":2,"rate":48000.0}]})", now);
    EXPECT_EQ(model.deviceCursor(), 0u);
    EXPECT_EQ(model.interfaceUid(), "sim-desk");
    EXPECT_EQ(model.findDevice("sim-desk"), nullptr);
    model.handleLine(R"({"event":"devices","devices":[]})", now);
    press({key(KeyPress::down)});
    type("m");
    EXPECT_EQ(model.madiUid(), "");
}

TEST(ConsoleModel, aPresetPairStartsOnceWhenBothAreListed) {
    ConsoleModel model({{Side::madi, 1, Side::interface, 1}});
    model.preselect("sim-madi", "sim-desk", true);
    model.handleLine(R"({"event":"ready","version":1})", 0.0);
    model.handleLine(R"({"event":"devices","devices":[{"uid":"sim-madi","name":"M","inputs":8,"outputs":8,"rate":48000.0}]})", 0.0);
    EXPECT_EQ(model.takeCommands().size(), 2u) << "only the devices and system requests: the interface is not listed yet";
    model.handleLine(devicesLine, 0.0);
    std::vector<JsonObject> commands = model.takeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(readString(commands[0], "cmd"), "start");
    EXPECT_EQ(commands[0].at("routes").size(), 1u);
    model.handleLine(R"({"event":"error","message":"no"})", 0.0);
    model.handleLine(devicesLine, 0.0);
    EXPECT_TRUE(model.takeCommands().empty()) << "a failed start is not retried on its own";
}

TEST_F(ConsoleModelWithRoutesTest, routesAreSavedAndLoadedThroughThePrompt) {
    const std::string path = "/tmp/audio-router-console-model-" + std::to_string(::getpid()) + ".json";
    type("w");
    EXPECT_EQ(model.prompt(), PromptKind::save);
    while (!model.promptText().empty()) press({key(KeyPress::backspace)});
    type(path);
    press({key(KeyPress::enter)});
    EXPECT_EQ(model.prompt(), PromptKind::none);
    EXPECT_FALSE(model.statusIsError()) << model.status();

    press({key(KeyPress::tab)});
    type("dd");
    ASSERT_EQ(model.routes().size(), 1u);
    type("l");
    EXPECT_EQ(model.promptText(), path) << "the last file is offered again";
    type("q");  // typed into the prompt, not a quit
    EXPECT_FALSE(model.quitRequested());
    press({key(KeyPress::backspace), key(KeyPress::enter)});
    EXPECT_EQ(model.routes().size(), 3u);
    EXPECT_NE(model.status().find("Loaded 3 routes"), std::string::npos) << model.status();

    // A file that fails to load leaves the routes as they were; Escape leaves the prompt alone.
    type("l");
    type(".missing");
    press({key(KeyPress::enter)});
    EXPECT_TRUE(model.statusIsError());
    EXPECT_EQ(model.routes().size(), 3u);
    type("w");
    press({key(KeyPress::escape)});
    EXPECT_EQ(model.prompt(), PromptKind::none);
    std::remove(path.c_str());
}

TEST_F(ConsoleModelTest, qAndInterruptAskToQuitFromAnywhere) {
    type("q");
    EXPECT_TRUE(model.quitRequested());
    ConsoleModel prompting;
    prompting.handleKey(key(U'l'), 0.0);
    prompting.handleKey(key(KeyPress::interrupt), 0.0);
    EXPECT_TRUE(prompting.quitRequested());
}
