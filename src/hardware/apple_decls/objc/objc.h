// Apple's <objc/objc.h>, the part the project uses: the types of classes, objects and selectors,
// BOOL, and registering a selector. See MacTypes.h for what this folder holds. Declared only;
// nothing off macOS defines these functions.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct objc_class* Class;
struct objc_object {
    Class isa;
};
typedef struct objc_object* id;
typedef struct objc_selector* SEL;

// BOOL is bool on arm64 and signed char on x86_64. Apple's header follows the compiler's
// __OBJC_BOOL_IS_BOOL, which Apple's clang sets so for macOS; off macOS that macro describes another
// system (clang sets it to 0 for Linux on arm64 too), so the architecture decides here.
#if defined(__aarch64__) || defined(__arm64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif

SEL sel_registerName(const char* str);

#ifdef __cplusplus
}
#endif
