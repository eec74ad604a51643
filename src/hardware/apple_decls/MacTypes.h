// Apple's <MacTypes.h>, the part the project uses: the basic integer and real types, with the
// widths Apple gives them on its 64-bit targets (arm64 and x86_64).
//
// This folder declares, off macOS, exactly what Apple's macOS SDK declares under the same names:
// the same values, the same types, the same layouts, and nothing that the SDK does not declare. The
// ordinary build everywhere but macOS compiles against it, and so does the macOS compile check
// (tests/macos_check/, `make macos-check`). Written from Apple's public reference; C++ only. When
// the code needs another name, add it here in the header that declares it on macOS, with Apple's
// value and type.
#pragma once

typedef unsigned char UInt8;
typedef unsigned short UInt16;
typedef signed short SInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef signed long long SInt64;
typedef unsigned long long UInt64;
typedef float Float32;
typedef double Float64;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;
