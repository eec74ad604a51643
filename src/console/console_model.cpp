/*
 * Turns the router's event lines and the person's keys into console state, and queues the commands
 * that follow from both. A line goes from handleLine through handleEvent to the code for its event
 * name; a key goes from handleKey to the open prompt or to the cursor and the route table, where
 * edits end in routesChanged. The two directions meet in awaited_: start, stop and routesChanged
 * push the answer they expect at the back, and the event handlers pop from the front, so the
 * bookkeeping holds as long as answers come in command order. Commands stay in outbox_ until
 * takeCommands fetches them. routes_ and meters_ share positions, so an insertion or removal in
 * one must be made in the other.
 */
#include "console/console_model.hpp"

#include "wire/message_catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Named because routerAnswers compares the status line with this text to learn whether the report
// is still on show.
constexpr const char* routerSilenceReport =
    "The router is not answering: it may be stopped or stuck. q quits and ends it.";

// Packs the code point into one to four bytes, six bits in each byte after the lead. U+00E9 takes
// the second branch: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9. Values
// from 0x110000 up append nothing.
void appendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += char(c);
    } else if (c < 0x800) {
        text += char(0xC0 | (c >> 6));
        text += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += char(0xE0 | (c >> 12));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        text += char(0xF0 | (c >> 18));
        text += char(0x80 | ((c >> 12) & 0x3F));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    }
}

// Removes a whole character, not a byte, so that backspace leaves no broken sequence. For C3 A9
// the loop pops A9, sees the continuation pattern 10xxxxxx, goes on and stops after C3. Empty text
// stays empty.
void dropLastUtf8(std::string& text) {
    while (!text.empty()) {
        const unsigned char last = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((last & 0xC0) != 0x80) return;  // stop after the lead byte of the character
    }
}

std::int64_t clampChannel(std::int64_t channel) {
    return std::clamp<std::int64_t>(channel, 1, maxChannel);
}

Side otherSide(Side side) {
    return side == Side::madi ? Side::interface : Side::madi;
}

}  // namespace

// meters_ takes its size from routes_, not from the parameter, which has been moved from by then.
// This relies on routes_ being declared before meters_ in the class, since members are initialised
// in declaration order.
ConsoleModel::ConsoleModel(std::vector<ConsoleRoute> routes, std::string routeFile)
    : routes_(std::move(routes)), meters_(routes_.size()), routeFile_(std::move(routeFile)) {}

void ConsoleModel::handleLine(std::string_view line, double now) {
    quietSince_ = now;  // any line at all: the router is there
    // While the input pipe is still stuck, a line alone does not end the silence report;
    // watchRouter ends it once the pipe moves again.
    if (silenceReported_ && !inputStuck_) routerAnswers();
    if (const std::optional<JsonObject> event = decodeObjectLine(decodeUtf8Lossy(line))) handleEvent(*event, now);
}

void ConsoleModel::handleEvent(const JsonObject& event, double now) {
    const std::optional<std::string> name = readString(event, protocol::key::event);
    if (!name) return;
    if (*name == "ready") {
        // A later ready leaves a start or a run as it is; just the first one moves the model out
        // of waiting.
        if (state_ == RouterState::waiting) state_ = RouterState::idle;
        send({{protocol::key::cmd, std::string(protocol::command::devices)}});
        send({{protocol::key::cmd, std::string(protocol::command::system)}});
    } else if (*name == "system") {
        audioSystem_ = readString(event, protocol::key::name).value_or("");
    } else if (*name == "devices") {
        if (devicesAsked_ > 0) --devicesAsked_;  // the answer, or one sent unasked: either will do
        handleDevices(event);
    } else if (*name == "running") {
        handleRunning(event);
    } else if (*name == "levels") {
        handleLevels(event, now);
    } else if (*name == "stats") {
        // Counted down even when handleStats then discards the values, because the router has paid
        // what it owed either way.
        if (statsAsked_ > 0) --statsAsked_;
        handleStats(event);
    } else if (*name == "error") {
        handleError(event);
    } else if (*name == "stopped") {
        handleStopped();
    }
}

void ConsoleModel::handleError(const JsonObject& event) {
    setStatus(readString(event, protocol::key::message).value_or("Error"), true);
    // A start ends the run before it, if any, before it can fail: an error that answers a start
    // leaves the router idle, whatever ran before. An error while a run is on, unasked, is
    // followed by `stopped`; one that answers no start of ours changes nothing else.
    if (awaited_.empty() || awaited_.front() != startAnswer) return;
    awaited_.pop_front();
    enterIdle();
}

// Handles a stop that was asked for and a run that ended by itself. In the second case the front
// of the queue is not a stop answer and stays, so a stop still under way keeps its own answer to
// come.
void ConsoleModel::handleStopped() {
    // Must be read before enterIdle overwrites state_.
    const bool wasActive = state_ == RouterState::running || state_ == RouterState::starting;
    if (!awaited_.empty() && awaited_.front() == stopAnswer) awaited_.pop_front();
    enterIdle();
    // An error already on the status line explains the end better than this text, so it stays.
    // Nothing is said either when another start is queued, as enterIdle has then set the state to
    // starting.
    if (!statusIsError_ && wasActive && state_ == RouterState::idle) setStatus("Routing stopped");
}

void ConsoleModel::enterIdle() {
    // Routes commands that reached the router after the run ended answer nothing.
    while (!awaited_.empty() && awaited_.front() == routesAnswer) awaited_.pop_front();
    // With a second start already sent, the end of one run leads straight into the next, so the
    // state goes to starting and edits keep being sent.
    state_ = awaitsStart() ? RouterState::starting : RouterState::idle;
    run_.reset();
    load_.reset();
    dropped_.clear();
    for (Meter& m : meters_) m.reset();
}

bool ConsoleModel::awaitsRunning() const {
    return std::any_of(awaited_.begin(), awaited_.end(), [](Awaited a) { return a != stopAnswer; });
}

bool ConsoleModel::awaitsStart() const {
    return std::find(awaited_.begin(), awaited_.end(), startAnswer) != awaited_.end();
}

bool ConsoleModel::owesLine() const {
    // A running router owes levels even with no request open, so silence during a run counts
    // against it.
    return !awaited_.empty() || devicesAsked_ > 0 || statsAsked_ > 0 || state_ == RouterState::running;
}

void ConsoleModel::handleDevices(const JsonObject& event) {
    const auto list = event.find(protocol::key::devices);
    // A malformed event keeps the old list rather than emptying it.
    if (list == event.end() || !list->second.is_array()) return;
    std::vector<ConsoleDevice> devices;
    for (const JsonValue& element : list->second) {
        if (!element.is_object()) continue;
        const JsonObject& object = element.get_ref<const JsonObject&>();
        const std::optional<std::string> uid = readString(object, protocol::key::uid);
        // The UID is what the choice and the cursor are matched by, so an entry without one is of
        // no use here. A missing name falls back to the UID, missing numbers to 0.
        if (!uid) continue;
        devices.push_back({*uid, readString(object, protocol::key::name).value_or(*uid),
                           readInteger(object, protocol::key::inputs).value_or(0),
                           readInteger(object, protocol::key::outputs).value_or(0),
                           readNumber(object, protocol::key::rate).value_or(0.0)});
    }
    // The cursor stays on the device it was on, when that is still listed.
    const std::string atCursor = deviceCursor_ < devices_.size() ? devices_[deviceCursor_].uid : std::string();
    // The chosen UIDs are left alone when their device is gone from the new list, so the choice
    // holds again if it comes back.
    devices_ = std::move(devices);
    const auto same = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const ConsoleDevice& d) { return d.uid == atCursor; });
    if (same != devices_.end())
        deviceCursor_ = std::size_t(same - devices_.begin());
    else
        deviceCursor_ = devices_.empty() ? 0 : std::min(deviceCursor_, devices_.size() - 1);
    // A new list may be the one that first shows both preselected devices.
    maybeStartAtOnce();
}

void ConsoleModel::handleRunning(const JsonObject& event) {
    RunInfo run;
    run.rate = readNumber(event, protocol::key::rate).value_or(0.0);
    run.buffer = readInteger(event, protocol::key::buffer).value_or(0);
    run.latencyMs = readNumber(event, protocol::key::latencyMs).value_or(0.0);
    run.madiName = readString(event, protocol::key::madi).value_or("");
    run.interfaceName = readString(event, protocol::key::interface).value_or("");
    if (const auto clock = event.find(protocol::key::clock); clock != event.end()) {
        const std::optional<std::string> uid = readString(event, protocol::key::clock);
        run.clock = uid == madiUid_ ? RunClock::madi : uid == interfaceUid_ ? RunClock::interface : RunClock::other;
    }
    // The answer to the oldest start or routes command still waiting; a new run when it was a start.
    bool answersStart = false;
    if (!awaited_.empty() && awaited_.front() != stopAnswer) {
        answersStart = awaited_.front() == startAnswer;
        awaited_.pop_front();
    }
    dropped_.clear();
    // Judged after the pop above. After two quick edits awaited_ holds [routes, routes]; the first
    // `running` leaves one behind, so its dropped positions refer to an older list and are
    // skipped, and the second one's are taken.
    const bool current = !awaitsRunning();
    const auto dropped = event.find(protocol::key::dropped);
    if (current && dropped != event.end() && dropped->second.is_array())
        for (const JsonValue& position : dropped->second)
            if (position.is_number_integer() && position.get<std::int64_t>() >= 0)
                dropped_.insert(std::size_t(position.get<std::int64_t>()));
    // Must be worked out before state_ changes on the next line. An answer to a mere route edit
    // during a run is not fresh, so it keeps the load figures and the stats count.
    const bool fresh = answersStart || state_ != RouterState::running;
    state_ = awaitsStart() ? RouterState::starting : RouterState::running;
    run_ = run;
    if (fresh) {
        load_.reset();
        levelsSinceStats_ = 0;
    }
    if (!dropped_.empty()) {
        setStatus(std::to_string(dropped_.size()) + (dropped_.size() == 1 ? " route" : " routes") +
                  " dropped: no such channel on that side");
        // Set after setStatus, which clears this flag.
        statusIsDropNote_ = true;
    } else if (fresh || statusIsError_ || statusIsDropNote_) {
        setStatus("Routing " + run.madiName + " \u21c4 " + run.interfaceName);
    }
}

void ConsoleModel::handleLevels(const JsonObject& event, double now) {
    // The router says nothing unasked of its load: levels come ten times a second while it runs,
    // so every tenth asks.
    if (state_ == RouterState::running && ++levelsSinceStats_ >= levelsPerStats) {
        levelsSinceStats_ = 0;
        send({{protocol::key::cmd, std::string(protocol::command::stats)}});
    }
    // Peaks follow the route list the router compiled last: until it has answered the last list
    // sent, they may belong to an older one.
    if (awaitsRunning()) return;
    const auto peaks = event.find(protocol::key::peaks);
    if (peaks == event.end() || !peaks->second.is_array()) return;
    // Peaks are matched to meters by position; the shorter of the two lists sets the limit, so
    // neither is read past its end.
    const std::size_t count = std::min(peaks->second.size(), meters_.size());
    for (std::size_t i = 0; i < count; ++i)
        if (peaks->second[i].is_number()) meters_[i].report(peaks->second[i].get<double>(), now);
}

void ConsoleModel::handleStats(const JsonObject& event) {
    if (state_ != RouterState::running) return;  // an answer from before the run ended
    load_ = RunLoad{readNumber(event, protocol::key::load).value_or(0.0),
                    readNumber(event, protocol::key::peakLoad).value_or(0.0),
                    readInteger(event, protocol::key::overloads).value_or(0)};
}

// The order of the checks matters: interrupt quits even from an open prompt, and an open prompt
// takes every other key, so that q there types a letter instead of quitting.
void ConsoleModel::handleKey(const KeyPress& key, double now) {
    if (key.kind == KeyPress::interrupt) {
        quit_ = true;
        return;
    }
    if (prompt_ != PromptKind::none) {
        handlePromptKey(key);
        return;
    }
    switch (key.kind) {
    case KeyPress::text: handleCharacter(key.character, now); break;
    case KeyPress::tab:
        // Typed digits are applied before focus, cursor or field moves, because commitEntry writes
        // to the route and field the cursor is on at that moment.
        commitEntry();
        focus_ = focus_ == Focus::devices ? Focus::routes : Focus::devices;
        break;
    case KeyPress::up: commitEntry(); moveCursor(-1); break;
    case KeyPress::down: commitEntry(); moveCursor(1); break;
    case KeyPress::left:
    case KeyPress::right:
        if (focus_ == Focus::routes) {
            commitEntry();
            const int step = key.kind == KeyPress::left ? -1 : 1;
            // Stops at the first and last field instead of wrapping round.
            field_ = RouteField(std::clamp(int(field_) + step, int(RouteField::from), int(RouteField::gain)));
        }
        break;
    case KeyPress::enter: commitEntry(); break;
    // Drops the typed digits; the route keeps the channel it had.
    case KeyPress::escape: entry_.clear(); break;
    case KeyPress::backspace: dropLastUtf8(entry_); break;
    case KeyPress::del:
        if (focus_ == Focus::routes) removeRoute();
        break;
    case KeyPress::interrupt: break;
    }
}

// The meaning of a key depends on the focus and the field, worked out first. Digits on a channel
// field collect in entry_ and return early; other keys apply a pending entry before they act, so
// that saving, for one, writes the channel just typed.
void ConsoleModel::handleCharacter(char32_t c, double) {
    const bool onRoutes = focus_ == Focus::routes && !routes_.empty();
    const bool onChannel = onRoutes && (field_ == RouteField::in || field_ == RouteField::out);
    const bool onSide = onRoutes && (field_ == RouteField::from || field_ == RouteField::to);
    const bool onGain = onRoutes && field_ == RouteField::gain;
    // On the gain field 0 resets to 0 dB. A gain already there sends nothing.
    if (c == U'0' && onGain) {
        ConsoleRoute& route = routes_[routeCursor_];
        if (route.gain != 0.0) {
            route.gain = 0.0;
            routesChanged();
        }
        return;
    }
    if (c >= U'0' && c <= U'9' && onChannel) {
        if (entry_.empty() && c == U'0') return;  // channels count from 1
        // Further digits are ignored once the entry is as long as maxChannel written out. This
        // also keeps the number well within what std::stoll can take in commitEntry.
        if (entry_.size() < std::to_string(maxChannel).size()) entry_ += char(c);
        return;
    }
    if (c != U'+' && c != U'=' && c != U'-') commitEntry();
    switch (c) {
    case 3: quit_ = true; break;  // Ctrl-C when the terminal passes it on as a key
    case U'q': quit_ = true; break;
    case U's': start(); break;
    case U'x': stop(); break;
    case U'r': send({{protocol::key::cmd, std::string(protocol::command::devices)}}); break;
    case U'm':
    case U'i':
        if (focus_ == Focus::devices) {
            // An empty device list needs no check here, as both methods ignore an index past the
            // end.
            c == U'm' ? chooseMadi(deviceCursor_) : chooseInterface(deviceCursor_);
        } else if (onSide) {
            ConsoleRoute& route = routes_[routeCursor_];
            Side& side = field_ == RouteField::from ? route.from : route.to;
            const Side wanted = c == U'm' ? Side::madi : Side::interface;
            // Pressing the key for the side already set sends no command.
            if (side != wanted) {
                side = wanted;
                routesChanged();
            }
        }
        break;
    case U'a': addRoute(); break;
    case U'u':
        if (focus_ == Focus::routes) toggle(&ConsoleRoute::mute);
        break;
    case U'p':
        if (focus_ == Focus::routes) toggle(&ConsoleRoute::invert);
        break;
    case U'f': nextFade(); break;
    case U'd':
        if (focus_ == Focus::routes) removeRoute();
        break;
    case U'+':
    case U'=':
    case U'-':
        if (!entry_.empty()) commitEntry();
        if (onRoutes) stepField(c == U'-' ? -1 : 1);
        break;
    case U'l':
    case U'w':
        prompt_ = c == U'l' ? PromptKind::load : PromptKind::save;
        // Offers the path used last, ready to accept or edit.
        promptText_ = routeFile_;
        break;
    default: break;
    }
}

void ConsoleModel::handlePromptKey(const KeyPress& key) {
    switch (key.kind) {
    case KeyPress::text:
        if (key.character == 3) quit_ = true;
        else if (key.character >= 0x20 && key.character != 0x7F) appendUtf8(promptText_, key.character);
        break;
    case KeyPress::backspace: dropLastUtf8(promptText_); break;
    case KeyPress::enter: finishPrompt(); break;
    case KeyPress::escape: prompt_ = PromptKind::none; break;
    default: break;
    }
}

// Closes the prompt first, so it is gone whether the file operation succeeds or fails. An empty
// path cancels.
void ConsoleModel::finishPrompt() {
    const PromptKind kind = prompt_;
    prompt_ = PromptKind::none;
    if (promptText_.empty()) return;
    // Remembered before the file is tried, so after a failure the next prompt offers the same path
    // for correction.
    routeFile_ = promptText_;
    std::string error;
    if (kind == PromptKind::load) {
        std::optional<std::vector<ConsoleRoute>> loaded = loadRouteFile(routeFile_, error);
        if (!loaded) return setStatus("Couldn\u2019t load " + error, true);
        const std::size_t count = loaded->size();
        setRoutes(std::move(*loaded));
        // Comes after setRoutes so that this message is the one left on the status line.
        setStatus("Loaded " + std::to_string(count) + " routes from " + printableText(routeFile_));
    } else {
        if (!saveRouteFile(routeFile_, routes_, error)) return setStatus("Couldn\u2019t save " + error, true);
        setStatus("Saved " + std::to_string(routes_.size()) + " routes to " + printableText(routeFile_));
    }
}

void ConsoleModel::moveCursor(int delta) {
    std::size_t& cursor = focus_ == Focus::devices ? deviceCursor_ : routeCursor_;
    const std::size_t count = focus_ == Focus::devices ? devices_.size() : routes_.size();
    if (count == 0) return;
    if (delta < 0 && cursor > 0) --cursor;
    if (delta > 0 && cursor + 1 < count) ++cursor;
}

// Turns the collected digits into a channel, limited to 1…maxChannel. It takes any field other
// than in to mean out, which works because digits are collected on those two fields alone and are
// applied or cleared before the field changes.
void ConsoleModel::commitEntry() {
    if (entry_.empty()) return;
    const std::int64_t value = clampChannel(std::stoll(entry_));
    entry_.clear();
    if (routes_.empty()) return;
    ConsoleRoute& route = routes_[routeCursor_];
    std::int64_t& channel = field_ == RouteField::in ? route.in : route.out;
    // Retyping the same number causes no command and no fade.
    if (channel == value) return;
    channel = value;
    routesChanged();
}

std::vector<JsonObject> ConsoleModel::takeCommands() {
    // The swap hands over the queue and leaves outbox_ empty, so no command is given out twice.
    std::vector<JsonObject> commands;
    commands.swap(outbox_);
    return commands;
}

void ConsoleModel::watchRouter(double now, bool inputStuck) {
    inputStuck_ = inputStuck;
    // While nothing is owed the clock is moved along, so patience counts from about when a debt
    // begins and not from the last line. If the router idles for a minute and devices is then
    // requested at 60.0, the report comes at about 63.0, or 10 seconds on for a start.
    if (!owesLine()) quietSince_ = now;
    const double patience = awaitsStart() ? startPatience : routerPatience;
    // A stuck pipe counts as silence at once, with no further wait here.
    const bool silent = inputStuck || now - quietSince_ >= patience;
    if (silent && !silenceReported_) {
        silenceReported_ = true;
        setStatus(routerSilenceReport, true);
    } else if (!silent && silenceReported_) {
        routerAnswers();
    }
}

void ConsoleModel::routerAnswers() {
    silenceReported_ = false;
    // If another message has replaced the report meanwhile, that message stays.
    if (status_ == routerSilenceReport) setStatus("The router answers again");
}

void ConsoleModel::preselect(std::string madiUid, std::string interfaceUid, bool startAtOnce) {
    madiUid_ = std::move(madiUid);
    interfaceUid_ = std::move(interfaceUid);
    startAtOnce_ = startAtOnce;
    maybeStartAtOnce();
}

// The pointer leads into devices_ and is valid until the next devices event replaces the list.
const ConsoleDevice* ConsoleModel::findDevice(const std::string& uid) const {
    for (const ConsoleDevice& device : devices_)
        if (device.uid == uid) return &device;
    return nullptr;
}

void ConsoleModel::chooseMadi(std::size_t index) {
    if (index >= devices_.size()) return;
    madiUid_ = devices_[index].uid;
    // One device can't fill both roles: giving it this one takes it out of the other, and start
    // refuses until a second device is chosen. chooseInterface does the same the other way round.
    if (interfaceUid_ == madiUid_) interfaceUid_.clear();
    setStatus("MADI interface: " + devices_[index].name);
}

void ConsoleModel::chooseInterface(std::size_t index) {
    if (index >= devices_.size()) return;
    interfaceUid_ = devices_[index].uid;
    if (madiUid_ == interfaceUid_) madiUid_.clear();
    setStatus("Second interface: " + devices_[index].name);
}

// May be called during a run as well. The check comes before anything is queued, so a refused
// start leaves no answer awaited.
void ConsoleModel::start() {
    if (madiUid_.empty() || interfaceUid_.empty())
        return setStatus("Choose both interfaces: m marks the MADI interface, i the second one", true);
    send({{protocol::key::cmd, std::string(protocol::command::start)},
          {protocol::key::madi, madiUid_},
          {protocol::key::interface, interfaceUid_},
          {protocol::key::routes, routeArray(routes_)},
          {protocol::key::fade, fadeMs()}});
    awaited_.push_back(startAnswer);
    // Set at once, not when the router answers, so that edits made meanwhile are sent after the
    // start and reach the new run.
    state_ = RouterState::starting;
    setStatus("Starting\u2026");
}

// The state changes when `stopped` arrives. Edits until then still send routes commands; enterIdle
// drops the answers those will not get.
void ConsoleModel::stop() {
    send({{protocol::key::cmd, std::string(protocol::command::stop)}});
    awaited_.push_back(stopAnswer);
}

// The new route copies the one under the cursor, gain and switches included, with both channels
// one higher: in 5, out 7 gives in 6, out 8. At maxChannel the channel stays as it is. An empty
// table gets a default route at position 0.
bool ConsoleModel::addRoute() {
    commitEntry();
    if (routes_.size() >= maxRoutes) {
        setStatus("The router uses at most " + std::to_string(maxRoutes) + " routes", true);
        return false;
    }
    ConsoleRoute route;
    std::size_t at = 0;
    if (!routes_.empty()) {
        route = routes_[routeCursor_];
        route.in = clampChannel(route.in + 1);
        route.out = clampChannel(route.out + 1);
        at = routeCursor_ + 1;
    }
    routes_.insert(routes_.begin() + std::ptrdiff_t(at), route);
    // Inserted at the same place, so the meters of the routes below move along with them.
    meters_.insert(meters_.begin() + std::ptrdiff_t(at), Meter());
    routeCursor_ = at;
    focus_ = Focus::routes;
    routesChanged();
    return true;
}

void ConsoleModel::removeRoute() {
    // Digits typed for the route being removed must not end up on the one that takes its place.
    entry_.clear();
    if (routes_.empty()) return;
    routes_.erase(routes_.begin() + std::ptrdiff_t(routeCursor_));
    meters_.erase(meters_.begin() + std::ptrdiff_t(routeCursor_));
    // After the last of three routes goes, the cursor moves from 2 to 1. With no routes left it
    // stays at 0, which is why the other methods test for an empty table before using it.
    if (routeCursor_ >= routes_.size() && routeCursor_ > 0) --routeCursor_;
    routesChanged();
}

void ConsoleModel::stepField(int delta) {
    if (routes_.empty()) return;
    ConsoleRoute& route = routes_[routeCursor_];
    switch (field_) {
    case RouteField::from: route.from = otherSide(route.from); break;
    case RouteField::to: route.to = otherSide(route.to); break;
    case RouteField::in: route.in = clampChannel(route.in + delta); break;
    case RouteField::out: route.out = clampChannel(route.out + delta); break;
    // Rounds first so that steps land on whole decibels: from -2.5, std::round gives -3, and one
    // step up gives -2.
    case RouteField::gain: route.gain = std::clamp(std::round(route.gain) + delta, lowestGainDb, highestGainDb); break;
    }
    routesChanged();
}

void ConsoleModel::toggle(bool ConsoleRoute::*flag) {
    commitEntry();
    if (routes_.empty()) return;
    bool& value = routes_[routeCursor_].*flag;
    value = !value;
    routesChanged();
}

// Sends nothing itself; the choice goes out with the next start or routes command. After the last
// entry, 0, the modulo returns to the first, 20.
void ConsoleModel::nextFade() {
    fadeChoice_ = (fadeChoice_ + 1) % std::size(fadeChoices);
    setStatus(fadeMs() > 0 ? "Changes fade over " + std::to_string(int(fadeMs())) + " ms"
                           : "Changes switch at once, without a fade");
}

void ConsoleModel::setRoutes(std::vector<ConsoleRoute> routes) {
    entry_.clear();
    routes_ = std::move(routes);
    // The old meters belong to other routes, so they are replaced, even where the number of routes
    // is the same.
    meters_.assign(routes_.size(), Meter());
    routeCursor_ = routes_.empty() ? 0 : std::min(routeCursor_, routes_.size() - 1);
    routesChanged();
}

void ConsoleModel::routesChanged() {
    // Positions have moved: the old dropped list no longer applies; the router's answer brings the
    // new one.
    dropped_.clear();
    // Sends the whole list, not the difference. With no run on or coming nothing is sent, since
    // start carries the full table anyway.
    if (state_ == RouterState::running || state_ == RouterState::starting) {
        send({{protocol::key::cmd, std::string(protocol::command::routes)},
              {protocol::key::routes, routeArray(routes_)},
              {protocol::key::fade, fadeMs()}});
        awaited_.push_back(routesAnswer);
    }
}

// Called when a preselection is made and after each device list taken over, whichever completes
// the conditions. It waits for idle because the router has not reported ready before that.
void ConsoleModel::maybeStartAtOnce() {
    if (!startAtOnce_ || state_ != RouterState::idle) return;
    if (!findDevice(madiUid_) || !findDevice(interfaceUid_)) return;
    // Cleared before starting, so that this happens once: a later device list does not restart
    // routing the person has stopped.
    startAtOnce_ = false;
    start();
}

void ConsoleModel::setStatus(std::string text, bool isError) {
    status_ = std::move(text);
    statusIsError_ = isError;
    statusIsDropNote_ = false;
}

// Counting the requests here, on the one way into outbox_, keeps the counters that owesLine reads
// in step with what was queued.
void ConsoleModel::send(JsonObject command) {
    const std::optional<std::string> name = readString(command, protocol::key::cmd);
    if (name == protocol::command::devices) ++devicesAsked_;
    if (name == protocol::command::stats) ++statsAsked_;
    outbox_.push_back(std::move(command));
}
