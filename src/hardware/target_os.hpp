// Which system the code is built for. AUDIO_ROUTER_MACOS (0 or 1) selects the macOS code: Core Audio,
// the clock without clock_nanosleep. It follows the compiler's target unless set:
// the macOS compile check sets it to 1 to compile that code elsewhere, against the declarations in
// src/hardware/apple_decls/ (never linked). Branch on it, never on __APPLE__ itself, so that the check
// sees every macOS branch.
#pragma once

#ifndef AUDIO_ROUTER_MACOS
#if defined(__APPLE__)
#define AUDIO_ROUTER_MACOS 1
#else
#define AUDIO_ROUTER_MACOS 0
#endif
#endif
