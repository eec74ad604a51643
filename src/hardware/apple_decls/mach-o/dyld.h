// Apple's <mach-o/dyld.h>, the part the project uses: the path of the main executable. See
// MacTypes.h for what this folder holds. Declared only; nothing off macOS defines it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
