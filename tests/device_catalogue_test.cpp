// The device catalogue through the simulated audio system.
#include "wire/event_writer.hpp"
#include "hardware/device_catalogue.hpp"
#include "router/device_list_event.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <gtest/gtest.h>

namespace {

struct RecordingOutput final : Output {
    std::vector<std::string> lines;
    void writeLine(std::string_view line) override { lines.emplace_back(line); }
};

SimDeviceDefinition device(std::string uid, std::optional<std::string> name, std::vector<UInt32> inputs,
                           std::vector<UInt32> outputs) {
    SimDeviceDefinition definition;
    definition.uid = std::move(uid);
    definition.name = std::move(name);
    definition.inputs = std::move(inputs);
    definition.outputs = std::move(outputs);
    return definition;
}

TEST(DeviceCatalogue, listsOnlyDevicesWithAUidChannelsAndNoAggregateTransport) {
    SimScenario scenario;
    scenario.devices.push_back(device("out-only", "Speakers", {}, {2}));
    scenario.devices.push_back(device("silent", "No Channels", {0}, {}));
    scenario.devices.push_back(device("", "No Uid", {2}, {2}));
    SimDeviceDefinition aggregate = device("agg", "Some Aggregate", {2}, {2});
    aggregate.transport = kAudioDeviceTransportTypeAggregate;
    scenario.devices.push_back(aggregate);
    scenario.devices.push_back(device("nameless", std::nullopt, {1}, {}));
    SimDeviceDefinition rateless = device("rateless", "No Rate", {2, 0, 6}, {});
    rateless.rate = std::nullopt;
    scenario.devices.push_back(rateless);
    SimDeviceDefinition unreadable = device("half", "Half", {4}, {});
    unreadable.outputs = std::nullopt;  // unreadable configuration counts as no channels
    scenario.devices.push_back(unreadable);
    SimHardware hardware(scenario, SimPacing::stepped);

    const std::vector<DeviceInfo> devices = listDevices(hardware);
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].uid, "out-only");
    EXPECT_EQ(devices[0].inputs, 0);
    EXPECT_EQ(devices[0].outputs, 2);
    EXPECT_EQ(devices[1].uid, "nameless");
    EXPECT_EQ(devices[1].name, "");
    EXPECT_EQ(devices[2].uid, "rateless");
    EXPECT_EQ(devices[2].inputs, 8);
    EXPECT_EQ(devices[2].rate, 0.0);
    EXPECT_EQ(devices[3].uid, "half");
    EXPECT_EQ(devices[3].outputs, 0);

    RecordingOutput output;
    sendDevices(hardware, output);
    ASSERT_EQ(output.lines.size(), 1u);
    EXPECT_EQ(output.lines[0],
              R"({"event":"devices","devices":[{"uid":"out-only","name":"Speakers","inputs":0,"outputs":2,"rate":48000.0},)"
              R"({"uid":"nameless","name":"","inputs":1,"outputs":0,"rate":48000.0},)"
              R"({"uid":"rateless","name":"No Rate","inputs":8,"outputs":0,"rate":0.0},)"
              R"({"uid":"half","name":"Half","inputs":4,"outputs":0,"rate":48000.0}]})"
              "\n");
}

TEST(DeviceCatalogue, anEmptySystemStillSendsTheEvent) {
    SimHardware hardware(SimScenario{}, SimPacing::stepped);
    RecordingOutput output;
    sendDevices(hardware, output);
    EXPECT_EQ(output.lines, (std::vector<std::string>{"{\"event\":\"devices\",\"devices\":[]}\n"}));
}

TEST(DeviceCatalogue, theBuiltInSetOffersAMadiCardAndADeskInterface) {
    SimHardware hardware(builtinScenario(), SimPacing::stepped);
    const std::vector<DeviceInfo> devices = listDevices(hardware);
    const auto find = [&](const std::string& uid) {
        return std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.uid == uid; });
    };
    ASSERT_NE(find("sim-madi"), devices.end());
    EXPECT_EQ(find("sim-madi")->name, "MADI Card");
    EXPECT_EQ(find("sim-madi")->inputs, 64);
    ASSERT_NE(find("sim-desk"), devices.end());
    EXPECT_EQ(find("sim-desk")->outputs, 8);
    for (const DeviceInfo& d : devices) EXPECT_TRUE(d.inputs > 0 || d.outputs > 0) << d.uid;
}

}  // namespace
