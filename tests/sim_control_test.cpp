// The simulator's control protocol: requests and replies, the socket that carries them, and the
// audio-router-sim executable's start-up checks.
#include "hardware/sim/sim_control_protocol.hpp"
#include "hardware/sim/sim_control_server.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

// Exercises the simulator at three depths: handleControlRequest and handleControlLine called on a
// SimHardware, a SimControlServer reached over a Unix domain socket, and the audio-router-sim
// executable run as a child. Requests go in as JSON, and the tests compare the reply and then read
// the hardware's state to see whether the change really took place. SimControlFiles supplies the
// paths that a server or child and its Client share. A server or child must be listening before a
// Client is built, because the constructor connects at once. SimProcess holds the child's pipes,
// and closing its standard input is how finish() asks it to end.
extern char** environ;

namespace {

using Protocol = asio::local::stream_protocol;

// The tests rely on the details of this scenario: one device, four channels each way, and no input
// delay. The device gets id 2, so the first one plugged later gets 3. The rate is not set here and
// reads back as 48000.
SimScenario testScenario() {
    SimScenario scenario;
    SimDeviceDefinition madi;
    madi.uid = "madi";
    madi.name = "MADI";
    // The braces make a list with one element, a single buffer of four channels, not four buffers.
    // The state reports the sum over the buffers, so {4} and {2, 2} both show as 4.
    madi.inputs = std::vector<UInt32>{4};
    madi.outputs = std::vector<UInt32>{4};
    madi.signals = {0.5};
    scenario.devices = {madi};
    scenario.inputDelayMs = 0;
    scenario.defaultFrameSize = 48;
    return scenario;
}

// The text must hold a JSON object. get_ref refers into the parsed temporary, so the object has to
// be returned by value: it is copied out before that temporary ends with the statement.
JsonObject request(const char* json) { return JsonValue::parse(json).get_ref<const JsonObject&>(); }

// A folder of its own for each test's socket and files.
class SimControlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Short: a socket's path must fit in a few dozen bytes.
        static int tests = 0;
        // The process id keeps test programs that run at the same time apart, and the counter
        // keeps the tests within one program apart. The second test of process 812 gets
        // simctl-812-2.
        folder_ = std::filesystem::temp_directory_path() /
                  ("simctl-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
        // Process ids are reused, so a run that was killed may have left a folder of this very
        // name. Its old files or socket would otherwise be found by the new test.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    // Runs after the test body has returned, so servers, clients and child processes declared
    // there are already destroyed when the folder goes.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
};

// A client of the control socket, one request line and one reply line at a time.
class Client {
public:
    // Blocks until connected and throws if nobody listens at the path. A connection only means
    // that the system has queued it, not that the server has begun to serve this client.
    explicit Client(const std::string& path) : socket_(context_) { socket_.connect(Protocol::endpoint(path)); }

    // Writes the whole text, however many system calls that takes, and adds no newline. The caller
    // decides the framing, which lets a test put several requests or a blank line in one write.
    void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }

    // read_until may take in more than one line, so length marks where the first ends, newline
    // included, and just that much is copied and consumed. If "A\nBB\n" arrives at once, length is
    // 2 and "BB\n" stays in incoming_ for the next call. It blocks without a limit, so use
    // replyArrives first where a reply might not come.
    JsonObject reply() {
        const std::size_t length = asio::read_until(socket_, incoming_, '\n');
        std::string line(asio::buffers_begin(incoming_.data()), asio::buffers_begin(incoming_.data()) + std::ptrdiff_t(length));
        incoming_.consume(length);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        return JsonValue::parse(line).get_ref<const JsonObject&>();
    }

    // Replies carry nothing that names their request; they are matched by order alone. Call this
    // only when no earlier reply is still unread, or that one is returned instead.
    JsonObject ask(const std::string& json) {
        send(json + "\n");
        return reply();
    }

    // Whether a reply line has come within the time (then reply() reads it without waiting).
    bool replyArrives(std::chrono::milliseconds timeout) {
        // A reply that an earlier read_until took in along with its predecessor is no longer in
        // the kernel's buffer, and poll would not report it.
        if (incoming_.size() > 0) return true;
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, int(timeout.count())) == 1;
    }

    // Done sending, as `socat` is at the end of its input; the replies may still come.
    void finishSending() { socket_.shutdown(Protocol::socket::shutdown_send); }

private:
    // Declared before socket_, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    asio::io_context context_;
    Protocol::socket socket_;
    asio::streambuf incoming_;
};

}  // namespace

// With stepped pacing no cycle runs unless a test asks for one, which is why the cycle counts
// below can be compared with exact zeros. The steps build on each other: madi stays at index 0 of
// the device list and desk is at index 1 until it is unplugged.
TEST(SimControlProtocol, each_request_takes_effect_before_its_reply) {
    SimHardware hardware(testScenario(), SimPacing::stepped);

    const JsonObject plugged = handleControlRequest(hardware, request(R"({"op": "plug", "device": {"uid": "desk", "inputs": [2, 2], "outputs": [2]}})"));
    EXPECT_EQ(plugged.at("ok"), true);
    // Sorted by name, "id" would come before "ok", so this holds only if the reply keeps the order
    // in which its keys were added.
    EXPECT_EQ(plugged.begin()->first, "ok");
    EXPECT_EQ(plugged.at("id"), 3);
    JsonObject state = handleControlRequest(hardware, request(R"({"op": "state"})"));
    EXPECT_EQ(state.at("ok"), true);
    EXPECT_EQ(state.at("devices").size(), 2u);
    // The two input buffers of two channels are reported as their sum, 4.
    EXPECT_EQ(state.at("devices")[1]["inputs"], 4);

    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "setRate", "uid": "desk", "rate": 44100})")),
              (JsonObject{{"ok", true}}));
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "signal", "uid": "desk", "channel": 2, "value": {"sine": 100, "amplitude": 0.5}})")).at("ok"), true);
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "failNext", "call": "createAggregate", "status": -50})")).at("ok"), true);
    AudioObjectID aggregate = 0;
    // The description is one that would be accepted, so the -50 can only come from the failure
    // armed through the protocol just before.
    EXPECT_EQ(hardware.createAggregateDevice(JsonObject{{"uid", "a"}, {"subdevices", JsonArray{JsonObject{{"uid", "madi"}}}}}, aggregate), -50);
    state = handleControlRequest(hardware, request(R"({"op": "state"})"));
    EXPECT_EQ(state.at("devices")[1]["rate"], 44100.0);

    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "unplug", "uid": "desk"})")).at("ok"), true);
    // One device left also shows that the failed creation above added no aggregate to the list.
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "state"})")).at("devices").size(), 1u);

    const JsonObject outputs = handleControlRequest(hardware, request(R"({"op": "outputs", "uid": "madi"})"));
    // The lists have four entries because madi has four output channels. The whole object is
    // compared, so a key added to the reply has to be added here too.
    EXPECT_EQ(JsonValue(outputs), JsonValue::parse(R"({"ok": true, "peaks": [0, 0, 0, 0], "last": [0, 0, 0, 0], "silent": [0, 0, 0, 0], "cycles": 0, "maxStep": [0, 0, 0, 0], "played": [0, 0, 0, 0]})"));
    // No cycles run here, yet the reply comes: a wait for zero cycles has already reached its
    // goal. The number returned is the hardware's total so far.
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "wait", "cycles": 0})")), (JsonObject{{"ok", true}, {"cycles", 0}}));
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "overload"})")), (JsonObject{{"ok", true}}));

    // Core Audio's failure modes.
    const auto done = [&](const char* json) { EXPECT_EQ(handleControlRequest(hardware, request(json)), (JsonObject{{"ok", true}})) << json; };
    EXPECT_EQ(JsonValue(hardware.state().at("microphone")), JsonValue::parse(R"({"access": "authorized", "asked": false})"));
    done(R"({"op": "microphone", "access": "restricted"})");
    // Asking is recorded without changing the access that was set: "asked" turns true and
    // "restricted" stays.
    hardware.requestMicrophoneAccess();
    EXPECT_EQ(JsonValue(hardware.state().at("microphone")), JsonValue::parse(R"({"access": "restricted", "asked": true})"));
    done(R"({"op": "setStreams", "uid": "madi", "outputs": [2, 2]})");
    EXPECT_EQ(hardware.state().at("devices")[0]["outputs"], 4);
    EXPECT_EQ(hardware.state().at("devices")[0]["inputs"], 4);  // the scope left out is kept
    // A scope given as null becomes unreadable and is reported as null, unlike a scope left out,
    // which keeps its layout.
    done(R"({"op": "setStreams", "uid": "madi", "inputs": [1], "outputs": null})");
    EXPECT_EQ(hardware.state().at("devices")[0]["inputs"], 1);
    EXPECT_EQ(hardware.state().at("devices")[0]["outputs"], nullptr);
    done(R"({"op": "die", "uid": "madi"})");
    // Preset to the opposite of the expected answer, so that a call which returned 0 without
    // writing would be noticed.
    UInt32 alive = 1;
    UInt32 size = sizeof alive;
    const AudioObjectID madi = hardware.state().at("devices")[0]["id"].get<AudioObjectID>();
    EXPECT_EQ(hardware.getPropertyData(madi, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, size, &alive), 0);
    EXPECT_EQ(alive, 0u);
    // The refusal test below has -2 turned down, so -1 is the lowest value a stall takes, and 0 is
    // taken as well.
    done(R"({"op": "stall", "uid": "madi", "ms": -1})");
    done(R"({"op": "stall", "uid": "madi", "ms": 0})");
    done(R"({"op": "resetSystem"})");
    const AudioObjectID renewed = hardware.state().at("devices")[0]["id"].get<AudioObjectID>();
    EXPECT_NE(renewed, madi);
    // size is both input and output. It still holds 4 from the first read, so it can be passed
    // again as it is.
    EXPECT_EQ(hardware.getPropertyData(renewed, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, size, &alive), 0);
    EXPECT_EQ(alive, 1u) << "back under a new id, and alive";
}

TEST(SimControlProtocol, the_state_lists_a_destroyed_aggregate_until_its_destroy_delay_has_passed) {
    SimScenario scenario = testScenario();
    scenario.destroyDelayMs = 2000;  // long enough that a loaded machine still sees it listed
    SimHardware hardware(scenario, SimPacing::stepped);
    // Goes through the protocol instead of hardware.state(), so that the listing a client gets is
    // what is tested.
    const auto state = [&] { return JsonValue(handleControlRequest(hardware, request(R"({"op": "state"})"))); };
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hardware.createAggregateDevice(
                  JsonObject{{"uid", "agg"}, {"private", 1}, {"subdevices", JsonArray{JsonObject{{"uid", "madi"}}}}},
                  aggregate),
              0);
    // Returns success straight away although the aggregate stays listed for the two seconds set
    // above.
    ASSERT_EQ(hardware.destroyAggregateDevice(aggregate), 0);

    JsonValue listed = state();
    ASSERT_EQ(listed["devices"].size(), 2u);
    EXPECT_EQ(listed["devices"][1]["id"], aggregate);
    EXPECT_EQ(listed["devices"][1]["transport"], "grup");
    EXPECT_EQ(listed["aggregates"][0]["uid"], "agg");
    // The UID stays taken for as long as the aggregate is listed, and the same request succeeds at
    // the end of the test, once it has gone.
    const JsonObject taken = handleControlRequest(hardware, request(R"({"op": "plug", "device": {"uid": "agg"}})"));
    EXPECT_EQ(taken.at("ok"), false);

    // Bounds the loop, so an aggregate that never leaves the list makes the checks below fail
    // instead of hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state()["devices"].size() > 1 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    listed = state();
    EXPECT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["aggregates"], JsonValue::array());
    EXPECT_EQ(handleControlRequest(hardware, request(R"({"op": "plug", "device": {"uid": "agg"}})")).at("ok"), true);
}

TEST(SimControlProtocol, an_unusable_request_gets_ok_false_and_an_error_text) {
    SimHardware hardware(testScenario(), SimPacing::stepped);
    // Several entries sit just past a limit. Channels count from 1, so 0 and 5 are the nearest
    // misses for a device with four. 2147483648 is one more than a signed 32-bit status can hold.
    // "madi" in a plug request is a UID already in use.
    const char* requests[] = {
        R"({})",
        R"({"op": 3})",
        R"({"op": "explode"})",
        R"({"op": "plug"})",
        R"({"op": "plug", "device": {"name": "no uid"}})",
        R"({"op": "plug", "device": {"uid": "madi"}})",
        R"({"op": "unplug", "uid": "nobody"})",
        R"({"op": "unplug"})",
        R"({"op": "setRate", "uid": "madi", "rate": "fast"})",
        R"({"op": "setRate", "uid": "madi", "rate": 0})",
        R"({"op": "setRate", "uid": "madi"})",
        R"({"op": "failNext", "call": "destroyAggregate", "status": 1})",
        R"({"op": "failNext", "call": "startDevice", "status": 2147483648})",
        R"({"op": "failNext", "call": "startDevice", "status": 1.5})",
        R"({"op": "signal", "uid": "madi", "channel": 0, "value": 1})",
        R"({"op": "signal", "uid": "madi", "channel": 5, "value": 1})",
        R"({"op": "signal", "uid": "madi", "channel": 1, "value": "loud"})",
        R"({"op": "signal", "uid": "madi", "channel": 1})",
        R"({"op": "outputs", "uid": "nobody"})",
        R"({"op": "wait", "cycles": -1})",
        R"({"op": "microphone", "access": "granted"})",
        R"({"op": "microphone"})",
        R"({"op": "die", "uid": "nobody"})",
        R"({"op": "setStreams", "uid": "madi"})",
        R"({"op": "setStreams", "uid": "madi", "inputs": [2000]})",
        R"({"op": "setStreams", "uid": "nobody", "inputs": [2]})",
        R"({"op": "stall", "uid": "madi"})",
        R"({"op": "stall", "uid": "madi", "ms": -2})",
        R"({"op": "stall", "uid": "madi", "ms": 3600001})",
        R"({"op": "stall", "uid": "madi", "ms": 1.5})",
        R"({"op": "stall", "uid": "nobody", "ms": 10})",
    };
    for (const char* json : requests) {
        const JsonObject reply = handleControlRequest(hardware, request(json));
        EXPECT_EQ(reply.at("ok"), false) << json;
        // An assertion that ends the test, because the next line reads the text and would throw if
        // it were missing or not a string.
        ASSERT_TRUE(reply.count("error") && reply.at("error").is_string()) << json;
        EXPECT_FALSE(reply.at("error").get<std::string>().empty()) << json;
    }
    EXPECT_EQ(hardware.state().at("devices").size(), 1u);

    // A number no double holds refuses the request rather than reading as null, "unreadable".
    for (const std::string line : {"not json", "[1, 2]", "{\"op\": \"state\"} trailing",
                                   R"({"op": "setRate", "uid": "madi", "rate": 1e400})"}) {
        // Takes raw text, so it has to produce a reply even when there is nothing to parse. The
        // newline at the end matters: a client finds the end of a reply by it.
        const std::string reply = handleControlLine(hardware, line);
        EXPECT_EQ(reply.back(), '\n');
        EXPECT_EQ(JsonValue::parse(reply)["ok"], false) << line;
    }
    // Covers the refused "fast", 0 and missing rates of the table as well as 1e400: the rate is
    // still the one the device started with.
    EXPECT_EQ(hardware.state().at("devices")[0]["rate"], 48000.0);
    // A lone surrogate is a character like any other: the request is read, the device is not there.
    const JsonValue reply = JsonValue::parse(handleControlLine(hardware, R"({"op": "unplug", "uid": "\udc00"})"));
    EXPECT_EQ(reply["ok"], false);
    // These three bytes are U+FFFD in UTF-8, the replacement character. A lone surrogate has no
    // UTF-8 form, so the error text shows this in its place.
    EXPECT_NE(reply["error"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << reply.dump();
}

TEST(SimControlProtocol, a_key_a_request_does_not_take_is_refused_by_name_and_changes_nothing) {
    SimHardware hardware(testScenario(), SimPacing::stepped);
    // A misspelt key is reported ahead of the argument it leaves missing: "chanel" is named
    // although "channel" is then absent, and "cycle" although "cycles" is. Keys inside a device or
    // a signal value are named without the operation, and one in a nested object has that object's
    // name in front, as in "latency: ".
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"op": "state", "verbose": true})", R"(unknown key "verbose" in "state")"},
        {R"({"op": "plug", "device": {"uid": "usb"}, "uid": "usb"})", R"(unknown key "uid" in "plug")"},
        {R"({"op": "plug", "device": {"uid": "usb", "input": [2]}})", R"(unknown key "input")"},
        {R"({"op": "plug", "device": {"uid": "usb", "latency": {"inputs": 2}}})", R"(latency: unknown key "inputs")"},
        {R"({"op": "unplug", "uid": "madi", "force": true})", R"(unknown key "force" in "unplug")"},
        {R"({"op": "setRate", "uid": "madi", "rate": 44100, "notify": false})",
         R"(unknown key "notify" in "setRate")"},
        {R"({"op": "failNext", "call": "startDevice", "status": -1, "times": 2})",
         R"(unknown key "times" in "failNext")"},
        {R"({"op": "signal", "uid": "madi", "chanel": 2, "value": 0.1})", R"(unknown key "chanel" in "signal")"},
        {R"({"op": "signal", "uid": "madi", "channel": 2, "value": {"sine": 440, "level": 0.1}})",
         R"(unknown key "level")"},
        {R"({"op": "outputs", "uid": "madi", "reset": false})", R"(unknown key "reset" in "outputs")"},
        {R"({"op": "wait", "cycle": 1})", R"(unknown key "cycle" in "wait")"},
        {R"({"op": "setStreams", "uid": "madi", "input": [2]})", R"(unknown key "input" in "setStreams")"},
        {R"({"op": "resetSystem", "now": true})", R"(unknown key "now" in "resetSystem")"},
    };
    for (const auto& c : cases) {
        const JsonObject reply = handleControlRequest(hardware, request(c.json));
        EXPECT_EQ(JsonValue(reply), (JsonValue{{"ok", false}, {"error", c.error}})) << c.json;
    }
    // Nothing of the refused requests took effect: no device plugged or unplugged, no rate or stream
    // changed, no restart.
    const JsonValue devices = hardware.state().at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["rate"], 48000.0);
    EXPECT_EQ(devices[0]["inputs"], 4);
    // A restart would have brought the device back under a new id, so the first id shows that the
    // refused resetSystem did nothing.
    EXPECT_EQ(devices[0]["id"], 2);
}

TEST_F(SimControlFiles, the_server_answers_every_request_line_of_one_client_after_another) {
    // No pacing is given, unlike in the stepped tests: the wait request further down needs cycles
    // that run without anyone calling runCycles.
    SimHardware hardware(testScenario());
    const std::string path = file("control.sock");
    {
        // The enclosing block ends the server before the hardware it refers to, and lets the check
        // after it see that the socket file was removed.
        SimControlServer server(hardware, path);
        EXPECT_TRUE(std::filesystem::is_socket(path));
        {
            Client client(path);
            // Two requests in one write, a blank line between them: two replies, in order.
            client.send("{\"op\": \"plug\", \"device\": {\"uid\": \"desk\", \"outputs\": [2]}}\n\n{\"op\": \"state\"}\r\n");
            EXPECT_EQ(client.reply().at("id"), 3);
            // Being the second reply read, this shows that the blank line got no answer of its own
            // and that the carriage return before the newline did no harm.
            EXPECT_EQ(client.reply().at("devices").size(), 2u);
            // A line that is no JSON is answered without dropping the connection: the next request
            // goes over the same socket.
            EXPECT_EQ(client.ask("nonsense").at("ok"), false);
            EXPECT_EQ(client.ask(R"({"op": "unplug", "uid": "desk"})").at("ok"), true);
        }
        // The next client is served once the first has gone.
        Client next(path);
        EXPECT_EQ(next.ask(R"({"op": "state"})").at("devices").size(), 1u);

        // wait replies once the cycles have run: start an IO procedure so there are some.
        AudioObjectID aggregate = 0;
        ASSERT_EQ(hardware.createAggregateDevice(JsonObject{{"uid", "agg"}, {"subdevices", JsonArray{JsonObject{{"uid", "madi"}}}}}, aggregate), 0);
        AudioDeviceIOProcID proc = nullptr;
        // Has no captures, so it converts to the plain function pointer that createIOProcID takes.
        // It writes nothing to its output, which is why each cycle counts as silent below.
        const AudioDeviceIOProc silence = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                             AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
        ASSERT_EQ(hardware.createIOProcID(aggregate, silence, nullptr, proc), 0);
        ASSERT_EQ(hardware.deviceStart(aggregate, proc), 0);
        // Read before the request is sent. IO goes on meanwhile, so the count in the reply is at
        // least five higher, possibly more, and cannot be checked for equality.
        const std::uint64_t before = hardware.cycles();
        const JsonObject waited = next.ask(R"({"op": "wait", "cycles": 5})");
        EXPECT_EQ(waited.at("ok"), true);
        EXPECT_GE(waited.at("cycles").get<std::uint64_t>(), before + 5);
        const JsonObject outputs = next.ask(R"({"op": "outputs", "uid": "madi"})");
        EXPECT_GE(outputs.at("cycles").get<std::uint64_t>(), 5u);
        // Both numbers come from one reply. Read by two requests they could differ, since cycles
        // are still running.
        EXPECT_EQ(outputs.at("silent")[0], outputs.at("cycles"));
        EXPECT_EQ(hardware.deviceStop(aggregate, proc), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SimControlFiles, clients_that_have_gone_take_their_requests_with_them_and_hold_up_nobody) {
    // No IO runs, so a wait can only run out its 5 s: twenty clients that each ask for one and leave
    // would hold the socket for well over a minute if their waits ran on without them.
    SimHardware hardware(testScenario(), SimPacing::stepped);
    const std::string path = file("control.sock");
    SimControlServer server(hardware, path);
    {
        // A client that is only done sending is still there: it gets its reply.
        Client patient(path);
        patient.send(R"({"op": "plug", "device": {"uid": "desk", "outputs": [2]}})" "\n");
        patient.finishSending();
        // Bounds the wait, because reply() would block for good if the half-closed connection got
        // no answer.
        ASSERT_TRUE(patient.replyArrives(std::chrono::seconds(30)));
        EXPECT_EQ(patient.reply().at("ok"), true);
    }
    for (int i = 0; i < 20; ++i) {
        Client gone(path);
        // Both lines go out in one write and the client is destroyed at once without reading. The
        // newlines are separate literals because a raw string would keep the backslash and the n
        // as they are.
        gone.send(R"({"op": "wait", "cycles": 1000})" "\n" R"({"op": "plug", "device": {"uid": "ghost-)" +
                  std::to_string(i) + R"(", "outputs": [2]}})" "\n");
    }
    Client next(path);
    next.send(R"({"op": "state"})" "\n");
    // Twenty waits of 5 s would take 100 s one after another, so the 30 s limit tells apart a
    // server that ends the waits from one that lets them run out.
    ASSERT_TRUE(next.replyArrives(std::chrono::seconds(30))) << "the clients that left still hold the socket";
    // Every plug came after a wait that only its client's leaving could end: none was carried out.
    const JsonObject state = next.reply();
    // The two are madi and the desk that the patient client plugged; a ghost device would make it
    // more.
    ASSERT_EQ(state.at("devices").size(), 2u) << JsonValue(state).dump();
    EXPECT_EQ(state.at("devices")[1]["uid"], "desk");
}

TEST_F(SimControlFiles, a_stale_socket_file_is_replaced_but_a_live_socket_or_other_file_is_left_alone) {
    SimHardware hardware(testScenario(), SimPacing::stepped);

    // A socket file nobody accepts on, as a killed process leaves it.
    const std::string stale = file("stale.sock");
    {
        asio::io_context context;
        // Closing a bound socket does not remove its file, so when this acceptor is destroyed the
        // path stays behind with nobody listening.
        Protocol::acceptor left(context, Protocol::endpoint(stale));
    }
    ASSERT_TRUE(std::filesystem::is_socket(stale));
    {
        SimControlServer server(hardware, stale);
        // The client is a temporary, so its connection closes at the end of the statement and does
        // not occupy the server during the next steps.
        EXPECT_EQ(Client(stale).ask(R"({"op": "state"})").at("ok"), true);

        try {
            SimControlServer second(hardware, stale);
            ADD_FAILURE() << "took over a socket in use";
        } catch (const SimError& error) {
            EXPECT_NE(std::string(error.what()).find(stale), std::string::npos) << error.what();
        }
        // Asked again through the path, to show that the failed attempt neither removed nor
        // replaced the first server's file.
        EXPECT_EQ(Client(stale).ask(R"({"op": "state"})").at("ok"), true);
    }

    const std::string plain = file("notes.txt");
    // The temporary stream is flushed and closed at the end of the statement, so the content is on
    // disk before a server is tried on it.
    std::ofstream(plain) << "keep me";
    // The last name, 120 characters plus its folder, is longer than a socket address can hold.
    // Each of these must throw from the constructor with an error that speaks of the control
    // socket.
    const std::string unusable[] = {plain, file("missing/folder/control.sock"), "", file(std::string(120, 'x'))};
    for (const std::string& path : unusable) {
        try {
            SimControlServer server(hardware, path);
            ADD_FAILURE() << "listened at " << path;
        } catch (const SimError& error) {
            EXPECT_NE(std::string(error.what()).find("control socket"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

namespace {

// A child still running at the deadline, or ended by a signal, keeps status -1, while out and err
// hold whatever was read until then.
struct Finished {
    int status = -1;  // the exit status, or -1 if it did not exit by itself
    std::string out;
    std::string err;
};

// audio-router-sim as a child process, its three standard streams on pipes.
class SimProcess {
public:
    // Of each pipe, index 0 is the reading end and 1 the writing end. The child gets in[0], out[1]
    // and err[1] as its descriptors 0, 1 and 2, and the test keeps the opposite ends. The checks
    // are EXPECT because a constructor cannot use ASSERT.
    explicit SimProcess(const std::vector<std::string>& arguments) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The actions run in the order added, so these closes come after the copies to 0, 1 and 2.
        // Without them the child would itself hold the writing end of its standard input and would
        // never see it end.
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        // The argument list below holds pointers into these strings, so this vector must stay
        // unchanged and alive until posix_spawn has returned.
        std::vector<std::string> all{AUDIO_ROUTER_SIM_EXE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, AUDIO_ROUTER_SIM_EXE, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The test has just closed its own copies of the child's ends. If it kept out[1] or
        // err[1], reading those pipes would not come to an end when the child exits.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    ~SimProcess() {
        // finish() sets pid_ to -1 once it has collected the child, so a number that may by now
        // belong to another process is not signalled. Otherwise the child is killed and then
        // waited for, so that no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    // The first line of standard output, or what came before the end or the deadline.
    std::string firstLine(std::chrono::seconds limit = std::chrono::seconds(10)) {
        // Reading in slices of 100 ms lets the loop look at the deadline even when the child
        // prints nothing.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (outText_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (!readSome(out_, outText_, 100)) break;
        // Without a newline, find gives npos and the whole text is returned. Nothing is removed
        // from outText_, so finish() still reports this line as part of the output.
        return outText_.substr(0, outText_.find('\n'));
    }

    // Closes standard input, then collects everything until the process exits.
    Finished finish(std::chrono::seconds limit = std::chrono::seconds(10)) {
        ::close(in_);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another open file.
        in_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The two pipes are read in turn. Reading one to its end first could block the child on
        // the other once that pipe is full.
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
            if (outOpen) outOpen = readSome(out_, outText_, 20);
            if (errOpen) errOpen = readSome(err_, errText_, 20);
        }
        Finished finished{-1, outText_, errText_};
        int status = 0;
        // Polled without blocking, because the ends of both pipes can be seen slightly before the
        // exit can be collected, and because a child that closed its output but runs on must not
        // hang the test. The deadline is shared with the reading above.
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return finished;
    }

private:
    // False at the end of the stream.
    static bool readSome(int fd, std::string& into, int timeoutMs) {
        pollfd ready{fd, POLLIN, 0};
        // Nothing to read within the time counts as still open, so the caller tries again. At the
        // end of the stream poll does report the descriptor, and read then returns 0.
        if (::poll(&ready, 1, timeoutMs) <= 0) return true;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count <= 0) return false;
        into.append(buffer, std::size_t(count));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outText_, errText_;
};

}  // namespace

TEST_F(SimControlFiles, audio_router_sim_refuses_unusable_arguments_with_status_2_and_one_line) {
    const std::string broken = file("broken.json");
    std::ofstream(broken) << R"({"devices": [{"uid": "a", "inputs": "many"}]})";
    const std::string notJson = file("notjson.json");
    std::ofstream(notJson) << "devices:\n  - a\n";
    const std::string typo = file("typo.json");
    std::ofstream(typo) << R"({"devices": [{"uid": "a", "input": [2]}]})";
    const std::string plain = file("plain.txt");
    std::ofstream(plain) << "not a socket";
    // Two arguments are a file that is wrong in itself or cannot be found, or a path no socket can
    // be made at. The single ones are an option that does not exist and one that lacks its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--scenario", broken},
        {"--scenario", typo},
        {"--scenario", notJson},
        {"--scenario", file("missing.json")},
        {"--control", file("no/such/folder/control.sock")},
        {"--control", plain},
        {"--bogus"},
        {"--scenario"},
    };
    for (const auto& arguments : cases) {
        SimProcess process(arguments);
        const Finished finished = process.finish();
        const std::string shown = arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : "");
        EXPECT_EQ(finished.status, 2) << shown;
        // Nothing on standard output means that a refused start does not announce itself as ready.
        EXPECT_EQ(finished.out, "") << shown;
        ASSERT_FALSE(finished.err.empty()) << shown;
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << shown << ": " << finished.err;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

TEST_F(SimControlFiles, audio_router_sim_shows_hostile_bytes_in_its_refusal_escaped) {
    // A terminal escape in a UID given twice, an ill-formed byte the parser quotes, and both in an
    // argument: the one line on standard error is printable UTF-8 with every such byte escaped.
    const std::string twice = file("twice.json");
    // A raw string, so the file holds the JSON escapes themselves and is well-formed. The control
    // characters appear when the parser decodes the UID, and using it for two devices makes the
    // error quote it.
    const std::string uid = R"("x\u001b]0;owned\u0007\u009b")";
    std::ofstream(twice) << R"({"devices": [{"uid": )" + uid + R"(}, {"uid": )" + uid + "}]}";
    const std::string illFormed = file("ill\x1b.json");
    std::ofstream(illFormed) << "{\"devices\": [{\"uid\": \"\xFF\xC2\x9B\"}]}";
    const struct {
        std::vector<std::string> arguments;
        std::string shown;
    } cases[] = {
        {{"--scenario", twice}, "x\\x1B]0;owned\\x07\\u009B"},
        {{"--scenario", illFormed}, "ill\\x1B.json"},
        {{"--bogus\x1b[2J\xC0"}, "--bogus\\x1B[2J\\xC0"},
    };
    for (const auto& c : cases) {
        SimProcess process(c.arguments);
        const Finished finished = process.finish();
        EXPECT_EQ(finished.status, 2) << c.shown;
        ASSERT_FALSE(finished.err.empty()) << c.shown;
        const std::string line = finished.err.substr(0, finished.err.size() - 1);
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
        // Decoding would replace any ill-formed sequence, so a line that comes back unchanged is
        // valid UTF-8.
        EXPECT_EQ(decodeUtf8Lossy(line), line) << line;
        for (const char byte : line) {
            // char may be signed; a byte of a multi-byte character would then be negative and fail
            // the comparison with 0x20.
            const auto b = std::uint8_t(byte);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "raw byte " << int(b) << " in " << line;
        }
        // The loop cannot catch this one: U+009B is the bytes C2 and 9B, and both are above 0x20
        // and not 0x7F.
        EXPECT_EQ(line.find("\xC2\x9B"), std::string::npos) << "a raw C1 control in " << line;
    }
}

TEST_F(SimControlFiles, the_control_socket_is_its_owners_alone_whatever_the_umask) {
    const std::string scenario = file("scenario.json");
    std::ofstream(scenario) << R"({"devices": []})";
    const std::string path = file("control.sock");
    // A child inherits the umask, so it is cleared just before the spawn and put back right after,
    // as it applies to the whole test process. With nothing masked, the 0600 below must be the
    // program's own doing.
    const mode_t before = ::umask(0);
    SimProcess process({"--scenario", scenario, "--control", path});
    ::umask(before);
    // Waiting for the line makes sure that the socket exists before its mode is read.
    ASSERT_NE(process.firstLine().find("ready"), std::string::npos);
    struct stat made{};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    // The mask keeps the permission and set-id bits and drops the file type, which is checked
    // separately above.
    EXPECT_EQ(made.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(Client(path).ask(R"({"op": "state"})").at("ok"), true);
    EXPECT_EQ(process.finish().status, 0);
}

TEST_F(SimControlFiles, audio_router_sim_listens_before_ready_and_removes_its_socket_at_exit) {
    const std::string scenario = file("scenario.json");
    std::ofstream(scenario) << R"({"devices": [{"uid": "only", "name": "Only", "outputs": [2]}]})";
    const std::string path = file("control.sock");
    SimProcess process({"--scenario", scenario, "--control", path});
    ASSERT_NE(process.firstLine().find("ready"), std::string::npos);

    // Stays connected while finish() closes the child's standard input, so the exit is also tested
    // with a client still attached.
    Client client(path);
    const JsonObject state = client.ask(R"({"op": "state"})");
    ASSERT_EQ(state.at("ok"), true);
    ASSERT_EQ(state.at("devices").size(), 1u);
    EXPECT_EQ(state.at("devices")[0]["uid"], "only");
    // The router's own device-list listener is registered on the system object.
    EXPECT_NE(JsonValue(state.at("listeners")).dump().find(R"("selector":"dev#")"), std::string::npos);

    const Finished finished = process.finish();
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.err, "");
    EXPECT_FALSE(std::filesystem::exists(path));
}
