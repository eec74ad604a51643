#include "hardware/core_audio_wording.hpp"

std::string CoreAudioWording::status(std::int32_t status) const { return "Core Audio error " + std::to_string(status); }

protocol::RateSetting CoreAudioWording::rateSetting(double) const {
    return {"both interfaces", "in Audio MIDI Setup", ""};
}

std::string CoreAudioWording::startHint() const {
    return "If macOS asked for microphone access, allow Korvane and start again.";
}
