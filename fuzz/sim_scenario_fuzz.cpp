// Fuzzes the scenario parser, which reads the file given to audio-router-sim --scenario. A parse
// must give a scenario or throw SimError, nothing else; a scenario it gives must build a simulator
// (or be refused with SimError), whose first two devices then run a few IO cycles as an aggregate.
#include "fuzz_command_line.hpp"
#include "sim_io_rig.hpp"

#include "hardware/sim/sim_hardware.hpp"
#include "hardware/sim/sim_scenario.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Keeps one fuzz input's buffers small: an aggregate preallocates the largest frame size for every
// channel, which the limits allow to reach hundreds of megabytes.
constexpr std::size_t kMaxPreallocatedSamples = std::size_t(1) << 22;

void runSomeCycles(const SimScenario& scenario) {
    std::optional<SimHardware> hardware;
    try {
        hardware.emplace(scenario, SimPacing::stepped);
    } catch (const SimError&) {
        return;
    }
    (void)encodeLine(hardware->state());

    std::vector<std::string> subdevices;
    std::size_t channels = 0;
    for (const SimDeviceDefinition& device : scenario.devices) {
        if (device.uid.empty() || subdevices.size() == 2) continue;
        subdevices.push_back(device.uid);
        channels += simChannelTotal(device.inputs) + simChannelTotal(device.outputs);
    }
    if (subdevices.empty() || channels * scenario.frameSizeRange.max > kMaxPreallocatedSamples) return;
    SimIoRig rig(*hardware, subdevices);
    if (!rig.started()) return;
    hardware->runCycles(3);
    (void)hardware->outputs(subdevices.front());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    answerFuzzTargetHelpOrVersion(
        "sim_scenario_fuzz",
        "Fuzzes the scenario parser (audio-router-sim --scenario): a parse gives a scenario or a refusal, and\n"
        "a scenario builds a simulator whose first two devices then run a few IO cycles as an aggregate.\n",
        argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<SimScenario> scenario;
    try {
        scenario = parseScenario(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const SimError&) {
        return 0;  // refused, as it should be; anything else thrown escapes and is a finding
    }
    runSomeCycles(*scenario);
    return 0;
}
