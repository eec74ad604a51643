// The router as the console's child process: its standard input and output are pipes that carry the
// protocol, its standard error a pipe that the console keeps for when it ends unexpectedly. The
// child runs in a process group of its own, so Ctrl-C at the terminal reaches only the console,
// which then ends the child in order.
#pragma once

#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Splits a byte stream into lines (without their line feed). A line longer than `limit` bytes is
// cut there, its bytes up to the next line feed dropped, so a runaway child cannot exhaust memory.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = 4 << 20) : limit_(limit) {}
    std::vector<std::string> push(std::string_view bytes);

private:
    std::size_t limit_;
    std::string pending_;
    bool overlong_ = false;
};

// The directory of this program's own executable, as the system knows it (/proc/self/exe, or the
// dynamic loader's path on macOS), with links resolved. Never from argv[0] or PATH, which whoever
// starts the console chooses. Nothing when it cannot be found.
std::optional<std::string> ownExecutableDirectory();

class RouterChild {
public:
    // Starts the executable; nothing, with the reason in `error`, when it cannot be started.
    static std::unique_ptr<RouterChild> start(const std::string& executable, const std::vector<std::string>& arguments,
                                              std::string& error);
    ~RouterChild();  // ends the child as finish() does, if that has not run
    RouterChild(const RouterChild&) = delete;
    RouterChild& operator=(const RouterChild&) = delete;

    int inputFd() const { return input_; }
    int outputFd() const { return output_; }
    int errorFd() const { return error_; }
    pid_t pid() const { return pid_; }

    // Queues the command as one line and writes what the child takes of the queue now; never
    // blocks, so a child that has stopped reading cannot freeze the console. False once the child's
    // input is gone, or when the line would take the queue past maxQueuedBytes: then it is dropped
    // and stalled() says so from then on.
    bool send(const JsonObject& command);
    // Writes what the child takes of the queue now. Call it when inputFd() is writable.
    void flush();
    // Bytes queued for the child; poll inputFd() for writing while there are any.
    std::size_t queuedBytes() const { return queued_.size(); }
    // True when the child has taken none of the queue for `patience`, or a line was dropped; false
    // again once the queue has gone out.
    bool stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds patience) const;
    // Reads what is available on standard output: complete lines are appended to `lines`. False at
    // the end of the output (the child has gone or closed it).
    bool readOutput(std::vector<std::string>& lines);
    // Reads what is available on standard error into errors() (the last 4 KiB are kept).
    void readErrors();
    const std::string& errors() const { return errors_; }

    // Ends the child in order: `quit` (which ends routing) if the queue lets it through, its input
    // closed, then a wait of `grace`; SIGTERM (and SIGCONT, should it be stopped) if it lingers, then
    // SIGKILL. Returns the wait status.
    int finish(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // The wait status once the child has exited, without blocking; reaps it.
    std::optional<int> poll();

    // What may wait for the child's input: some hundred edits of a full route table.
    static constexpr std::size_t maxQueuedBytes = std::size_t(4) << 20;

private:
    RouterChild() = default;
    std::optional<int> waitFor(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<int> status_;
    std::string queued_;  // bytes for the child's input, not yet taken
    std::chrono::steady_clock::time_point waitingSince_;  // the last time the child took some, or the queue began
    bool dropped_ = false;  // a line found the queue full since it last went out
    LineSplitter lines_;
    std::string errors_;
};

// "exit status 3", "killed by signal 9": a wait status as a person reads it.
std::string describeWaitStatus(int status);
