#include "hardware/device_catalogue.hpp"

#include "hardware/device_properties.hpp"

std::vector<DeviceInfo> listDevices(AudioHardware& hardware, OSStatus* listStatus) {
    std::vector<DeviceInfo> catalogue;
    // The reads happen in this order, and a skipped device gets no further reads.
    for (const AudioObjectID id : allDevices(hardware, listStatus)) {
        std::string uid = stringProp(hardware, id, kAudioDevicePropertyDeviceUID);
        if (uid.empty()) continue;
        // Hides every aggregate, the router's own included.
        if (u32Prop(hardware, id, kAudioDevicePropertyTransportType) == kAudioDeviceTransportTypeAggregate) continue;
        const std::int64_t inputs = channelCount(hardware, id, kAudioObjectPropertyScopeInput);
        const std::int64_t outputs = channelCount(hardware, id, kAudioObjectPropertyScopeOutput);
        if (inputs == 0 && outputs == 0) continue;
        std::string name = stringProp(hardware, id, kAudioObjectPropertyName);
        const Float64 rate = sampleRate(hardware, id);
        catalogue.push_back({id, std::move(uid), std::move(name), inputs, outputs, rate});
    }
    return catalogue;
}
