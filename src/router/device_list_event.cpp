#include "router/device_list_event.hpp"

#include "wire/message_catalogue.hpp"

void sendDevices(AudioHardware& hardware, Output& output) { sendDevices(listDevices(hardware), output); }

void sendDevices(const std::vector<DeviceInfo>& devices, Output& output) {
    JsonArray objects;
    for (const DeviceInfo& device : devices)
        objects.emplace_back(
            protocol::deviceObject(device.uid, device.name, device.inputs, device.outputs, device.rate));
    emit(output, protocol::devicesEvent(std::move(objects)));
}
