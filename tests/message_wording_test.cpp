// Messages that name a status or a setting take the words of the audio system the router runs on:
// on a Mac, and on the simulator that models it, Core Audio's, exactly as they have always read.
#include "hardware/core_audio_wording.hpp"
#include "wire/message_catalogue.hpp"

#include <gtest/gtest.h>

namespace {

namespace message = protocol::message;

TEST(MessageWording, coreAudiosWordsGiveTheMacsMessagesExactly) {
    const CoreAudioWording mac("Core Audio");
    EXPECT_EQ(mac.system(), "Core Audio");
    EXPECT_EQ(CoreAudioWording("simulated devices").system(), "simulated devices");
    EXPECT_EQ(message::ratesDiffer(mac, "Desk", 44100, "MADI", 48000),
              "Desk is at 44.1 kHz and MADI at 48.0 kHz: set both to the same rate (e.g. 48 kHz in Audio MIDI Setup)");
    EXPECT_EQ(message::noValidRate(mac, "Desk"),
              "Desk has no valid sample rate: set it (e.g. to 48 kHz in Audio MIDI Setup) and start again");
    EXPECT_EQ(message::couldNotCombine(mac, -50), "Couldn\u2019t combine the interfaces (Core Audio error -50)");
    EXPECT_EQ(message::couldNotCreateIOProc(mac, 0), "Couldn\u2019t start audio (Core Audio error 0)");
    EXPECT_EQ(message::couldNotStartDevice(mac, -10851),
              "Couldn\u2019t start audio (Core Audio error -10851). If macOS asked for microphone access, allow Korvane and "
              "start again.");
    EXPECT_EQ(message::rateChanged(mac, "MADI", 44100, 48000),
              "MADI changed to 44.1 kHz: routing stopped. Set both interfaces to 48.0 kHz and start again.");
}

// The catalogue builds every such text from the words alone: another system's words leave nothing
// of Core Audio's.
TEST(MessageWording, anotherSystemsWordsReplaceCoreAudiosEverywhere) {
    struct Other final : protocol::SystemWording {
        std::string system() const override { return "Other"; }
        std::string status(std::int32_t status) const override { return "Other error " + std::to_string(status); }
        protocol::RateSetting rateSetting(double hertz) const override {
            return {"the clock", "on the clock", "set-clock " + std::to_string(int(hertz))};
        }
        std::string startHint() const override { return {}; }
    } other;
    EXPECT_EQ(message::ratesDiffer(other, "Desk", 44100, "MADI", 48000),
              "Desk is at 44.1 kHz and MADI at 48.0 kHz: set both to the same rate (e.g. 48 kHz on the clock: set-clock 48000)");
    EXPECT_EQ(message::noValidRate(other, "Desk"),
              "Desk has no valid sample rate: set it (e.g. to 48 kHz on the clock: set-clock 48000) and start again");
    EXPECT_EQ(message::couldNotStartDevice(other, -5), "Couldn\u2019t start audio (Other error -5)");
    EXPECT_EQ(message::rateChanged(other, "MADI", 44100, 96000),
              "MADI changed to 44.1 kHz: routing stopped. Set the clock to 96.0 kHz (set-clock 96000) and start again.");
    EXPECT_EQ(JsonValue(protocol::systemEvent(other)).dump(), R"({"event":"system","name":"Other"})");
}

}  // namespace
