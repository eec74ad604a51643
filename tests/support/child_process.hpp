// Runs one of our executables as the controller does: pipes on standard input and output, one JSON
// line at a time. For end-to-end tests.
#pragma once

#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Variables set in a child's environment, over the test's own.
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;
// audio-router on the simulated devices, whether or not the machine runs an audio server.
inline const ChildEnvironment onSimulator{{"AUDIO_ROUTER_HARDWARE", "sim"}};

class ChildProcess {
public:
    // Starts the executable with the arguments and those variables; standard error goes to a pipe of
    // its own.
    explicit ChildProcess(const std::string& executable, const std::vector<std::string>& arguments = {},
                          const ChildEnvironment& environment = onSimulator);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(const std::string& bytes);  // written as given; add "\n" yourself
    void closeInput();
    // Closes the reading end of the child's standard output, as a controller that quits reading.
    void closeOutput();
    void signal(int number);
    // For a program asked for its help or version: what it writes is text, not events, so its lines
    // are not checked against the event schema.
    void outputIsText() { outputIsEvents_ = false; }

    // The next line of standard output without its line feed, or nothing when none arrives in time
    // (or the output ended).
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next line decoded as an object; fails the test when there is none.
    JsonObject readEvent(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Events until one named `event` arrives (that one included), skipping nothing else.
    std::vector<JsonObject> readUntil(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lines that arrive within the window.
    std::vector<std::string> drainLines(std::chrono::milliseconds window);

    // Waits for the exit. The raw wait status, or nothing after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string readAllStderr(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string buffered_;
    bool exited_ = false;
    bool outputIsEvents_ = true;
};

// The event name of an event object, or "".
std::string eventName(const JsonObject& event);

// A line the router or the simulator wrote, read as plain JSON the way a controller would, so a
// test sees its numbers as written (48000.0 stays a real); nothing when it is not one object.
std::optional<JsonObject> parseOutputLine(const std::string& line);
