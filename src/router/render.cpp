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
// channel, and its routes run the contiguous kernel. Output rows start at +0, like the zeroed
// buffer, receive the same adds in the same order, and are transposed back whole.

// Frames per tile while buffers are staged, and the rows of scratch per direction, on the IO
// thread's stack: room for a 64-channel MADI side and an 8-channel interface. Rows lie a little
// more than a tile apart, so that rows of different channels do not share cache sets in step.
constexpr std::int64_t stagedTile = 64;
constexpr std::int64_t rowPitch = stagedTile + 4;
constexpr std::int64_t scratchRows = 72;
// Buffers past this position are never staged; their routes read and write in place.
constexpr std::int64_t maxStagedBuffers = 64;
// Tiles when nothing is staged: contiguous channels want long runs.
constexpr std::int64_t unstagedTile = 1024;

template <class FromPitch, class ToPitch>
inline void transpose4(const float* from, FromPitch fromPitch, float* to, ToPitch toPitch) noexcept {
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

// to[c * toPitch + r] = from[r * fromPitch + c] for r < rows, c < cols. The scratch side's pitch is
// a compile-time constant, which spares the address arithmetic.
template <class FromPitch, class ToPitch>
void transpose(const float* from, std::int64_t rows, std::int64_t cols, FromPitch fromPitch, float* to,
               ToPitch toPitch) noexcept {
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

// The staged buffers of one list. The first route to use a buffer decides: a stride above 1, data
// and rows to spare stage it, anything else leaves it in place for the rest of the cycle. Buffers
// past the list are never staged.
class Staging {
public:
    static constexpr std::int32_t inPlace = -1;
    static constexpr std::int32_t disagrees = -2;  // an output route's stride differs from the staged one

    Staging(const AudioBuffer* list, std::int64_t count) noexcept
        : list_(list), buffers_(std::min(count, maxStagedBuffers)) {
        std::fill_n(stride_, buffers_, 0);
    }

    // The first row for a route that sees the buffer with this stride, or inPlace. A buffer staged
    // by this call has its rows readied for the first tile: gathered for inputs, zeroed for outputs.
    template <bool output>
    std::int32_t rowFor(std::int32_t buffer, std::int32_t stride, float* rows) noexcept {
        if (buffer >= buffers_) return inPlace;
        std::int32_t& known = stride_[buffer];
        if (known == stride) return row_[buffer];
        if (known != 0) return output && known > 0 ? disagrees : inPlace;  // inputs read in place freely
        if (stride == 1 || rows_ + stride > scratchRows || list_[buffer].mData == nullptr) {
            known = inPlace;
            return inPlace;
        }
        known = stride;
        row_[buffer] = std::int32_t(rows_);
        frames_[buffer] = std::int64_t(list_[buffer].mDataByteSize) / (4 * std::int64_t(stride));
        rows_ += stride;
        staged_[count_++] = buffer;
        if constexpr (output)
            std::fill_n(rows + row_[buffer] * rowPitch, stride * rowPitch, 0.0f);
        else
            gatherOne(buffer, 0, rows);
        return row_[buffer];
    }

    // Whole frames of a staged buffer.
    std::int64_t frames(std::int32_t buffer) const noexcept { return frames_[buffer]; }

    // Tile [start, start + stagedTile) of every staged buffer into its rows, and back.
    void gather(std::int64_t start, float* rows) const noexcept {
        for (std::int64_t k = 0; k < count_; ++k) gatherOne(staged_[k], start, rows);
    }
    void clear(float* rows) const noexcept { std::fill_n(rows, rows_ * rowPitch, 0.0f); }
    void scatter(std::int64_t start, const float* rows) const noexcept {
        for (std::int64_t k = 0; k < count_; ++k) {
            const std::int32_t b = staged_[k];
            transpose(rows + row_[b] * rowPitch, stride_[b], framesIn(b, start), Fixed<rowPitch>{},
                      static_cast<float*>(list_[b].mData) + start * stride_[b], std::int64_t(stride_[b]));
        }
    }

private:
    void gatherOne(std::int32_t b, std::int64_t start, float* rows) const noexcept {
        transpose(static_cast<const float*>(list_[b].mData) + start * stride_[b], framesIn(b, start), stride_[b],
                  std::int64_t(stride_[b]), rows + row_[b] * rowPitch, Fixed<rowPitch>{});
    }
    std::int64_t framesIn(std::int32_t b, std::int64_t start) const noexcept {
        return std::clamp<std::int64_t>(frames_[b] - start, 0, stagedTile);
    }

    const AudioBuffer* list_;
    std::int64_t buffers_;
    std::int64_t rows_ = 0;
    std::int64_t count_ = 0;
    std::int32_t stride_[maxStagedBuffers];  // 0: not used yet, inPlace, or the staged stride
    std::int32_t row_[maxStagedBuffers];
    std::int64_t frames_[maxStagedBuffers];
    std::int32_t staged_[maxStagedBuffers];  // in the order staged
};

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

// What one route does in the tiles after the first. Tile [start, ...) of the source is at
// in + start × inAdvance, one sample every inStep; an advance of 0 means a staged row, which holds
// the current tile from its beginning.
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

// One cycle of one table: which buffers are staged, the scratch rows, and the routes still to
// finish after the first tile. Lives on the IO thread's stack for the length of the cycle.
class Mixer {
public:
    Mixer(const Route* routes, std::int64_t routeCount, float* peaks, const AudioBufferList& input,
          AudioBufferList& output) noexcept
        : routes_(routes),
          routeCount_(routeCount),
          peaks_(peaks),
          output_(output),
          in_(input.mBuffers),  // variable-length records: their buffers are indexed through pointers
          out_(output.mBuffers),
          inCount_(input.mNumberBuffers),
          outCount_(output.mNumberBuffers),
          stagedIn_(in_, inCount_),
          stagedOut_(out_, outCount_) {}

    // Tiles of frames, every route over one tile before the next, so that a long cycle's channels
    // stay in cache while all their routes visit them. Each output sample still receives its
    // routes in table order. The first tile is mixed while the table is read; only routes longer
    // than a tile are kept, as jobs, for the tiles after it.
    void run() noexcept {
        // Strides are at least 1, so their bitwise or is 1 only when both are.
        const bool interleaved = std::any_of(routes_, routes_ + routeCount_,
                                             [](const Route& r) { return (r.inStride | r.outStride) != 1; });
        if (!interleaved) {
            tile_ = unstagedTile;
            firstTile<false>();
        } else {
            tile_ = stagedTile;
            float saved[maxRoutes];
            std::copy_n(peaks_, routeCount_, saved);
            if (!firstTile<true>()) {
                // Routes disagree about an output buffer's stride, which one transposition cannot
                // serve: the cycle starts over with every buffer in place.
                std::copy_n(saved, routeCount_, peaks_);
                silenceOutputs(output_);
                stagedIn_ = Staging(in_, 0);
                stagedOut_ = Staging(out_, 0);
                jobCount_ = 0;
                firstTile<false>();
            }
        }
        for (std::int64_t start = tile_; jobCount_ > 0; start += tile_) {
            stagedIn_.gather(start, inRows_);
            stagedOut_.clear(outRows_);
            std::int64_t left = 0;  // jobs that go on past this tile move to the front, in order
            for (std::int64_t k = 0; k < jobCount_; ++k) {
                const Job& job = jobs_[k];
                mix(job.in + start * job.inAdvance, job.inStep, job.out + start * job.outAdvance, job.outStep,
                    std::min(job.frames - start, tile_), peaks_[job.slot]);
                if (job.frames > start + tile_) jobs_[left++] = job;
            }
            stagedOut_.scatter(start, outRows_);
            jobCount_ = left;
        }
    }

private:
    // False when an output route disagrees with a staged buffer's stride; the cycle is then unfinished.
    template <bool staging>
    bool firstTile() noexcept {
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
            // A dropped route's peak slot is never touched.
            if (r.valid == 0) continue;
            std::int32_t inRow = Staging::inPlace;
            std::int32_t outRow = Staging::inPlace;
            if constexpr (staging) {
                inRow = stagedIn_.rowFor<false>(r.inBuffer, r.inStride, inRows_);
                outRow = stagedOut_.rowFor<true>(r.outBuffer, r.outStride, outRows_);
                if (outRow == Staging::disagrees) return false;
                if ((inRow | outRow) >= 0) {
                    // Both ends staged, as between two interleaved devices; staged buffers are in
                    // the lists and have data, and their rows hold whole frames only.
                    const std::int64_t frames =
                        std::min(stagedIn_.frames(r.inBuffer), stagedOut_.frames(r.outBuffer));
                    const float* in = inRows_ + (inRow + r.inChannel) * rowPitch;
                    float* out = outRows_ + (outRow + r.outChannel) * rowPitch;
                    peaks[i] = mixContiguous(in, out, std::min(frames, tile), peaks[i]);
                    if (frames > tile) jobs_[jobCount_++] = {in, out, 1, 1, 0, 0, frames, i};
                    continue;
                }
            }
            // Buffers missing this cycle: skipped, and the peak slot left alone.
            if (r.inBuffer >= inCount || r.outBuffer >= outCount) continue;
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
                    jobs_[jobCount_++] = {static_cast<const float*>(src.mData), static_cast<float*>(dst.mData), 1, 1,
                                          1, 1, frames, i};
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
            if (inRow >= 0) {
                in = inRows_ + (inRow + r.inChannel) * rowPitch;
                inStep = 1;
                inAdvance = 0;
            }
            if (outRow >= 0) {
                out = outRows_ + (outRow + r.outChannel) * rowPitch;
                outStep = 1;
                outAdvance = 0;
            }
            mix(in, inStep, out, outStep, std::min(frames, tile), peaks[i]);
            if (frames > tile) jobs_[jobCount_++] = {in, out, inStep, outStep, inAdvance, outAdvance, frames, i};
        }
        stagedOut_.scatter(0, outRows_);
        return true;
    }

    [[gnu::always_inline]] static void mix(const float* in, std::int64_t inStep, float* out, std::int64_t outStep,
                                           std::int64_t frames, float& peak) noexcept {
        peak = inStep == 1 && outStep == 1 ? mixContiguous(in, out, frames, peak)
                                           : mixStrided(in, inStep, out, outStep, frames, peak);
    }

    const Route* routes_;
    std::int64_t routeCount_;
    float* peaks_;
    AudioBufferList& output_;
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
    float inRows_[scratchRows * rowPitch];
    float outRows_[scratchRows * rowPitch];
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
