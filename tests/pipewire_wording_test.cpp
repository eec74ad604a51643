// The messages on PipeWire: in Linux terms, never naming Core Audio, Audio MIDI Setup or macOS.
#include "hardware/target_os.hpp"

// PipeWire is Linux's: on macOS this file compiles to nothing.
#if !AUDIO_ROUTER_MACOS

#include "hardware/pipewire/pipewire_hardware.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

namespace message = protocol::message;

TEST(PipeWireWording, messagesGiveErrorNumbersWithTheirTextAndTheGraphsRate) {
    const protocol::SystemWording& words = pipeWireWording();
    EXPECT_EQ(words.system(), "PipeWire");
    const std::pair<std::string, std::string> cases[] = {
        {message::couldNotCombine(words, -ETIMEDOUT), "Couldn\u2019t combine the interfaces (PipeWire error -110: Connection timed out)"},
        {message::couldNotCreateIOProc(words, -ENOMEM), "Couldn\u2019t start audio (PipeWire error -12: Cannot allocate memory)"},
        // The layer's own refusals, in the interface's statuses, by their number alone.
        {message::couldNotStartDevice(words, 560947818), "Couldn\u2019t start audio (PipeWire error 560947818)"},
        {message::couldNotCombine(words, -50), "Couldn\u2019t combine the interfaces (PipeWire error -50)"},
        {message::ratesDiffer(words, "Desk", 44100, "MADI", 48000),
         "Desk is at 44.1 kHz and MADI at 48.0 kHz: set both to the same rate (e.g. 48 kHz as the graph\u2019s rate: "
         "pw-metadata -n settings 0 clock.force-rate 48000)"},
        {message::noValidRate(words, "Desk"),
         "Desk has no valid sample rate: set it (e.g. to 48 kHz as the graph\u2019s rate: pw-metadata -n settings 0 "
         "clock.force-rate 48000) and start again"},
        {message::rateChanged(words, "MADI", 96000, 44100),
         "MADI changed to 96.0 kHz: routing stopped. Set the graph\u2019s rate to 44.1 kHz (pw-metadata -n settings 0 "
         "clock.force-rate 44100) and start again."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text, expected);
        for (const char* foreign : {"Core Audio", "Audio MIDI Setup", "macOS"})
            EXPECT_EQ(text.find(foreign), std::string::npos) << text;
    }
}

}  // namespace

#endif  // !AUDIO_ROUTER_MACOS
