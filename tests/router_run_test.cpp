// The routing engine around a run: the teardown, the level reporter, a new table while routing
// runs, fades and gains, the stats, and the render callback racing the main queue. Runs start on
// the simulated audio system, stepped, so no IO thread of its own calls in: the tests render their
// own buffer lists.
#include "router/level_reporter.hpp"

#include "router/main_queue.hpp"
#include "wire/message_catalogue.hpp"
#include "hardware/sim/sim_hardware.hpp"
#include "hardware/sim/sim_scenario.hpp"
#include "router/router.hpp"
#include "support/fake_hardware.hpp"
#include "support/float_mode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Lines final : public Output {
public:
    void writeLine(std::string_view line) override { lines.emplace_back(line); }
    std::vector<JsonObject> events() const {
        std::vector<JsonObject> decoded;
        for (const auto& line : lines) decoded.push_back(decodeObjectLine(line.substr(0, line.size() - 1)).value());
        return decoded;
    }
    std::vector<std::string> lines;
};

// Every call that reaches the hardware, passed on to the real one.
class Recording final : public AudioHardware {
public:
    struct Call {
        std::string name;
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address{};
        const DispatchQueue* queue = nullptr;
        const void* listener = nullptr;
        AudioDeviceIOProcID procID = nullptr;
    };

    explicit Recording(AudioHardware& inner) : inner_(inner) {}

    std::vector<Call> calls;
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const Call& call : calls) all.push_back(call.name);
        return all;
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) override {
        calls.push_back({"size", object, address});
        beforeRead(address.mSelector);
        if (const auto* bytes = answer(object, address)) {
            size = UInt32(bytes->size());
            return kAudioHardwareNoError;
        }
        return inner_.getPropertyDataSize(object, address, size);
    }
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size,
                             void* data) override {
        calls.push_back({"read", object, address});
        beforeRead(address.mSelector);
        if (const auto* bytes = answer(object, address)) {
            size = std::min(size, UInt32(bytes->size()));
            std::memcpy(data, bytes->data(), size);
            return kAudioHardwareNoError;
        }
        return inner_.getPropertyData(object, address, size, data);
    }
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data) override {
        calls.push_back({"write", object, address});
        return inner_.setPropertyData(object, address, size, data);
    }
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                                 const PropertyListener& listener) override {
        calls.push_back({"addListener", object, address, &queue, listener.get()});
        return inner_.addPropertyListener(object, address, queue, listener);
    }
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue& queue, const PropertyListener& listener) override {
        calls.push_back({"removeListener", object, address, &queue, listener.get()});
        return inner_.removePropertyListener(object, address, queue, listener);
    }
    OSStatus createAggregateDevice(const JsonObject& description, AudioObjectID& device) override {
        const OSStatus status = inner_.createAggregateDevice(description, device);
        calls.push_back({"createAggregate", device});
        return status;
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        calls.push_back({"destroyAggregate", device});
        return inner_.destroyAggregateDevice(device);
    }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID& id) override {
        const OSStatus status = inner_.createIOProcID(device, proc, client, id);
        calls.push_back({"createIOProc", device, {}, nullptr, nullptr, id});
        return status;
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override {
        calls.push_back({"destroyIOProc", device, {}, nullptr, nullptr, id});
        return inner_.destroyIOProcID(device, id);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID id) override {
        calls.push_back({"start", device, {}, nullptr, nullptr, id});
        return inner_.deviceStart(device, id);
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID id) override {
        calls.push_back({"stop", device, {}, nullptr, nullptr, id});
        if (beforeStop) beforeStop();  // a test's own IO thread ends here, as the hardware's would
        return inner_.deviceStop(device, id);
    }
    MicrophoneAccess microphoneAccess() override {
        calls.push_back({"microphoneAccess"});
        return inner_.microphoneAccess();
    }
    void requestMicrophoneAccess() override {
        calls.push_back({"requestMicrophoneAccess"});
        inner_.requestMicrophoneAccess();
    }
    const protocol::SystemWording& wording() const override { return inner_.wording(); }
    std::function<void()> beforeStop;
    // Runs once, just before the next read of a property with this selector reaches the hardware.
    void onNextRead(AudioObjectPropertySelector selector, std::function<void()> action) {
        readTrigger_ = selector;
        readAction_ = std::move(action);
    }
    // From now on, reads of this property answer these bytes: what another layer may show that the
    // simulated audio system never does.
    void answerWith(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                    std::vector<std::uint8_t> bytes) {
        answers_[{object, selector, scope}] = std::move(bytes);
    }

private:
    const std::vector<std::uint8_t>* answer(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        const auto found = answers_.find({object, address.mSelector, address.mScope});
        return found == answers_.end() ? nullptr : &found->second;
    }
    std::map<std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>, std::vector<std::uint8_t>>
        answers_;
    void beforeRead(AudioObjectPropertySelector selector) {
        if (!readAction_ || selector != readTrigger_) return;
        const auto action = std::exchange(readAction_, nullptr);
        action();
    }

    AudioHardware& inner_;
    AudioObjectPropertySelector readTrigger_ = 0;
    std::function<void()> readAction_;
};

SimDeviceDefinition device(const std::string& uid, UInt32 channels) {
    SimDeviceDefinition definition;
    definition.uid = uid;
    definition.name = uid == "madi" ? "MADI" : "Interface";
    definition.inputs = std::vector<UInt32>{channels};
    definition.outputs = std::vector<UInt32>{channels};
    return definition;
}

// A madi side of 64 and 64 channels and an interface side of 8 and 8, each device one
// interleaved buffer per direction; the aggregate shows its inputs at once.
SimScenario scenario() {
    SimScenario s;
    s.devices = {device("madi", 64), device("iface", 8)};
    s.inputDelayMs = 0;
    s.defaultFrameSize = 64;
    return s;
}

JsonObject route(const std::string& from, std::int64_t in, const std::string& to, std::int64_t out) {
    return {{"from", from}, {"in", in}, {"to", to}, {"out", out}};
}

// Without a fade, unless one is given: each cycle is then one table's, from the first.
JsonObject startCommand(const JsonArray& routes, double fadeMs = 0) {
    return {{"cmd", "start"}, {"madi", "madi"}, {"interface", "iface"}, {"routes", routes}, {"fade", fadeMs}};
}

// One cycle's lists in the aggregate's layout: the madi buffer of 64 channels, then the interface
// buffer of 8. Input channel c (from 0 over both sides) carries `level(c)` in every frame.
class Cycle {
public:
    explicit Cycle(std::size_t frames = 64) : frames_(frames) {
        for (std::size_t side = 0; side < 2; ++side) {
            in_[side].assign(channels[side] * frames, 0.0f);
            out_[side].assign(channels[side] * frames, 0.0f);
        }
        link(inList_, in_);
        link(outList_, out_);
    }

    void setInput(const std::function<float(std::size_t channel)>& level) {
        for (std::size_t side = 0; side < 2; ++side)
            for (std::size_t f = 0; f < frames_; ++f)
                for (std::size_t c = 0; c < channels[side]; ++c)
                    in_[side][f * channels[side] + c] = level(c + (side == 0 ? 0 : channels[0]));
    }
    // As the IO thread does; the thread's floating-point mode is put back after.
    void render(Router& router) {
        const SavedFloatMode saved;
        router.render(&inList_.list, &outList_.list);
    }
    // Output channel c (from 0 over both sides) in frame f.
    float output(std::size_t c, std::size_t f = 0) const {
        return c < channels[0] ? out_[0][f * channels[0] + c] : out_[1][f * channels[1] + c - channels[0]];
    }
    AudioBufferList& inputList() { return inList_.list; }
    AudioBufferList& outputList() { return outList_.list; }
    std::vector<float> outputs() const {
        std::vector<float> all(out_[0]);
        all.insert(all.end(), out_[1].begin(), out_[1].end());
        return all;
    }

private:
    static constexpr std::size_t channels[2] = {64, 8};
    struct TwoBuffers {
        AudioBufferList list;
        AudioBuffer second;  // the list's second entry
    };
    static void link(TwoBuffers& target, std::vector<float> (&data)[2]) {
        target.list.mNumberBuffers = 2;
        AudioBuffer* buffers = target.list.mBuffers;
        for (std::size_t side = 0; side < 2; ++side)
            buffers[side] = {UInt32(channels[side]), UInt32(data[side].size() * sizeof(float)), data[side].data()};
    }

    std::size_t frames_;
    std::vector<float> in_[2];
    std::vector<float> out_[2];
    TwoBuffers inList_{};
    TwoBuffers outList_{};
};

struct Routing {
    SimHardware sim{scenario(), SimPacing::stepped};
    Recording hardware{sim};
    MainQueue queue;
    Lines output;
    Router router{hardware, queue, output};

    explicit Routing(const JsonArray& routes = {}, double fadeMs = 0) {
        router.start(startCommand(routes, fadeMs));
        EXPECT_NE(router.aggregate(), 0u);
        EXPECT_EQ(output.events().back()["event"], "running");
        output.lines.clear();
    }
};

JsonObject withMembers(JsonObject route, const JsonObject& members) {
    for (const auto& [key, value] : members) route[key] = value;
    return route;
}

// ---------------------------------------------------------------------------------------------
// Routing stop

TEST(RouterStop, a_stop_while_idle_writes_stopped_and_touches_no_hardware) {
    FakeHardware hardware;
    MainQueue queue;
    Lines output;
    Router router(hardware, queue, output);
    router.stop(false);
    EXPECT_EQ(output.lines, std::vector<std::string>{"{\"event\":\"stopped\"}\n"});
    router.stop(true);
    EXPECT_EQ(output.lines.size(), 1u) << "a silent stop while idle does nothing at all";
    EXPECT_TRUE(hardware.calls.empty());
}

TEST(RouterStop, a_stop_while_running_undoes_the_run_in_order) {
    Routing run({route("madi", 1, "madi", 1), route("madi", 70, "madi", 2)});
    std::vector<Recording::Call> added;
    AudioDeviceIOProcID procID = nullptr;
    for (const auto& call : run.hardware.calls) {
        if (call.name == "addListener") added.push_back(call);
        if (call.name == "createIOProc") procID = call.procID;
    }
    // A rate, a life and a stream layout listener on each device, the latter two on the aggregate too,
    // and the aggregate's processor overloads.
    const auto registered = [&](AudioObjectPropertySelector selector) {
        return std::count_if(added.begin(), added.end(), [&](const auto& call) { return call.address.mSelector == selector; });
    };
    EXPECT_EQ(registered(kAudioDevicePropertyNominalSampleRate), 2);
    EXPECT_EQ(registered(kAudioDevicePropertyDeviceIsAlive), 3);
    EXPECT_EQ(registered(kAudioDevicePropertyStreamConfiguration), 3);
    EXPECT_EQ(registered(kAudioDeviceProcessorOverload), 1);
    ASSERT_EQ(added.size(), 9u);
    const AudioObjectID aggregate = run.router.aggregate();
    const auto table = run.router.routeTable();
    const auto inMap = run.router.inMap();
    run.hardware.calls.clear();

    run.router.stop(false);

    const auto& calls = run.hardware.calls;
    std::vector<std::string> expected(added.size(), "removeListener");
    expected.insert(expected.end(), {"stop", "destroyIOProc", "destroyAggregate"});
    ASSERT_EQ(run.hardware.names(), expected);
    for (std::size_t k = 0; k < added.size(); ++k) {
        EXPECT_EQ(calls[k].object, added[k].object);
        EXPECT_EQ(calls[k].listener, added[k].listener) << "the very listener that was registered";
        EXPECT_EQ(calls[k].queue, &run.queue);
        EXPECT_EQ(calls[k].address.mSelector, added[k].address.mSelector);
        EXPECT_EQ(calls[k].address.mScope, added[k].address.mScope);
        EXPECT_EQ(calls[k].address.mElement, 0u);
    }
    const std::size_t first = added.size();
    for (std::size_t k = first; k < first + 3; ++k) EXPECT_EQ(calls[k].object, aggregate);
    EXPECT_EQ(calls[first].procID, procID);
    EXPECT_EQ(calls[first + 1].procID, procID);
    EXPECT_EQ(run.output.lines, std::vector<std::string>{"{\"event\":\"stopped\"}\n"});

    EXPECT_EQ(run.router.aggregate(), 0u);
    EXPECT_TRUE(run.router.running().empty());
    EXPECT_EQ(run.router.watchedCount(), 0u);
    EXPECT_FALSE(run.router.reporterActive());
    EXPECT_FALSE(run.router.accessWatchActive());
    // What describes the ended run stays until the next start.
    EXPECT_EQ(run.router.routeTable(), table);
    EXPECT_EQ(run.router.dropped(), std::vector<std::int64_t>{1});
    EXPECT_EQ(run.router.inMap(), inMap);
    EXPECT_EQ(run.router.firstOffset().at("interface"), (SideOffset{64, 64}));
    EXPECT_EQ(run.router.startRate(), 48000.0);

    run.hardware.calls.clear();
    run.router.stop(false);
    EXPECT_TRUE(run.hardware.calls.empty()) << "the second stop finds nothing to undo";
    EXPECT_EQ(run.output.lines.size(), 2u);

    run.queue.runFor(250ms);
    EXPECT_EQ(run.output.lines.size(), 2u) << "no report follows the stop";
}

TEST(RouterStop, a_start_that_cannot_create_its_io_procedure_destroys_only_the_aggregate) {
    SimHardware sim(scenario(), SimPacing::stepped);
    Recording hardware(sim);
    MainQueue queue;
    Lines output;
    Router router(hardware, queue, output);
    sim.failNext(SimCall::createIOProc, kAudioHardwareUnspecifiedError);
    router.start(startCommand({}));

    const auto names = hardware.names();
    const auto created = std::find(names.begin(), names.end(), "createIOProc");
    ASSERT_NE(created, names.end());
    EXPECT_EQ(std::vector<std::string>(created + 1, names.end()), std::vector<std::string>{"destroyAggregate"});
    ASSERT_EQ(output.events().size(), 1u);
    EXPECT_EQ(output.events()[0]["event"], "error");
    EXPECT_EQ(router.aggregate(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The aggregate's layout

TEST(RouterLayout, the_device_whose_buffers_are_not_in_place_is_named_the_interface_when_in_doubt) {
    const StreamLayout madi{{64}, {64}};
    const StreamLayout interface{{2, 2}, {2}};
    const struct {
        StreamLayout aggregate;
        std::optional<RoutedSide> missing;
    } cases[] = {
        {{{64, 2, 2}, {64, 2}}, std::nullopt},
        {{{64}, {64}}, RoutedSide::interface},
        {{{2, 2}, {2}}, RoutedSide::madi},
        {{{64, 2, 2}, {2}}, RoutedSide::madi},       // missing in one direction is missing
        {{{}, {}}, RoutedSide::interface},           // both: the interface, as when both leave
        {{{2, 2}, {64}}, RoutedSide::interface},     // one direction blames each: the interface
        {{{2, 2, 64}, {64, 2}}, RoutedSide::interface},  // out of order is not in place
    };
    for (const auto& c : cases) {
        EXPECT_EQ(missingSide(c.aggregate, madi, interface), c.missing)
            << JsonValue(c.aggregate.inputs).dump() << " " << JsonValue(c.aggregate.outputs).dump();
    }
    EXPECT_EQ(joinedLayout(madi, interface), (StreamLayout{{64, 2, 2}, {64, 2}}));
}

// A device unplugged while the run watcher reads the hardware is a disconnection, whichever of its
// reads the unplug falls before: never a change of channels read off a device half gone.
TEST(RouterWatchers, a_device_unplugged_between_the_watchers_reads_is_told_as_disconnected) {
    const AudioObjectPropertySelector reads[] = {kAudioDevicePropertyStreamConfiguration, kAudioHardwarePropertyDevices,
                                                 kAudioDevicePropertyDeviceIsAlive};
    for (const AudioObjectPropertySelector selector : reads) {
        Routing run;
        run.hardware.onNextRead(selector, [&run] { run.sim.unplug("iface"); });
        run.router.onRunChanged();    // as a notification of the run's devices
        run.router.onDevicesChanged();  // as the device list's notification, which follows the unplug
        std::vector<std::string> ends;  // the error's message, then stopped
        for (const JsonObject& event : run.output.events()) {
            if (event.at("event") == "error") ends.push_back(event.at("message"));
            if (event.at("event") == "stopped") ends.push_back("stopped");
        }
        EXPECT_EQ(ends, (std::vector<std::string>{"Interface was disconnected: routing stopped", "stopped"}))
            << "unplugged at the first read of " << fourCharCodeText(selector);
        EXPECT_EQ(run.router.aggregate(), 0u);
    }
}

// What a run's own aggregate shows while both devices stay listed, alive and as they were: it
// lost a device's buffers (its connection to that device was cut), or it died (the path between
// them ended). On PipeWire another program does this by removing a link or the router's node.
TEST(RouterWatchers, an_aggregate_cut_off_from_its_devices_is_told_as_a_cut_connection) {
    const auto layout = [](std::vector<UInt32> channels) {
        std::vector<std::uint8_t> bytes(offsetof(AudioBufferList, mBuffers) + channels.size() * sizeof(AudioBuffer));
        const auto count = UInt32(channels.size());
        std::memcpy(bytes.data(), &count, sizeof count);
        for (std::size_t b = 0; b < channels.size(); ++b) {
            const AudioBuffer buffer{channels[b], 0, nullptr};
            std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof(AudioBuffer), &buffer, sizeof buffer);
        }
        return bytes;
    };
    const struct {
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        std::vector<std::uint8_t> bytes;
        std::string message;
    } cases[] = {
        {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, layout({8}),
         "The connection to MADI was cut: routing stopped. Start again."},
        {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, layout({64}),
         "The connection to Interface was cut: routing stopped. Start again."},
        {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, std::vector<std::uint8_t>(sizeof(UInt32), 0),
         "The connections to Interface and MADI were cut: routing stopped. Start again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Routing run;
        run.hardware.answerWith(run.router.aggregate(), c.selector, c.scope, c.bytes);
        run.router.onRunChanged();
        const std::vector<JsonObject> events = run.output.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].at("message"), c.message);
        EXPECT_EQ(events[1].at("event"), "stopped");
    }
}

// ---------------------------------------------------------------------------------------------
// Level reporter

TEST(RouterLevels, a_peak_becomes_decibels_to_one_decimal) {
    const std::pair<float, double> table[] = {
        {0.0f, -120.0}, {1.0f, 0.0},   {0.5f, -6.0},    {0.25f, -12.0}, {0.1f, -20.0},
        {0.001f, -60.0}, {1.5f, 3.5},  {2.0f, 6.0},     {1e-7f, -140.0}, {-0.5f, -120.0},
        {std::numeric_limits<float>::quiet_NaN(), -120.0},
        // The loudest reading: the largest float, and an infinite peak, which JSON could not carry.
        {std::numeric_limits<float>::max(), 770.6}, {std::numeric_limits<float>::infinity(), 770.6},
        {-std::numeric_limits<float>::infinity(), -120.0}};
    for (const auto& [peak, level] : table) EXPECT_EQ(levelDb(peak), level) << "peak " << peak;
}

TEST(RouterLevels, a_level_on_a_half_tenth_rounds_away_from_zero) {
    // No float peak lands on a half exactly, so the rounding is checked on its own.
    const std::pair<double, double> table[] = {{0.25, 0.3}, {-0.25, -0.3}, {-2.25, -2.3}, {0.75, 0.8}, {-6.02, -6.0}};
    for (const auto& [value, rounded] : table) EXPECT_EQ(roundToTenth(value), rounded) << value;
}

TEST(RouterLevels, a_report_gives_every_position_and_clears_what_it_read) {
    Routing run({route("madi", 1, "madi", 1), route("madi", 2, "madi", 2), route("madi", 99, "madi", 3),
             route("interface", 1, "madi", 4), route("madi", 3, "interface", 1)});
    Cycle cycle;
    cycle.setInput([](std::size_t c) { return c == 0 ? 1.0f : c == 1 ? -0.5f : c == 64 ? 0.1f : c == 2 ? 2.0f : 0.0f; });
    cycle.render(run.router);

    run.router.reportLevels();
    run.router.reportLevels();
    const auto events = run.output.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "levels");
    EXPECT_EQ(events[0]["peaks"], (std::vector<double>{0.0, -6.0, -120.0, -20.0, 6.0}));
    EXPECT_EQ(events[1]["peaks"], std::vector<double>(5, -120.0)) << "each report covers the time since the last";
}

// A report covers the whole time since the one before, whatever tables came in between: a route
// that stays (the same source and destination, at any gain, in any position) keeps the peak it
// had, while a route that is new reports only what came since it did, and one that left none.
TEST(RouterLevels, a_route_that_stays_across_tables_keeps_its_peak_until_the_report) {
    Routing run({route("madi", 1, "madi", 1), route("madi", 2, "madi", 2)});
    Cycle loud;
    loud.setInput([](std::size_t c) { return c == 0 ? 1.0f : c == 1 ? 0.5f : c == 2 ? 0.25f : 0.0f; });
    Cycle quiet;
    quiet.setInput([](std::size_t c) { return c < 3 ? 0.125f : 0.0f; });
    loud.render(run.router);
    run.router.setRoutes({withMembers(route("madi", 1, "madi", 1), {{"gain", -6}}), route("madi", 3, "madi", 2)});
    quiet.render(run.router);
    run.router.setRoutes({route("madi", 3, "madi", 2), withMembers(route("madi", 1, "madi", 1), {{"gain", -12}})});
    quiet.render(run.router);
    run.router.reportLevels();
    EXPECT_EQ(run.output.events().back()["peaks"], (std::vector<double>{-18.1, 0.0}));

    quiet.render(run.router);
    run.router.setRoutes({route("madi", 2, "madi", 2), route("madi", 1, "madi", 1)});
    run.router.reportLevels();
    EXPECT_EQ(run.output.events().back()["peaks"], (std::vector<double>{-120.0, -18.1}))
        << "a route that came after the last cycle has no peak yet";
}

TEST(RouterLevels, an_empty_table_still_reports_and_the_timer_stops_with_the_run) {
    Routing run;
    run.router.reportLevels();
    EXPECT_EQ(run.output.lines, std::vector<std::string>{"{\"event\":\"levels\",\"peaks\":[]}\n"});

    run.output.lines.clear();
    run.queue.runFor(450ms);  // first report 0.1 s after the start, then every 0.1 s
    EXPECT_GE(run.output.lines.size(), 2u);
    run.router.stop(true);
    run.output.lines.clear();
    run.queue.runFor(250ms);
    EXPECT_TRUE(run.output.lines.empty());
}

// ---------------------------------------------------------------------------------------------
// A new table while routing runs

TEST(RouterRoutes, new_routes_clear_the_slots_in_use_and_renew_the_dropped_list) {
    Routing run({route("madi", 1, "madi", 1), route("madi", 2, "madi", 2), route("madi", 3, "madi", 3),
             route("madi", 4, "madi", 4), route("madi", 5, "madi", 5)});
    Cycle cycle;
    cycle.setInput([](std::size_t c) { return 0.25f * float(c + 1); });
    cycle.render(run.router);

    run.router.setRoutes({route("madi", 1, "madi", 2), route("madi", 0, "madi", 1), route("interface", 8, "madi", 1)});
    EXPECT_EQ(run.router.running().at("dropped"), std::vector<std::int64_t>{1});
    EXPECT_TRUE(run.output.lines.empty()) << "the routes command, not the table, writes the event again";
    run.router.reportLevels();
    EXPECT_EQ(run.output.events().back()["peaks"], std::vector<double>(3, -120.0)) << "the new table's slots start clear";

    cycle.render(run.router);
    EXPECT_EQ(cycle.output(1), 0.25f);
    EXPECT_EQ(cycle.output(0), 18.0f);  // interface input 8 is aggregate input 72
    EXPECT_EQ(cycle.output(2), 0.0f) << "a route that left is gone, without a fade";
    run.router.reportLevels();
    EXPECT_EQ(run.output.events().back()["peaks"], (std::vector<double>{-12.0, -120.0, 25.1}));

    run.router.setRoutes({});
    EXPECT_TRUE(run.router.routeTable().empty());
    EXPECT_EQ(run.router.running().at("dropped"), JsonArray{});
}

TEST(RouterRoutes, routes_after_a_run_compile_against_its_maps_and_tell_no_one) {
    Routing run({route("madi", 1, "madi", 1)});
    run.router.stop(true);
    run.router.setRoutes({route("interface", 8, "interface", 8), route("interface", 9, "madi", 1)});
    const auto table = run.router.routeTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0], (Route{1, 1, 7, 8, 1, 7, 8}));
    EXPECT_EQ(table[1], droppedRoute);
    EXPECT_TRUE(run.router.running().empty());
    EXPECT_TRUE(run.output.lines.empty());
}

// ---------------------------------------------------------------------------------------------
// Fades and gains

// 20 ms at 48 kHz: 960 frames, 15 cycles of 64.
constexpr std::int64_t fadeOf20Ms = 960;

TEST(RouterFades, a_run_fades_in_over_the_fade_at_its_rate_then_holds) {
    Routing run({route("madi", 1, "madi", 1)}, 20);
    Cycle cycle;
    cycle.setInput([](std::size_t) { return 0.5f; });
    cycle.render(run.router);
    const float step = rampStep(0.0f, 1.0f, fadeOf20Ms);
    EXPECT_EQ(cycle.output(0, 0), 0.5f * rampGain(0.0f, step, 1));
    EXPECT_EQ(cycle.output(0, 63), 0.5f * rampGain(0.0f, step, 64));
    for (int k = 1; k < 14; ++k) cycle.render(run.router);
    EXPECT_LT(cycle.output(0, 63), 0.5f);
    cycle.render(run.router);  // frame 960
    EXPECT_EQ(cycle.output(0, 63), 0.5f);
    EXPECT_EQ(run.router.plan().rampsRunning, 0);
}

TEST(RouterFades, a_reordered_or_resent_table_keeps_every_gain_and_ramps_nothing) {
    const JsonArray table{withMembers(route("madi", 1, "madi", 1), {{"gain", -6}}), route("madi", 2, "madi", 2),
                          withMembers(route("madi", 1, "madi", 3), {{"invert", true}}), route("madi", 1, "madi", 1)};
    Routing run(table, 20);
    Cycle cycle;
    cycle.setInput([](std::size_t c) { return 0.25f * float(c + 1); });
    for (int k = 0; k < 16; ++k) cycle.render(run.router);
    const std::vector<float> settled = cycle.outputs();
    for (const JsonArray& again : {table, JsonArray(table.rbegin(), table.rend())}) {
        run.router.setRoutes(again);
        cycle.render(run.router);
        EXPECT_EQ(run.router.plan().rampsRunning, 0);
        // Two routes into output 1 add in the other order; these sums are exact either way.
        EXPECT_EQ(cycle.outputs(), settled);
    }
}

TEST(RouterFades, a_route_that_leaves_fades_out_and_then_leaves_the_plan) {
    Routing run({route("madi", 1, "madi", 1), route("madi", 2, "madi", 2)}, 20);
    Cycle cycle;
    cycle.setInput([](std::size_t) { return 0.5f; });
    for (int k = 0; k < 15; ++k) cycle.render(run.router);
    run.router.setRoutes({route("madi", 1, "madi", 1)});
    cycle.render(run.router);
    EXPECT_GT(cycle.output(1, 63), 0.0f);
    EXPECT_LT(cycle.output(1, 63), 0.5f);
    EXPECT_EQ(cycle.output(0, 63), 0.5f);
    EXPECT_EQ(run.router.plan().entries.size(), 2u);
    for (int k = 1; k < 15; ++k) cycle.render(run.router);
    EXPECT_EQ(cycle.output(1, 63), 0.0f);
    run.router.reportLevels();  // the main queue's round lets it go
    EXPECT_EQ(run.router.plan().entries.size(), 1u);
    EXPECT_EQ(run.output.events().back()["peaks"].size(), 1u);
    cycle.render(run.router);
    EXPECT_EQ(cycle.output(0, 63), 0.5f);
}

// Route j of a series in which no two routes connect the same channels: input j / 72 to output
// j % 72, over both sides.
JsonObject distinctRoute(std::int64_t j) {
    const auto channel = [](std::int64_t c) {
        return c < 64 ? std::pair<std::string, std::int64_t>{"madi", c + 1} : std::pair<std::string, std::int64_t>{"interface", c - 63};
    };
    const auto [from, in] = channel(j / 72);
    const auto [to, out] = channel(j % 72);
    return route(from, in, to, out);
}

// Table t of 256 routes that no other table of the series has.
JsonArray distinctTable(std::int64_t t) {
    JsonArray table;
    for (std::int64_t k = 0; k < maxRoutes; ++k) table.push_back(distinctRoute(t * maxRoutes + k));
    return table;
}

// The largest difference between two samples one after the other of any output, across cycles.
class StepMeter {
public:
    explicit StepMeter(const Cycle& before) {
        for (std::size_t c = 0; c < 72; ++c) last_[c] = before.output(c, 63);
    }
    void after(const Cycle& cycle) {
        for (std::size_t c = 0; c < 72; ++c)
            for (std::size_t f = 0; f < 64; ++f) {
                largest_ = std::max(largest_, std::fabs(cycle.output(c, f) - last_[c]));
                last_[c] = cycle.output(c, f);
            }
    }
    float largest() const { return largest_; }

private:
    float last_[72] = {};
    float largest_ = 0.0f;
};

// Tables of 256 new routes, each sent while the fades of a second of those before still run, fill
// the crosspoints. The routes longest gone then finish their fades early, on a short ramp; a route
// that finds no crosspoint free (changes faster than even that) waits, metered but silent, and fades
// in once one is. No output ever jumps, and the last table ends up sounding whole.
TEST(RouterFades, tables_changed_faster_than_their_fades_end_never_make_an_output_jump) {
    struct Case {
        const char* name;
        int changes;
        int cyclesApart;
        bool routesWait;
    };
    const Case cases[] = {
        {"four changes 50 ms apart", 4, 37, false},
        {"eight changes a cycle apart", 8, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing run(distinctTable(0));  // no fade: at unity from the first cycle
        Cycle cycle;
        cycle.setInput([](std::size_t) { return 0.5f; });
        cycle.render(run.router);
        StepMeter steps(cycle);
        bool waited = false;
        const auto render = [&] {
            cycle.render(run.router);
            steps.after(cycle);
            for (const PlanEntry& e : run.router.plan().entries) waited = waited || e.crosspoint == silentCrosspoint;
            run.queue.poll();  // the main queue's rounds: room for routes that wait, levels
        };
        run.router.setFade(1000);
        for (int t = 1; t <= c.changes; ++t) {
            run.router.setRoutes(distinctTable(t));
            for (int k = 0; k < c.cyclesApart; ++k) render();
        }
        // Every route of the table, whether it sounds yet or waits, is metered: a cycle, then a report.
        cycle.render(run.router);
        steps.after(cycle);
        run.router.reportLevels();
        EXPECT_EQ(run.output.events().back()["peaks"], std::vector<double>(maxRoutes, -6.0));
        for (int k = 0; k < 4000 && run.router.plan().entries.size() > std::size_t(maxRoutes); ++k) {
            render();
            if (k % 50 == 0) run.router.reportLevels();  // lets the silent routes go
        }
        for (int k = 0; k < 2000 && run.router.plan().rampsRunning > 0; ++k) render();
        EXPECT_EQ(waited, c.routesWait);
        EXPECT_LT(steps.largest(), 0.02f) << "a route cut at once steps by its 0.5 at the gain reached";
        // Output o carries the last table's routes j with j % 72 = o, each at 0.5.
        for (std::size_t o = 0; o < 72; ++o) {
            std::int64_t feeding = 0;
            for (std::int64_t j = c.changes * maxRoutes; j < (c.changes + 1) * maxRoutes; ++j) feeding += j % 72 == std::int64_t(o);
            EXPECT_EQ(cycle.output(o, 63), 0.5f * float(feeding)) << "output " << o;
        }
    }
}

TEST(RouterFades, gain_mute_and_polarity_set_the_output_and_the_meter_shows_the_source) {
    struct Case {
        JsonObject members;
        float output;
    };
    const Case cases[] = {
        {{}, 0.5f},
        {{{"gain", 0}}, 0.5f},
        {{{"gain", -6.0206}}, 0.25f},
        {{{"gain", 40}}, 7.9244657f},      // counts as +24 dB
        {{{"gain", "-6"}}, 0.5f},          // unreadable: absent
        {{{"gain", -1000}}, 0.0f},         // as good as silence
        {{{"gain", -150.01}}, 0.0f},       // below -150 dB: silence
        {{{"gain", -149.99}}, 0.5f * float(std::pow(10.0, -149.99 / 20))},
        {{{"mute", true}}, 0.0f},
        {{{"mute", 1}}, 0.5f},             // unreadable: absent
        {{{"invert", true}}, -0.5f},
        {{{"invert", true}, {"gain", -6.0206}}, -0.25f},
        {{{"invert", true}, {"mute", true}}, 0.0f},
    };
    JsonArray table;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        table.push_back(withMembers(route("madi", 1, "madi", std::int64_t(i) + 1), cases[i].members));
    Routing run(table);
    Cycle cycle;
    cycle.setInput([](std::size_t) { return 0.5f; });
    cycle.render(run.router);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_FLOAT_EQ(cycle.output(i, 17), cases[i].output) << JsonValue(cases[i].members).dump();
    run.router.reportLevels();
    EXPECT_EQ(run.output.events().back()["peaks"], std::vector<double>(std::size(cases), -6.0));
}

// A denormal input and a gain so small that its products are denormal give exact zeros: the render
// sets flush-to-zero and denormals-are-zero on its thread, where they are not set yet, so no denormal
// costs the IO thread a microcode assist. On a thread of its own with a plain mode, as an IO thread.
TEST(RouterFades, denormal_inputs_and_products_come_out_as_exact_zeros) {
    Routing run({route("madi", 1, "madi", 1), withMembers(route("madi", 2, "madi", 2), {{"gain", -140}}),
                 withMembers(route("madi", 3, "interface", 1), {{"gain", -800}})});
    EXPECT_EQ(run.router.plan().entries.at(2).target, 0.0f) << "below -150 dB a gain is 0";
    Cycle cycle;
    // 1e-40 is denormal itself; 1e-32 at -140 dB (1e-7) makes a denormal product.
    cycle.setInput([](std::size_t c) { return c == 0 ? 1e-40f : c == 1 ? 1e-32f : c == 2 ? 1e-30f : 0.0f; });
    bool plainBefore = false;
    bool flushingAfter = false;
    std::thread io([&] {
        setFloatMode(floatMode() & ~flushBits);
        volatile float denormal = 1e-40f;
        plainBefore = denormal + 0.0f != 0.0f;
        run.router.render(&cycle.inputList(), &cycle.outputList());
        flushingAfter = flushesDenormals();
    });
    io.join();
    EXPECT_TRUE(plainBefore) << "the thread started without flush-to-zero";
    EXPECT_TRUE(flushingAfter);
    for (std::size_t f : {0u, 17u, 63u})
        for (std::size_t c : {0u, 1u, 64u}) EXPECT_EQ(std::bit_cast<std::uint32_t>(cycle.output(c, f)), 0u) << c << ", " << f;
}

// An IO thread of the test's own renders without pause until the hardware stops it. A stop fades
// the routes out before that, from the gains reached; a device that has gone is not faded.
TEST(RouterFades, a_stop_fades_out_before_the_io_procedure_stops_unless_its_device_has_gone) {
    for (const bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "stop command");
        Routing run({route("madi", 1, "madi", 1)}, 20);
        Cycle cycle;
        cycle.setInput([](std::size_t) { return 0.5f; });
        std::atomic<bool> done{false};
        std::atomic<float> last{0.0f};
        float largestStep = 0.0f;  // the thread's own until it has been joined
        std::thread io([&] {
            float previous = 0.0f;
            while (!done.load()) {
                cycle.render(run.router);
                for (std::size_t f = 0; f < 64; ++f) {
                    largestStep = std::max(largestStep, std::fabs(cycle.output(0, f) - previous));
                    previous = cycle.output(0, f);
                }
                last = previous;
            }
        });
        run.hardware.beforeStop = [&] {
            done = true;
            io.join();
        };
        if (unplugged) {
            while (last.load() != 0.5f) std::this_thread::yield();  // faded in
            run.sim.unplug("iface");
            run.router.onDevicesChanged();  // as the process's device-list listener calls it
            EXPECT_EQ(run.router.plan().entries.at(0).target, 1.0f) << "no fade was asked for";
            EXPECT_EQ(last.load(), 0.5f);
        } else {
            run.router.stop(false);
            EXPECT_EQ(last.load(), 0.0f) << "silent when the IO stopped";
            EXPECT_LE(largestStep, 0.5f / fadeOf20Ms * 1.01f);
        }
        EXPECT_EQ(run.router.aggregate(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Stats

TEST(RouterStats, stats_count_the_run_since_it_started_and_read_zero_while_idle) {
    const auto zeros = R"({"event":"stats","cycles":0,"silentCycles":0,"overloads":0,"longestRenderUs":0.0,"load":0.0,"peakLoad":0.0,)"
                       R"("buffer":0,"latencyMs":0.0,"invalidSamples":0})";
    Routing run({route("madi", 1, "madi", 1)});
    Cycle cycle;
    for (int k = 0; k < 3; ++k) cycle.render(run.router);
    AudioBufferList output{};
    {
        const SavedFloatMode saved;
        run.router.render(nullptr, &output);  // no input list: a silent cycle
        run.router.render(nullptr, nullptr);  // no output list: no cycle at all
    }
    run.sim.overload();
    run.queue.poll();
    JsonObject stats = run.router.stats();
    EXPECT_EQ(stats["cycles"], 4);
    EXPECT_EQ(stats["silentCycles"], 1);
    EXPECT_EQ(stats["overloads"], 1);
    EXPECT_GT(stats["longestRenderUs"].get<double>(), 0.0);
    EXPECT_GE(stats["peakLoad"].get<double>(), stats["load"].get<double>());

    run.router.stop(true);
    EXPECT_EQ(JsonValue(run.router.stats()).dump(), zeros);
    run.router.start(startCommand({}));
    EXPECT_EQ(run.router.stats()["cycles"], 0) << "counted afresh";
}

// Another program changes the buffer size mid-run (PipeWire's clock.force-quantum): stats tells the
// size and latency in effect, and the load against the cycles as they run, not against the start's.
TEST(RouterStats, stats_give_the_buffer_and_latency_in_effect_and_the_load_against_the_cycles_as_they_run) {
    Routing run({route("madi", 1, "madi", 1)});
    EXPECT_EQ(run.router.running().at("buffer"), 64);
    const UInt32 frames = 1024;
    ASSERT_EQ(run.sim.setPropertyData(run.router.aggregate(), {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0},
                                      sizeof frames, &frames),
              0);
    Cycle cycle(frames);
    for (int k = 0; k < 3; ++k) cycle.render(run.router);
    const JsonObject stats = run.router.stats();
    EXPECT_EQ(stats.at("buffer"), 1024);
    EXPECT_EQ(stats.at("latencyMs"), 42.7) << "two buffers of 1024 frames at 48 kHz, and no device latency";
    const double periodUs = 1024 / 48000.0 * 1e6;
    EXPECT_NEAR(stats.at("peakLoad").get<double>(), stats.at("longestRenderUs").get<double>() / periodUs * 100, 0.06);
    EXPECT_EQ(run.router.running().at("buffer"), 64) << "running still tells of the start";
}

// ---------------------------------------------------------------------------------------------
// The cycle watchdog

// Runs the main queue for `span` in short steps, rendering a cycle before each when asked, as an IO
// thread would; the test's own rendering is the only IO here. Stops early when the run has ended.
void serve(Routing& run, Cycle& cycle, std::chrono::milliseconds span, bool cycles) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && run.router.aggregate() != 0) {
        if (cycles) cycle.render(run.router);
        run.queue.runFor(20ms);
    }
}

bool hasError(const Lines& output) {
    const auto events = output.events();
    return std::any_of(events.begin(), events.end(), [](const JsonObject& e) { return e.at("event") == "error"; });
}

TEST(RouterWatchdog, a_run_whose_cycles_keep_coming_goes_on_and_one_whose_cycles_stop_is_cut_naming_its_clock) {
    Routing run({route("madi", 1, "madi", 1)}, 1000);
    EXPECT_EQ(run.router.running().at("clock"), "madi");
    Cycle cycle;
    serve(run, cycle, 1000ms, true);
    EXPECT_NE(run.router.aggregate(), 0u);
    EXPECT_FALSE(hasError(run.output));

    run.output.lines.clear();
    serve(run, cycle, 3000ms, false);
    EXPECT_EQ(run.router.aggregate(), 0u);
    std::vector<JsonObject> events = run.output.events();
    std::erase_if(events, [](const JsonObject& e) { return e.at("event") == "levels"; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("message"), "MADI stopped running: routing stopped. Check its clock source and start again.");
    EXPECT_EQ(events[1].at("event"), "stopped");
    EXPECT_EQ(run.router.plan().entries.at(0).target, 1.0f) << "cut: a device that has stopped plays no fade";
}

// The limit is four periods of the cycles as they run when that is longer than 500 ms.
TEST(RouterWatchdog, long_cycles_are_given_four_of_their_periods) {
    Routing run({route("madi", 1, "madi", 1)});
    Cycle half(24000);  // half a second at 48 kHz: two seconds allowed
    half.render(run.router);
    Cycle cycle;
    serve(run, cycle, 1200ms, false);
    EXPECT_NE(run.router.aggregate(), 0u);
    EXPECT_FALSE(hasError(run.output));

    cycle.render(run.router);  // back to 64 frames: 500 ms allowed
    serve(run, cycle, 3000ms, false);
    EXPECT_EQ(run.router.aggregate(), 0u);
    EXPECT_TRUE(hasError(run.output));
}

// ---------------------------------------------------------------------------------------------
// The render callback against the main queue

// A thread renders about every millisecond while the main thread swaps two tables and reports
// levels as fast as it can. Each table leaves its own signature in the outputs, so a cycle that
// saw half of one and half of the other, or a freed table, shows up as a cycle matching neither.
TEST(RouterStress, every_cycle_sees_one_whole_table_while_tables_change) {
    Routing run;
    const JsonArray first{route("madi", 1, "madi", 1), route("madi", 2, "madi", 1), route("interface", 3, "madi", 2)};
    JsonArray second;
    for (std::int64_t k = 1; k <= 9; ++k) second.push_back(route("madi", k, "interface", k % 8 + 1));

    Cycle cycle;
    cycle.setInput([](std::size_t c) { return float(c + 1); });
    run.router.setRoutes(first);
    cycle.render(run.router);
    const std::vector<float> firstOutputs = cycle.outputs();
    run.router.setRoutes(second);
    cycle.render(run.router);
    const std::vector<float> secondOutputs = cycle.outputs();
    ASSERT_NE(firstOutputs, secondOutputs);
    const std::vector<float> silence(firstOutputs.size(), 0.0f);

    std::atomic<bool> done{false};
    std::atomic<int> cycles{0}, torn{0}, silent{0};
    std::thread io([&] {
        while (!done.load()) {
            cycle.render(run.router);
            const std::vector<float> outputs = cycle.outputs();
            if (outputs == silence)
                ++silent;
            else if (outputs != firstOutputs && outputs != secondOutputs)
                ++torn;
            ++cycles;
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int swaps = 0;
    while (std::chrono::steady_clock::now() < until) {
        run.router.setRoutes(swaps % 2 == 0 ? first : second);
        run.router.reportLevels();
        ++swaps;
    }
    done = true;
    io.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(silent.load(), 0) << "the handover never silences a cycle";
    EXPECT_GT(cycles.load(), 100);
    EXPECT_GT(swaps, 100);
}

}  // namespace
