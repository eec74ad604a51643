// audio-router-sim driven end to end: the router on standard input and output, the simulator on
// its control socket, and a scenario file of the test's own.
#pragma once

#include "json/json.hpp"
#include "support/child_process.hpp"

#include <memory>
#include <string>

// One client connection to the simulator's control socket.
class SimControl {
public:
    explicit SimControl(const std::string& path);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Sends one request and returns its reply; fails the test when the reply is not "ok".
    JsonObject ask(const JsonObject& request);
    // The same, without judging the reply.
    JsonObject askRaw(const JsonObject& request);

private:
    int fd_ = -1;
    std::string buffered_;
};

class SimSession {
public:
    // Writes the scenario to a file of its own and starts audio-router-sim on it with a control
    // socket; reads the ready line.
    explicit SimSession(const JsonObject& scenario);
    ~SimSession();

    ChildProcess& router() { return *router_; }
    SimControl& control() { return *control_; }
    JsonObject ask(const JsonObject& request) { return control_->ask(request); }

    void send(const JsonObject& command);
    // The next event that is neither devices (those follow every change of the device list, the
    // router's own aggregate included) nor levels (those flow all along while routing runs).
    JsonObject nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next levels event.
    JsonObject nextLevels(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Starts routing and returns the running event (fails the test on anything else).
    JsonObject start(const std::string& madi, const std::string& interface, const JsonArray& routes,
                     std::optional<std::int64_t> buffer = std::nullopt);

private:
    std::string scenarioPath_;
    std::string socketPath_;
    std::unique_ptr<ChildProcess> router_;
    std::unique_ptr<SimControl> control_;
};

JsonObject route(const std::string& from, std::int64_t in, const std::string& to, std::int64_t out);
