// Apple's <os/lock.h>, the part the project uses: os_unfair_lock. See MacTypes.h for what this folder
// holds. Declared only; nothing off macOS defines these functions.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_unfair_lock_s {
    uint32_t _os_unfair_lock_opaque;
} os_unfair_lock, *os_unfair_lock_t;

#define OS_UNFAIR_LOCK_INIT (os_unfair_lock{})

__attribute__((__nothrow__)) void os_unfair_lock_lock(os_unfair_lock_t lock);
__attribute__((__nothrow__, __warn_unused_result__)) bool os_unfair_lock_trylock(os_unfair_lock_t lock);
__attribute__((__nothrow__)) void os_unfair_lock_unlock(os_unfair_lock_t lock);

#ifdef __cplusplus
}
#endif
