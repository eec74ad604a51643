// Fuzzes the simulator's control requests: each line of the input is one request, answered by
// handleControlLine against a simulator of the built-in devices, stepped, whose "sim-madi" and
// "sim-desk" run as an aggregate; one IO cycle runs after every request, so what a request changed
// meets the IO. Every request must get one reply line: a JSON object with a boolean "ok", and an
// "error" string when that is false.
//
// "wait" blocks until cycles run, and nothing runs them here but this harness: it steps on another
// thread while a wait is under way, and leaves out waits of more than kMaxWaitCycles (and any wait
// while the IO runs no cycles), which would only time out after seconds.
#include "fuzz_command_line.hpp"
#include "sim_io_rig.hpp"

#include "hardware/sim/sim_control_protocol.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::int64_t kMaxWaitCycles = 16;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "sim_control_fuzz: %s\n", what);
    std::abort();
}

// The cycles a well-formed "wait" asks for, -1 for any other request (a wait with no usable
// "cycles" is refused at once, so it counts as another request).
std::int64_t waitCycles(std::string_view line) {
    const auto request = decodeObjectLine(line);
    if (!request || readString(*request, "op") != "wait") return -1;
    return readInteger(*request, "cycles").value_or(-1);
}

std::string answer(SimHardware& hardware, std::string_view line) {
    const std::int64_t cycles = waitCycles(line);
    if (cycles <= 0) return handleControlLine(hardware, line);
    if (cycles > kMaxWaitCycles) return {};
    const std::uint64_t before = hardware.cycles();
    hardware.runCycles(1);
    if (hardware.cycles() == before) return {};

    std::atomic<bool> answered{false};
    std::thread stepper([&] {
        while (!answered.load()) {
            hardware.runCycles(1);
            std::this_thread::yield();
        }
    });
    std::string reply = handleControlLine(hardware, line);
    answered = true;
    stepper.join();
    return reply;
}

void checkReply(const std::string& reply) {
    check(!reply.empty() && reply.back() == '\n', "a reply does not end in a line feed");
    const std::string_view body(reply.data(), reply.size() - 1);
    check(body.find_first_of("\r\n") == std::string_view::npos, "a reply holds a line break");
    const auto object = decodeObjectLine(body);
    check(object.has_value(), "a reply is not a JSON object");
    const auto ok = object->find("ok");
    check(ok != object->end() && ok->second.is_boolean(), "a reply has no boolean \"ok\"");
    if (!ok->second.get<bool>()) check(readString(*object, "error").has_value(), "a failure has no \"error\" string");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    answerFuzzTargetHelpOrVersion(
        "sim_control_fuzz",
        "Fuzzes the simulator's control requests, one per line, against the built-in devices running as an\n"
        "aggregate; every request must get one reply line.\n",
        argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The built-in devices, with small IO cycles: an aggregate preallocates the largest frame size
    // for every channel, and each request runs a cycle, so this keeps the inputs per second up.
    SimScenario scenario = builtinScenario();
    scenario.defaultFrameSize = 64;
    scenario.frameSizeRange.max = 64;
    SimHardware hardware(scenario, SimPacing::stepped);
    SimIoRig rig(hardware, {"sim-madi", "sim-desk"});
    check(rig.started(), "the built-in devices did not start as an aggregate");

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        const std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);

        const std::string reply = answer(hardware, line);
        if (!reply.empty()) checkReply(reply);
        hardware.runCycles(1);
    }
    return 0;
}
