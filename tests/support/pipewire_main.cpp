// The PipeWire tests' entry: they and every program they start talk to the private server that
// CTest starts in PIPEWIRE_SERVER_DIR (tests/pipewire/run-server.sh), never to the machine's own.
// Without it running, the tests that need it skip.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing.
#if !AUDIO_ROUTER_MACOS

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    const std::string runtime = std::string(PIPEWIRE_SERVER_DIR) + "/runtime";
    struct stat socket {};
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
    if (::stat((runtime + "/pipewire-0").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode))
        ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#endif  // !AUDIO_ROUTER_MACOS
