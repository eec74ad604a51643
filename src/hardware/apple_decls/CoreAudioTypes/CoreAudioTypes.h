// Apple's <CoreAudioTypes/CoreAudioTypes.h> (its CoreAudioBaseTypes.h), the part the project uses:
// the general error, value ranges, buffer lists and time stamps, with Apple's layouts (checked
// below for the 64-bit targets). See MacTypes.h for what this folder holds.
#pragma once

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : OSStatus {
    kAudio_ParamError = -50,
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
typedef struct AudioValueRange AudioValueRange;

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};
typedef struct AudioBuffer AudioBuffer;

// A variable-length record: mNumberBuffers entries follow, however many the one below declares.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

// The type's constants are not used, so not declared.
enum SMPTETimeType : UInt32;
typedef UInt32 SMPTETimeFlags;

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    SMPTETimeType mType;
    SMPTETimeFlags mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};
typedef struct SMPTETime SMPTETime;

// The flags' constants are not used by name (the simulator keeps its own, of the same values).
typedef UInt32 AudioTimeStampFlags;

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    AudioTimeStampFlags mFlags;
    UInt32 mReserved;
};
typedef struct AudioTimeStamp AudioTimeStamp;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Apple's layouts on its 64-bit targets.
static_assert(sizeof(AudioBuffer) == 16 && sizeof(AudioBufferList) == 24, "AudioBufferList layout");
static_assert(sizeof(SMPTETime) == 24, "SMPTETime layout");
static_assert(sizeof(AudioTimeStamp) == 64 && __builtin_offsetof(AudioTimeStamp, mSMPTETime) == 32 &&
                  __builtin_offsetof(AudioTimeStamp, mFlags) == 56,
              "AudioTimeStamp layout");
#endif
