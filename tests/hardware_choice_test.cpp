// Which audio system audio-router takes off macOS, from its environment: PipeWire wherever the
// session has PipeWire, answering or not, and the simulated devices only where it has none.
#include "process/hardware_choice.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string socket;  // the one path where a socket is, if any
    HardwareChoice choice;
};

TEST(HardwareChoice, pipeWireWhereverTheSessionHasItAndTheSimulatorOnlyWhereItHasNone) {
    const auto pipeWire = HardwareChoice::pipeWire;
    const auto simulator = HardwareChoice::simulator;
    const Case cases[] = {
        {"nothing at all", {}, "", simulator},
        {"a runtime folder without a socket", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "", simulator},
        {"the session's socket", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/pipewire-0", pipeWire},
        {"PipeWire's own folder first", {{"PIPEWIRE_RUNTIME_DIR", "/tmp/pw"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/run/user/1000/pipewire-0", simulator},
        {"a socket in PipeWire's own folder", {{"PIPEWIRE_RUNTIME_DIR", "/tmp/pw"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/tmp/pw/pipewire-0", pipeWire},
        {"an empty folder counts as none", {{"PIPEWIRE_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/run/user/1000/pipewire-0", pipeWire},
        {"a remote named, socket or not", {{"PIPEWIRE_REMOTE", "pipewire-1"}}, "", pipeWire},
        {"an empty remote counts as none", {{"PIPEWIRE_REMOTE", ""}}, "", simulator},
        {"forced to the simulator", {{"AUDIO_ROUTER_HARDWARE", "sim"}, {"PIPEWIRE_REMOTE", "pipewire-0"}},
         "/run/user/1000/pipewire-0", simulator},
        {"forced to PipeWire", {{"AUDIO_ROUTER_HARDWARE", "pipewire"}}, "", pipeWire},
        {"an unknown force decides nothing", {{"AUDIO_ROUTER_HARDWARE", "alsa"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/run/user/1000/pipewire-0", pipeWire},
    };
    for (const Case& c : cases) {
        const auto variable = [&c](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        };
        const auto socketAt = [&c](const std::string& path) { return !c.socket.empty() && path == c.socket; };
        EXPECT_EQ(hardwareChoice(variable, socketAt), c.choice) << c.name;
    }
}

// A server that has gone leaves its socket behind: that still says the session has PipeWire.
TEST(HardwareChoice, aSocketCountsLiveOrLeftBehindAndNothingElseDoes) {
    char folder[] = "/tmp/hardware-choice-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/pipewire-0";
    EXPECT_FALSE(isSocket(path));
    EXPECT_FALSE(isSocket(folder));
    std::fclose(std::fopen(path.c_str(), "w"));
    EXPECT_FALSE(isSocket(path)) << "a plain file";
    std::remove(path.c_str());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(isSocket(path));
    ::close(fd);
    EXPECT_TRUE(isSocket(path)) << "left behind";
    std::remove(path.c_str());
    ::rmdir(folder);
}

}  // namespace
