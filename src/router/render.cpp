#include "router/render.hpp"

#include "router/router.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

// Everything below runs on the IO thread: it allocates nothing, blocks on nothing and looks
// nothing up; its only memory beyond the buffers, the table and the peaks is on the stack.

namespace {

// ---------------------------------------------------------------------------------------------
// Vectors: the compiler's generic ones, which map onto SSE or AVX on x86 and NEON on ARM, so one
// portable kernel is vectorised on every target without intrinsics.

#if defined(__AVX__)
constexpr int vectorBytes = 32;
#else
constexpr int vectorBytes = 16;
#endif
using Samples = float __attribute__((vector_size(vectorBytes)));
using SampleBits = std::int32_t __attribute__((vector_size(vectorBytes)));
constexpr int width = vectorBytes / int(sizeof(float));
using Quad = float __attribute__((vector_size(16)));  // the unit of transposition

template <class V>
inline V load(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);  // unaligned; one vector load
    return v;
}

template <class V>
inline void store(float* p, V v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------------------------
// Mixing one route over a run of frames: each sample is added into the destination, and the
// peak is raised by the largest magnitude. Only |s| > peak raises it, which is false for NaN, so
// maxima taken in any order and combined give the same bits as one taken sample by sample.

inline float raise(float peak, float s) noexcept {
    const float magnitude = std::fabs(s);
    return magnitude > peak ? magnitude : peak;
}

inline Samples raise(Samples peak, Samples s) noexcept {
    const Samples magnitude = std::bit_cast<Samples>(std::bit_cast<SampleBits>(s) & 0x7fffffff);
    return magnitude > peak ? magnitude : peak;
}

// Independent running maxima: a single one makes the peak update one long dependency chain
// (about two cycles a sample).
constexpr int accumulators = 4;
constexpr int blockFrames = width * accumulators;
// A 64-frame run in one unrolled pass, so the compiler can keep the maxima in any registers.
constexpr int unrolledFrames = std::max(64, blockFrames);

inline void mixVector(const float* src, float* dst, Samples& maximum) noexcept {
    const Samples s = load<Samples>(src);
    store(dst, load<Samples>(dst) + s);
    maximum = raise(maximum, s);
}

// The largest lane; maxima are never NaN, so any pairing gives the same bits.
inline float highest(Samples m) noexcept {
#if defined(__AVX__)
    const Samples halves = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
    m = m > halves ? m : halves;
    const Samples pairs = __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5);
#else
    const Samples pairs = __builtin_shufflevector(m, m, 2, 3, 0, 1);
#endif
    m = m > pairs ? m : pairs;
    return m[0] > m[1] ? m[0] : m[1];
}

// Both channels contiguous: a one-channel buffer, or a staged row. Frames is a plain count or a
// std::integral_constant, for which the compiler drops the loop control and the tails.
template <class Frames>
inline float mixRun(const float* src, float* dst, Frames frames, float peak) noexcept {
    // Lanes start at +0 and only ever hold magnitudes, so folding them into the peak at the end
    // changes nothing.
    Samples maxima[accumulators] = {};
    std::int64_t j = 0;
    for (; j + unrolledFrames <= frames; j += unrolledFrames)
        for (int v = 0; v < unrolledFrames / width; ++v)
            mixVector(src + j + v * width, dst + j + v * width, maxima[v % accumulators]);
    for (; j + blockFrames <= frames; j += blockFrames)
        for (int a = 0; a < accumulators; ++a) mixVector(src + j + a * width, dst + j + a * width, maxima[a]);
    for (; j + width <= frames; j += width) mixVector(src + j, dst + j, maxima[0]);
    for (; j < frames; ++j) {
        dst[j] += src[j];
        peak = raise(peak, src[j]);
    }
    for (int a = 1; a < accumulators; ++a) maxima[0] = maxima[a] > maxima[0] ? maxima[a] : maxima[0];
    const float lanes = highest(maxima[0]);
    return lanes > peak ? lanes : peak;
}

template <std::int64_t n>
using Fixed = std::integral_constant<std::int64_t, n>;

[[gnu::always_inline]] inline float mixContiguous(const float* src, float* dst, std::int64_t frames,
                                                  float peak) noexcept {
    // Common cycle and tile lengths get a copy with the count built in.
    switch (frames) {
    case 16: return mixRun(src, dst, Fixed<16>{}, peak);
    case 32: return mixRun(src, dst, Fixed<32>{}, peak);
    case 64: return mixRun(src, dst, Fixed<64>{}, peak);
    default: return mixRun(src, dst, frames, peak);
    }
}

// Every stride-th sample from the channel on: scalar, since a channel's samples lie apart.
float mixStrided(const float* src, std::int64_t inStride, float* dst, std::int64_t outStride, std::int64_t frames,
                 float peak) noexcept {
    float maxima[accumulators];
    std::fill_n(maxima, accumulators, peak);
    std::int64_t j = 0;
    for (; j + accumulators <= frames; j += accumulators)
        for (int a = 0; a < accumulators; ++a) {
            const float s = src[(j + a) * inStride];
            dst[(j + a) * outStride] += s;
            maxima[a] = raise(maxima[a], s);
        }
    for (; j < frames; ++j) {
        const float s = src[j * inStride];
        dst[j * outStride] += s;
        peak = raise(peak, s);
    }
    for (const float m : maxima) peak = m > peak ? m : peak;
    return peak;
}

// ---------------------------------------------------------------------------------------------
// Staging. A channel of an interleaved buffer has one sample per frame, a stride apart, so a
// route over it touches a cache line per sample and cannot use vectors. Instead, each tile of
// frames of an interleaved buffer is transposed into scratch rows, one contiguous row per
// channel, and every route runs the contiguous kernel. Output rows start at +0, like the zeroed
// buffer, receive the same adds in the same order, and are transposed back whole.

// Scratch per direction, on the IO thread's stack (18 KB: 72 channels of 64 frames); it bounds
// the staged channels and sets the tile.
constexpr std::int64_t scratchFloats = 72 * 64;
constexpr std::int64_t minStagedTile = 16;
constexpr std::int64_t maxStagedTile = 64;
constexpr std::int64_t maxStagedRows = scratchFloats / minStagedTile;
// Buffers past this position are never staged; their routes read and write in place.
constexpr std::int64_t maxStagedBuffers = 64;
// Tiles when nothing is staged: contiguous channels want long runs.
constexpr std::int64_t unstagedTile = 1024;

inline void transpose4(const float* from, std::int64_t fromPitch, float* to, std::int64_t toPitch) noexcept {
    const Quad r0 = load<Quad>(from), r1 = load<Quad>(from + fromPitch), r2 = load<Quad>(from + 2 * fromPitch),
               r3 = load<Quad>(from + 3 * fromPitch);
    const Quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const Quad t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const Quad t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    store(to, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
    store(to + toPitch, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
    store(to + 2 * toPitch, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
    store(to + 3 * toPitch, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
}

// to[c * toPitch + r] = from[r * fromPitch + c] for r < rows, c < cols.
void transpose(const float* from, std::int64_t rows, std::int64_t cols, std::int64_t fromPitch, float* to,
               std::int64_t toPitch) noexcept {
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        std::int64_t c = 0;
        for (; c + 4 <= cols; c += 4) transpose4(from + r * fromPitch + c, fromPitch, to + c * toPitch + r, toPitch);
        for (; c < cols; ++c)
            for (std::int64_t k = r; k < r + 4; ++k) to[c * toPitch + k] = from[k * fromPitch + c];
    }
    for (; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) to[c * toPitch + r] = from[r * fromPitch + c];
}

// Which buffers of one list are staged this cycle, and where their rows begin.
class Staging {
public:
    Staging(const AudioBuffer* list, std::int64_t count) noexcept
        : list_(list), buffers_(std::min(count, maxStagedBuffers)) {
        std::fill_n(stride_, buffers_, 0);
        std::fill_n(row_, buffers_, -1);
    }

    // A route uses the buffer with this stride. A buffer that routes see with different strides
    // is never staged: one transposition could not serve them all.
    void use(std::int32_t buffer, std::int32_t stride) noexcept {
        if (buffer >= buffers_) return;
        std::int32_t& known = stride_[buffer];
        known = known == 0 || known == stride ? stride : -1;
    }

    // Rows for every interleaved buffer in use, in list order, as long as they fit.
    void assignRows() noexcept {
        for (std::int64_t b = 0; b < buffers_; ++b) {
            const std::int32_t stride = stride_[b];
            if (stride <= 1 || list_[b].mData == nullptr || rows_ + stride > maxStagedRows) continue;
            row_[b] = std::int32_t(rows_);
            rows_ += stride;
            frames_ = std::max(frames_, wholeFrames(b));
        }
    }

    // The first row of a staged buffer, or -1.
    std::int32_t row(std::int32_t buffer) const noexcept { return buffer < buffers_ ? row_[buffer] : -1; }
    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t frames() const noexcept { return frames_; }  // of the longest staged buffer

    // Tile [start, start + tile) of every staged buffer into its rows, rows `pitch` floats apart.
    void gather(std::int64_t start, std::int64_t tile, float* rows, std::int64_t pitch) const noexcept {
        for (std::int64_t b = 0; b < buffers_; ++b)
            if (row_[b] >= 0)
                transpose(static_cast<const float*>(list_[b].mData) + start * stride_[b], framesIn(b, start, tile),
                          stride_[b], stride_[b], rows + row_[b] * pitch, pitch);
    }

    // And back, over whole frames of every staged buffer.
    void scatter(std::int64_t start, std::int64_t tile, const float* rows, std::int64_t pitch) const noexcept {
        for (std::int64_t b = 0; b < buffers_; ++b)
            if (row_[b] >= 0)
                transpose(rows + row_[b] * pitch, stride_[b], framesIn(b, start, tile), pitch,
                          static_cast<float*>(list_[b].mData) + start * stride_[b], stride_[b]);
    }

private:
    std::int64_t wholeFrames(std::int64_t b) const noexcept {
        return std::int64_t(list_[b].mDataByteSize) / (4 * std::int64_t(stride_[b]));
    }
    std::int64_t framesIn(std::int64_t b, std::int64_t start, std::int64_t tile) const noexcept {
        return std::clamp<std::int64_t>(wholeFrames(b) - start, 0, tile);
    }

    const AudioBuffer* list_;
    std::int64_t buffers_;
    std::int64_t rows_ = 0;
    std::int64_t frames_ = 0;
    std::int32_t stride_[maxStagedBuffers];  // 0: unused, -1: strides disagree
    std::int32_t row_[maxStagedBuffers];
};

// Frames per tile: as many as the scratch holds for the staged channels, spread evenly over the
// cycle, in whole vectors.
std::int64_t tileFrames(const Staging& in, const Staging& out) noexcept {
    const std::int64_t rows = std::max(in.rows(), out.rows());
    if (rows == 0) return unstagedTile;
    const std::int64_t most = std::min(maxStagedTile, scratchFloats / rows / width * width);
    const std::int64_t tiles = (std::max(in.frames(), out.frames()) + most - 1) / most;
    if (tiles <= 1) return most;
    return ((std::max(in.frames(), out.frames()) + tiles - 1) / tiles + width - 1) / width * width;
}

// Whole frames in a buffer of the given stride. Routes mostly share a buffer and stride with the
// route before them, so the last division is kept rather than repeated for each.
class FrameCount {
public:
    std::int64_t operator()(UInt32 bytes, std::int32_t stride) noexcept {
        if (stride == 1) return bytes / 4;
        if (bytes != bytes_ || stride != stride_) {
            bytes_ = bytes;
            stride_ = stride;
            frames_ = std::int64_t(bytes) / (4 * std::int64_t(stride));
        }
        return frames_;
    }

private:
    UInt32 bytes_ = 0;
    std::int32_t stride_ = 1;
    std::int64_t frames_ = 0;
};

// What one route does this cycle, settled once for all tiles. Tile [start, ...) of the source is
// at in + start × inAdvance, one sample every inStep; an advance of 0 means a staged row, which
// holds the current tile from its beginning.
struct Job {
    const float* in;
    float* out;
    std::int32_t inStep;
    std::int32_t outStep;
    std::int32_t inAdvance;
    std::int32_t outAdvance;
    std::int64_t frames;
    std::int64_t slot;
};

class Mixer {
public:
    Mixer(const Route* routes, std::int64_t routeCount, float* peaks, const AudioBufferList& input,
          AudioBufferList& output) noexcept
        : routes_(routes),
          routeCount_(routeCount),
          peaks_(peaks),
          in_(input.mBuffers),  // variable-length records: their buffers are indexed through pointers
          out_(output.mBuffers),
          inCount_(input.mNumberBuffers),
          outCount_(output.mNumberBuffers),
          stagedIn_(in_, inCount_),
          stagedOut_(out_, outCount_) {
        // Strides are at least 1, so their bitwise or is 1 only when both are.
        if (std::any_of(routes, routes + routeCount, [](const Route& r) { return (r.inStride | r.outStride) != 1; })) {
            for (std::int64_t i = 0; i < routeCount; ++i)
                if (routes[i].valid != 0) {
                    stagedIn_.use(routes[i].inBuffer, routes[i].inStride);
                    stagedOut_.use(routes[i].outBuffer, routes[i].outStride);
                }
            stagedIn_.assignRows();
            stagedOut_.assignRows();
        }
        tile_ = tileFrames(stagedIn_, stagedOut_);
    }

    // Tiles of frames, every route over one tile before the next, so that a long cycle's channels
    // stay in cache while all their routes visit them. Each output sample still receives its
    // routes in table order. The first tile is mixed while the table is read; only routes longer
    // than a tile are kept, as jobs, for the tiles after it.
    void run() noexcept {
        if (stagedIn_.rows() + stagedOut_.rows() == 0)
            firstTile<false>();
        else
            firstTile<true>();
        for (std::int64_t start = tile_; jobCount_ > 0; start += tile_) {
            beginTile(start);
            std::int64_t left = 0;  // jobs that go on past this tile move to the front, in order
            for (std::int64_t k = 0; k < jobCount_; ++k) {
                const Job& job = jobs_[k];
                mix(job.in + start * job.inAdvance, job.inStep, job.out + start * job.outAdvance, job.outStep,
                    std::min(job.frames - start, tile_), peaks_[job.slot]);
                if (job.frames > start + tile_) jobs_[left++] = job;
            }
            endTile(start);
            jobCount_ = left;
        }
    }

private:
    template <bool staging>
    void firstTile() noexcept {
        beginTile(0);
        // Locals, so the compiler keeps them in registers across the kernels.
        const AudioBuffer* const inBuffers = in_;
        const AudioBuffer* const outBuffers = out_;
        const std::int64_t inCount = inCount_;
        const std::int64_t outCount = outCount_;
        const std::int64_t tile = tile_;
        float* const peaks = peaks_;
        FrameCount inFrames;
        FrameCount outFrames;
        for (std::int64_t i = 0; i < routeCount_; ++i) {
            const Route& r = routes_[i];
            // Dropped, or buffers missing this cycle: skipped, and the peak slot left alone.
            if (r.valid == 0 || r.inBuffer >= inCount || r.outBuffer >= outCount) continue;
            const AudioBuffer& src = inBuffers[r.inBuffer];
            const AudioBuffer& dst = outBuffers[r.outBuffer];
            if (src.mData == nullptr || dst.mData == nullptr) continue;

            // A partial frame at the end of a buffer is not used, so no index leaves its buffer.
            if (!staging && (r.inStride | r.outStride) == 1) {
                // One channel per buffer at both ends, so both channels are 0.
                const std::int64_t frames = std::min(src.mDataByteSize, dst.mDataByteSize) / 4;
                peaks[i] = mixContiguous(static_cast<const float*>(src.mData), static_cast<float*>(dst.mData),
                                         std::min(frames, tile), peaks[i]);
                if (frames > tile)
                    jobs_[jobCount_++] = {static_cast<const float*>(src.mData), static_cast<float*>(dst.mData), 1, 1, 1, 1,
                                          frames, i};
                continue;
            }
            const std::int64_t frames =
                std::min(inFrames(src.mDataByteSize, r.inStride), outFrames(dst.mDataByteSize, r.outStride));
            const float* in = static_cast<const float*>(src.mData) + r.inChannel;
            float* out = static_cast<float*>(dst.mData) + r.outChannel;
            std::int32_t inStep = r.inStride;
            std::int32_t outStep = r.outStride;
            std::int32_t inAdvance = inStep;
            std::int32_t outAdvance = outStep;
            if constexpr (staging) {
                if (const std::int32_t row = stagedIn_.row(r.inBuffer); row >= 0) {
                    in = inRows_ + (row + r.inChannel) * tile;
                    inStep = 1;
                    inAdvance = 0;
                }
                if (const std::int32_t row = stagedOut_.row(r.outBuffer); row >= 0) {
                    out = outRows_ + (row + r.outChannel) * tile;
                    outStep = 1;
                    outAdvance = 0;
                }
            }
            mix(in, inStep, out, outStep, std::min(frames, tile), peaks[i]);
            if (frames > tile) jobs_[jobCount_++] = {in, out, inStep, outStep, inAdvance, outAdvance, frames, i};
        }
        endTile(0);
    }

    void beginTile(std::int64_t start) noexcept {
        stagedIn_.gather(start, tile_, inRows_, tile_);
        std::fill_n(outRows_, stagedOut_.rows() * tile_, 0.0f);
    }

    void endTile(std::int64_t start) noexcept { stagedOut_.scatter(start, tile_, outRows_, tile_); }

    [[gnu::always_inline]] static void mix(const float* in, std::int64_t inStep, float* out, std::int64_t outStep,
                                           std::int64_t frames, float& peak) noexcept {
        peak = inStep == 1 && outStep == 1 ? mixContiguous(in, out, frames, peak)
                                           : mixStrided(in, inStep, out, outStep, frames, peak);
    }

    const Route* routes_;
    std::int64_t routeCount_;
    float* peaks_;
    const AudioBuffer* in_;
    const AudioBuffer* out_;
    std::int64_t inCount_;
    std::int64_t outCount_;
    Staging stagedIn_;
    Staging stagedOut_;
    std::int64_t tile_ = 0;
    std::int64_t jobCount_ = 0;
    // Left unset: only what this cycle writes first is read.
    Job jobs_[maxRoutes];
    float inRows_[scratchFloats];
    float outRows_[scratchFloats];
};

}  // namespace

void silenceOutputs(AudioBufferList& output) noexcept {
    AudioBuffer* buffers = output.mBuffers;
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b)
        if (buffers[b].mData != nullptr) std::memset(buffers[b].mData, 0, buffers[b].mDataByteSize);
}

void renderRoutes(const Route* routes, std::int64_t routeCount, float* peaks, const AudioBufferList& input,
                  AudioBufferList& output) noexcept {
    Mixer(routes, std::min(routeCount, maxRoutes), peaks, input, output).run();
}

CycleResult renderCycle(RouterLock& lock, const std::unique_ptr<Route[]>& routes, const std::int64_t& routeCount,
                        float* peaks, const AudioBufferList* input, AudioBufferList* output) noexcept {
    if (output == nullptr) return CycleResult::noOutput;
    // Before the try-lock, so a cycle that cannot follow the table plays silence, not stale audio.
    silenceOutputs(*output);
    if (input == nullptr) return CycleResult::noInput;
    // Never waits: a busy lock means setRoutes or the level reporter holds it for a moment.
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) return CycleResult::lockBusy;
    renderRoutes(routes.get(), routeCount, peaks, *input, *output);
    return CycleResult::mixed;
}

void Router::render(const AudioBufferList* input, AudioBufferList* output) noexcept {
    if (renderCycle(*lock_, routes_, routeCount_, peaks_.get(), input, output) == CycleResult::lockBusy)
        busyCycles_.fetch_add(1, std::memory_order_relaxed);  // lock-free: no system call
}

OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
    // The client data is the process's Router, which outlives every IO procedure.
    static_cast<Router*>(clientData)->render(input, output);
    return kAudioHardwareNoError;
}
