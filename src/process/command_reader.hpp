// The command reader: frames standard input into lines and decodes commands off the main thread,
// then carries each command out on the main queue.
#pragma once

#include "wire/event_writer.hpp"
#include "router/main_queue.hpp"
#include "hardware/audio_hardware.hpp"
#include "json/json.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class Router;

// Splits a byte stream into lines at every line feed. A carriage return before the line feed stays
// in the line, where the JSON parser takes it for white space. Empty lines are skipped. A line that
// grows past maxLineBytes is dropped up to its line feed, so memory stays bounded whatever arrives.
// Reader thread only.
class LineFramer {
public:
    static constexpr std::size_t maxLineBytes = std::size_t(1) << 20;

    // Calls onLine for every line that the bytes complete, in order. Only the new bytes are
    // searched for line feeds, so a long line arriving in small reads costs linear time.
    void feed(std::string_view bytes, const std::function<void(std::string_view line)>& onLine);

    std::size_t pendingBytes() const { return pending_.size(); }

private:
    void keep(std::string_view bytes);

    std::string pending_;     // bytes after the last line feed
    bool overlong_ = false;  // the unfinished line passed the cap and is being dropped
};

struct Command {
    std::string name;  // the "cmd" string as received
    JsonObject object;  // the whole command
};

// One line to a command: ill-formed UTF-8 becomes U+FFFD; a line that is not one JSON object with
// a string "cmd" gives nothing.
std::optional<Command> decodeCommand(std::string_view line);

// The commands handed to the main queue and not yet carried out. The reader takes no more while too
// many wait (behind a long start or a fade out), so that the next ones wait in the pipe, where the
// controller feels it, rather than in memory.
class QueuedCommands {
public:
    static constexpr std::size_t maxCommands = 64;
    static constexpr std::size_t maxBytes = std::size_t(4) << 20;  // of their lines; one always fits

    // Reader thread: waits until a command whose line has `bytes` may join the others, and counts it.
    void admit(std::size_t bytes);
    // Main queue: a command admitted with `bytes` has been carried out.
    void done(std::size_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t commands_ = 0;
    std::size_t bytes_ = 0;
};

// What the commands act on. The main queue's, like the commands themselves, but for `leaving`.
struct CommandContext {
    AudioHardware& hardware;
    Output& output;
    Router& router;
    std::function<void()> shutdown;  // never returns in the process
    // Set by the reader thread once it has read `quit` or the end of input, before the shutdown
    // task is queued. A `start` still queued then does nothing: its run would be torn down at
    // once, and building it (tens of milliseconds to seconds each) would hold the exit up.
    std::atomic<bool> leaving{false};
};

// Main queue: carries out one command; names are compared exactly, case included.
void handleCommand(CommandContext& context, const std::string& cmd, const JsonObject& object);

// Reads a file descriptor on a thread of its own and hands over, one call at a time, the bytes that
// arrived (never empty), or an empty view once at the end of input. A read error other than an
// interruption counts as the end of input. The thread runs until the process exits.
void startReaderThread(int fd, std::function<void(std::string_view bytes)> onReadable);
