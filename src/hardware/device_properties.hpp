// Typed reads of device properties. None reports an error: a failed read yields its fallback
// (0, 0.0, empty text, an empty list), which callers treat as an ordinary value.
// Main queue only; they keep no state.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

UInt32 u32Prop(AudioHardware& hardware, AudioObjectID object, AudioObjectPropertySelector selector,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::string stringProp(AudioHardware& hardware, AudioObjectID object, AudioObjectPropertySelector selector);
Float64 sampleRate(AudioHardware& hardware, AudioObjectID device);
std::int64_t channelCount(AudioHardware& hardware, AudioObjectID device, AudioObjectPropertyScope scope);
// The system's device list ('dev#'). `status`, when given, receives the status of its read:
// kAudioHardwareNotRunningError when the audio system itself is not running.
std::vector<AudioObjectID> allDevices(AudioHardware& hardware, OSStatus* status = nullptr);

// The first device of the system's list whose UID is `uid`, aggregates included, or
// kAudioObjectUnknown. An empty UID names no device.
AudioObjectID deviceWithUid(AudioHardware& hardware, const std::string& uid);

// The buffer frame sizes a device accepts ('fsz#'), or nothing when it cannot be read.
std::optional<AudioValueRange> bufferFrameSizeRange(AudioHardware& hardware, AudioObjectID device);

// The channel count of each buffer of the stream configuration ('slay') in that scope, in order;
// empty when it cannot be read. channelCount and channelMap both read the property through this.
std::vector<UInt32> bufferChannelCounts(AudioHardware& hardware, AudioObjectID device,
                                        AudioObjectPropertyScope scope);
