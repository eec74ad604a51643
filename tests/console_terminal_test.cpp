// audio-router-console as a person meets it: on a pseudo-terminal of 100×30, with keys typed and
// the screen read back through libvterm, a terminal emulator, on the simulator with a small
// scenario. Every wait is for text on the screen, with generous time for a busy machine.

#include <gtest/gtest.h>

#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>
#endif
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rows = 30;
constexpr int columns = 100;
constexpr auto patience = 30s;

// MADI channel 1 carries a constant 0.5, which the router reports as -6.0 dB.
const char* const scenarioText = R"({"devices": [
  {"uid": "sim-madi", "name": "MADI Card", "inputs": [8], "outputs": [8], "signals": [0.5]},
  {"uid": "sim-desk", "name": "Desk Interface", "inputs": [2], "outputs": [2]}]})";

std::string writeTemporary(const std::string& suffix, const std::string& text) {
    static int counter = 0;
    const std::string path = "/tmp/audio-router-console-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter++) + suffix;
    std::ofstream(path) << text;
    return path;
}

// The processes whose parent is `parent`. Linux only (from /proc); elsewhere none are found.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether the process still runs: a zombie nobody has reaped yet (as an orphan may stay where no init
// reaps) counts as ended. Linux reads /proc; elsewhere a zombie counts as running.
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) return text[close + 2] != 'Z';
    return processExists(pid);
}

// Waits, generously, for the process to end.
bool processEnds(pid_t pid) {
    const auto deadline = Clock::now() + patience;
    while (processRuns(pid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ConsoleTerminal {
public:
    // `argv0`: what the console is told its name is (the executable is always the console's own).
    explicit ConsoleTerminal(const std::vector<std::string>& arguments, const std::string& argv0 = AUDIO_ROUTER_CONSOLE_EXE) {
        terminal_ = vterm_new(rows, columns);
        vterm_set_utf8(terminal_, 1);
        screen_ = vterm_obtain_screen(terminal_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);

        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::setenv("TERM", "xterm", 1);
            ::setenv("LINES", std::to_string(rows).c_str(), 1);
            ::setenv("COLUMNS", std::to_string(columns).c_str(), 1);
            ::setenv("LC_ALL", "C.UTF-8", 1);
            std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(AUDIO_ROUTER_CONSOLE_EXE, argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "forkpty failed";
    }

    ~ConsoleTerminal() {
        if (pid_ > 0 && !status_) {
            for (const pid_t child : childrenOf(pid_)) ::kill(child, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        vterm_free(terminal_);
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    // The terminal's settings as the console left them (the master side reports the pair's own).
    std::optional<termios> settings() const {
        termios settings{};
        if (::tcgetattr(master_, &settings) != 0) return std::nullopt;
        return settings;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    std::string screen() const {
        std::string text;
        for (int row = 0; row < rows; ++row) {
            VTermRect rect{row, row + 1, 0, columns};
            char line[columns * 4 + 1];
            const std::size_t length = vterm_screen_get_text(screen_, line, sizeof line - 1, rect);
            text.append(line, length);
            text += '\n';
        }
        return text;
    }

    // The text in `count` cells of a row from `column` (a wide character counts its two cells).
    std::string textAt(int row, int column, int count) const {
        if (row < 0 || row >= rows) return {};
        VTermRect rect{row, row + 1, column, column + count};
        char text[columns * 4 + 1];
        const std::size_t length = vterm_screen_get_text(screen_, text, sizeof text - 1, rect);
        return std::string(text, length);
    }

    // The row that holds `text`, or -1.
    int rowWith(const std::string& text) const {
        std::istringstream lines(screen());
        int row = 0;
        for (std::string line; std::getline(lines, line); ++row)
            if (line.find(text) != std::string::npos) return row;
        return -1;
    }

    // The screen line that holds `text`, or "".
    std::string lineWith(const std::string& text) const {
        std::istringstream lines(screen());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) return line;
        return {};
    }

    // Reads output into the emulator until the screen satisfies `done` or time runs out.
    bool waitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = patience) {
        const auto deadline = Clock::now() + timeout;
        while (!done(screen())) {
            if (Clock::now() >= deadline || !pump(deadline)) return done(screen());
        }
        return true;
    }

    bool waitFor(const std::string& text) {
        const bool found = waitUntil([&](const std::string& screen) { return screen.find(text) != std::string::npos; });
        if (!found) ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen();
        return found;
    }

    // Waits for the console to exit, reading its output meanwhile; the raw wait status.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = patience) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            pump(std::min(deadline, Clock::now() + 50ms));
        }
        pump(Clock::now());  // what is left in the terminal
        return status_;
    }

private:
    // One read of what is there, waiting at most until `deadline`; false once the terminal has closed.
    bool pump(Clock::time_point deadline) {
        pollfd fd{master_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&fd, 1, int(std::max<long long>(left, 0))) <= 0) return true;
        char buffer[8192];
        const ssize_t count = ::read(master_, buffer, sizeof buffer);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) return true;
            std::this_thread::sleep_for(20ms);  // EIO: the console has gone; keep a waiter from spinning
            return false;
        }
        output_.append(buffer, std::size_t(count));
        vterm_input_write(terminal_, buffer, std::size_t(count));
        return true;
    }

    VTerm* terminal_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_;
};

const std::string downArrow = "\x1bOB";  // what xterm sends in keypad mode, which curses turns on

}  // namespace

TEST(ConsoleTerminal, aPersonPicksDevicesStartsAddsARouteSeesItsMeterAndTheLoadAndQuits) {
    const std::string scenario = writeTemporary(".json", scenarioText);
    ConsoleTerminal console({"--sim", "--scenario", scenario});
    ASSERT_TRUE(console.waitFor("Desk Interface"));

    console.type("m" + downArrow + "i");
    ASSERT_TRUE(console.waitFor("[Interface]"));
    EXPECT_NE(console.lineWith("MADI Card").find("[MADI]"), std::string::npos) << console.screen();
    console.type("s");
    ASSERT_TRUE(console.waitFor("Running  MADI Card"));

    // A new route, MADI 1 → Interface 1, goes to the router while it runs; its meter then shows
    // the constant 0.5 of MADI channel 1.
    console.type("\ta");
    ASSERT_TRUE(console.waitFor("-6.0 dB"));
    const std::string meterLine = console.lineWith("-6.0 dB");
    EXPECT_NE(meterLine.find("MADI 1"), std::string::npos) << meterLine;
    EXPECT_NE(meterLine.find("Interface 1"), std::string::npos) << meterLine;
    // Block characters where the locale is UTF-8, # elsewhere.
    EXPECT_TRUE(meterLine.find("\u2588") != std::string::npos || meterLine.find('#') != std::string::npos)
        << "no lit cells: " << meterLine;
    // The router's load shows under the header once the console's stats request is answered (one
    // with every tenth levels event), whole on a terminal of 100 columns.
    ASSERT_TRUE(console.waitFor(" overload"));
    const std::string loadLine = console.lineWith(" overload");
    EXPECT_EQ(loadLine.rfind(" Load ", 0), 0u) << loadLine;
    EXPECT_NE(loadLine.find("(peak "), std::string::npos) << loadLine;

    const std::vector<pid_t> routers = childrenOf(console.pid());
    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    for (const pid_t router : routers) EXPECT_FALSE(processExists(router)) << "router " << router << " left behind";
    // The terminal is handed back: the alternate screen is left after it was entered.
    EXPECT_GT(console.output().rfind("\x1b[?1049l"), console.output().rfind("\x1b[?1049h"));
    std::remove(scenario.c_str());
}

TEST(ConsoleTerminal, presetRoutesMeterAtOnceMarkDroppedOnesAndCtrlCEndsCleanly) {
    const std::string scenario = writeTemporary(".json", scenarioText);
    // The second route names MADI 70 on an 8-channel card: the router drops position 1.
    const std::string routes = writeTemporary(
        ".json", R"([{"from":"madi","in":1,"to":"interface","out":2},{"from":"madi","in":70,"to":"madi","out":1}])");
    ConsoleTerminal console({"--sim", "--scenario=" + scenario, "--routes", routes, "--madi", "sim-madi",
                             "--interface", "sim-desk", "--start"});
    ASSERT_TRUE(console.waitFor("-6.0 dB"));
    EXPECT_NE(console.lineWith("-6.0 dB").find("Interface 2"), std::string::npos) << console.screen();
    ASSERT_TRUE(console.waitFor("dropped"));
    EXPECT_NE(console.lineWith("MADI 70").find("dropped"), std::string::npos) << console.screen();

    const std::vector<pid_t> routers = childrenOf(console.pid());
    console.type("\x03");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    for (const pid_t router : routers) EXPECT_FALSE(processExists(router)) << "router " << router << " left behind";
    EXPECT_EQ(console.output().find("Traceback"), std::string::npos);
    std::remove(scenario.c_str());
    std::remove(routes.c_str());
}

TEST(ConsoleTerminal, aRouterThatDiesEndsTheConsoleWithTheTerminalRestoredAndTheReasonShown) {
    const std::string scenario = writeTemporary(".json", scenarioText);
    ConsoleTerminal console({"--sim", "--scenario", scenario, "--madi", "sim-madi", "--interface", "sim-desk", "--start"});
    ASSERT_TRUE(console.waitFor("Running  MADI Card"));
    const std::vector<pid_t> routers = childrenOf(console.pid());
#ifdef __linux__
    ASSERT_EQ(routers.size(), 1u);
#endif
    for (const pid_t router : routers) ::kill(router, SIGKILL);
    if (routers.empty()) GTEST_SKIP() << "cannot find the router child here";

    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    EXPECT_GT(console.output().rfind("\x1b[?1049l"), console.output().rfind("\x1b[?1049h"));
    EXPECT_NE(console.screen().find("the router ended unexpectedly (killed by signal 9)"), std::string::npos)
        << console.screen();
    std::remove(scenario.c_str());
}

TEST(ConsoleTerminal, aScenarioTheSimulatorRefusesEndsTheConsoleWithTheSimulatorsReason) {
    ConsoleTerminal console({"--sim", "--scenario", "/nonexistent/console-test-scenario.json"});
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    const std::string screen = console.screen();
    EXPECT_NE(screen.find("the router ended unexpectedly (exit status 2)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("console-test-scenario.json"), std::string::npos) << "the simulator's own line: " << screen;
}

TEST(ConsoleTerminal, aRouterThatTakesNoInputIsReportedAndQuittingStillEndsIt) {
    const std::string scenario = writeTemporary(".json", scenarioText);
    // A full table, so that every edit sends the router some 12 KB: far more than a pipe holds.
    std::string table = "[";
    for (int i = 1; i <= 256; ++i)
        table += std::string(i > 1 ? "," : "") + R"({"from":"madi","in":1,"to":"interface","out":)" + std::to_string(i) + "}";
    const std::string routes = writeTemporary(".json", table + "]");
    ConsoleTerminal console({"--sim", "--scenario", scenario, "--routes", routes, "--madi", "sim-madi", "--interface",
                             "sim-desk", "--start"});
    ASSERT_TRUE(console.waitFor("Running  MADI Card"));
    // The table is longer than the window, and says so.
    EXPECT_NE(console.screen().find(" more below"), std::string::npos) << console.screen();
    const std::vector<pid_t> routers = childrenOf(console.pid());
    if (routers.empty()) GTEST_SKIP() << "cannot find the router child here";
    ASSERT_EQ(routers.size(), 1u);
    ::kill(routers[0], SIGSTOP);

    // Each + flips the side of the first route, and goes to the router at once.
    console.type("\t");
    for (int i = 0; i < 300; ++i) console.type("+");
    ASSERT_TRUE(console.waitFor("The router is not answering"));
    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(processExists(routers[0])) << "router left behind";
    std::remove(scenario.c_str());
    std::remove(routes.c_str());
}

TEST(ConsoleTerminal, flowControlIsOffWhileItRunsAndEverySignalThatEndsItRestoresTheTerminal) {
    const std::string scenario = writeTemporary(".json", scenarioText);
    // Ctrl-\ ends it in order, as Ctrl-C does; SIGUSR1 ends it by the signal, after the terminal
    // has been handed back.
    const struct {
        const char* name;
        int signal;  // sent with kill; 0: Ctrl-\ typed
    } cases[] = {{"Ctrl-\\", 0}, {"SIGUSR1", SIGUSR1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleTerminal console({"--sim", "--scenario", scenario});
        ASSERT_TRUE(console.waitFor("Desk Interface"));
#ifdef __linux__
        const std::optional<termios> running = console.settings();
        ASSERT_TRUE(running);
        EXPECT_EQ(running->c_iflag & IXON, 0u) << "flow control is on";
#endif
        // Ctrl-S must not stop the console's output: what the next key asks for shows.
        console.type("\x13w");
        ASSERT_TRUE(console.waitFor("Save routes to:"));
        console.type("\x1b");

        const std::vector<pid_t> routers = childrenOf(console.pid());
        if (c.signal == 0) console.type("\x1c");
        else ::kill(console.pid(), c.signal);
        const std::optional<int> status = console.waitExit();
        ASSERT_TRUE(status) << "the console did not exit";
        if (c.signal == 0)
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        else
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
        EXPECT_GT(console.output().rfind("\x1b[?1049l"), console.output().rfind("\x1b[?1049h"));
#ifdef __linux__
        const std::optional<termios> after = console.settings();
        ASSERT_TRUE(after);
        EXPECT_NE(after->c_iflag & IXON, 0u);
        EXPECT_NE(after->c_lflag & ICANON, 0u);
        EXPECT_NE(after->c_lflag & ECHO, 0u);
#endif
        for (const pid_t router : routers) EXPECT_TRUE(processEnds(router)) << "router " << router << " left behind";
    }
    std::remove(scenario.c_str());
}

TEST(ConsoleTerminal, theRouterStartedIsTheOneBesideTheConsolesOwnExecutableWhateverItsNameSays) {
    // A folder with a program of the router's name, which leaves a mark if it is ever started.
    const std::string folder = writeTemporary(".d", "");
    std::remove(folder.c_str());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string impostor = folder + "/audio-router-sim";
    const std::string mark = folder + "/started";
    std::ofstream(impostor) << "#!/bin/sh\ntouch '" << mark << "'\nexec sleep 60\n";
    ASSERT_EQ(::chmod(impostor.c_str(), 0700), 0);

    const std::string scenario = writeTemporary(".json", scenarioText);
    ConsoleTerminal console({"--sim", "--scenario", scenario}, folder + "/audio-router-console");
    ASSERT_TRUE(console.waitFor("Desk Interface"));
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the console started " << impostor;
    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    for (const std::string& path : {impostor, mark, scenario}) std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

namespace {

// The one router the console started, where it can be found.
std::optional<pid_t> routerOf(const ConsoleTerminal& console) {
    const std::vector<pid_t> routers = childrenOf(console.pid());
    if (routers.size() != 1) return std::nullopt;
    return routers[0];
}

}  // namespace

TEST(ConsoleTerminal, aRouterStoppedWithAFewEditsQueuedIsReportedAndOnceContinuedTakesThemAndMetersAgain) {
    // MADI channels 1 to 4 at -6.0, -12.0, -18.1 and -24.1 dB.
    const std::string scenario = writeTemporary(".json", R"({"devices": [
      {"uid": "sim-madi", "name": "MADI Card", "inputs": [8], "outputs": [8], "signals": [0.5, 0.25, 0.125, 0.0625]},
      {"uid": "sim-desk", "name": "Desk Interface", "inputs": [2], "outputs": [2]}]})");
    const std::string routes = writeTemporary(".json", R"([{"from":"madi","in":1,"to":"interface","out":1}])");
    ConsoleTerminal console({"--sim", "--scenario", scenario, "--routes", routes, "--madi", "sim-madi", "--interface",
                             "sim-desk", "--start"});
    ASSERT_TRUE(console.waitFor("-6.0 dB"));
    const std::optional<pid_t> router = routerOf(console);
    if (!router) GTEST_SKIP() << "cannot find the router child here";
    ::kill(*router, SIGSTOP);

    // Three edits, each a routes command of a few dozen bytes: the pipe takes them all, though the
    // router reads none. The input channel steps from 1 to 4.
    console.type("\t\x1bOC+++");
    ASSERT_TRUE(console.waitFor("MADI 4"));
    ASSERT_TRUE(console.waitFor("The router is not answering: it may be stopped or stuck"));
    EXPECT_NE(console.lineWith("The router is not answering").find("q quits"), std::string::npos) << console.screen();

    ::kill(*router, SIGCONT);
    ASSERT_TRUE(console.waitFor("The router answers again"));
    ASSERT_TRUE(console.waitFor("-24.1 dB"));
    EXPECT_NE(console.lineWith("-24.1 dB").find("MADI 4"), std::string::npos) << console.screen();

    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(processEnds(*router)) << "router left behind";
    std::remove(scenario.c_str());
    std::remove(routes.c_str());
}

TEST(ConsoleTerminal, aStartThatFailsBehindOneThatRanLeavesTheHeaderIdleAndTheNextRunMetersAtOnce) {
    const std::string scenario = writeTemporary(".json", R"({"devices": [
      {"uid": "sim-madi", "name": "MADI Card", "inputs": [8], "outputs": [8], "signals": [0.5]},
      {"uid": "sim-desk", "name": "Desk Interface", "inputs": [2], "outputs": [2]},
      {"uid": "sim-field", "name": "Field Recorder", "rate": 44100, "inputs": [2], "outputs": [2]}]})");
    const std::string routes = writeTemporary(".json", R"([{"from":"madi","in":1,"to":"interface","out":1}])");
    ConsoleTerminal console({"--sim", "--scenario", scenario, "--routes", routes, "--madi", "sim-madi", "--interface",
                             "sim-desk", "--start"});
    ASSERT_TRUE(console.waitFor("-6.0 dB"));

    // Two starts at once: the first runs again, the second, with the 44.1 kHz recorder as the
    // interface, ends that run and fails.
    console.type("s" + downArrow + downArrow + "is");
    ASSERT_TRUE(console.waitFor("Field Recorder is at 44.1 kHz and MADI Card at 48.0 kHz"));
    // The header, the top line, tells the router's state as it is.
    const auto headerSays = [&console](const std::string& text) {
        return console.textAt(0, 0, columns).find(text) != std::string::npos;
    };
    ASSERT_TRUE(console.waitUntil([&](const std::string&) { return headerSays("Idle"); })) << console.screen();
    EXPECT_FALSE(headerSays("Running")) << console.screen();

    // Back to the desk: the run meters at once, no stop needed.
    console.type("\x1bOAis");
    ASSERT_TRUE(console.waitFor("Running  MADI Card"));
    ASSERT_TRUE(console.waitFor("-6.0 dB"));
    EXPECT_NE(console.lineWith("-6.0 dB").find("MADI 1"), std::string::npos) << console.screen();

    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    std::remove(scenario.c_str());
    std::remove(routes.c_str());
}

TEST(ConsoleTerminal, namesShowOnOneLineInTheColumnsTheyTakeUidsNeverLookAlikeAndALongListScrolls) {
    // A name with a line feed and an escape sequence, one of wide characters (two columns each),
    // two UIDs too long for their column that differ only at the end, and more devices than rows.
    std::string devices = R"(
      {"uid": "alsa_card.usb-Acme_Interface_18i20_USB_P9EDVY6211BDA3-00", "name": "Interface A", "inputs": [2]},
      {"uid": "alsa_card.usb-Acme_Interface_18i20_USB_P9EDVY6211BDA3-01", "name": "Interface B", "inputs": [2]},
      {"uid": "sim-desk", "name": "Desk\nInterface\u001b[2J", "inputs": [2]},
      {"uid": "cjk-rec", "name": "\u9332\u97f3\u6a5f Rec", "inputs": [2]})";
    for (int i = 5; i <= 16; ++i)
        devices += R"(, {"uid": "sim-)" + std::to_string(i) + R"(", "name": "Device )" + std::to_string(i) + R"(", "inputs": [2]})";
    const std::string scenario = writeTemporary(".json", "{\"devices\": [" + devices + "]}");
    ConsoleTerminal console({"--sim", "--scenario", scenario});
    // Six rows of sixteen: the rest is said to follow, on the line under them, drawn after them.
    ASSERT_TRUE(console.waitFor("10 more below"));
    const std::string screen = console.screen();
    EXPECT_EQ(screen.rfind(" audio-router-console", 0), 0u) << "the top line stays:\n" << screen;
    EXPECT_NE(screen.find(R"(Desk\x0AInterface\x1B[2J)"), std::string::npos) << screen;

    // Every row's UID starts in the same column, after the name's 24 columns, wide characters
    // counted as the terminal draws them.
    constexpr int uidColumn = 2 + 24 + 1;
    EXPECT_EQ(console.textAt(console.rowWith("Rec"), uidColumn, 7), "cjk-rec") << screen;
    EXPECT_EQ(console.textAt(console.rowWith(R"(Desk\x0A)"), uidColumn, 8), "sim-desk") << screen;
    const std::string first = console.textAt(console.rowWith("Interface A"), uidColumn, 40);
    const std::string second = console.textAt(console.rowWith("Interface B"), uidColumn, 40);
    EXPECT_NE(first, second);
    EXPECT_NE(first.find("\u2026"), std::string::npos) << first;
    EXPECT_NE(first.find("BDA3-00 "), std::string::npos) << first;
    EXPECT_NE(second.find("BDA3-01 "), std::string::npos) << second;
    EXPECT_EQ(first.rfind("alsa_card.usb-", 0), 0u) << first;

    // The cursor scrolls to the rest.
    EXPECT_EQ(screen.find("Device 16"), std::string::npos) << screen;
    std::string down;
    for (int i = 0; i < 15; ++i) down += downArrow;
    console.type(down);
    ASSERT_TRUE(console.waitFor("10 more above"));
    EXPECT_NE(console.screen().find("Device 16"), std::string::npos) << console.screen();
    EXPECT_EQ(console.screen().find("more below"), std::string::npos) << console.screen();

    console.type("q");
    const std::optional<int> status = console.waitExit();
    ASSERT_TRUE(status) << "the console did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    std::remove(scenario.c_str());
}
