// The one writer of standard output: every event line goes through emit (or emitNewest, for the
// meters), every error event through fail. Called on the main thread only, so lines never interleave.
#pragma once

#include "json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// Where event lines go. Standard output in the process; a recorder in tests.
class Output {
public:
    virtual ~Output() = default;
    // Hands over one whole line, line feed included. Every such line is delivered, in order.
    virtual void writeLine(std::string_view line) = 0;
    // A line of which only the newest matters (a meter reading). Where lines wait for the reader, one
    // of these still waiting when the next comes gives way to it, and the next goes where it would
    // have gone. Written as any other line by an output where nothing waits.
    virtual void writeNewestLine(std::string_view line) { writeLine(line); }
};

// Writes lines to a file descriptor from a thread of its own, so that whoever hands them over never
// waits for the reader: the lines wait here instead, in order. Each line goes out whole, carried on
// across partial and interrupted writes, so the reader never sees half a line. Once the reading end
// has closed (EPIPE; SIGPIPE must be ignored) nothing more is written and onClosed runs, once, on
// the writing thread. Other failures drop what was being written, unreported.
//
// Threads: writeLine and writeNewestLine from one thread at a time (the main queue);
// awaitBacklogAtMost and flush from any thread but the writing one.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd, std::function<void()> onClosed = {});
    // Waits until every line handed over is written or the reader has gone: only where the reader
    // reads. The process never destroys its own.
    ~FdOutput() override;
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    // Never wait.
    void writeLine(std::string_view line) override;
    void writeNewestLine(std::string_view line) override;

    // Bytes handed over and not yet written (the reader's pipe holds more once they are).
    std::size_t backlog() const;
    // Waits while more than `bytes` are handed over and not yet written, unless the reader has gone.
    void awaitBacklogAtMost(std::size_t bytes);
    // Waits until every line handed over is written, or the reader has gone, or the reader has taken
    // nothing for `patience`. Whether everything was written.
    bool flush(std::chrono::milliseconds patience);

private:
    void writeLoop();
    // Writes the bytes whole, unless the reader has gone or a write fails.
    void writeOut(std::string_view bytes);

    const int fd_;
    const std::function<void()> onClosed_;

    mutable std::mutex mutex_;
    std::condition_variable linesCame_;  // the writing thread waits on it
    std::condition_variable progress_;   // bytes written, or the reader gone
    std::string waiting_;                // lines handed over, not yet taken by the writing thread
    struct Span {
        std::size_t offset;
        std::size_t size;
    };
    std::optional<Span> newest_;  // the line in waiting_ that the next newest line replaces
    std::size_t backlog_ = 0;     // bytes of waiting_ and of the lines being written, not yet written
    std::uint64_t written_ = 0;   // bytes written so far, for flush to see progress
    bool closed_ = false;         // the reader has gone
    bool ending_ = false;         // the destructor runs

    std::thread thread_;  // last: starts once everything above is in place
};

// Writes the object as one line. An object that cannot be encoded (a real that is not finite) is
// dropped whole: no line, no report.
void emit(Output& output, const JsonObject& event);

// The same, as a line of which only the newest matters (Output::writeNewestLine).
void emitNewest(Output& output, const JsonObject& event);

// Writes {"event":"error","message":message}.
void fail(Output& output, std::string_view message);
