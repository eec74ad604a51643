#include "support/child_process.hpp"

#include "support/json_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX has it, but only some systems' headers declare it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// pipe2 is Linux's; macOS has only pipe. The tests start their children from one thread, so setting
// close-on-exec after the fact leaves no window for another fork to inherit the ends.
bool closeOnExecPipe(int ends[2]) {
    if (::pipe(ends) != 0) return false;
    return ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const ChildEnvironment& environment) {
    int in[2], out[2], err[2];
    if (!closeOnExecPipe(in) || !closeOnExecPipe(out) || !closeOnExecPipe(err))
        throw std::runtime_error("pipe failed");
    // The environment is made before the fork: after it, a child of a process with threads may only
    // make async-signal-safe calls.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable = *entry;
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const auto& pair) {
            return variable.starts_with(pair.first + "=");
        });
        if (!replaced) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // As a controller starts it: the test ignores SIGPIPE, and an ignored signal stays ignored
        // across exec, which would hide how the child meets a closed pipe.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);  // a child that has gone must not kill the test
}

ChildProcess::~ChildProcess() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (const int fd : {input_, output_, error_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(input_, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(std::size_t(written));
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ChildProcess::closeOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto feed = buffered_.find('\n'); feed != std::string::npos) {
            std::string line = buffered_.substr(0, feed);
            buffered_.erase(0, feed + 1);
            if (outputIsEvents_) recordJsonLine("events", line);
            return line;
        }
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t count = ::read(output_, chunk, sizeof chunk);
        if (count <= 0) return std::nullopt;
        buffered_.append(chunk, std::size_t(count));
    }
}

JsonObject ChildProcess::readEvent(std::chrono::milliseconds timeout) {
    const auto line = readLine(timeout);
    if (!line) {
        ADD_FAILURE() << "no event arrived";
        return {};
    }
    auto object = parseOutputLine(*line);
    if (!object) {
        ADD_FAILURE() << "not a JSON object: " << *line;
        return {};
    }
    return *object;
}

std::vector<JsonObject> ChildProcess::readUntil(const std::string& event, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<JsonObject> events;
    for (;;) {
        const auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
        if (!line) {
            ADD_FAILURE() << "no \"" << event << "\" event arrived";
            return events;
        }
        auto object = parseOutputLine(*line);
        if (!object) {
            ADD_FAILURE() << "not a JSON object: " << *line;
            continue;
        }
        events.push_back(*object);
        if (eventName(*object) == event) return events;
    }
}

std::vector<std::string> ChildProcess::drainLines(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    std::vector<std::string> lines;
    while (const auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)))) lines.push_back(*line);
    return lines;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            return status;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::readAllStderr(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    for (;;) {
        pollfd ready{error_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return text;
        char chunk[4096];
        const ssize_t count = ::read(error_, chunk, sizeof chunk);
        if (count <= 0) return text;
        text.append(chunk, std::size_t(count));
    }
}

std::string eventName(const JsonObject& event) { return readString(event, "event").value_or(""); }

std::optional<JsonObject> parseOutputLine(const std::string& line) {
    JsonValue value = JsonValue::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    return std::move(value.get_ref<JsonObject&>());
}
