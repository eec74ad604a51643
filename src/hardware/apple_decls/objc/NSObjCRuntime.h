// Apple's <objc/NSObjCRuntime.h>, the part the project uses: NSInteger, with the width Apple gives it
// on its 64-bit targets. See MacTypes.h for what this folder holds.
#pragma once

#include <objc/objc.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;
