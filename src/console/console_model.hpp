// What the console knows and does, with no terminal: the device list and the chosen pair, the route
// table and its editing, the state of the run, one meter per route, the status line, and the
// commands that all this sends to the router. The view draws it; the main loop feeds it the
// router's lines and the person's keys, and sends what it queues.
#pragma once

#include "console/meter.hpp"
#include "console/route_list.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ConsoleDevice {
    std::string uid;
    std::string name;
    std::int64_t inputs = 0;
    std::int64_t outputs = 0;
    double rate = 0.0;
};

// The values of the last `running` event.
struct RunInfo {
    double rate = 0.0;
    std::int64_t buffer = 0;
    double latencyMs = 0.0;
    std::string madiName;
    std::string interfaceName;
};

// The values of the last `stats` event: how hard the router works at this buffer size.
struct RunLoad {
    double load = 0.0;      // percent of the period, on average
    double peakLoad = 0.0;  // percent, the longest cycle
    std::int64_t overloads = 0;
};

enum class RouterState { waiting, idle, starting, running };
enum class Focus { devices, routes };
enum class RouteField { from, in, to, out, gain };

// The fades a person steps through with f, in milliseconds; the first is the router's own.
inline constexpr double fadeChoices[] = {20, 100, 500, 1000, 0};
// Levels events between two stats requests: about one a second.
inline constexpr int levelsPerStats = 10;
enum class PromptKind { none, load, save };

// A key as the console understands it; the view maps the terminal's codes onto these.
struct KeyPress {
    enum Kind { text, up, down, left, right, tab, enter, escape, backspace, del, interrupt };
    Kind kind = text;
    char32_t character = 0;  // for Kind::text
};

class ConsoleModel {
public:
    // `routeFile`: the file that load and save offer first.
    explicit ConsoleModel(std::vector<ConsoleRoute> routes = {}, std::string routeFile = {});

    // One line of the router's standard output. Lines that are no event are ignored.
    void handleLine(std::string_view line, double now);
    void handleEvent(const JsonObject& event, double now);
    void handleKey(const KeyPress& key, double now);

    // Commands queued for the router since the last call, in order.
    std::vector<JsonObject> takeCommands();
    // True once the person asked to quit.
    bool quitRequested() const { return quit_; }
    // The router has taken none of the commands sent for a while: says so, and how to get out.
    void reportRouterNotReading();

    // Preselects the pair by UID (either may stay empty); with `startAtOnce`, routing starts as
    // soon as both are listed.
    void preselect(std::string madiUid, std::string interfaceUid, bool startAtOnce);

    // Device list and choice.
    const std::vector<ConsoleDevice>& devices() const { return devices_; }
    const std::string& madiUid() const { return madiUid_; }
    const std::string& interfaceUid() const { return interfaceUid_; }
    const ConsoleDevice* findDevice(const std::string& uid) const;
    void chooseMadi(std::size_t index);
    void chooseInterface(std::size_t index);
    void start();
    void stop();

    // Route table.
    const std::vector<ConsoleRoute>& routes() const { return routes_; }
    // Adds a route after the cursor (the next channels after the one there) and moves to it.
    bool addRoute();
    void removeRoute();
    // Steps the field under the cursor: a side flips, a channel moves by `delta` within 1…maxChannel,
    // the gain by `delta` dB within lowestGainDb…highestGainDb.
    void stepField(int delta);
    // Flips a switch of the route under the cursor: &ConsoleRoute::mute or &ConsoleRoute::invert.
    void toggle(bool ConsoleRoute::*flag);
    // The fade of every change sent from now on: the next of fadeChoices.
    void nextFade();
    double fadeMs() const { return fadeChoices[fadeChoice_]; }
    void setRoutes(std::vector<ConsoleRoute> routes);
    // Dropped positions (from 0) of the route list the router compiled last; empty when idle.
    bool isDropped(std::size_t position) const { return dropped_.count(position) != 0; }
    const Meter& meter(std::size_t position) const { return meters_.at(position); }

    // What the router runs on ("PipeWire", "Core Audio", "simulated devices"), as it answered the
    // system request sent at ready; empty until it has.
    const std::string& audioSystem() const { return audioSystem_; }

    // Run state.
    RouterState state() const { return state_; }
    const std::optional<RunInfo>& run() const { return run_; }
    // The router's load, asked for once a second while routing runs; nothing until it answers.
    const std::optional<RunLoad>& load() const { return load_; }

    // Status line: the last error, or what happened last.
    const std::string& status() const { return status_; }
    bool statusIsError() const { return statusIsError_; }

    // Cursor and editing state, for the view.
    Focus focus() const { return focus_; }
    std::size_t deviceCursor() const { return deviceCursor_; }
    std::size_t routeCursor() const { return routeCursor_; }
    RouteField field() const { return field_; }
    // Digits typed into the field under the cursor, not yet applied; empty when none.
    const std::string& entry() const { return entry_; }
    PromptKind prompt() const { return prompt_; }
    const std::string& promptText() const { return promptText_; }

private:
    void handleDevices(const JsonObject& event);
    void handleRunning(const JsonObject& event);
    void handleLevels(const JsonObject& event, double now);
    void handleStats(const JsonObject& event);
    void handleCharacter(char32_t character, double now);
    void handlePromptKey(const KeyPress& key);
    void finishPrompt();
    void moveCursor(int delta);
    void commitEntry();
    void routesChanged();
    void maybeStartAtOnce();
    void setStatus(std::string text, bool isError = false);
    void send(JsonObject command);

    std::vector<ConsoleDevice> devices_;
    std::string madiUid_;
    std::string interfaceUid_;
    bool startAtOnce_ = false;

    std::vector<ConsoleRoute> routes_;
    std::vector<Meter> meters_;  // one per route, same positions
    std::set<std::size_t> dropped_;
    // `running` answers still to come for the start and routes commands sent; dropped lists and
    // levels are for an older route list until they are in.
    int awaitedRunning_ = 0;

    std::string audioSystem_;
    RouterState state_ = RouterState::waiting;
    std::optional<RunInfo> run_;
    std::optional<RunLoad> load_;
    int levelsSinceStats_ = 0;
    std::size_t fadeChoice_ = 0;
    std::string status_;
    bool statusIsError_ = false;
    bool statusIsDropNote_ = false;  // the status tells of dropped routes

    Focus focus_ = Focus::devices;
    std::size_t deviceCursor_ = 0;
    std::size_t routeCursor_ = 0;
    RouteField field_ = RouteField::from;
    std::string entry_;
    PromptKind prompt_ = PromptKind::none;
    std::string promptText_;
    std::string routeFile_;

    std::vector<JsonObject> outbox_;
    bool quit_ = false;
};
