// Typed reads and channel maps at the byte level, against a scripted hardware layer.
#include "hardware/channel_map.hpp"
#include "hardware/device_properties.hpp"
#include "support/fake_hardware.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr AudioObjectID device = 7;

TEST(DeviceProperties, channelTotalsAndMapsFollowTheStreamConfiguration) {
    struct Case {
        const char* name;
        std::vector<UInt32> buffers;
        std::int64_t total;
        ChannelMap expectedStart;  // the first slots of the map
    };
    const Case cases[] = {
        {"2, 0 and 6", {2, 0, 6}, 8, {{0, 0, 2}, {0, 1, 2}, {2, 0, 6}}},
        {"0 then 4 keeps buffer 1", {0, 4}, 4, {{1, 0, 4}, {1, 1, 4}, {1, 2, 4}, {1, 3, 4}}},
        {"2 and 8", {2, 8}, 10, {{0, 0, 2}, {0, 1, 2}, {1, 0, 8}}},
        {"64 interleaved", {64}, 64, {{0, 0, 64}, {0, 1, 64}}},
        {"64 mono", std::vector<UInt32>(64, 1), 64, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
        {"no buffers", {}, 0, {}},
    };
    for (const Case& c : cases) {
        FakeHardware hardware;
        hardware.setConfiguration(device, kAudioObjectPropertyScopeInput, c.buffers);
        EXPECT_EQ(channelCount(hardware, device, kAudioObjectPropertyScopeInput), c.total) << c.name;
        const ChannelMap map = channelMap(hardware, device, kAudioObjectPropertyScopeInput);
        ASSERT_EQ(std::int64_t(map.size()), c.total) << c.name;
        EXPECT_TRUE(std::equal(c.expectedStart.begin(), c.expectedStart.end(), map.begin())) << c.name;
        for (const ChannelSlot& slot : map) {
            EXPECT_GE(slot.stride, 1);
            EXPECT_LT(slot.channel, slot.stride);
        }
    }
    const ChannelMap mono = channelMapFromCounts(std::vector<UInt32>(64, 1));
    EXPECT_EQ(mono.back(), (ChannelSlot{63, 0, 1}));
    const ChannelMap interleaved = channelMapFromCounts({64});
    EXPECT_EQ(interleaved.back(), (ChannelSlot{0, 63, 64}));
}

TEST(DeviceProperties, anUnreadableConfigurationGivesNoChannels) {
    FakeHardware sizeFails;
    sizeFails.setConfiguration(device, kAudioObjectPropertyScopeOutput, {8});
    sizeFails.sizeQueryStatus = kAudioHardwareUnknownPropertyError;
    FakeHardware sizeZero;
    sizeZero.setConfiguration(device, kAudioObjectPropertyScopeOutput, {8});
    sizeZero.sizeOverride = 0;
    FakeHardware readFails;
    readFails.properties[{device, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput}] =
        FakeHardware::Failure{kAudioHardwareBadObjectError};
    FakeHardware missing;
    for (FakeHardware* hardware : {&sizeFails, &sizeZero, &readFails, &missing}) {
        EXPECT_EQ(channelCount(*hardware, device, kAudioObjectPropertyScopeOutput), 0);
        EXPECT_TRUE(channelMap(*hardware, device, kAudioObjectPropertyScopeOutput).empty());
    }
    EXPECT_EQ(std::count(sizeZero.calls.begin(), sizeZero.calls.end(), "read"), 0);  // nothing read after a size of 0
}

TEST(DeviceProperties, aConfigurationClaimingMoreBuffersThanItsBytesIsReadOnlyAsFarAsItGoes) {
    FakeHardware hardware;
    hardware.setConfiguration(device, kAudioObjectPropertyScopeInput, {2, 2});
    auto& bytes = std::get<std::vector<std::uint8_t>>(
        hardware.properties[{device, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput}]);
    const UInt32 lie = 1000;
    std::memcpy(bytes.data(), &lie, sizeof lie);
    EXPECT_EQ(channelCount(hardware, device, kAudioObjectPropertyScopeInput), 4);
}

TEST(DeviceProperties, theDeviceListIsReadInWholeIds) {
    struct Case {
        UInt32 reportedSize;
        std::vector<AudioObjectID> expected;
    };
    const Case cases[] = {{12, {10, 11, 12}}, {10, {10, 11}}, {3, {}}, {0, {}}, {16, {10, 11, 12, 0}}};
    for (const Case& c : cases) {
        FakeHardware hardware;
        hardware.set(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, std::array<AudioObjectID, 3>{10, 11, 12});
        hardware.sizeOverride = c.reportedSize;
        EXPECT_EQ(allDevices(hardware), c.expected) << c.reportedSize << " bytes";
    }
    FakeHardware failing;
    failing.sizeQueryStatus = kAudioHardwareNotRunningError;
    OSStatus status = kAudioHardwareNoError;
    EXPECT_TRUE(allDevices(failing, &status).empty());
    EXPECT_EQ(status, kAudioHardwareNotRunningError);  // what tells that no audio system runs
}

TEST(DeviceProperties, failedScalarAndStringReadsGiveTheirFallbacks) {
    FakeHardware hardware;
    hardware.set(device, kAudioDevicePropertyBufferFrameSize, UInt32{256});
    hardware.set(device, kAudioDevicePropertyNominalSampleRate, Float64{44100.0});
    hardware.setString(device, kAudioDevicePropertyDeviceUID, "uid-7");
    hardware.setString(device, kAudioObjectPropertyName, std::nullopt);  // succeeds without a string
    EXPECT_EQ(u32Prop(hardware, device, kAudioDevicePropertyBufferFrameSize), 256u);
    EXPECT_EQ(u32Prop(hardware, device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput), 0u);
    EXPECT_EQ(sampleRate(hardware, device), 44100.0);
    EXPECT_EQ(sampleRate(hardware, 99), 0.0);
    EXPECT_EQ(stringProp(hardware, device, kAudioDevicePropertyDeviceUID), "uid-7");
    EXPECT_EQ(stringProp(hardware, device, kAudioObjectPropertyName), "");
    EXPECT_EQ(stringProp(hardware, 99, kAudioObjectPropertyName), "");
    const auto a = address(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(a.mElement, 0u);
    EXPECT_EQ(address(kAudioObjectPropertyName).mScope, kAudioObjectPropertyScopeGlobal);
}

}  // namespace
