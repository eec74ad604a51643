// The basic Mac integer and real types, as the Core Audio and Core Foundation calls below use them.
// Written from Apple's public reference for the compile check of the Core Audio layer only.
#pragma once

typedef unsigned char UInt8;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef unsigned long long UInt64;
typedef signed long long SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
