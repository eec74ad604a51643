#include "support/sim_session.hpp"

#include "support/json_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::string uniquePath(const std::string& suffix) {
    static std::atomic<int> counter{0};
    return "/tmp/audio-router-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
}

}  // namespace

SimControl::SimControl(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The socket exists before ready is written, so one try is enough; retry briefly all the same.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);  // SOCK_CLOEXEC is Linux's
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "cannot connect to " << path;
}

SimControl::~SimControl() {
    if (fd_ >= 0) ::close(fd_);
}

JsonObject SimControl::askRaw(const JsonObject& request) {
    const std::string line = JsonValue(request).dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ADD_FAILURE() << "cannot send " << line;
        return {};
    }
    for (;;) {
        if (const auto feed = buffered_.find('\n'); feed != std::string::npos) {
            const std::string reply = buffered_.substr(0, feed);
            buffered_.erase(0, feed + 1);
            auto object = parseOutputLine(reply);
            if (!object) ADD_FAILURE() << "reply is not an object: " << reply;
            recordJsonLine("control-replies", reply);
            // A request the simulator carried out must be one the schema allows; a refused one may not be.
            if (object && object->count("ok") && object->at("ok") == true)
                recordJsonLine("control-requests", std::string_view(line).substr(0, line.size() - 1));
            return object.value_or(JsonObject{});
        }
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) {
            ADD_FAILURE() << "no reply to " << line;
            return {};
        }
        char chunk[65536];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count <= 0) {
            ADD_FAILURE() << "control socket closed";
            return {};
        }
        buffered_.append(chunk, std::size_t(count));
    }
}

JsonObject SimControl::ask(const JsonObject& request) {
    JsonObject reply = askRaw(request);
    const auto ok = reply.find("ok");
    EXPECT_TRUE(ok != reply.end() && ok->second == true) << JsonValue(request).dump() << " -> " << JsonValue(reply).dump();
    return reply;
}

SimSession::SimSession(const JsonObject& scenario)
    : scenarioPath_(uniquePath(".json")), socketPath_(uniquePath(".sock")) {
    std::ofstream(scenarioPath_) << JsonValue(scenario).dump();
    router_ = std::make_unique<ChildProcess>(
        AUDIO_ROUTER_SIM_EXE, std::vector<std::string>{"--scenario", scenarioPath_, "--control", socketPath_});
    if (router_->readLine() == R"({"event":"ready","version":1})")
        recordJsonLine("scenario", JsonValue(scenario).dump());  // the simulator took it
    else
        ADD_FAILURE() << "audio-router-sim did not start on " << JsonValue(scenario).dump() << ": "
                      << router_->readAllStderr(std::chrono::seconds(1));
    control_ = std::make_unique<SimControl>(socketPath_);
}

SimSession::~SimSession() {
    control_.reset();
    router_.reset();
    ::unlink(scenarioPath_.c_str());
    ::unlink(socketPath_.c_str());
}

void SimSession::send(const JsonObject& command) { router_->send(JsonValue(command).dump() + "\n"); }

namespace {

JsonObject nextEventOtherThan(ChildProcess& router, std::initializer_list<std::string> skipped,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        JsonObject event = router.readEvent(std::max(left, std::chrono::milliseconds(0)));
        if (event.empty() || std::find(skipped.begin(), skipped.end(), eventName(event)) == skipped.end()) return event;
    }
}

}  // namespace

JsonObject SimSession::nextEvent(std::chrono::milliseconds timeout) {
    return nextEventOtherThan(*router_, {"devices", "levels"}, timeout);
}

JsonObject SimSession::nextLevels(std::chrono::milliseconds timeout) {
    return nextEventOtherThan(*router_, {"devices"}, timeout);
}

JsonObject SimSession::start(const std::string& madi, const std::string& interface, const JsonArray& routes,
                             std::optional<std::int64_t> buffer) {
    JsonObject command{{"cmd", "start"}, {"madi", madi}, {"interface", interface}, {"routes", routes}};
    if (buffer) command["buffer"] = *buffer;
    send(command);
    JsonObject running = nextEvent();
    EXPECT_EQ(eventName(running), "running") << JsonValue(running).dump();
    return running;
}

JsonObject route(const std::string& from, std::int64_t in, const std::string& to, std::int64_t out) {
    return {{"from", from}, {"in", in}, {"to", to}, {"out", out}};
}
