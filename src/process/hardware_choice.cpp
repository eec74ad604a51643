#include "process/hardware_choice.hpp"

#include <string_view>

HardwareChoice hardwareChoice(const char* value) {
    const std::string_view text = value ? value : "";
    if (text == "pipewire") return HardwareChoice::pipeWire;
    if (text == "sim") return HardwareChoice::simulator;
    return HardwareChoice::automatic;
}
