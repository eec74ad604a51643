// The one writer of standard output: every event line goes through emit, every error event
// through fail. Called on the main thread only, so lines never interleave.
#pragma once

#include "json/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Where event lines go. Standard output in the process; a recorder in tests.
class Output {
public:
    virtual ~Output() = default;
    // Hands over one whole line, line feed included.
    virtual void writeLine(std::string_view line) = 0;
};

// Writes each line whole to a file descriptor: a partial or interrupted write is carried on until
// the line is out, so the controller never sees half a line. Once the reading end has closed (EPIPE;
// SIGPIPE must be ignored) nothing more is written and onClosed runs, once. Other failures are not
// reported.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd, std::function<void()> onClosed = {}) : fd_(fd), onClosed_(std::move(onClosed)) {}
    void writeLine(std::string_view line) override;

private:
    int fd_;
    std::function<void()> onClosed_;
    bool closed_ = false;
};

// Writes the object as one line. An object that cannot be encoded (a real that is not finite) is
// dropped whole: no line, no report.
void emit(Output& output, const JsonObject& event);

// Writes {"event":"error","message":message}.
void fail(Output& output, std::string_view message);
