// audio-router on PipeWire, end to end: the router as the controller sees it, on the tests' private
// PipeWire server (tests/pipewire/server.conf: "Test MADI", 64 in and 64 out, the clock master,
// and "Test Desk", 8 and 8, both virtual), with a client of ours playing known samples into the
// devices' inputs and recording what reaches their outputs.
//
// What a real server cannot show here stays with the simulator's tests: drift between two clocks
// (both virtual devices run on the one clock of the machine), failures of the hardware's calls on
// demand, and late channels or frame sizes.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing.
#if !AUDIO_ROUTER_MACOS

#include "support/child_process.hpp"
#include "support/pipewire_graph_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const ChildEnvironment onPipeWire{{"AUDIO_ROUTER_HARDWARE", "pipewire"}};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#elif defined(__has_feature)
constexpr bool underSanitizer = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool underSanitizer = false;
#endif

// CTest starts the private server and points PIPEWIRE_RUNTIME_DIR at it (tests/CMakeLists.txt).
bool privateServer() { return std::getenv("PIPEWIRE_RUNTIME_DIR") != nullptr; }

#define REQUIRE_PRIVATE_SERVER() \
    if (!privateServer()) GTEST_SKIP() << "no private PipeWire server: run under ctest, which starts one"

class RouterOnPipeWire : public ChildProcess {
public:
    RouterOnPipeWire() : ChildProcess(AUDIO_ROUTER_EXE, {}, onPipeWire) {
        EXPECT_EQ(eventName(readEvent()), "ready");
    }
    // The next event that is neither levels nor devices.
    JsonObject answer(std::chrono::milliseconds timeout = 10s) {
        for (;;) {
            const JsonObject event = readEvent(timeout);
            const std::string name = eventName(event);
            if (name != "levels" && name != "devices") return event;
        }
    }
    JsonObject start(const std::string& interface, JsonArray routes = {}, int buffer = 64,
                     std::chrono::milliseconds timeout = 10s) {
        send(JsonValue(JsonObject{{"cmd", "start"}, {"madi", "test-madi"}, {"interface", interface},
                                  {"buffer", buffer}, {"routes", std::move(routes)}})
                 .dump() +
             "\n");
        return answer(timeout);
    }
};

JsonObject route(const std::string& from, int in, const std::string& to, int out) {
    return {{"from", from}, {"in", in}, {"to", to}, {"out", out}};
}

std::string property(const JsonValue& object, const std::string& key) {
    const JsonValue props = object.value("info", JsonValue::object()).value("props", JsonValue::object());
    const auto found = props.find(key);
    if (found == props.end()) return "";
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// The graph's objects of that type ("Node", "Link", "Client") whose property `key` is `value`.
std::vector<JsonValue> objectsWith(const JsonArray& graph, const std::string& type, const std::string& key,
                                   const std::string& value) {
    std::vector<JsonValue> found;
    for (const JsonValue& object : graph)
        if (object.value("type", "") == "PipeWire:Interface:" + type && property(object, key) == value)
            found.push_back(object);
    return found;
}

std::string nodeId(const JsonArray& graph, const std::string& name) {
    const auto nodes = objectsWith(graph, "Node", "node.name", name);
    return nodes.empty() ? "" : std::to_string(nodes.front().value("id", 0));
}

// The nodes of the client that the process runs, and the links to and from them.
std::vector<JsonValue> nodesOf(const JsonArray& graph, pid_t process) {
    std::vector<JsonValue> nodes;
    for (const JsonValue& client : objectsWith(graph, "Client", "application.process.id", std::to_string(process))) {
        const auto own = objectsWith(graph, "Node", "client.id", std::to_string(client.value("id", 0)));
        nodes.insert(nodes.end(), own.begin(), own.end());
    }
    return nodes;
}
std::size_t linksOf(const JsonArray& graph, const JsonValue& node) {
    const std::string id = std::to_string(node.value("id", 0));
    return objectsWith(graph, "Link", "link.input.node", id).size() + objectsWith(graph, "Link", "link.output.node", id).size();
}

// Asks `done` until it answers true, at most `limit`; whether it did. For states of the graph or of
// a process that come about a little after the event that causes them.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The tests' server, stopped and started again by the script that started it (run-server.sh):
// stopped by a test, it is running again when the test ends, whatever its outcome.
class ServerOutage {
public:
    ~ServerOutage() {
        if (stopped_) restart();
    }
    void stop() {
        stopped_ = true;
        const CommandResult result = runCommand(script() + " stop " + PIPEWIRE_SERVER_DIR);
        EXPECT_TRUE(result.ok) << result.output;
    }
    // Returns once the server answers again.
    bool restart() {
        stopped_ = false;
        const CommandResult result = runCommand(script() + " restart " + PIPEWIRE_SERVER_DIR);
        EXPECT_TRUE(result.ok) << result.output;
        return result.ok;
    }

private:
    static std::string script() { return std::string("sh ") + PIPEWIRE_TESTS_DIR + "/run-server.sh"; }
    bool stopped_ = false;
};

// The tests' server held still (SIGSTOP), as a server that stalls: it runs again when the freeze
// ends, whatever the test's outcome.
class ServerFreeze {
public:
    ServerFreeze() {
        std::ifstream file(std::string(PIPEWIRE_SERVER_DIR) + "/pid");
        file >> server_;
        EXPECT_GT(server_, 0) << "no pid of the test server";
        if (server_ > 0) ::kill(server_, SIGSTOP);
    }
    ~ServerFreeze() { thaw(); }
    void thaw() {
        if (server_ > 0) ::kill(server_, SIGCONT);
        server_ = 0;
    }

private:
    pid_t server_ = 0;
};

// Two devices of two channels each way made for one test, and gone when it ends: "test-NAME",
// its nodes "test-NAME-in" and "test-NAME-out", each of that "priority.driver".
class SmallDevice {
public:
    SmallDevice(const std::string& name, int priority) : name_("test-" + name) {
        for (const std::string side : {"in", "out"}) {
            const CommandResult made = runCommand(
                "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = " + name_ + "-" +
                side + " media.class = " + (side == "in" ? "Audio/Source/Virtual" : "Audio/Sink") +
                " device.name = " + name_ + " audio.channels = 2 object.linger = true priority.driver = " +
                std::to_string(priority) + " adapter.auto-port-config = { mode = dsp monitor = true position = preserve } }'");
            EXPECT_TRUE(made.ok) << made.output;
        }
    }
    ~SmallDevice() {
        for (const std::string side : {"in", "out"}) runCommand("pw-cli destroy " + nodeId(dumpGraph(), name_ + "-" + side));
    }

private:
    std::string name_;
};

// What the process holds: open descriptors, threads, resident memory in KiB.
struct Holdings {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t residentKiB = 0;
};
Holdings holdingsOf(pid_t process) {
    Holdings held;
    const std::string proc = "/proc/" + std::to_string(process);
    if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(fds))
            if (entry->d_name[0] != '.') ++held.descriptors;
        ::closedir(fds);
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Threads:") fields >> held.threads;
        if (key == "VmRSS:") fields >> held.residentKiB;
    }
    return held;
}

// The recorded channel carries the player's channel `source` bit for bit: every sound on it is one
// of that channel's samples, exactly, and somewhere it carries at least `frames` of them in a row,
// none missing and none repeated. Silence may break the run, and so may a leap, since a cycle the
// graph misses (an xrun, which a shared machine cannot rule out) loses the samples of that cycle.
void expectCarries(const std::vector<float>& recorded, std::size_t source, std::size_t frames, const std::string& what) {
    std::size_t run = 0, longest = 0;
    std::uint64_t previous = 0;
    for (std::size_t j = 0; j < recorded.size(); ++j) {
        std::uint64_t frame = 0;
        if (recorded[j] == 0.0f) {
            run = 0;
            continue;
        }
        ASSERT_TRUE(isTestSample(source, recorded[j], frame))
            << what << ": frame " << j << " is " << recorded[j] << ", not a sample of channel " << source + 1;
        run = run > 0 && frame == (previous + 1) % 65536 ? run + 1 : 1;
        previous = frame;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, frames) << what << ": at most " << longest << " samples in a row";
}

void expectSilent(const std::vector<float>& recorded, const std::string& what) {
    for (std::size_t j = 0; j < recorded.size(); ++j) ASSERT_EQ(recorded[j], 0.0f) << what << " at frame " << j;
}

TEST(PipeWireRouting, listsEachVirtualCardAsOneDeviceWithItsChannelsAndTheGraphsRate) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    router.send("{\"cmd\":\"devices\"}\n");
    const JsonObject event = router.readEvent();
    const auto line = JsonValue(event).dump();
    ASSERT_EQ(eventName(event), "devices") << line;
    const JsonArray expected{
        JsonObject{{"uid", "test-madi"}, {"name", "Test MADI"}, {"inputs", 64}, {"outputs", 64}, {"rate", 48000.0}},
        JsonObject{{"uid", "test-desk"}, {"name", "Test Desk"}, {"inputs", 8}, {"outputs", 8}, {"rate", 48000.0}}};
    EXPECT_EQ(event.at("devices"), JsonValue(expected)) << line;
}

TEST(PipeWireRouting, startsAtTheQuantumItAsksForAndReportsTheGraphsRate) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    for (const int buffer : {64, 128, 32}) {
        const JsonObject running = router.start("test-desk", {}, buffer);
        ASSERT_EQ(eventName(running), "running") << JsonValue(running).dump();
        EXPECT_EQ(running.at("buffer"), buffer);
        EXPECT_EQ(running.at("rate"), 48000.0);
        EXPECT_EQ(running.at("madi"), "Test MADI");
        EXPECT_EQ(running.at("interface"), "Test Desk");
        EXPECT_EQ(running.at("clock"), "test-madi");
    }
}

// At a quantum of 1024 frames (21 ms), so that a loaded machine rarely misses a cycle; the path
// of the samples is the same at every quantum.
TEST(PipeWireRouting, carriesEveryRoutedSampleBitForBitAndMetersTheRoutes) {
    REQUIRE_PRIVATE_SERVER();
    PipeWireGraphClient client;
    client.play("test-madi-in", 8);
    client.play("test-desk-in", 8);
    RouterOnPipeWire router;
    const JsonObject running = router.start("test-desk", {route("madi", 1, "madi", 3), route("interface", 2, "madi", 1),
                                                          route("madi", 5, "interface", 8),
                                                          route("madi", 20, "interface", 1)},
                                            1024);
    ASSERT_EQ(eventName(running), "running") << JsonValue(running).dump();
    EXPECT_EQ(running.at("buffer"), 1024);

    constexpr std::size_t frames = 48000;  // a second
    constexpr std::size_t inARow = 12000;  // a quarter of it: a dozen cycles
    client.record("test-madi-out", 4, frames);
    client.record("test-desk-out", 8, frames);
    const auto desk = client.recording("test-desk-out");
    ASSERT_EQ(desk.size(), 8u);
    expectCarries(desk[7], 4, inARow, "Desk out 8 from MADI in 5");
    expectSilent(desk[0], "Desk out 1 from MADI in 20, which is silent");
    for (std::size_t c = 1; c < 7; ++c) expectSilent(desk[c], "Desk out " + std::to_string(c + 1) + ", unrouted");
    const auto madi = client.recording("test-madi-out");
    ASSERT_EQ(madi.size(), 4u);
    expectCarries(madi[2], 0, inARow, "MADI out 3 from MADI in 1");
    expectCarries(madi[0], 1, inARow, "MADI out 1 from Desk in 2");
    expectSilent(madi[1], "MADI out 2, unrouted");
    expectSilent(madi[3], "MADI out 4, unrouted");

    // The levels: the three routes that carry the player's samples show them (from the first levels
    // that cover a whole period of them on), MADI in 20 carries nothing throughout.
    bool metered = false;
    for (int period = 0; period < 50 && !metered; ++period) {
        const JsonObject levels = router.readUntil("levels").back();
        const JsonArray& peaks = levels.at("peaks").get_ref<const JsonArray&>();
        ASSERT_EQ(peaks.size(), 4u);
        EXPECT_EQ(peaks[3].get<double>(), -120.0) << JsonValue(levels).dump();
        metered = std::all_of(peaks.begin(), peaks.begin() + 3, [](const JsonValue& peak) { return peak.get<double>() > -60.0; });
    }
    EXPECT_TRUE(metered) << "the routes' levels never showed the samples";
}

TEST(PipeWireRouting, stopsWhenARoutedDeviceIsDestroyed) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    // A card of its own for this test, kept by the server until destroyed.
    for (const std::string side : {"in", "out"}) {
        const std::string mediaClass = side == "in" ? "Audio/Source/Virtual" : "Audio/Sink";
        const CommandResult made = runCommand(
            "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = test-spare-" + side +
            " media.class = " + mediaClass +
            " device.name = test-spare device.description = \"Test Spare\" audio.channels = 2 object.linger = true"
            " adapter.auto-port-config = { mode = dsp monitor = true position = preserve } }'");
        ASSERT_TRUE(made.ok) << made.output;
    }
    JsonObject running;
    for (int attempt = 0; attempt < 50; ++attempt) {  // until the router has seen both nodes
        running = router.start("test-spare");
        if (eventName(running) == "running") break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(eventName(running), "running") << JsonValue(running).dump();
    const JsonArray graph = dumpGraph();
    for (const std::string node : {"test-spare-in", "test-spare-out"})
        EXPECT_TRUE(runCommand("pw-cli destroy " + nodeId(graph, node)).ok) << node;
    const JsonObject error = router.answer();
    EXPECT_EQ(error.at("message"), "Test Spare was disconnected: routing stopped") << JsonValue(error).dump();
    EXPECT_EQ(eventName(router.answer()), "stopped");
}

// The graph's rate forced back to its default, whatever the test's outcome.
struct ForcedRate {
    explicit ForcedRate(int rate) { ok = runCommand("pw-metadata -n settings 0 clock.force-rate " + std::to_string(rate)).ok; }
    ~ForcedRate() { runCommand("pw-metadata -n settings 0 clock.force-rate 0"); }
    bool ok;
};

TEST(PipeWireRouting, stopsWhenTheGraphChangesRate) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    const ForcedRate forced(44100);
    ASSERT_TRUE(forced.ok);
    const JsonObject error = router.answer();
    const std::string message = readString(error, "message").value_or("");
    // In PipeWire's terms: the graph's rate, and the command that sets it back.
    EXPECT_TRUE(message.ends_with(" changed to 44.1 kHz: routing stopped. Set the graph\u2019s rate to 48.0 kHz "
                                  "(pw-metadata -n settings 0 clock.force-rate 48000) and start again."))
        << message;
    EXPECT_EQ(eventName(router.answer()), "stopped");
}

TEST(PipeWireRouting, leavesNothingOfItsOwnInTheGraphAfterStopAndAfterQuit) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    const auto ours = [&] {
        const JsonArray graph = dumpGraph();
        std::size_t count = 0;
        for (const JsonValue& node : nodesOf(graph, router.pid())) count += 1 + linksOf(graph, node);
        return count;
    };
    ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    EXPECT_EQ(ours(), 1u + 64 + 8 + 64 + 8);  // the filter and a link per channel
    router.send("{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(eventName(router.answer()), "stopped");
    // The links go first, the node once they have gone.
    EXPECT_TRUE(eventually([&] { return ours() == 0; }));

    ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    router.send("{\"cmd\":\"quit\"}\n");
    const auto status = router.waitExit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(ours(), 0u);
    EXPECT_TRUE(objectsWith(dumpGraph(), "Client", "application.process.id", std::to_string(router.pid())).empty());
}

// What qpwgraph and pw-link show of a run: the router's node by the devices it joins, each port by
// the device and channel it carries, linked to that very channel.
TEST(PipeWireRouting, namesItsNodeForTheDevicesAndEachPortForTheChannelItCarries) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    ASSERT_EQ(eventName(router.start("test-desk")), "running");
    const std::vector<JsonValue> nodes = nodesOf(dumpGraph(), router.pid());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(property(nodes[0], "node.name"), "zelk-audio-router");
    EXPECT_EQ(property(nodes[0], "node.description"), "ZELK Audio Router: Test MADI \u21c4 Test Desk");
    const CommandResult links = runCommand("pw-link -l");
    ASSERT_TRUE(links.ok) << links.output;
    for (const std::string& expected :
         {std::string("zelk-audio-router:Test MADI in 3\n  |<- test-madi-in:capture_3\n"),
          std::string("zelk-audio-router:Test MADI out 64\n  |-> test-madi-out:playback_64\n"),
          std::string("zelk-audio-router:Test Desk in 8\n  |<- test-desk-in:capture_8\n"),
          std::string("zelk-audio-router:Test Desk out 2\n  |-> test-desk-out:playback_2\n")})
        EXPECT_NE(links.output.find(expected), std::string::npos) << expected;
}

// Another program (a patchbay, pw-cli, pw-link) cuts the router's path: the run ends at once and
// says which connection went, and a new start makes the path again.
TEST(PipeWireRouting, endsTheRunSayingWhichConnectionWasCutWhenAnotherProgramRemovesItsNodeOrALink) {
    REQUIRE_PRIVATE_SERVER();
    struct Case {
        std::string what;
        std::function<std::string(pid_t)> cut;  // the command, given the router's process
        std::string message;
    };
    const Case cases[] = {
        {"its node",
         [](pid_t router) {
             const std::vector<JsonValue> nodes = nodesOf(dumpGraph(), router);
             return "pw-cli destroy " + (nodes.empty() ? std::string("none") : std::to_string(nodes[0].value("id", 0)));
         },
         "The connections to Test Desk and Test MADI were cut: routing stopped. Start again."},
        {"a link from the MADI device",
         [](pid_t) { return std::string("pw-link -d test-madi-in:capture_5 'zelk-audio-router:Test MADI in 5'"); },
         "The connection to Test MADI was cut: routing stopped. Start again."},
        {"a link to the MADI device",
         [](pid_t) { return std::string("pw-link -d 'zelk-audio-router:Test MADI out 1' test-madi-out:playback_1"); },
         "The connection to Test MADI was cut: routing stopped. Start again."},
        {"a link to the interface",
         [](pid_t) { return std::string("pw-link -d 'zelk-audio-router:Test Desk out 2' test-desk-out:playback_2"); },
         "The connection to Test Desk was cut: routing stopped. Start again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouterOnPipeWire router;
        ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
        const CommandResult cut = runCommand(c.cut(router.pid()));
        ASSERT_TRUE(cut.ok) << cut.output;
        const JsonObject error = router.answer();
        EXPECT_EQ(readString(error, "message").value_or(""), c.message) << JsonValue(error).dump();
        EXPECT_EQ(eventName(router.answer()), "stopped");
        EXPECT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    }
}

// Starts and stops leave nothing behind in the router: not a descriptor of the links' peers (which
// a filter destroyed before its links have gone keeps for good), nor a thread, nor memory beyond
// what the allocator keeps. On two small devices of the test's own, so that hundreds of runs take
// seconds; the thousand of the soak are in bench/README.md.
TEST(PipeWireRouting, leavesNoDescriptorThreadOrMemoryBehindAfterHundredsOfStartsAndStops) {
    REQUIRE_PRIVATE_SERVER();
    const SmallDevice madi("small-madi", 0);
    const SmallDevice desk("small-desk", 0);
    RouterOnPipeWire router;
    const auto startAndStop = [&] {
        router.send("{\"cmd\":\"start\",\"madi\":\"test-small-madi\",\"interface\":\"test-small-desk\","
                    "\"routes\":[{\"from\":\"madi\",\"in\":1,\"to\":\"interface\",\"out\":2}]}\n");
        const JsonObject running = router.answer();
        router.send("{\"cmd\":\"stop\"}\n");
        const JsonObject stopped = router.answer();
        return eventName(running) == "running" && eventName(stopped) == "stopped";
    };
    // Until the router has seen both devices.
    ASSERT_TRUE(eventually(startAndStop)) << "the small devices never started";
    // What a stop leaves, once its node has gone from the graph.
    const auto settled = [&] {
        EXPECT_TRUE(eventually([&] { return nodesOf(dumpGraph(), router.pid()).empty(); }));
        return holdingsOf(router.pid());
    };
    const Holdings first = settled();
    constexpr int runs = 300;
    for (int run = 0; run < runs; ++run) ASSERT_TRUE(startAndStop()) << "run " << run;
    const Holdings last = settled();
    EXPECT_EQ(last.descriptors, first.descriptors);
    EXPECT_EQ(last.threads, first.threads);
    // A leak of the smallest aggregate (its 64 KiB of silence and scratch) would show hundreds of
    // times over. Under a sanitizer (the router is built as the tests are), freed memory is kept
    // aside, and resident memory tells nothing.
    if (!underSanitizer) {
        EXPECT_LE(last.residentKiB, first.residentKiB + 1024) << "from " << first.residentKiB << " KiB";
    }
}

// The server goes away while routing runs and comes back: the run ends as after any restart of the
// audio system, the devices come back by themselves once the server answers, and a start carries
// sound again.
TEST(PipeWireRouting, reconnectsWhenTheServerComesBackAndRoutesAgain) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    ServerOutage outage;
    outage.stop();
    JsonObject error = router.answer();
    EXPECT_EQ(readString(error, "message").value_or(""), "The audio system restarted: routing stopped. Start again.")
        << JsonValue(error).dump();
    EXPECT_EQ(eventName(router.answer()), "stopped");
    const JsonObject refused = router.start("test-desk");
    EXPECT_EQ(readString(refused, "message").value_or(""), "The audio server isn\u2019t running");

    ASSERT_TRUE(outage.restart());
    const auto answering = std::chrono::steady_clock::now();
    bool back = false;
    while (!back) {
        const JsonObject event = router.readEvent(3s);
        if (eventName(event) != "devices") continue;
        const JsonArray& devices = event.at("devices").get_ref<const JsonArray&>();
        back = std::count_if(devices.begin(), devices.end(), [](const JsonValue& device) {
                   return device.value("uid", "") == "test-madi" || device.value("uid", "") == "test-desk";
               }) == 2;
    }
    EXPECT_LE(std::chrono::steady_clock::now() - answering, 3s) << "both devices back within 3 s of the server answering";

    PipeWireGraphClient client;
    client.play("test-madi-in", 8);
    const JsonObject running = router.start("test-desk", {route("madi", 3, "interface", 2)}, 1024);
    ASSERT_EQ(eventName(running), "running") << JsonValue(running).dump();
    client.record("test-desk-out", 2, 48000);
    const auto desk = client.recording("test-desk-out");
    ASSERT_EQ(desk.size(), 2u);
    expectCarries(desk[1], 2, 12000, "Desk out 2 from MADI in 3, after the server came back");
}

// A server that stops running for longer than the watchdog allows (here held by SIGSTOP) stops
// every cycle without a word: the run ends naming the device whose clock drives it, and once the
// server runs again a start routes again.
TEST(PipeWireRouting, endsTheRunWhenTheServerStopsRunningLongerThanTheWatchdogAllows) {
    REQUIRE_PRIVATE_SERVER();
    RouterOnPipeWire router;
    ASSERT_EQ(eventName(router.start("test-desk", {route("madi", 1, "interface", 1)})), "running");
    {
        ServerFreeze freeze;
        const JsonObject error = router.answer();
        freeze.thaw();
        EXPECT_EQ(readString(error, "message").value_or(""),
                  "Test MADI stopped running: routing stopped. Check its clock source and start again.")
            << JsonValue(error).dump();
    }
    EXPECT_EQ(eventName(router.answer()), "stopped");
    // A server thawed in the middle of a cycle takes its own time to run its graph again, which the
    // test cannot control: each start gets the whole of its own bounds (the server's answers, 10 s
    // each at most) to answer, running or an error, and the last answer is shown.
    JsonObject answer;
    EXPECT_TRUE(eventually(
        [&] {
            answer = router.start("test-desk", {}, 64, 40s);
            return eventName(answer) == "running";
        },
        60s))
        << JsonValue(answer).dump();
}

// Where the interface's node has the higher "priority.driver", PipeWire makes it drive the graph
// and resamples the MADI device: routing runs, and running names the interface as the clock.
TEST(PipeWireRouting, namesTheInterfaceAsTheClockWhenItsNodeDrivesTheGraph) {
    REQUIRE_PRIVATE_SERVER();
    const SmallDevice madi("clock-madi", 100);
    const SmallDevice desk("clock-desk", 5000);
    RouterOnPipeWire router;
    const std::string start = R"({"cmd":"start","madi":"test-clock-madi","interface":"test-clock-desk"})"
                              "\n";
    JsonObject running;
    ASSERT_TRUE(eventually([&] {  // until the router has seen both devices
        router.send(start);
        running = router.answer();
        return eventName(running) == "running";
    })) << JsonValue(running).dump();
    EXPECT_EQ(running.at("clock"), "test-clock-desk");
    router.send("{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(eventName(router.answer()), "stopped");
}

// Devices of more channels than the server has descriptors for: a start fails and says why, and
// never answers running over a graph that does not run. Beyond 512 channels in and out together
// the router refuses them itself; below, the server refuses the links their buffers.
TEST(PipeWireRouting, refusesAStartTheServerCannotCarryWithAMessage) {
    const std::string runtime = std::string(PIPEWIRE_BIG_SERVER_DIR) + "/runtime";
    if (::access((runtime + "/pipewire-0").c_str(), F_OK) != 0)
        GTEST_SKIP() << "no private PipeWire server of large devices: run under ctest, which starts one";
    ChildEnvironment environment = onPipeWire;
    environment.emplace_back("PIPEWIRE_RUNTIME_DIR", runtime);
    ChildProcess router(AUDIO_ROUTER_EXE, {}, environment);
    ASSERT_EQ(eventName(router.readEvent()), "ready");
    struct Case {
        std::string devices;
        std::string message;
    };
    const Case cases[] = {
        {"big", "Couldn\u2019t combine the interfaces (PipeWire error -24: Too many open files)"},  // 640 each way
        {"wide", "Couldn\u2019t start audio (PipeWire error -24: Too many open files)"},  // 256 each way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        for (int attempt = 0; attempt < 2; ++attempt) {  // and again, as a person would
            router.send("{\"cmd\":\"start\",\"madi\":\"test-" + c.devices + "-madi\",\"interface\":\"test-" + c.devices +
                        "-desk\"}\n");
            JsonObject answer;
            do answer = router.readEvent(30s);
            while (eventName(answer) == "devices");
            EXPECT_TRUE(readString(answer, "message").value_or("").starts_with(c.message)) << JsonValue(answer).dump();
        }
    }
    router.send("{\"cmd\":\"quit\"}\n");
    EXPECT_TRUE(router.waitExit(30s));
}

// Wherever the session has PipeWire, the router takes it, server answering or not, so that nobody
// routes simulated devices thinking they are cards; the simulator only where there is no PipeWire.
TEST(PipeWireRouting, wherePipeWireIsSetUpItIsTakenEvenWithNoServerAndTheSimulatorOnlyWhereItIsNot) {
    // A runtime folder where nothing is, and one where a server that has gone left its socket.
    const std::string nowhere = "/nonexistent/audio-router-test";
    char leftBehind[] = "/tmp/audio-router-test-XXXXXX";
    ASSERT_NE(::mkdtemp(leftBehind), nullptr);
    const std::string socketPath = std::string(leftBehind) + "/pipewire-0";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        ChildEnvironment environment;
        bool simulated;
    };
    const Case cases[] = {
        {"no PipeWire", {{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"AUDIO_ROUTER_HARDWARE", ""}}, true},
        {"a remote named", {{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"PIPEWIRE_REMOTE", "pipewire-0"}, {"AUDIO_ROUTER_HARDWARE", ""}}, false},
        {"a socket left behind", {{"PIPEWIRE_RUNTIME_DIR", leftBehind}, {"AUDIO_ROUTER_HARDWARE", ""}}, false},
        {"forced to PipeWire", {{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"AUDIO_ROUTER_HARDWARE", "pipewire"}}, false},
        {"forced to the simulator",
         {{"PIPEWIRE_RUNTIME_DIR", leftBehind}, {"PIPEWIRE_REMOTE", "pipewire-0"}, {"AUDIO_ROUTER_HARDWARE", "sim"}}, true},
    };
    for (const Case& c : cases) {
        ChildProcess router(AUDIO_ROUTER_EXE, {}, c.environment);
        EXPECT_EQ(eventName(router.readEvent()), "ready");
        router.send("{\"cmd\":\"system\"}\n");
        EXPECT_EQ(readString(router.readEvent(), "name"), c.simulated ? "simulated devices" : "PipeWire") << c.name;
        router.send("{\"cmd\":\"devices\"}\n");
        const JsonObject devices = router.readEvent();
        EXPECT_EQ(devices.at("devices").empty(), !c.simulated) << c.name << ": " << JsonValue(devices).dump();
        router.send("{\"cmd\":\"start\",\"madi\":\"sim-madi\",\"interface\":\"sim-desk\"}\n");
        const JsonObject answer = router.readEvent();
        if (c.simulated) EXPECT_EQ(eventName(answer), "running") << c.name << ": " << JsonValue(answer).dump();
        else EXPECT_EQ(answer.at("message"), "The audio server isn\u2019t running") << c.name << ": " << JsonValue(answer).dump();
        EXPECT_TRUE(router.readAllStderr(1s).empty()) << c.name;
    }
    std::remove(socketPath.c_str());
    ::rmdir(leftBehind);
}

}  // namespace

#endif  // !AUDIO_ROUTER_MACOS
