// The words of Core Audio, in which the messages put a status or a setting on a Mac, and on the
// simulated audio system, which models Core Audio and answers with its statuses.
#pragma once

#include "wire/message_catalogue.hpp"

#include <cstdint>
#include <string>
#include <utility>

class CoreAudioWording final : public protocol::SystemWording {
public:
    // `system`: what the router runs on, as a person calls it ("Core Audio", "simulated devices").
    explicit CoreAudioWording(std::string system) : system_(std::move(system)) {}

    std::string system() const override { return system_; }
    // "Core Audio error -50": the status in decimal, as the messages have always given it.
    std::string status(std::int32_t status) const override;
    // Each device has a rate of its own, set in Audio MIDI Setup.
    protocol::RateSetting rateSetting(double hertz) const override;
    // A start that fails may be macOS holding the inputs back until the person has answered its prompt.
    std::string startHint() const override;

private:
    std::string system_;
};
