// Apple's <CoreAudio/AudioHardwareDeprecated.h>, the part the project uses. Apple's AudioHardware.h
// includes it at its end, so these names come with <CoreAudio/AudioHardware.h>. Neither is marked
// deprecated there. See MacTypes.h for what this folder holds.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef AudioObjectID AudioDeviceID;

// AudioSystemObject properties
enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyRunLoop = 0x726E6C70,  // 'rnlp'
};

#ifdef __cplusplus
}
#endif
