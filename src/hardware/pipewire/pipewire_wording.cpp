// How the messages put PipeWire's statuses and settings to a person on Linux: its error numbers as
// PipeWire gives them, with their text, and the rate as the graph's, which every device runs at.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing, so that every source still compiles
// against Apple's SDK there.
#if !AUDIO_ROUTER_MACOS

#include "hardware/pipewire/pipewire_hardware.hpp"

#include <cmath>
#include <cstring>

namespace {

class PipeWireWording final : public protocol::SystemWording {
public:
    std::string system() const override { return "PipeWire"; }

    // "PipeWire error -110: Connection timed out". PipeWire fails with negative error numbers; the
    // layer's own refusals are the interface's statuses, told by their number alone (-50 among them
    // is no error number).
    std::string status(std::int32_t status) const override {
        std::string text = "PipeWire error " + std::to_string(status);
        if (status < 0 && status > -4096 && status != kAudio_ParamError) {
            char buffer[128];
            text += std::string(": ") + strerror_r(-status, buffer, sizeof buffer);  // GNU's: the text
        }
        return text;
    }

    // One rate for the whole graph, which its "settings" metadata forces.
    protocol::RateSetting rateSetting(double hertz) const override {
        const long long whole = std::isfinite(hertz) && hertz >= 1 && hertz < 1e9 ? std::llround(hertz) : 48000;
        return {"the graph\u2019s rate", "as the graph\u2019s rate",
                "pw-metadata -n settings 0 clock.force-rate " + std::to_string(whole)};
    }

    // Nothing holds a PipeWire client's inputs back.
    std::string startHint() const override { return {}; }
};

}  // namespace

const protocol::SystemWording& pipeWireWording() {
    static const PipeWireWording wording;
    return wording;
}

const protocol::SystemWording& PipeWireHardware::wording() const { return pipeWireWording(); }

#endif  // !AUDIO_ROUTER_MACOS
