// What the console knows and does, with no terminal: the device list and the chosen pair, the route
// table and its editing, the state of the run, one meter per route, the status line, and the
// commands that all this sends to the router. The view draws it; the main loop feeds it the
// router's lines and the person's keys, and sends what it queues.
#pragma once

#include "console/meter.hpp"
#include "console/route_list.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <deque>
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
// Whose clock drives a run, as `running` says: the MADI device's normally; where the audio system
// picks the clock itself (PipeWire), possibly the interface's or another device's, and the routed
// devices that do not drive are resampled.
enum class RunClock { unknown, madi, interface, other };

struct RunInfo {
    double rate = 0.0;
    std::int64_t buffer = 0;
    double latencyMs = 0.0;
    std::string madiName;
    std::string interfaceName;
    RunClock clock = RunClock::unknown;  // unknown: the router did not say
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
// How long the router may stay silent, in seconds, while it owes the console a line (an answer, or
// levels while routing runs), before the person is told. A start may take seconds of its own: it
// fades the run before it out, waits for that run's aggregate to leave (up to 3 s) and for the
// devices to join the new one, so while one is under way the router is given longer.
inline constexpr double routerPatience = 3.0;
inline constexpr double startPatience = 10.0;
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
    // Called by the main loop on every turn. Tells the person, once, of a router that has taken none
    // of the commands queued for it for a while (`inputStuck`, which the loop sees on the pipe), or
    // that owes a line and has written none for routerPatience (a pipe holds many commands, so a
    // stopped router is often seen only so); and says so again once it answers.
    void watchRouter(double now, bool inputStuck);
    bool routerSilenceReported() const { return silenceReported_; }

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
    void handleError(const JsonObject& event);
    void handleStopped();
    // The router is idle from here on: what showed the run is cleared, and answers that an idle
    // router never gives are no longer awaited.
    void enterIdle();
    // Whether a `running` (for a start or a routes command), or a start's answer, is still to come.
    bool awaitsRunning() const;
    bool awaitsStart() const;
    // Whether the router owes the console a line: an answer, or levels while routing runs.
    bool owesLine() const;
    // The router has written again after it was reported silent: says so.
    void routerAnswers();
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
    // The answers still to come, in the order of the commands sent: a start answers `running` or one
    // `error`, a routes command sent while a run is on `running` (an idle router answers it with
    // nothing), a stop `stopped`. While a start or a routes answer is still to come, dropped lists
    // and levels are for an older route list.
    enum Awaited { startAnswer, routesAnswer, stopAnswer };
    std::deque<Awaited> awaited_;
    int devicesAsked_ = 0;  // devices and stats requests not yet answered
    int statsAsked_ = 0;
    double quietSince_ = 0.0;  // the last line from the router, or the last turn it owed none
    bool inputStuck_ = false;  // as watchRouter was told last
    bool silenceReported_ = false;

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
