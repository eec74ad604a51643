// The devices event: the device catalogue as the controller sees it. Main queue only.
#pragma once

#include "hardware/device_catalogue.hpp"
#include "wire/event_writer.hpp"

#include <vector>

// Writes the devices event of a fresh listing.
void sendDevices(AudioHardware& hardware, Output& output);
// Writes the devices event of a listing already made.
void sendDevices(const std::vector<DeviceInfo>& devices, Output& output);
