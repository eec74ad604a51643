// Scenario records of the simulated audio system: the built-in device set and the JSON form of
// devices and scenario files.
#include "hardware/sim/sim_error.hpp"
#include "hardware/sim/sim_scenario.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

// Adds up the channels of all buffers, so {2, 2, 2, 2} gives 8. A device whose buffers are
// unreadable (nullopt) gives 0, the same as one with an empty list, so a result of 0 alone does
// not tell the two apart.
std::size_t channels(const std::optional<std::vector<UInt32>>& buffers) {
    std::size_t total = 0;
    for (const UInt32 count : buffers.value_or(std::vector<UInt32>{})) total += count;
    return total;
}

// Returns the first device with this UID, or null. The pointer leads into the scenario's own
// vector, so the scenario must outlive it and its device list must not change meanwhile; passing a
// temporary scenario would leave it dangling.
const SimDeviceDefinition* find(const SimScenario& scenario, const std::string& uid) {
    for (const auto& device : scenario.devices)
        if (device.uid == uid) return &device;
    return nullptr;
}

// A file under the test's own temporary folder, removed with the fixture.
class SimScenarioFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder, which matters because TearDown deletes the whole folder.
        folder_ = std::filesystem::temp_directory_path() / ("sim-scenario-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Each call makes a new file, so a path returned earlier keeps its content. The count belongs
    // to the fixture object, which GoogleTest builds anew for each test, so numbering starts at
    // scenario-1.json every time.
    std::string write(const std::string& text) {
        const auto path = folder_ / ("scenario-" + std::to_string(++count_) + ".json");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the caller gets the path to read.
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path folder_;
    int count_ = 0;
};

}  // namespace

TEST(SimScenario, the_built_in_set_holds_the_devices_tests_rely_on) {
    const SimScenario scenario = builtinScenario();

    const auto* madi = find(scenario, "sim-madi");
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(madi, nullptr);
    EXPECT_EQ(madi->name, "MADI Card");
    EXPECT_EQ(madi->rate, 48000.0);
    // One buffer of 64 channels, whereas the desk below has its 8 channels in four stereo buffers;
    // between them they cover both layouts. Comparing the optional with a vector also fails if the
    // buffers are unreadable.
    EXPECT_EQ(madi->inputs, std::vector<UInt32>{64});
    EXPECT_EQ(madi->outputs, std::vector<UInt32>{64});

    const auto* desk = find(scenario, "sim-desk");
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->name, "Desk Interface");
    EXPECT_EQ(desk->rate, 48000.0);
    EXPECT_EQ(desk->inputs, (std::vector<UInt32>{2, 2, 2, 2}));
    EXPECT_EQ(desk->outputs, (std::vector<UInt32>{2, 2, 2, 2}));

    // Takes any predicate, so the checks below ask only that some device of each kind exists,
    // whatever its UID or place in the list.
    const auto has = [&](auto predicate) { return std::any_of(scenario.devices.begin(), scenario.devices.end(), predicate); };
    EXPECT_TRUE(has([](const auto& d) { return channels(d.inputs) == 0 && channels(d.outputs) > 0; }));
    // The input-only device must also run at 44100, which gives the set a rate other than the
    // 48000 of the two devices above.
    EXPECT_TRUE(has([](const auto& d) { return channels(d.inputs) > 0 && channels(d.outputs) == 0 && d.rate == 44100.0; }));
    EXPECT_TRUE(has([](const auto& d) { return d.transport == kAudioDeviceTransportTypeAggregate; }));

    // Every input channel carries a sine, and within a device no two share a level, so a meter
    // tells which channel it reads.
    for (const auto& device : scenario.devices) {
        // Aggregates are exempt from the signal rules, so nothing below says what their signals
        // hold.
        if (device.transport == kAudioDeviceTransportTypeAggregate) continue;
        // Signals are counted per channel across all buffers, not per buffer: four stereo buffers
        // need 8 signals.
        ASSERT_EQ(device.signals.size(), channels(device.inputs)) << device.uid;
        std::set<double> levels;
        for (const auto& signal : device.signals) {
            // Must stop the test here, since std::get on the next line throws if the signal is the
            // other kind.
            ASSERT_TRUE(std::holds_alternative<SimSine>(signal)) << device.uid;
            levels.insert(std::get<SimSine>(signal).amplitude);
        }
        // The set drops repeated values, so two sines of equal amplitude would leave it smaller
        // than the signal list.
        EXPECT_EQ(levels.size(), device.signals.size()) << device.uid;
    }
}

TEST(SimScenario, a_device_definition_reads_every_member_and_tells_absent_from_null) {
    // The three signals for 2 + 0 + 6 = 8 input channels show that fewer signals than channels are
    // accepted; the refusal test below has two signals for one channel, which is too many. The
    // values also differ from the defaults, so an ignored member would show.
    const auto full = parseDeviceDefinition(JsonValue::parse(R"({
        "uid": "sim-madi", "name": "MADI Card", "rate": 44100, "transport": "usb ",
        "inputs": [2, 0, 6], "outputs": [64],
        "latency": {"input": 32, "output": 16}, "safety": {"input": 8, "output": 4},
        "signals": [0.5, 0.25, {"sine": 1000, "amplitude": 0.1}], "joinDelayMs": -1})"));
    EXPECT_EQ(full.uid, "sim-madi");
    EXPECT_EQ(full.joinDelayMs, -1);
    EXPECT_EQ(full.name, "MADI Card");
    EXPECT_EQ(full.rate, 44100.0);
    // The code is four characters long and the trailing space counts: "usb" with three is refused
    // in the next test.
    EXPECT_EQ(fourCharCodeText(full.transport), "usb ");
    EXPECT_EQ(full.inputs, (std::vector<UInt32>{2, 0, 6}));
    EXPECT_EQ(full.latency, (SimScopeFrames{32, 16}));
    EXPECT_EQ(full.safety, (SimScopeFrames{8, 4}));
    EXPECT_EQ(full.signals, (std::vector<SimSignal>{0.5, 0.25, SimSine{1000, 0.1}}));

    // Absent: the defaults (a name that is absent is unreadable).
    const auto bare = parseDeviceDefinition(JsonValue::parse(R"({"uid": "x"})"));
    EXPECT_EQ(bare.name, std::nullopt);
    EXPECT_EQ(bare.rate, 48000.0);
    EXPECT_EQ(fourCharCodeText(bare.transport), "pcie");
    // An absent list means a known count of no channels, an empty vector; the null further down
    // gives nullopt instead. The rate differs likewise: 48000 when absent, nullopt when null.
    EXPECT_EQ(bare.inputs, std::vector<UInt32>{});
    EXPECT_EQ(bare.outputs, std::vector<UInt32>{});
    EXPECT_EQ(bare.latency, SimScopeFrames{});
    EXPECT_EQ(bare.joinDelayMs, 0);

    // Null: unreadable.
    const auto nulls = parseDeviceDefinition(JsonValue::parse(R"({"uid": "", "name": null, "rate": null, "inputs": null, "outputs": null})"));
    // An empty UID is accepted, while a missing one is refused.
    EXPECT_EQ(nulls.uid, "");
    EXPECT_EQ(nulls.name, std::nullopt);
    EXPECT_EQ(nulls.rate, std::nullopt);
    EXPECT_EQ(nulls.inputs, std::nullopt);
    EXPECT_EQ(nulls.outputs, std::nullopt);
}

TEST(SimScenario, a_bad_device_definition_is_refused_naming_the_member_at_fault) {
    const struct {
        const char* json;
        // Text that must occur somewhere in the error message. Indexes count from zero, so the -1
        // in [2, -1] is reported as outputs[1].
        const char* mentions;
    } cases[] = {
        {R"([1])", "device definition"},
        {R"({"name": "no uid"})", "uid"},
        {R"({"uid": 7})", "uid"},
        {R"({"uid": "x", "name": 3})", "name"},
        {R"({"uid": "x", "rate": "fast"})", "rate"},
        {R"({"uid": "x", "rate": 0})", "rate"},
        {R"({"uid": "x", "transport": "usb"})", "transport"},
        {R"({"uid": "x", "inputs": 8})", "inputs"},
        {R"({"uid": "x", "outputs": [2, -1]})", "outputs[1]"},
        {R"({"uid": "x", "inputs": [1.5]})", "inputs[0]"},
        {R"({"uid": "x", "inputs": [5000]})", "inputs[0]"},
        {R"({"uid": "x", "latency": {"input": -3}})", "latency.input"},
        {R"({"uid": "x", "inputs": [1], "signals": [0.1, 0.2]})", "signals"},
        {R"({"uid": "x", "inputs": [1], "signals": [{"amplitude": 1}]})", "signals[0]"},
        {R"({"uid": "x", "inputs": [1], "signals": ["loud"]})", "signals[0]"},
        {R"({"uid": "x", "joinDelayMs": -2})", "joinDelayMs"},
    };
    for (const auto& c : cases) {
        try {
            parseDeviceDefinition(JsonValue::parse(c.json));
            // Does not end the test, so the remaining cases still run. Only SimError is caught
            // below; an exception of another type fails the test.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const SimError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << c.json << " → " << error.what();
        }
    }
}

TEST_F(SimScenarioFile, a_key_the_reader_does_not_know_is_refused_by_name_wherever_it_stands) {
    const struct {
        const char* text;
        // Spelled out in full because the whole message is compared, including the path to the
        // object that holds the key. Keys are case-sensitive, as "Name" shows.
        const char* error;  // after "scenario PATH: "
    } cases[] = {
        {R"({"devices": [], "inputDelay": 5})", R"(unknown key "inputDelay")"},
        {R"({"device": [{"uid": "a"}]})", R"(unknown key "device")"},
        {R"({"devices": [{"uid": "a", "input": [2]}]})", R"(devices[0]: unknown key "input")"},
        {R"({"devices": [{"uid": "a"}, {"uid": "b", "Name": "B"}]})", R"(devices[1]: unknown key "Name")"},
        {R"({"devices": [{"uid": "a", "latency": {"input": 1, "outputs": 2}}]})",
         R"(devices[0].latency: unknown key "outputs")"},
        {R"({"devices": [{"uid": "a", "safety": {"in": 1}}]})", R"(devices[0].safety: unknown key "in")"},
        {R"({"devices": [{"uid": "a", "inputs": [2], "signals": [0.5, {"sine": 440, "amp": 0.1}]}]})",
         R"(devices[0].signals[1]: unknown key "amp")"},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        std::string error;
        EXPECT_FALSE(loadScenarioFile(path, error)) << c.text;
        // The file's path changes from run to run, so the expected message is put together here.
        EXPECT_EQ(error, "scenario " + path + ": " + c.error) << c.text;
    }
    // Every key the format knows, at every level, is still taken.
    std::string error;
    // A key added to the reader belongs in this text too, at its own level; otherwise this check
    // no longer covers the whole format.
    EXPECT_TRUE(loadScenarioFile(write(R"({"devices": [{"uid": "a", "name": "A", "rate": 44100, "transport": "usb ",
        "inputs": [2], "outputs": [2], "latency": {"input": 1, "output": 2}, "safety": {"input": 3, "output": 4},
        "signals": [0.5, {"sine": 440, "amplitude": 0.1}], "joinDelayMs": 0}], "inputDelayMs": 0,
        "defaultFrameSize": 64, "frameSizeRange": [16, 1024], "outputDelayMs": 0, "frameSizeDelayMs": 0,
        "destroyDelayMs": 0, "coalesceMs": 0, "microphone": "authorized", "frameSizeOutOfRange": "clamp",
        "unplugNotifiesRateFirst": false})"), error)) << error;
}

TEST_F(SimScenarioFile, a_scenario_file_reads_its_devices_in_order_and_its_settings) {
    std::string error;
    // Every setting here differs from its default, and the four delays after the frame size range
    // differ from one another, so a setting that is ignored or stored in the wrong field shows up
    // below.
    const auto scenario = loadScenarioFile(write(R"({
        "devices": [{"uid": "b", "inputs": [2]}, {"uid": "a", "outputs": [2]}, {"uid": ""}, {"uid": ""}],
        "inputDelayMs": -1, "defaultFrameSize": 256, "frameSizeRange": [32, 1024],
        "outputDelayMs": 40, "frameSizeDelayMs": 50, "destroyDelayMs": 60, "coalesceMs": 70,
        "microphone": "notDetermined", "frameSizeOutOfRange": "reject", "unplugNotifiesRateFirst": true})"), error);
    ASSERT_TRUE(scenario) << error;
    // The two empty UIDs are both kept, whereas a repeated "a" is refused in the bad-file test.
    ASSERT_EQ(scenario->devices.size(), 4u);  // unreadable UIDs may repeat
    // "b" before "a" proves that file order is kept and the devices are not sorted by UID.
    EXPECT_EQ(scenario->devices[0].uid, "b");
    EXPECT_EQ(scenario->devices[1].uid, "a");
    EXPECT_EQ(scenario->inputDelayMs, -1);
    EXPECT_EQ(scenario->defaultFrameSize, 256u);
    EXPECT_EQ(scenario->frameSizeRange, (SimFrameSizeRange{32, 1024}));
    EXPECT_EQ(scenario->outputDelayMs, 40);
    EXPECT_EQ(scenario->frameSizeDelayMs, 50);
    EXPECT_EQ(scenario->destroyDelayMs, 60);
    EXPECT_EQ(scenario->coalesceMs, 70);
    EXPECT_EQ(scenario->microphone, MicrophoneAccess::notDetermined);
    EXPECT_EQ(scenario->frameSizeOutOfRange, SimFrameSizeOutOfRange::reject);
    EXPECT_TRUE(scenario->unplugNotifiesRateFirst);

    // The device list may be empty, and every other setting may be left out.
    const auto defaults = loadScenarioFile(write(R"({"devices": []})"), error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->inputDelayMs, 30);
    EXPECT_EQ(defaults->defaultFrameSize, 512u);
    EXPECT_EQ(defaults->frameSizeRange, (SimFrameSizeRange{15, 4096}));
    // Synchronous unless asked otherwise.
    EXPECT_EQ(defaults->outputDelayMs, 0);
    EXPECT_EQ(defaults->frameSizeDelayMs, 0);
    EXPECT_EQ(defaults->destroyDelayMs, 0);
    EXPECT_EQ(defaults->coalesceMs, 0);
    // And as a Mac at its best: access granted, sizes clamped, the device list told first.
    EXPECT_EQ(defaults->microphone, MicrophoneAccess::authorized);
    EXPECT_EQ(defaults->frameSizeOutOfRange, SimFrameSizeOutOfRange::clamp);
    EXPECT_FALSE(defaults->unplugNotifiesRateFirst);

    // -1 is accepted here as it is for inputDelayMs, but -2 is refused for both, and
    // frameSizeDelayMs refuses -1 already.
    const auto never = loadScenarioFile(write(R"({"devices": [], "outputDelayMs": -1})"), error);
    ASSERT_TRUE(never) << error;
    EXPECT_EQ(never->outputDelayMs, -1);
}

TEST_F(SimScenarioFile, a_scenario_file_reads_whole_numbers_and_lone_surrogates_as_requests_do) {
    std::string error;
    const auto scenario = loadScenarioFile(
        write(R"({"devices": [{"uid": "a\ud800", "inputs": [2.0, 4e0]}], "defaultFrameSize": 2.56e2})"), error);
    ASSERT_TRUE(scenario) << error;
    // These three bytes are U+FFFD, the replacement character, in UTF-8: a lone surrogate is
    // replaced instead of making the file fail.
    EXPECT_EQ(scenario->devices[0].uid, "a\xEF\xBF\xBD");
    // What counts is the value, not the spelling: 2.0 and 4e0 are whole, and 2.56e2 below is 256.
    // A true fraction such as 1.5 is refused.
    EXPECT_EQ(scenario->devices[0].inputs, (std::vector<UInt32>{2, 4}));
    EXPECT_EQ(scenario->defaultFrameSize, 256u);
}

TEST_F(SimScenarioFile, a_bad_scenario_file_gives_one_line_naming_the_file_and_the_fault) {
    const struct {
        const char* text;
        // Text the message must contain besides the path. The default frame size of 8 fails
        // against the default range, which starts at 15. 1.0000000000000001 rounds to exactly 1 as
        // a double, so the fraction can only be noticed from the number's text.
        const char* mentions;
    } cases[] = {
        {"", "not JSON"},
        {"{\"devices\": [\n{\"uid\": \"a\"},\n]}", "not JSON"},
        {R"({"devices": [], "inputDelayMs": 1e400})", "not JSON"},
        {R"([])", "devices"},
        {R"({"devices": {}})", "devices"},
        {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "devices[1].uid"},
        {R"({"devices": [{"uid": "a", "inputs": [2], "signals": [1, 2, 3]}]})", "devices[0].signals"},
        {R"({"devices": [], "inputDelayMs": -2})", "inputDelayMs"},
        {R"({"devices": [], "outputDelayMs": -2})", "outputDelayMs"},
        {R"({"devices": [], "frameSizeDelayMs": -1})", "frameSizeDelayMs"},
        {R"({"devices": [], "destroyDelayMs": 3600001})", "destroyDelayMs"},
        {R"({"devices": [], "coalesceMs": 2.5})", "coalesceMs"},
        {R"({"devices": [], "coalesceMs": "soon"})", "coalesceMs"},
        {R"({"devices": [], "frameSizeRange": [64, 32]})", "frameSizeRange"},
        {R"({"devices": [], "defaultFrameSize": 8})", "defaultFrameSize"},
        {R"({"devices": [], "microphone": "granted"})", "microphone"},
        {R"({"devices": [], "frameSizeOutOfRange": "wrap"})", "frameSizeOutOfRange"},
        {R"({"devices": [], "unplugNotifiesRateFirst": 1})", "unplugNotifiesRateFirst"},
        // A number no double holds is a fault, not null ("unreadable"); a fraction is no count.
        {R"({"devices": [{"uid": "a", "rate": 1e400}]})", "1e400"},
        {R"({"devices": [{"uid": "a", "inputs": [1.0000000000000001]}]})", "devices[0].inputs[0]"},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        std::string error;
        EXPECT_FALSE(loadScenarioFile(path, error)) << c.text;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << " → " << error;
        // The message must stay on one line even when the faulty text itself spans several, as in
        // the case with the trailing comma.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }

    // Neither path yields any text: the first does not exist and the second is a directory, which
    // some systems let a program open but not read as a file.
    for (const std::string& path : {(folder_ / "missing.json").string(), folder_.string()}) {
        std::string error;
        EXPECT_FALSE(loadScenarioFile(path, error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}
