// Wide-character curses: names and file names may be any text.
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include "console/console_view.hpp"

#include "console/terminal_text.hpp"
#include "wire/message_catalogue.hpp"

#include <curses.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <csignal>
#include <langinfo.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

enum ColorPair : short { green = 1, yellow, red, dim };

// Draws text in exactly `columns` columns (cut or padded), as one line: whatever the text holds
// (a device's name, the router's message), control characters show as escapes and never move the
// cursor.
void put(int row, int column, const std::string& text, int columns, attr_t attributes = A_NORMAL) {
    if (row < 0 || row >= LINES || column >= COLS) return;
    columns = std::min(columns, COLS - column);
    attron(attributes);
    mvaddstr(row, column, fitColumns(visibleText(text), columns).c_str());
    attroff(attributes);
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string levelText(double db) {
    if (db <= silenceDb) return "  -inf dB";
    return format("%6.1f dB", db);
}

std::string stateText(const ConsoleModel& model, bool unicode) {
    switch (model.state()) {
    case RouterState::waiting: return "Waiting for the router\u2026";
    case RouterState::idle: return "Idle";
    case RouterState::starting: return "Starting\u2026";
    case RouterState::running: break;
    }
    const RunInfo& run = *model.run();
    std::string text = "Running  " + run.madiName + (unicode ? " \u21c4 " : " <-> ") + run.interfaceName + "  " +
                       protocol::kilohertz(run.rate) + " kHz  " + std::to_string(run.buffer) + " frames  " +
                       format("%.1f ms", run.latencyMs);
    // Only a clock other than the MADI device's is worth a word: the rest of the run is resampled.
    if (run.clock == RunClock::interface)
        text += "  Clock: " + run.interfaceName + " (" + run.madiName + " resampled)";
    else if (run.clock == RunClock::other)
        text += "  Clock: another device (both resampled)";
    return text;
}

// The run's load, on a line of its own under the header, so that a narrow terminal keeps it: empty
// until the router has answered a stats request of this run.
std::string loadText(const ConsoleModel& model) {
    const std::optional<RunLoad>& load = model.load();
    if (model.state() != RouterState::running || !load) return "";
    return " Load " + format("%.1f%%", load->load) + " (peak " + format("%.1f%%)", load->peakLoad) + "  " +
           std::to_string(load->overloads) + (load->overloads == 1 ? " overload" : " overloads");
}

// A route's gain as its column shows it: "+0.0 dB", "-6.0 dB".
std::string gainText(double db) {
    return format("%+.1f dB", db);
}

// What a signal handler needs to hand the terminal back (restoreFromSignalHandler): the settings
// before curses took it over, and the terminal's own bytes for leaving the full-screen mode, showing
// the cursor and leaving keypad mode. Written before `held` is set, read only after.
struct SavedTerminal {
    termios settings{};
    char leave[256] = {};
    std::size_t leaveLength = 0;
};
SavedTerminal savedTerminal;
volatile std::sig_atomic_t held = 0;

void keepCapability(const char* name) {
    char* text = tigetstr(const_cast<char*>(name));
    if (!text || text == reinterpret_cast<char*>(-1)) return;
    const std::size_t length = std::strlen(text);
    if (savedTerminal.leaveLength + length > sizeof savedTerminal.leave) return;
    std::memcpy(savedTerminal.leave + savedTerminal.leaveLength, text, length);
    savedTerminal.leaveLength += length;
}

// The line under a list that shows only part of it: how many rows the window leaves out above and
// below; the cursor scrolls it.
std::string moreText(std::size_t above, std::size_t below, bool unicode) {
    std::string text;
    if (above > 0) text += (unicode ? "\u2191 " : "") + std::to_string(above) + " more above";
    if (below > 0) text += (text.empty() ? "" : ", ") + std::string(unicode ? "\u2193 " : "") + std::to_string(below) + " more below";
    return text;
}

// The first row of a window of `shown` rows over `count` that keeps `cursor` in view.
std::size_t firstShown(std::size_t cursor, std::size_t count, std::size_t shown) {
    if (count <= shown || cursor < shown / 2) return 0;
    return std::min(cursor - shown / 2, count - shown);
}

}  // namespace

ConsoleView::ConsoleView() {
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    unicode_ = codeset && std::strcmp(codeset, "UTF-8") == 0;
    set_escdelay(25);
    const bool settingsKept = ::tcgetattr(STDIN_FILENO, &savedTerminal.settings) == 0;
    // newterm rather than initscr, which would exit the process itself on a terminal it cannot use.
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
        const char* term = std::getenv("TERM");
        throw std::runtime_error(std::string("cannot use this terminal (TERM=") + (term ? term : "") + ")");
    }
    active_ = true;
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    // No flow control while the console runs: Ctrl-S would stop its output, and with it the
    // console, until Ctrl-Q. endwin() restores the settings of before, flow control included.
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) == 0) {
        settings.c_iflag &= ~tcflag_t(IXON | IXOFF);
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &settings);
        def_prog_mode();  // curses takes these as its own, so they hold after a suspend too
    }
    if (settingsKept) {
        for (const char* capability : {"rmcup", "cnorm", "rmkx", "sgr0"}) keepCapability(capability);
        held = 1;
    }
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(green, COLOR_GREEN, -1);
        init_pair(yellow, COLOR_YELLOW, -1);
        init_pair(red, COLOR_RED, -1);
        init_pair(dim, COLOR_BLUE, -1);
        colors_ = true;
    }
}

ConsoleView::~ConsoleView() {
    restore();
}

void ConsoleView::restore() {
    if (!active_) return;
    active_ = false;
    held = 0;
    endwin();
    delscreen(static_cast<SCREEN*>(screen_));
    screen_ = nullptr;
}

void ConsoleView::restoreFromSignalHandler() noexcept {
    if (!held) return;
    held = 0;
    if (savedTerminal.leaveLength > 0) {
        // Best effort: a short write leaves the rest undone, and nothing more can be done here.
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, savedTerminal.leave, savedTerminal.leaveLength);
    }
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTerminal.settings);
}

std::vector<KeyPress> ConsoleView::readKeys() {
    std::vector<KeyPress> keys;
    wint_t code = 0;
    while (true) {
        const int kind = get_wch(&code);
        if (kind == ERR) break;
        if (kind == KEY_CODE_YES) {
            switch (code) {
            case KEY_UP: keys.push_back({KeyPress::up}); break;
            case KEY_DOWN: keys.push_back({KeyPress::down}); break;
            case KEY_LEFT: keys.push_back({KeyPress::left}); break;
            case KEY_RIGHT: keys.push_back({KeyPress::right}); break;
            case KEY_ENTER: keys.push_back({KeyPress::enter}); break;
            case KEY_BACKSPACE: keys.push_back({KeyPress::backspace}); break;
            case KEY_DC: keys.push_back({KeyPress::del}); break;
            case KEY_BTAB: keys.push_back({KeyPress::tab}); break;
            default: break;  // KEY_RESIZE among them: the next draw takes the new size
            }
            continue;
        }
        switch (code) {
        case L'\t': keys.push_back({KeyPress::tab}); break;
        case L'\r':
        case L'\n': keys.push_back({KeyPress::enter}); break;
        case 27: keys.push_back({KeyPress::escape}); break;
        case 8:
        case 127: keys.push_back({KeyPress::backspace}); break;
        case 3: keys.push_back({KeyPress::interrupt}); break;
        default: keys.push_back({KeyPress::text, char32_t(code)}); break;
        }
    }
    return keys;
}

void ConsoleView::draw(const ConsoleModel& model, double now) {
    if (!active_) return;
    erase();
    const int width = COLS;
    const int height = LINES;
    const bool onDevices = model.focus() == Focus::devices;
    const bool editing = model.prompt() == PromptKind::none;

    const std::string system = model.audioSystem().empty() ? "" : " on " + model.audioSystem();
    put(0, 0, " audio-router-console" + system + "   " + stateText(model, unicode_), width, A_REVERSE);
    put(1, 0, loadText(model), width);

    // Devices, with room for the routes below them.
    int row = 2;
    put(row++, 0, "Devices" + std::string(onDevices ? "   m: MADI interface  i: second interface  r: refresh" : ""),
        width, onDevices ? A_BOLD : A_NORMAL);
    const std::vector<ConsoleDevice>& devices = model.devices();
    const std::size_t deviceRows = std::min<std::size_t>(devices.size(), std::size_t(std::max(2, (height - 12) / 3)));
    const std::size_t firstDevice = firstShown(model.deviceCursor(), devices.size(), deviceRows);
    if (devices.empty()) put(row++, 2, model.state() == RouterState::waiting ? "" : "(no devices)", width - 2);
    // Columns: name, UID, channel counts and rate, role. UIDs are whole where the width allows, else
    // cut in the middle so that no two look alike: two cards often differ only at the end.
    std::vector<std::string> counts, uids;
    int countsColumns = 0, longestUid = 0;
    for (const ConsoleDevice& device : devices) {
        char text[96];
        std::snprintf(text, sizeof text, "%4lld in %4lld out  %s kHz", static_cast<long long>(device.inputs),
                      static_cast<long long>(device.outputs), protocol::kilohertz(device.rate).c_str());
        counts.emplace_back(text);
        countsColumns = std::max(countsColumns, columnsOf(counts.back()));
        uids.push_back(visibleText(device.uid));
        longestUid = std::max(longestUid, columnsOf(uids.back()));
    }
    const int nameColumns = 24, roleColumns = 11;  // "[Interface]"
    const int uidRoom = width - (2 + nameColumns + 1 + 1 + countsColumns + 2 + roleColumns);
    const int uidColumns = std::min(longestUid, std::max(uidRoom, 12));
    uids = distinctCuts(uids, uidColumns, unicode_ ? "\u2026" : "~");
    for (std::size_t i = firstDevice; i < firstDevice + deviceRows; ++i, ++row) {
        const ConsoleDevice& device = devices[i];
        const bool cursor = onDevices && i == model.deviceCursor();
        const std::string role = device.uid == model.madiUid()        ? "[MADI]"
                                 : device.uid == model.interfaceUid() ? "[Interface]"
                                                                      : "";
        const std::string line = std::string(cursor ? "> " : "  ") + fitColumns(visibleText(device.name), nameColumns) +
                                 " " + fitColumns(uids[i], uidColumns) + " " + fitColumns(counts[i], countsColumns) +
                                 "  " + role;
        put(row, 0, line, width, cursor ? A_REVERSE : (role.empty() ? A_NORMAL : A_BOLD));
    }
    if (deviceRows < devices.size())
        put(row++, 2, moreText(firstDevice, devices.size() - firstDevice - deviceRows, unicode_), width - 2, A_DIM);
    for (const auto& [uid, label] : {std::pair{model.madiUid(), "MADI interface"}, std::pair{model.interfaceUid(), "Second interface"}})
        if (!uid.empty() && !model.findDevice(uid) && model.state() != RouterState::waiting)
            put(row++, 2, std::string(label) + " " + uid + " is not connected", width - 2, A_BOLD);

    // Routes, each with its meter.
    ++row;
    const std::vector<ConsoleRoute>& routes = model.routes();
    const std::string fade = model.fadeMs() > 0 ? format("fade %.0f ms", model.fadeMs()) : std::string("no fade");
    put(row++, 0,
        "Routes (" + std::to_string(routes.size()) + ", " + fade + ")" +
            (onDevices ? "" : std::string("   a: add  d: remove  ") + (unicode_ ? "\u2190\u2192" : "left/right") +
                                  ": field  +/- or digits: change  u: mute  p: polarity  f: fade"),
        width, onDevices ? A_NORMAL : A_BOLD);
    const int nameWidth = 15;
    const int gainWidth = 8;
    const int flagsWidth = 6;  // "M Ø" or "M inv"
    const int meterColumn = 2 + nameWidth + 3 + nameWidth + 1 + gainWidth + 1 + flagsWidth + 1;
    const int valueWidth = 10;
    const int meterWidth = std::max(10, width - meterColumn - valueWidth - 1);
    const int scaleRows = 1, footerRows = 3;
    const int routeRowsRoom = std::max(1, height - row - scaleRows - footerRows);
    // A table longer than the room gives one of its rows to the line that says so.
    const std::size_t routeRows = routes.size() <= std::size_t(routeRowsRoom)
                                      ? routes.size()
                                      : std::size_t(std::max(1, routeRowsRoom - 1));
    const std::size_t firstRoute = firstShown(model.routeCursor(), routes.size(), routeRows);
    if (routes.empty()) put(row++, 2, "(no routes: a adds one, l loads a file)", width - 2);
    for (std::size_t i = firstRoute; i < firstRoute + routeRows; ++i, ++row) {
        const ConsoleRoute& route = routes[i];
        const bool cursor = !onDevices && i == model.routeCursor();
        put(row, 0, cursor ? ">" : " ", 1);
        const auto fieldAttributes = [&](RouteField field) -> attr_t {
            return cursor && model.field() == field ? A_REVERSE : A_NORMAL;
        };
        const std::string entry = cursor && !model.entry().empty() ? model.entry() + "_" : "";
        const auto sideText = [](Side side) { return side == Side::madi ? std::string("MADI") : std::string("Interface"); };
        // From: side and channel as two fields, so each can be picked; together they read "MADI 1".
        int column = 2;
        const auto channelField = [&](Side side, std::int64_t channel, RouteField sideField, RouteField channelFieldId) {
            const std::string sideName = sideText(side);
            put(row, column, sideName, int(columnsOf(sideName)), fieldAttributes(sideField));
            const std::string number = model.field() == channelFieldId && !entry.empty() ? entry : std::to_string(channel);
            put(row, column + int(columnsOf(sideName)), " ", 1);
            put(row, column + int(columnsOf(sideName)) + 1, number, int(columnsOf(number)), fieldAttributes(channelFieldId));
        };
        channelField(route.from, route.in, RouteField::from, RouteField::in);
        column += nameWidth;
        put(row, column, unicode_ ? " \u2192 " : " > ", 3);
        column += 3;
        channelField(route.to, route.out, RouteField::to, RouteField::out);
        column += nameWidth + 1;
        const std::string gain = gainText(route.gain);
        put(row, column + gainWidth - int(columnsOf(gain)), gain, int(columnsOf(gain)), fieldAttributes(RouteField::gain));
        column += gainWidth + 1;
        const std::string flags = std::string(route.mute ? "M" : " ") + (route.invert ? (unicode_ ? " \u00d8" : " inv") : "");
        put(row, column, flags, flagsWidth, route.mute ? A_BOLD : A_NORMAL);

        if (model.state() == RouterState::running && model.isDropped(i)) {
            put(row, meterColumn, "dropped (no such channel)", meterWidth + valueWidth + 1, A_BOLD);
            continue;
        }
        const Meter& meter = model.meter(i);
        const int cells = meterCells(meter.level(now), meterWidth);
        const int holdCell = meterCells(meter.hold(now), meterWidth) - 1;
        for (int cell = 0; cell < meterWidth; ++cell) {
            const double cellDb = meterFloorDb * (1.0 - double(cell + 1) / meterWidth);
            const short pair = cellDb > -3.0 ? red : cellDb > -12.0 ? yellow : green;
            const bool lit = cell < cells;
            const bool hold = cell == holdCell && holdCell >= 0;
            const char* glyph = hold ? "|" : lit ? (unicode_ ? "\u2588" : "#") : (unicode_ ? "\u00b7" : ".");
            const attr_t attributes = colors_ ? attr_t(COLOR_PAIR(lit || hold ? pair : short(dim))) : attr_t(A_NORMAL);
            put(row, meterColumn + cell, glyph, 1, attributes);
        }
        put(row, meterColumn + meterWidth + 1, model.state() == RouterState::running ? levelText(meter.lastPeak()) : "",
            valueWidth);
    }
    if (routeRows < routes.size())
        put(row++, 2, moreText(firstRoute, routes.size() - firstRoute - routeRows, unicode_), width - 2, A_DIM);
    if (!routes.empty()) put(row++, meterColumn, meterScale(meterWidth) + " dB", meterWidth + 3);

    // Status and keys.
    if (!editing) {
        const std::string question = model.prompt() == PromptKind::load ? "Load routes from: " : "Save routes to: ";
        put(height - 2, 0, question + model.promptText() + "_   (Enter: ok, Esc: cancel)", width, A_BOLD);
    } else {
        const attr_t attributes = model.statusIsError() ? attr_t(colors_ ? attr_t(COLOR_PAIR(red)) | A_BOLD : A_BOLD) : attr_t(A_NORMAL);
        put(height - 2, 0, model.status(), width, attributes);
    }
    put(height - 1, 0,
        std::string(" Tab devices/routes  ") + (unicode_ ? "\u2191\u2193" : "up/down") +
            " move  s start  x stop  a add  d remove  u mute  p polarity  f fade  l load  w save  q quit",
        width, A_REVERSE);
    refresh();
}
