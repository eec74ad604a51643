#include "router/render.hpp"

#include "router/route_gain.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE__)
#include <immintrin.h>
#endif

// Everything below runs on the IO thread: it allocates nothing, blocks on nothing and looks
// nothing up; its only memory beyond the buffers, the plan, the peaks and the crosspoints is on the
// stack.

namespace {

// ---------------------------------------------------------------------------------------------
// Vectors: the compiler's generic ones, which map onto SSE or AVX on x86 and NEON on ARM, so one
// portable kernel is vectorised on every target; the one intrinsic is x86's maximum (larger, below).

#if defined(__AVX__)
constexpr int vectorBytes = 32;
#else
constexpr int vectorBytes = 16;
#endif
using Samples = float __attribute__((vector_size(vectorBytes)));
using SampleBits = std::int32_t __attribute__((vector_size(vectorBytes)));
constexpr int width = vectorBytes / int(sizeof(float));
using Quad = float __attribute__((vector_size(16)));  // the unit of transposition
#if defined(__AVX__)
constexpr Samples laneNumbers = {0, 1, 2, 3, 4, 5, 6, 7};
#else
constexpr Samples laneNumbers = {0, 1, 2, 3};
#endif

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
// Mixing one route over a run of frames: each sample, times the route's gain, is added into the
// destination, and the peak is raised by the largest magnitude of the source (before the gain). A
// NaN counts as an infinite sample, the loudest, so that the meter shows it: the magnitude is
// min(|s|, ∞), which is ∞ for NaN, and only a larger one raises the peak. So maxima taken in any
// order and combined give the same bits as one taken sample by sample.
//
// The first route into a channel stores +0 + g × s rather than adding to a silenced buffer: the
// same bits (−0 becomes +0, a signalling NaN is quietened) without reading the destination.

constexpr float infinity = std::numeric_limits<float>::infinity();

inline float raise(float peak, float s) noexcept {
    const float magnitude = std::fabs(s) < infinity ? std::fabs(s) : infinity;
    return magnitude > peak ? magnitude : peak;
}

// a > b ? a : b and a < b ? a : b, lane by lane, so a NaN in a gives b. x86's max and min
// instructions are exactly that, but compilers write the vector form as a compare and a blend;
// elsewhere the plain form.
inline Quad larger(Quad a, Quad b) noexcept {
#if defined(__SSE__)
    return _mm_max_ps(a, b);
#else
    return a > b ? a : b;
#endif
}
inline Quad smaller(Quad a, Quad b) noexcept {
#if defined(__SSE__)
    return _mm_min_ps(a, b);
#else
    return a < b ? a : b;
#endif
}
#if defined(__AVX__)
inline Samples larger(Samples a, Samples b) noexcept { return _mm256_max_ps(a, b); }
inline Samples smaller(Samples a, Samples b) noexcept { return _mm256_min_ps(a, b); }
#endif

inline Samples raise(Samples peak, Samples s) noexcept {
    const Samples magnitude = std::bit_cast<Samples>(std::bit_cast<SampleBits>(s) & 0x7fffffff);
    return larger(smaller(magnitude, Samples{} + infinity), peak);
}

// ---------------------------------------------------------------------------------------------
// Samples that are not finite. A NaN or an infinity must never reach a converter, which would play
// it at full scale. A mix holds one only if a source sample is one, or is so large that a sum
// leaves the float range: every gain is at most maxGainDb, 16 times at most, and a channel sums at
// most maxCrosspoints routes, so a source below finiteBound keeps every sum finite. The peaks say
// whether a cycle's sources stayed below it (a NaN counts as infinite); only when they did not are
// the outputs looked at sample by sample, and what is not finite there written as 0.

constexpr float finiteBound = 1e34f;
static_assert(maxGainDb <= 24.0 && double(finiteBound) * maxCrosspoints * 16.0 < double(std::numeric_limits<float>::max()));

// Whether any of the peaks exceeds the bound.
bool anyAbove(const float* peaks, std::int64_t count, float bound) noexcept {
    SampleBits above{};
    std::int64_t k = 0;
    for (; k + width <= count; k += width) above |= load<Samples>(peaks + k) > bound;
    bool any = false;
    for (int lane = 0; lane < width; ++lane) any = any || above[lane] != 0;
    for (; k < count; ++k) any = any || peaks[k] > bound;
    return any;
}

// Writes each sample that is not finite as 0; how many there were.
[[gnu::noinline]] std::uint64_t zeroInvalid(float* samples, std::int64_t count) noexcept {
    std::uint64_t invalid = 0;
    for (std::int64_t k = 0; k < count; ++k)
        if (!std::isfinite(samples[k])) {
            samples[k] = 0.0f;
            ++invalid;
        }
    return invalid;
}

// Every output buffer with data, sample by sample.
std::uint64_t zeroInvalidOutputs(AudioBufferList& output) noexcept {
    std::uint64_t invalid = 0;
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b)
        if (output.mBuffers[b].mData != nullptr)
            invalid += zeroInvalid(static_cast<float*>(output.mBuffers[b].mData), output.mBuffers[b].mDataByteSize / 4);
    return invalid;
}

// What a route contributes of each sample, frame j of a run counted from 0.
struct Unity {  // the sample itself: the plain kernel, with no multiplication
    float operator()(float s, std::int64_t) const noexcept { return s; }
    Samples operator()(Samples s, std::int64_t) const noexcept { return s; }
};
struct Scaled {  // the sample times a steady gain
    float gain;
    float operator()(float s, std::int64_t) const noexcept { return s * gain; }
    Samples operator()(Samples s, std::int64_t) const noexcept { return s * gain; }
};
struct Ramped {  // the sample times the gain of its frame of a ramp: frame (first + j)
    float start;
    float step;
    std::int64_t first;
    float operator()(float s, std::int64_t j) const noexcept { return s * rampGain(start, step, first + j); }
    Samples operator()(Samples s, std::int64_t j) const noexcept {
        // Frame numbers stay far below 2^24, so each lane's is exact, as the scalar one is.
        const Samples frame = laneNumbers + float(first + j);
        return s * (start + step * frame);
    }
};
struct Silent {};  // nothing: the route only meters its source

template <bool first, class Gain>
inline void mixVector(const Gain& gain, const float* src, float* dst, std::int64_t j, Samples& maximum) noexcept {
    const Samples s = load<Samples>(src + j);
    if constexpr (std::is_same_v<Gain, Silent>) {
        if (first) store(dst + j, Samples{});
    } else {
        store(dst + j, (first ? Samples{} : load<Samples>(dst + j)) + gain(s, j));
    }
    maximum = raise(maximum, s);
}

template <bool first, class Gain>
inline void mixSample(const Gain& gain, const float* src, float* dst, std::int64_t j, float& peak) noexcept {
    if constexpr (std::is_same_v<Gain, Silent>) {
        if (first) dst[j] = 0.0f;
    } else {
        dst[j] = (first ? 0.0f : dst[j]) + gain(src[j], j);
    }
    peak = raise(peak, src[j]);
}

// Independent running maxima: a single one makes the peak update one long dependency chain
// (about two cycles a sample).
constexpr int accumulators = 4;
constexpr int blockFrames = width * accumulators;
// A 64-frame run in one unrolled pass, so the compiler can keep the maxima in any registers.
constexpr int unrolledFrames = std::max(64, blockFrames);

// The largest lane; maxima are never NaN, so any pairing gives the same bits.
inline float highest(Samples m) noexcept {
#if defined(__AVX__)
    Quad q = larger(Quad(__builtin_shufflevector(m, m, 0, 1, 2, 3)), __builtin_shufflevector(m, m, 4, 5, 6, 7));
#else
    Quad q = m;
#endif
    q = larger(q, __builtin_shufflevector(q, q, 2, 3, 2, 3));
    return q[0] > q[1] ? q[0] : q[1];
}

// Both channels contiguous: a one-channel buffer, or a staged row. Frames is a plain count or a
// std::integral_constant, for which the compiler drops the loop control and the tails.
template <bool first, class Gain, class Frames>
inline float mixRun(const Gain& gain, const float* src, float* dst, Frames frames, float peak) noexcept {
    // Lanes start at +0 and only ever hold magnitudes, so folding them into the peak at the end
    // changes nothing.
    Samples maxima[accumulators] = {};
    std::int64_t j = 0;
    for (; j + unrolledFrames <= frames; j += unrolledFrames)
        for (int v = 0; v < unrolledFrames / width; ++v)
            mixVector<first>(gain, src, dst, j + v * width, maxima[v % accumulators]);
    for (; j + blockFrames <= frames; j += blockFrames)
        for (int a = 0; a < accumulators; ++a) mixVector<first>(gain, src, dst, j + a * width, maxima[a]);
    for (; j + width <= frames; j += width) mixVector<first>(gain, src, dst, j, maxima[0]);
    for (; j < frames; ++j) mixSample<first>(gain, src, dst, j, peak);
    for (int a = 1; a < accumulators; ++a) maxima[0] = larger(maxima[a], maxima[0]);
    const float lanes = highest(maxima[0]);
    return lanes > peak ? lanes : peak;
}

template <std::int64_t n>
using Fixed = std::integral_constant<std::int64_t, n>;

// Every stride-th sample from the channel on: scalar, since a channel's samples lie apart.
template <class Gain>
float mixStrided(const Gain& gain, const float* src, std::int64_t inStride, float* dst, std::int64_t outStride,
                 std::int64_t frames, float peak) noexcept {
    const auto mixOne = [&](std::int64_t j, float& maximum) {
        const float s = src[j * inStride];
        if constexpr (!std::is_same_v<Gain, Silent>) dst[j * outStride] += gain(s, j);
        maximum = raise(maximum, s);
    };
    float maxima[accumulators];
    std::fill_n(maxima, accumulators, peak);
    std::int64_t j = 0;
    for (; j + accumulators <= frames; j += accumulators)
        for (int a = 0; a < accumulators; ++a) mixOne(j + a, maxima[a]);
    for (; j < frames; ++j) mixOne(j, peak);
    for (const float m : maxima) peak = m > peak ? m : peak;
    return peak;
}

// One entry over `frames` frames at its gain, from its ramp's next frame on: the frames left of the
// ramp multiplied by their gains, the rest steady at the target. `mix(gain, offset, count, peak)`
// runs the route's kernel over frames offset to offset + count − 1 and returns the peak. Moves the
// ramp on.
template <class Frames, class Mix>
inline float followGain(GainRamp& ramp, float target, Frames frames, float peak, const Mix& mix) noexcept {
    const auto steady = [&](std::int64_t offset, auto count) {
        if (isUnity(target)) return mix(Unity{}, offset, count, peak);
        if (isSilent(target)) return mix(Silent{}, offset, count, peak);
        return mix(Scaled{target}, offset, count, peak);
    };
    if (!ramp.ramping()) return steady(0, frames);
    const std::int64_t ramped = std::min<std::int64_t>(frames, ramp.length - 1 - ramp.done);
    peak = mix(Ramped{ramp.start, ramp.step, ramp.done + 1}, 0, ramped, peak);
    ramp.done += ramped;
    if (ramped < frames) peak = steady(ramped, std::int64_t(frames) - ramped);
    return peak;
}

// The gain of the last frame an entry rendered.
inline float gainReached(const GainRamp& ramp, float target) noexcept {
    return ramp.ramping() ? rampGain(ramp.start, ramp.step, ramp.done) : target;
}

// ---------------------------------------------------------------------------------------------
// Staging. A channel of an interleaved buffer has one sample per frame, a stride apart, so a
// route over it touches a cache line per sample and cannot use vectors. Instead, each tile of
// frames of an interleaved buffer is transposed into the plan's scratch rows, one contiguous row
// per channel, and its routes run the contiguous kernel; output rows are transposed back whole.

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
// Out of line: inlined into the tile loop, its address arithmetic would spill to the stack.
template <class FromPitch, class ToPitch>
[[gnu::noinline]] void transpose(const float* from, std::int64_t rows, std::int64_t cols, FromPitch fromPitch, float* to,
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

// ---------------------------------------------------------------------------------------------
// Following the plan.

// The first count buffers of a list, each to be one channel of frameBytes with data, used in place
// at table[0] to table[count - 1]: sets those pointers and says whether any buffer does not fit.
// Read as 64-bit words a buffer is its header (channels and bytes) and its data pointer, so a few
// vector operations check several buffers at once and gather their pointers for one store.
template <class Pointer>
bool misfitInPlace(const AudioBuffer* buffers, std::int64_t count, UInt32 frameBytes, Pointer* table) noexcept {
    static_assert(sizeof(AudioBuffer) == 16 && offsetof(AudioBuffer, mData) == 8 && sizeof(Pointer) == 8);
    const AudioBuffer fits{1, frameBytes, nullptr};
    std::uint64_t header;
    std::memcpy(&header, &fits, sizeof header);
    using Words = std::uint64_t __attribute__((vector_size(vectorBytes)));
    using Halves = std::uint32_t __attribute__((vector_size(vectorBytes)));
    constexpr int words = vectorBytes / 8;
    Words wrong{};    // headers xor the expected one: 0 while they fit
    Halves nulls{};   // all ones in both halves of a pointer that is 0
    std::int64_t b = 0;
    for (; b + words <= count; b += words) {
        Words low, high;  // buffers b to b + words / 2 - 1, and the rest
        std::memcpy(&low, buffers + b, sizeof low);
        std::memcpy(&high, buffers + b + words / 2, sizeof high);
#if defined(__AVX__)
        const Words headers = __builtin_shufflevector(low, high, 0, 4, 2, 6);  // in any order
        const Words pointers = __builtin_shufflevector(low, high, 1, 3, 5, 7);
        const Halves zero = std::bit_cast<Halves>(std::bit_cast<Halves>(pointers) == 0);
        nulls |= zero & __builtin_shufflevector(zero, zero, 1, 0, 3, 2, 5, 4, 7, 6);
#else
        const Words headers = __builtin_shufflevector(low, high, 0, 2);
        const Words pointers = __builtin_shufflevector(low, high, 1, 3);
        const Halves zero = std::bit_cast<Halves>(std::bit_cast<Halves>(pointers) == 0);
        nulls |= zero & __builtin_shufflevector(zero, zero, 1, 0, 3, 2);
#endif
        wrong |= headers ^ header;
        std::memcpy(table + b, &pointers, sizeof pointers);
    }
    std::uint64_t any = 0;
    for (int w = 0; w < words; ++w) any |= wrong[w] | nulls[2 * w];
    for (; b < count; ++b) {
        std::uint64_t h;
        std::memcpy(&h, buffers + b, sizeof h);
        table[b] = static_cast<Pointer>(buffers[b].mData);
        any |= (h ^ header) | std::uint64_t(buffers[b].mData == nullptr);
    }
    return any != 0;
}

// The whole frames of every buffer the plan uses, if each is in its list with data, the stride the
// plan assumes and the same frame count as the others, with no partial frame; else -1. On the way,
// each in-place channel's pointer is set to its buffer's data.
std::int64_t fitPlan(RenderPlan& plan, const AudioBufferList& input, const AudioBufferList& output) noexcept {
    if (!plan.followable || plan.inputsNeeded > std::int64_t(input.mNumberBuffers) ||
        plan.outputsNeeded > std::int64_t(output.mNumberBuffers))
        return -1;
    if (plan.inputs.empty()) return 0;  // no routes to follow
    const PlanBuffer& first = plan.inputs.front();
    const std::int64_t frames = input.mBuffers[first.index].mDataByteSize / (4 * std::int64_t(first.stride));
    // Every buffer tested, without a branch for each: these lists mostly fit.
    bool unlike = misfitInPlace(input.mBuffers, plan.inPlaceInputRun, UInt32(4 * frames), plan.sources.data());
    unlike |= misfitInPlace(output.mBuffers, plan.inPlaceOutputRun, UInt32(4 * frames), plan.destinations.data());
    const auto fit = [&unlike, frameBytes = 4 * frames](const PlanBuffer* expected, const PlanBuffer* end,
                                                        const AudioBufferList& list, auto* table) {
        for (; expected != end; ++expected) {
            const PlanBuffer& b = *expected;
            const AudioBuffer& buffer = list.mBuffers[b.index];
            table[b.entry] = static_cast<std::remove_pointer_t<decltype(table)>>(buffer.mData);
            unlike |= (buffer.mData == nullptr) | (buffer.mNumberChannels != UInt32(b.stride)) |
                      (buffer.mDataByteSize != frameBytes * b.stride);
        }
    };
    fit(plan.inputs.data() + plan.inPlaceInputRun, plan.inputs.data() + plan.inputs.size(), input,
        plan.sources.data());
    fit(plan.outputs.data() + plan.inPlaceOutputRun, plan.outputs.data() + plan.outputs.size(), output,
        plan.destinations.data());
    return unlike ? -1 : frames;
}

// Every route over one tile: the first into each channel, then the rest in table order. Plain:
// every gain steady at 1, as a table at unity is once its fades are over.
template <class Frames>
void mixTile(const RenderPlan& plan, Frames frames, float* peaks) noexcept {
    const float* const* sources = plan.sources.data();
    float* const* destinations = plan.destinations.data();
    for (const PlanStep& s : plan.firstSteps)
        peaks[s.slot] = mixRun<true>(Unity{}, sources[s.source], destinations[s.destination], frames, peaks[s.slot]);
    for (const PlanStep& s : plan.addSteps)
        peaks[s.slot] = mixRun<false>(Unity{}, sources[s.source], destinations[s.destination], frames, peaks[s.slot]);
}

// The same with each route at its own gain, ramping or steady.
template <bool first, class Frames>
void mixSteps(RenderPlan& plan, const std::vector<PlanStep>& steps, Frames frames, float* peaks) noexcept {
    for (const PlanStep& s : steps) {
        const float* src = plan.sources[s.source];
        float* dst = plan.destinations[s.destination];
        peaks[s.slot] = followGain(plan.ramps[s.entry], plan.entries[s.entry].target, frames, peaks[s.slot],
                                   [src, dst](const auto& gain, std::int64_t offset, auto count, float peak) {
                                       return mixRun<first>(gain, src + offset, dst + offset, count, peak);
                                   });
    }
}

template <class Frames>
void mixTileWithGains(RenderPlan& plan, Frames frames, float* peaks) noexcept {
    mixSteps<true>(plan, plan.firstSteps, frames, peaks);
    mixSteps<false>(plan, plan.addSteps, frames, peaks);
}

template <class Frames>
void mixTileAsPlanned(RenderPlan& plan, Frames frames, float* peaks) noexcept {
    if (plan.unity && plan.rampsRunning == 0) mixTile(plan, frames, peaks);
    else mixTileWithGains(plan, frames, peaks);
}

// Tiles of frames, every route over one tile before the next, so that a long cycle's channels
// stay in cache while all their routes visit them.
void followPlan(RenderPlan& plan, std::int64_t frames, float* peaks, const AudioBufferList& input,
                AudioBufferList& output) noexcept {
    // Only outputs the plan does not write whole need silencing.
    AudioBuffer* out = output.mBuffers;
    const auto silence = [out](std::int64_t b) {
        if (out[b].mData != nullptr) std::memset(out[b].mData, 0, out[b].mDataByteSize);
    };
    for (const std::int32_t b : plan.unwritten) silence(b);
    for (std::int64_t b = plan.outputsNeeded; b < std::int64_t(output.mNumberBuffers); ++b) silence(b);

    const std::int64_t tile = plan.staged ? stagedTile : unstagedTile;
    for (std::int64_t start = 0; start < frames; start += tile) {
        const std::int64_t length = std::min(tile, frames - start);
        if (start > 0) {
            for (const std::int32_t entry : plan.inPlaceSources) plan.sources[entry] += tile;
            for (const std::int32_t entry : plan.inPlaceDestinations) plan.destinations[entry] += tile;
        }
        for (const PlanBuffer& b : plan.stagedInputs)
            transpose(static_cast<const float*>(input.mBuffers[b.index].mData) + start * b.stride, length, b.stride,
                      std::int64_t(b.stride), plan.inRows.get() + b.firstRow * rowPitch, Fixed<rowPitch>{});
        // The common tile lengths get a copy with the count built in.
        switch (length) {
        case stagedTile: mixTileAsPlanned(plan, Fixed<stagedTile>{}, peaks); break;
        case 32: mixTileAsPlanned(plan, Fixed<32>{}, peaks); break;
        default: mixTileAsPlanned(plan, length, peaks); break;
        }
        for (const PlanBuffer& b : plan.stagedOutputs)
            transpose(plan.outRows.get() + b.firstRow * rowPitch, b.stride, length, Fixed<rowPitch>{},
                      static_cast<float*>(out[b.index].mData) + start * b.stride, std::int64_t(b.stride));
    }
}

// The plain path, for lists the plan was not made for (a sub-device gone, a list shorter than the
// channel maps, another frame count or stride): every entry checked against this cycle's lists.
// A buffer that does not say the stride its route was bound to is not read or written: its
// channels are not where the route's record says.
void mixRouteByRoute(RenderPlan& plan, float* peaks, const AudioBufferList& input, AudioBufferList& output) noexcept {
    silenceOutputs(output);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& e = plan.entries[i];
        const Route& r = e.route;
        // The peak slot of a route whose buffers are missing is not touched.
        if (r.inBuffer >= std::int64_t(input.mNumberBuffers) || r.outBuffer >= std::int64_t(output.mNumberBuffers))
            continue;
        const AudioBuffer& src = input.mBuffers[r.inBuffer];
        const AudioBuffer& dst = output.mBuffers[r.outBuffer];
        if (src.mData == nullptr || dst.mData == nullptr || src.mNumberChannels != UInt32(r.inStride) ||
            dst.mNumberChannels != UInt32(r.outStride))
            continue;
        // A partial frame at the end of a buffer is not used, so no index leaves its buffer.
        const std::int64_t frames = std::min(std::int64_t(src.mDataByteSize) / (4 * std::int64_t(r.inStride)),
                                             std::int64_t(dst.mDataByteSize) / (4 * std::int64_t(r.outStride)));
        const float* in = static_cast<const float*>(src.mData) + r.inChannel;
        float* out = static_cast<float*>(dst.mData) + r.outChannel;
        const bool contiguous = (r.inStride | r.outStride) == 1;
        peaks[e.slot] = followGain(plan.ramps[i], e.target, frames, peaks[e.slot],
                                   [&](const auto& gain, std::int64_t offset, std::int64_t count, float peak) {
                                       if (contiguous) return mixRun<false>(gain, in + offset, out + offset, count, peak);
                                       return mixStrided(gain, in + offset * r.inStride, r.inStride,
                                                         out + offset * r.outStride, r.outStride, count, peak);
                                   });
    }
}

// A plan the IO thread has just taken up: each entry's ramp from the gain its crosspoint holds
// (0 when the crosspoint was left for another route) to its target, over the fade, or shorter when
// the entry is hurried.
void startRamps(RenderPlan& plan, Crosspoints& crosspoints) noexcept {
    std::int64_t running = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& e = plan.entries[i];
        const CrosspointGain held = crosspoints.load(e.crosspoint);
        const float from = held.owner == e.owner ? held.gain : 0.0f;
        GainRamp& ramp = plan.ramps[i];
        if (from == e.target || plan.fadeFrames < 2) {
            ramp = {};
            if (held.owner != e.owner || held.gain != e.target) crosspoints.store(e.crosspoint, {e.target, e.owner});
        } else {
            const std::int64_t length =
                e.hurried ? hurriedLength(from, e.target, plan.hurryFrames, plan.fadeFrames) : plan.fadeFrames;
            ramp = {from, rampStep(from, e.target, length), 0, length};
            ++running;
        }
    }
    plan.rampsRunning = running;
}

// After a cycle with ramps: the gains reached, for the next plan to go on from.
void keepGains(RenderPlan& plan, Crosspoints& crosspoints) noexcept {
    std::int64_t running = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const GainRamp& ramp = plan.ramps[i];
        if (ramp.length == 0) continue;
        const PlanEntry& e = plan.entries[i];
        crosspoints.store(e.crosspoint, {gainReached(ramp, e.target), e.owner});
        running += ramp.ramping();
    }
    plan.rampsRunning = running;
}

}  // namespace

void flushDenormalsToZero() noexcept {
#if defined(__SSE__)
    // MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
    constexpr unsigned int flush = 0x8000u | 0x0040u;
    const unsigned int mode = _mm_getcsr();
    if ((mode & flush) != flush) _mm_setcsr(mode | flush);
#elif defined(__aarch64__)
    // FPCR.FZ (bit 24): denormal inputs and results of single and double precision count as zero.
    constexpr std::uint64_t flush = std::uint64_t(1) << 24;
    std::uint64_t mode;
    __asm__ volatile("mrs %0, fpcr" : "=r"(mode));
    if ((mode & flush) == 0) __asm__ volatile("msr fpcr, %0" : : "r"(mode | flush));
#endif
}

void silenceOutputs(AudioBufferList& output) noexcept {
    AudioBuffer* buffers = output.mBuffers;
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b)
        if (buffers[b].mData != nullptr) std::memset(buffers[b].mData, 0, buffers[b].mDataByteSize);
}

CycleResult renderPlan(RenderPlan& plan, float* peaks, const AudioBufferList& input, AudioBufferList& output,
                       std::uint64_t& invalidSamples) noexcept {
    const std::int64_t frames = fitPlan(plan, input, output);
    const CycleResult result = frames < 0 ? CycleResult::mixed : CycleResult::planned;
    if (result == CycleResult::mixed) mixRouteByRoute(plan, peaks, input, output);
    else followPlan(plan, frames, peaks, input, output);
    // The peaks since the last report cover this cycle's sources: nearly always they are all
    // ordinary, and nothing else need be looked at.
    if (anyAbove(peaks, plan.peaks->slots(), finiteBound)) [[unlikely]]
        invalidSamples += zeroInvalidOutputs(output);
    return result;
}

CycleResult renderCycle(PlanHandover& handover, Crosspoints& crosspoints, const AudioBufferList* input,
                        AudioBufferList* output, std::uint64_t& invalidSamples) noexcept {
    if (output == nullptr) return CycleResult::noOutput;
    if (input == nullptr) {
        silenceOutputs(*output);
        return CycleResult::noInput;
    }
    // Never waits: the plan published last is there, whatever the main queue is doing.
    RenderPlan& plan = handover.enter();
    if (handover.takeUp(plan)) {
        startRamps(plan, crosspoints);
        if (plan.rampsRunning == 0) handover.settle(plan);
    }
    const CycleResult result = renderPlan(plan, handover.peakBank(plan), *input, *output, invalidSamples);
    if (plan.rampsRunning > 0) {
        keepGains(plan, crosspoints);
        if (plan.rampsRunning == 0) handover.settle(plan);
    }
    handover.leave();
    return result;
}

std::uint32_t cycleFrames(const AudioBufferList* input, const AudioBufferList* output) noexcept {
    for (const AudioBufferList* list : {output, input}) {
        if (list == nullptr) continue;
        for (UInt32 b = 0; b < list->mNumberBuffers; ++b) {
            const AudioBuffer& buffer = list->mBuffers[b];
            if (buffer.mNumberChannels > 0) return buffer.mDataByteSize / (UInt32(sizeof(float)) * buffer.mNumberChannels);
        }
    }
    return 0;
}

void Router::render(const AudioBufferList* input, AudioBufferList* output) noexcept {
    // The IO thread is ours on every system: set once, the mode stays.
    flushDenormalsToZero();
    // The clock is read in user space (the vDSO on Linux, the commpage on macOS): no system call.
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t invalidSamples = 0;
    const CycleResult result = renderCycle(*handover_, *crosspoints_, input, output, invalidSamples);
    if (result == CycleResult::noOutput) return;
    const auto took = std::chrono::steady_clock::now() - begin;
    // Only counted: the main queue reads the counters when it looks (stats, the cycle watchdog).
    counters_->count(result == CycleResult::noInput, cycleFrames(input, output),
                     std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), invalidSamples);
}

OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
    // The client data is the process's Router, which outlives every IO procedure.
    static_cast<Router*>(clientData)->render(input, output);
    return kAudioHardwareNoError;
}
