// A scripted hardware layer for byte-level cases: each property is a byte image, a string, or a
// failing status, and every call is recorded. Main thread only.
#pragma once

#include "hardware/audio_hardware.hpp"
#include "hardware/core_audio_wording.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

class FakeHardware : public AudioHardware {
public:
    struct Failure {
        OSStatus status;
    };
    using Value = std::variant<std::vector<std::uint8_t>, std::optional<std::string>, Failure>;
    using Key = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;

    std::map<Key, Value> properties;
    std::optional<UInt32> sizeOverride;       // reported by every size query when set
    std::optional<OSStatus> sizeQueryStatus;  // returned by every size query when set
    std::vector<std::string> calls;
    MicrophoneAccess microphone = MicrophoneAccess::authorized;

    template <typename T>
    void set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        std::vector<std::uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        properties[{object, selector, scope}] = bytes;
    }
    void setBytes(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<std::uint8_t> bytes,
                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        properties[{object, selector, scope}] = std::move(bytes);
    }
    void setString(AudioObjectID object, AudioObjectPropertySelector selector, std::optional<std::string> text) {
        properties[{object, selector, kAudioObjectPropertyScopeGlobal}] = std::move(text);
    }
    // A stream configuration with the given channel counts per buffer.
    void setConfiguration(AudioObjectID object, AudioObjectPropertyScope scope, const std::vector<UInt32>& channels) {
        std::vector<std::uint8_t> bytes(offsetof(AudioBufferList, mBuffers) + channels.size() * sizeof(AudioBuffer));
        const auto count = UInt32(channels.size());
        std::memcpy(bytes.data(), &count, sizeof count);
        for (std::size_t b = 0; b < channels.size(); ++b) {
            AudioBuffer buffer{channels[b], 0, nullptr};
            std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof(AudioBuffer), &buffer,
                        sizeof buffer);
        }
        properties[{object, kAudioDevicePropertyStreamConfiguration, scope}] = bytes;
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& outSize) override {
        calls.push_back("size");
        if (sizeQueryStatus) return *sizeQueryStatus;
        const auto found = properties.find({object, address.mSelector, address.mScope});
        if (found == properties.end()) return kAudioHardwareUnknownPropertyError;
        if (const auto* failure = std::get_if<Failure>(&found->second)) return failure->status;
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&found->second))
            outSize = sizeOverride.value_or(UInt32(bytes->size()));
        else
            outSize = sizeof(AudioStringRef);
        return kAudioHardwareNoError;
    }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize,
                             void* outData) override {
        calls.push_back("read");
        const auto found = properties.find({object, address.mSelector, address.mScope});
        if (found == properties.end()) return kAudioHardwareUnknownPropertyError;
        if (const auto* failure = std::get_if<Failure>(&found->second)) return failure->status;
        if (const auto* text = std::get_if<std::optional<std::string>>(&found->second)) {
            if (*text) *static_cast<AudioStringRef*>(outData) = std::make_unique<std::string>(**text);
            return kAudioHardwareNoError;
        }
        const auto& bytes = std::get<std::vector<std::uint8_t>>(found->second);
        ioSize = std::min<UInt32>(ioSize, UInt32(bytes.size()));
        std::memcpy(outData, bytes.data(), ioSize);
        return kAudioHardwareNoError;
    }

    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*) override {
        calls.push_back("set");
        return kAudioHardwareNoError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue&,
                                 const PropertyListener&) override {
        calls.push_back("addListener");
        return kAudioHardwareNoError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue&,
                                    const PropertyListener&) override {
        calls.push_back("removeListener");
        return kAudioHardwareNoError;
    }
    OSStatus createAggregateDevice(const JsonObject&, AudioObjectID&) override {
        calls.push_back("createAggregate");
        return kAudioHardwareIllegalOperationError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override {
        calls.push_back("destroyAggregate");
        return kAudioHardwareNoError;
    }
    OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) override {
        calls.push_back("createIOProc");
        return kAudioHardwareIllegalOperationError;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
        calls.push_back("destroyIOProc");
        return kAudioHardwareNoError;
    }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override {
        calls.push_back("start");
        return kAudioHardwareNoError;
    }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override {
        calls.push_back("stop");
        return kAudioHardwareNoError;
    }
    MicrophoneAccess microphoneAccess() override {
        calls.push_back("microphoneAccess");
        return microphone;
    }
    void requestMicrophoneAccess() override { calls.push_back("requestMicrophoneAccess"); }
    const protocol::SystemWording& wording() const override { return wording_; }

private:
    const CoreAudioWording wording_{"Core Audio"};
};
