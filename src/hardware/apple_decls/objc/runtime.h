// Apple's <objc/runtime.h>, the part the project uses: looking a class up by name. See MacTypes.h
// for what this folder holds. Declared only; nothing off macOS defines these functions.
#pragma once

#include <objc/objc.h>

#ifdef __cplusplus
extern "C" {
#endif

Class objc_getClass(const char* name);

#ifdef __cplusplus
}
#endif
