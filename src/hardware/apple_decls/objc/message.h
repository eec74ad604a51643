// Apple's <objc/message.h>, the part the project uses: sending a message. As in Apple's header (with
// its default of no old dispatch prototypes), objc_msgSend takes and returns nothing in its
// declaration: every call casts it to the exact function type of the method it sends. See
// MacTypes.h for what this folder holds. Declared only; nothing off macOS defines it.
#pragma once

#include <objc/objc.h>
#include <objc/runtime.h>

#ifdef __cplusplus
extern "C" {
#endif

void objc_msgSend(void);

#ifdef __cplusplus
}
#endif
