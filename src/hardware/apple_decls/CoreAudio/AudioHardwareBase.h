// Apple's <CoreAudio/AudioHardwareBase.h>, the part the project uses: object ids and property
// addresses, the hardware errors, and the properties of objects and devices. See MacTypes.h for what
// this folder holds.
//
// Apple declares its constants in anonymous enums with a fixed underlying type; each enum here
// mirrors one of Apple's, with its type and the subset of its constants the code uses, so that the
// constants' types (and which of them share a type) are Apple's too.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
typedef struct AudioObjectPropertyAddress AudioObjectPropertyAddress;

enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746F70,        // 'stop'
    kAudioHardwareUnspecifiedError = 0x77686174,       // 'what'
    kAudioHardwareUnknownPropertyError = 0x77686F3F,   // 'who?'
    kAudioHardwareBadPropertySizeError = 0x2173697A,   // '!siz'
    kAudioHardwareIllegalOperationError = 0x6E6F7065,  // 'nope'
    kAudioHardwareBadObjectError = 0x216F626A,         // '!obj'
    kAudioHardwareBadDeviceError = 0x21646576,         // '!dev'
    kAudioDevicePermissionsError = 0x21686F67,         // '!hog'
};

enum : AudioObjectID {
    kAudioObjectUnknown = 0,
};

enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,  // 'outp'
    kAudioObjectPropertyElementMain = 0,
};

// The wildcards, which match any value when a listener is registered
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeWildcard = 0x2A2A2A2A,  // '****'
};

// AudioObject properties
enum : AudioObjectPropertySelector {
    kAudioObjectPropertyName = 0x6C6E616D,  // 'lnam'
};

// Transport types. Apple has none for PCI Express (PCI is 'pci ').
enum : UInt32 {
    kAudioDeviceTransportTypeAggregate = 0x67727570,  // 'grup'
};

// AudioDevice properties (the base set)
enum : AudioObjectPropertySelector {
    kAudioDevicePropertyDeviceUID = 0x75696420,          // 'uid '
    kAudioDevicePropertyTransportType = 0x7472616E,      // 'tran'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,      // 'livn'
    kAudioDevicePropertyLatency = 0x6C746E63,            // 'ltnc'
    kAudioDevicePropertySafetyOffset = 0x73616674,       // 'saft'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,  // 'nsrt'
};

#ifdef __cplusplus
}
#endif
