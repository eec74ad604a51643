#include "support/pipewire_graph_client.hpp"

#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing (and no test uses it there).
#if !AUDIO_ROUTER_MACOS

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr std::uint32_t kMaxFrames = 8192;
constexpr std::size_t kMaxChannels = 64;  // of a recorder

std::string portName(const char* prefix, std::size_t channel) { return prefix + std::to_string(channel + 1); }

}  // namespace

float testSample(std::size_t channel, std::uint64_t frame) {
    // (channel + 1) · 2^16 + frame mod 2^16, scaled by 2^-24: a whole number below 2^23, so exact.
    return float((channel + 1) * 65536 + frame % 65536) / 16777216.0f;
}

bool isTestSample(std::size_t channel, float sample, std::uint64_t& frame) {
    const double scaled = double(sample) * 16777216.0;
    const auto whole = static_cast<std::int64_t>(scaled);
    if (double(whole) != scaled || whole / 65536 != std::int64_t(channel + 1)) return false;
    frame = std::uint64_t(whole % 65536);
    return true;
}

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> chunk;
    std::size_t read;
    while ((read = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), read);
    const int status = ::pclose(pipe);
    result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

JsonArray dumpGraph() {
    const CommandResult dump = runCommand("timeout 10 pw-dump --no-colors");
    EXPECT_TRUE(dump.ok) << dump.output;
    // pw-dump may follow the graph with a second array of what changed while it wrote the first:
    // the first ends at the first line that is a closing bracket alone.
    const std::size_t end = dump.output.find("\n]\n");
    const JsonValue graph =
        JsonValue::parse(end == std::string::npos ? dump.output : dump.output.substr(0, end + 2), nullptr, false);
    EXPECT_TRUE(graph.is_array()) << "pw-dump: " << dump.output.substr(0, 200);
    return graph.is_array() ? graph.get<JsonArray>() : JsonArray{};
}

// One filter of the client: its ports, and what its process callback does with them (data thread).
struct Filter {
    pw_filter* filter = nullptr;
    spa_hook listener{};
    std::vector<void*> ports;
    std::string name;
    // The player's frame count of each channel; the recorder's samples, written by the data thread until `recorded`
    // says they are complete (release), and its start: the first cycle that heard anything.
    std::vector<std::uint64_t> played;
    std::vector<std::vector<float>> samples;
    std::size_t wanted = 0;
    std::size_t filled = 0;
    std::atomic<bool> recorded{false};
    std::atomic<bool> ready{false};
};

struct PipeWireGraphClient::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    std::vector<std::unique_ptr<Filter>> filters;
};

namespace {

// Both callbacks take and hand back every port's buffer in every cycle, from the first: a buffer a
// filter leaves untaken stays with it, and the port that feeds it runs dry.

void onPlay(void* data, spa_io_position* position) {
    auto& player = *static_cast<Filter*>(data);
    const auto frames = position ? std::uint32_t(position->clock.duration) : 0;
    const bool fits = frames > 0 && frames <= kMaxFrames;
    const bool playing = player.ready.load(std::memory_order_acquire);
    for (std::size_t c = 0; c < player.ports.size(); ++c) {
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(player.ports[c], fits ? frames : 0));
        if (!out || !fits) continue;
        if (!playing) {
            std::fill_n(out, frames, 0.0f);
            continue;
        }
        // Each channel counts its own frames, so that a cycle with no buffer skips none of its samples.
        for (std::uint32_t j = 0; j < frames; ++j) out[j] = testSample(c, player.played[c] + j);
        player.played[c] += frames;
    }
}

void onRecord(void* data, spa_io_position* position) {
    auto& recorder = *static_cast<Filter*>(data);
    const auto frames = position ? std::uint32_t(position->clock.duration) : 0;
    const bool fits = frames > 0 && frames <= kMaxFrames;
    std::array<const float*, kMaxChannels> in{};
    for (std::size_t c = 0; c < recorder.ports.size(); ++c)
        in[c] = static_cast<const float*>(pw_filter_get_dsp_buffer(recorder.ports[c], fits ? frames : 0));
    if (!fits || !recorder.ready.load(std::memory_order_acquire) || recorder.recorded.load()) return;
    bool heard = recorder.filled > 0;
    for (std::size_t c = 0; c < recorder.ports.size(); ++c)
        for (std::uint32_t j = 0; in[c] && !heard && j < frames; ++j) heard = in[c][j] != 0.0f;
    if (!heard) return;  // nothing routed yet
    const std::size_t take = std::min<std::size_t>(frames, recorder.wanted - recorder.filled);
    for (std::size_t c = 0; c < recorder.ports.size(); ++c)
        if (in[c]) std::memcpy(recorder.samples[c].data() + recorder.filled, in[c], take * sizeof(float));
    recorder.filled += take;
    if (recorder.filled == recorder.wanted) recorder.recorded.store(true, std::memory_order_release);
}

// Makes a filter of `channels` ports, connected, and links each to the port of that number of
// `node` (prefix "input_" or "monitor_"). Fails the test when the links cannot be made in time.
Filter& addFilter(PipeWireGraphClient::State& state, const std::string& name, bool output, std::size_t channels,
                  const std::string& node, const char* nodePrefix) {
    auto filter = std::make_unique<Filter>();
    Filter& made = *filter;
    made.name = name;
    static const pw_filter_events playEvents = [] {
        pw_filter_events events{};
        events.version = PW_VERSION_FILTER_EVENTS;
        events.process = onPlay;
        return events;
    }();
    static const pw_filter_events recordEvents = [] {
        pw_filter_events events{};
        events.version = PW_VERSION_FILTER_EVENTS;
        events.process = onRecord;
        return events;
    }();
    pw_thread_loop_lock(state.loop);
    made.filter = pw_filter_new(state.core, name.c_str(),
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter",
                                                  PW_KEY_NODE_NAME, name.c_str(), nullptr));
    pw_filter_add_listener(made.filter, &made.listener, output ? &playEvents : &recordEvents, &made);
    for (std::size_t c = 0; c < channels; ++c)
        made.ports.push_back(pw_filter_add_port(
            made.filter, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                              portName(output ? "out_" : "in_", c).c_str(), nullptr),
            nullptr, 0));
    made.played.assign(channels, 0);  // before the first cycle
    pw_filter_connect(made.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    pw_thread_loop_unlock(state.loop);
    state.filters.push_back(std::move(filter));

    // pw-link finds ports by name once the registry has them: it is tried again until then.
    for (std::size_t c = 0; c < channels; ++c) {
        const std::string own = name + ":" + portName(output ? "out_" : "in_", c);
        const std::string theirs = node + ":" + portName(nodePrefix, c);
        const std::string command =
            "pw-link '" + (output ? own : theirs) + "' '" + (output ? theirs : own) + "'";
        bool linked = false;
        for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
            linked = runCommand(command).ok;
            if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(linked) << command;
    }
    return made;
}

}  // namespace

PipeWireGraphClient::PipeWireGraphClient() : state_(std::make_unique<State>()) {
    pw_init(nullptr, nullptr);
    State& state = *state_;
    state.loop = pw_thread_loop_new("router-test-client", nullptr);
    state.context = pw_context_new(pw_thread_loop_get_loop(state.loop), nullptr, 0);
    pw_thread_loop_start(state.loop);
    pw_thread_loop_lock(state.loop);
    state.core = pw_context_connect(state.context, nullptr, 0);
    pw_thread_loop_unlock(state.loop);
    EXPECT_NE(state.core, nullptr) << "no PipeWire server answers";
}

PipeWireGraphClient::~PipeWireGraphClient() {
    State& state = *state_;
    pw_thread_loop_lock(state.loop);
    for (auto& filter : state.filters) {
        spa_hook_remove(&filter->listener);
        pw_filter_destroy(filter->filter);
    }
    if (state.core) pw_core_disconnect(state.core);
    pw_thread_loop_unlock(state.loop);
    pw_thread_loop_stop(state.loop);
    pw_context_destroy(state.context);
    pw_thread_loop_destroy(state.loop);
}

void PipeWireGraphClient::play(const std::string& node, std::size_t channels) {
    Filter& player = addFilter(*state_, "router-test-player-" + node, true, channels, node, "input_");
    player.ready.store(true, std::memory_order_release);
}

void PipeWireGraphClient::record(const std::string& node, std::size_t channels, std::size_t frames) {
    EXPECT_LE(channels, kMaxChannels);
    // Sized before the data thread looks at it.
    Filter& made = addFilter(*state_, "router-test-recorder-" + node, false, channels, node, "monitor_");
    made.samples.assign(channels, std::vector<float>(frames, 0.0f));
    made.wanted = frames;
    made.ready.store(true, std::memory_order_release);
}

std::vector<std::vector<float>> PipeWireGraphClient::recording(const std::string& node, int timeoutSeconds) {
    for (auto& filter : state_->filters) {
        if (filter->wanted == 0 || filter->name != "router-test-recorder-" + node) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        while (!filter->recorded.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(filter->recorded.load(std::memory_order_acquire)) << filter->name << " heard too little";
        if (!filter->recorded.load(std::memory_order_acquire)) return {};
        return filter->samples;
    }
    return {};
}

#endif  // !AUDIO_ROUTER_MACOS
