// The Core Audio types and constants the router uses. They come from <CoreAudio/AudioHardware.h>
// on every system: on macOS Apple's own header, elsewhere our declarations of the same names, values
// and layouts (src/hardware/apple_decls/), so that the render code and the property reads compile
// unchanged on both, and the build here already checks them as a Mac build would.
#pragma once

#include <CoreAudio/AudioHardware.h>
