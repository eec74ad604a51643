#include "process/hardware_choice.hpp"

#include <string_view>
#include <sys/stat.h>

HardwareChoice hardwareChoice(const EnvironmentLookup& variable, const SocketCheck& socketAt) {
    // Unset and empty are one: PipeWire itself takes an empty variable for an absent one.
    const auto value = [&variable](const char* name) -> std::string_view {
        const char* text = variable(name);
        return text ? text : "";
    };
    const std::string_view forced = value(hardwareVariable);
    if (forced == "pipewire") return HardwareChoice::pipeWire;
    if (forced == "sim") return HardwareChoice::simulator;
    if (!value("PIPEWIRE_REMOTE").empty()) return HardwareChoice::pipeWire;
    std::string_view folder = value("PIPEWIRE_RUNTIME_DIR");
    if (folder.empty()) folder = value("XDG_RUNTIME_DIR");
    if (!folder.empty() && socketAt(std::string(folder) + "/pipewire-0")) return HardwareChoice::pipeWire;
    return HardwareChoice::simulator;
}

bool isSocket(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}
