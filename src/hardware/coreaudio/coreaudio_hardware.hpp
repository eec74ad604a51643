// The hardware layer on macOS: each operation is the Core Audio call of the same name, with the
// statuses Core Audio gives. What Core Audio leaves open and the router relies on (a failed read
// keeps the caller's value, listeners run on the router's queue and never after removal) is made to
// hold here; the .cpp says how at each call.
#pragma once

#include "hardware/audio_hardware.hpp"
#include "hardware/core_audio_wording.hpp"

#include <cstdint>
#include <vector>

class CoreAudioHardware final : public AudioHardware {
public:
    // Has Core Audio deliver property notifications on a thread of its own: the main thread serves
    // the router's queue and never runs the run loop that Core Audio would otherwise notify on.
    CoreAudioHardware();

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data) override;

    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue& queue, const PropertyListener& listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue& queue, const PropertyListener& listener) override;

    OSStatus createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;

    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

    // AVFoundation's authorization of capture devices for audio (microphone_access.cpp).
    MicrophoneAccess microphoneAccess() override;
    void requestMicrophoneAccess() override;

    const protocol::SystemWording& wording() const override { return wording_; }

private:
    const CoreAudioWording wording_{"Core Audio"};
    // One listener of the router as it was registered, and the token Core Audio calls back with.
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        DispatchQueue* queue;
        PropertyListener listener;
        std::uintptr_t token;
    };
    std::vector<Registration> registrations_;  // main queue only
};
