// audio-router-console: the router for people. Starts audio-router (or audio-router-sim) as its
// child, speaks the protocol to it, and shows devices, routes and live meters in the terminal.
//
//   audio-router-console [--sim [--scenario FILE]] [--routes FILE] [--madi UID] [--interface UID] [--start]
//
// q, Ctrl-C, Ctrl-\, SIGTERM and SIGHUP all end it the same way: routing stops, the child quits (or
// is killed if it lingers), the terminal is restored, status 0. A child that ends on its own ends
// the console too, with the terminal restored and the reason on standard error. Any other signal
// that ends the console still hands the terminal back first.
#include "console/console_model.hpp"
#include "console/console_options.hpp"
#include "console/console_view.hpp"
#include "console/route_list.hpp"
#include "console/router_child.hpp"

#include "version.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// How long queued commands may wait for a child that takes none of them before the person is told.
constexpr auto stallPatience = std::chrono::milliseconds(int(routerPatience * 1000));

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int number) {
    stopSignal = number;
}

// Signals whose default action ends the process, and that are not asked to end it in order: the
// terminal is handed back, then the signal takes its course. The child sees its input end and quits.
void onFatalSignal(int number) {
    ConsoleView::restoreFromSignalHandler();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() wakes up with EINTR
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(number, &action, nullptr);
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND;
    for (const int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGALRM, SIGUSR1, SIGUSR2,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ})
        sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a child that has gone shows as a failed write, not a signal
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const ConsoleOptions& options, const std::string& ownDirectory) {
    std::vector<ConsoleRoute> routes;
    if (options.routes) {
        std::string error;
        std::optional<std::vector<ConsoleRoute>> loaded = loadRouteFile(*options.routes, error);
        if (!loaded) {
            std::fprintf(stderr, "audio-router-console: %s\n", error.c_str());
            return 1;
        }
        routes = std::move(*loaded);
    }

    const std::string executable = ownDirectory + (options.sim ? "/audio-router-sim" : "/audio-router");
    std::vector<std::string> arguments;
    if (options.scenario) arguments = {"--scenario", *options.scenario};
    installSignalHandlers();
    std::string error;
    std::unique_ptr<RouterChild> child = RouterChild::start(executable, arguments, error);
    if (!child) {
        std::fprintf(stderr, "audio-router-console: cannot start the router: %s\n", printableText(error).c_str());
        return 1;
    }

    ConsoleModel model(std::move(routes), options.routes.value_or("routes.json"));
    model.preselect(options.madi, options.interface, options.startAtOnce);
    ConsoleView view;
    bool childEnded = false;
    while (!stopSignal && !model.quitRequested()) {
        for (const JsonObject& command : model.takeCommands()) child->send(command);
        model.watchRouter(secondsNow(), child->stalled(std::chrono::steady_clock::now(), stallPatience));
        view.draw(model, secondsNow());

        pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0},
                         {child->outputFd(), POLLIN, 0},
                         {child->errorFd(), POLLIN, 0},
                         {child->queuedBytes() > 0 ? child->inputFd() : -1, POLLOUT, 0}};
        // Meters fall between reports, so redraw often while routing runs.
        const int timeout = model.state() == RouterState::running ? 50 : 250;
        if (::poll(fds, 4, timeout) < 0 && errno != EINTR) break;

        const double now = secondsNow();
        child->flush();
        for (const KeyPress& key : view.readKeys()) model.handleKey(key, now);
        child->readErrors();
        std::vector<std::string> lines;
        const bool open = child->readOutput(lines);
        for (const std::string& line : lines) model.handleLine(line, now);
        if (!open) {
            childEnded = true;
            break;
        }
    }

    if (childEnded) {
        // Its output has ended: it has exited or is about to; finish() reaps it either way.
        const int status = child->finish(std::chrono::seconds(1));
        child->readErrors();
        view.restore();
        std::fprintf(stderr, "audio-router-console: the router ended unexpectedly (%s)\n",
                     describeWaitStatus(status).c_str());
        if (!child->errors().empty()) std::fprintf(stderr, "%s", printableText(child->errors()).c_str());
        return 1;
    }
    for (const JsonObject& command : model.takeCommands()) child->send(command);
    child->finish();
    view.restore();
    return 0;
}

// Whether what went to standard output reached it: a full disk or a closed pipe is a failure.
int statusOfAnswer() {
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const ParsedArguments parsed = parseConsoleArguments(arguments);
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        std::fprintf(stderr, "%s\n", consoleUsageError(usage->message).c_str());
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(parsed)) {
        std::fputs(consoleHelp().c_str(), stdout);
        return statusOfAnswer();
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::printf("audio-router-console %s\n", kReleaseVersion);
        return statusOfAnswer();
    }
    // Beside this program's own executable, never where argv[0] or PATH would point.
    const std::optional<std::string> ownDirectory = ownExecutableDirectory();
    if (!ownDirectory) {
        std::fprintf(stderr, "audio-router-console: cannot find the directory of this program\n");
        return 1;
    }
    try {
        return run(std::get<ConsoleOptions>(parsed), *ownDirectory);
    } catch (const std::exception& error) {
        // run()'s locals have restored the terminal and ended the child on the way out.
        std::fprintf(stderr, "audio-router-console: %s\n", printableText(error.what()).c_str());
        return 1;
    }
}
