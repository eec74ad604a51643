// The device catalogue: every device that has a UID, is not an aggregate and has at least one
// channel, built afresh from the hardware on every call. Main queue only.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct DeviceInfo {
    AudioObjectID id;
    std::string uid;
    std::string name;
    std::int64_t inputs;
    std::int64_t outputs;
    Float64 rate;

    bool operator==(const DeviceInfo&) const = default;
};

// In the order of the system's device list ('dev#'). `listStatus`, when given, receives the status
// of the read of that list (kAudioHardwareNotRunningError: the audio system itself is not running).
std::vector<DeviceInfo> listDevices(AudioHardware& hardware, OSStatus* listStatus = nullptr);

