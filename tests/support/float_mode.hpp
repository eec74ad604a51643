// The calling thread's floating-point mode, as the render leaves it: it sets flush-to-zero and
// denormals-are-zero on the thread that runs it, for good, as it may on the IO thread. A test that
// renders on its own thread puts the mode back, so that later tests on that thread see a plain one.
#pragma once

#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#if defined(__SSE__)
inline std::uint64_t floatMode() { return _mm_getcsr(); }
inline void setFloatMode(std::uint64_t mode) { _mm_setcsr(static_cast<unsigned int>(mode)); }
inline constexpr std::uint64_t flushBits = 0x8000u | 0x0040u;  // MXCSR: FTZ, DAZ
#elif defined(__aarch64__)
inline std::uint64_t floatMode() {
    std::uint64_t mode;
    __asm__ volatile("mrs %0, fpcr" : "=r"(mode));
    return mode;
}
inline void setFloatMode(std::uint64_t mode) { __asm__ volatile("msr fpcr, %0" : : "r"(mode)); }
inline constexpr std::uint64_t flushBits = std::uint64_t(1) << 24;  // FPCR.FZ
#else
inline std::uint64_t floatMode() { return 0; }
inline void setFloatMode(std::uint64_t) {}
inline constexpr std::uint64_t flushBits = 0;
#endif

// Whether denormals count as zero on the calling thread.
inline bool flushesDenormals() { return flushBits != 0 && (floatMode() & flushBits) == flushBits; }

// Puts the thread's mode back as it was when made.
class SavedFloatMode {
public:
    SavedFloatMode() : mode_(floatMode()) {}
    ~SavedFloatMode() { setFloatMode(mode_); }
    SavedFloatMode(const SavedFloatMode&) = delete;
    SavedFloatMode& operator=(const SavedFloatMode&) = delete;

private:
    std::uint64_t mode_;
};
