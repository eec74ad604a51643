// The render callback against a reference kernel doing the same work as fast as this machine
// allows. Both leave the outputs as zeroing them and adding the same samples in the same order
// would, with a sample that is not finite written as 0, and track the same peaks, a NaN counting as
// infinite; start-up checks that their outputs and peaks agree bit for bit.
//
// Cases: BM_Render/<layout>/<frames> and BM_Reference/<layout>/<frames>, layouts `interleaved`
// (one 72-channel buffer per direction) and `mono` (72 one-channel buffers per direction), 256
// routes that fan in and out (every output fed by 2 to 9 routes, every input feeding 2 to 9), all at
// unity. Beside them BM_RenderGain, the same routes all at a steady gain of one half, and
// BM_RenderFade, all of them fading in every frame of every cycle. Items are routed samples:
// routes × frames per cycle.
#include "process/command_line.hpp"
#include "router/plan_handover.hpp"
#include "router/render.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#if defined(__SSE2__) && !defined(RENDER_BENCH_PORTABLE_REFERENCE)
#include <immintrin.h>
#endif

namespace {

constexpr int channels = 72;  // a madi side of 64 and an interface side of 8
constexpr int routeCount = 256;
constexpr int minFan = 2;
constexpr int maxFan = 9;

// ---------------------------------------------------------------------------------------------
// Buffers and routes

// A buffer list of any number of buffers over one block of samples, channels contiguous per
// buffer; 64-byte aligned, so every one-channel buffer of a multiple of 16 frames is too.
class Buffers {
public:
    Buffers(bool interleaved, int frames) : frames_(frames) {
        const std::size_t samples = std::size_t(channels) * std::size_t(frames);
        data_.reset(static_cast<float*>(::operator new[](samples * sizeof(float), std::align_val_t(64))));
        std::fill_n(data_.get(), samples, 0.0f);
        const int count = interleaved ? 1 : channels;
        storage_.resize(offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * std::size_t(count));
        list_ = new (storage_.data()) AudioBufferList{};
        list_->mNumberBuffers = UInt32(count);
        AudioBuffer* buffers = list_->mBuffers;
        const UInt32 bytes = UInt32(samples * sizeof(float)) / UInt32(count);
        for (int b = 0; b < count; ++b)
            buffers[b] = {UInt32(channels / count), bytes, data_.get() + std::size_t(b) * (samples / std::size_t(count))};
    }

    AudioBufferList* list() { return list_; }
    float* data() { return data_.get(); }
    std::size_t samples() const { return std::size_t(channels) * std::size_t(frames_); }

private:
    struct Free {
        void operator()(float* p) const { ::operator delete[](p, std::align_val_t(64)); }
    };
    int frames_;
    std::unique_ptr<float[], Free> data_;
    std::vector<std::byte> storage_;
    AudioBufferList* list_ = nullptr;
};

struct Pair {
    int in;
    int out;
};

// Fan counts from minFan to maxFan per channel, summing to routeCount.
std::vector<int> fanCounts(std::mt19937& random) {
    std::vector<int> counts(channels, minFan);
    for (int left = routeCount - channels * minFan; left > 0;) {
        const int c = int(random() % channels);
        if (counts[std::size_t(c)] < maxFan) ++counts[std::size_t(c)], --left;
    }
    return counts;
}

std::vector<int> expand(const std::vector<int>& counts) {
    std::vector<int> channelsOf;
    for (int c = 0; c < channels; ++c) channelsOf.insert(channelsOf.end(), std::size_t(counts[std::size_t(c)]), c);
    return channelsOf;
}

void shuffle(std::vector<int>& v, std::mt19937& random) {
    for (std::size_t i = v.size() - 1; i > 0; --i) std::swap(v[i], v[random() % (i + 1)]);
}

// The same routes every run: the raw generator's output is fixed by the standard.
std::vector<Pair> routePairs() {
    std::mt19937 random(20240611);
    std::vector<int> ins = expand(fanCounts(random));
    std::vector<int> outs = expand(fanCounts(random));
    shuffle(ins, random);
    shuffle(outs, random);
    std::vector<Pair> pairs;
    for (int i = 0; i < routeCount; ++i) pairs.push_back({ins[std::size_t(i)], outs[std::size_t(i)]});
    return pairs;
}

std::unique_ptr<Route[]> routeTable(bool interleaved) {
    auto table = std::make_unique<Route[]>(routeCount);
    const std::vector<Pair> pairs = routePairs();
    for (int i = 0; i < routeCount; ++i) {
        const Pair p = pairs[std::size_t(i)];
        table[std::size_t(i)] = interleaved ? Route{1, 0, p.in, channels, 0, p.out, channels}
                                            : Route{1, p.in, 0, 1, p.out, 0, 1};
    }
    return table;
}

// ---------------------------------------------------------------------------------------------
// The reference: the same work specialised for these two layouts, with the frame count and the
// stride known at compile time and one vector type per target.

#if defined(__AVX__) && !defined(RENDER_BENCH_PORTABLE_REFERENCE)
constexpr const char* referenceIsa = "AVX";
using Vec = __m256;
constexpr int lanes = 8;
inline Vec load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
inline Vec zero() { return _mm256_setzero_ps(); }
// MINPS computes (a < b) ? a : b lane by lane, so a NaN magnitude becomes infinity; MAXPS likewise,
// so the peak is never NaN.
inline Vec magnitude(Vec v) {
    return _mm256_min_ps(_mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))),
                         _mm256_set1_ps(std::numeric_limits<float>::infinity()));
}
inline Vec raise(Vec peak, Vec m) { return _mm256_max_ps(m, peak); }
inline float highest(Vec v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
#elif defined(__SSE2__) && !defined(RENDER_BENCH_PORTABLE_REFERENCE)
constexpr const char* referenceIsa = "SSE2";
using Vec = __m128;
constexpr int lanes = 4;
inline Vec load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
inline Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
inline Vec zero() { return _mm_setzero_ps(); }
inline Vec magnitude(Vec v) {
    return _mm_min_ps(_mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))),
                      _mm_set1_ps(std::numeric_limits<float>::infinity()));
}
inline Vec raise(Vec peak, Vec m) { return _mm_max_ps(m, peak); }
inline float highest(Vec m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
#else
// Elsewhere the compiler's vector extensions, which map onto NEON and the like.
constexpr const char* referenceIsa = "vector extensions";
using Vec = float __attribute__((vector_size(16)));
using Mask = std::int32_t __attribute__((vector_size(16)));
constexpr int lanes = 4;
inline Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }
inline Vec add(Vec a, Vec b) { return a + b; }
inline Vec zero() { return Vec{}; }
inline Vec magnitude(Vec v) {
    const Vec m = std::bit_cast<Vec>(std::bit_cast<Mask>(v) & 0x7fffffff);
    const Vec infinity = Vec{} + std::numeric_limits<float>::infinity();
    return m < infinity ? m : infinity;
}
inline Vec raise(Vec peak, Vec m) { return m > peak ? m : peak; }
inline float highest(Vec v) {
    float m = v[0];
    for (int k = 1; k < lanes; ++k) m = v[k] > m ? v[k] : m;
    return m;
}
#endif

// Independent accumulators per route, enough to hide the latency of the max. They start at +0
// and hold only magnitudes, so folding them into the peak at the end gives the same bits.
constexpr int accumulators = 4;

// One route over Frames contiguous samples.
template <int Frames>
inline float mixContiguous(const float* src, float* dst, float peak) {
    static_assert(Frames % (lanes * accumulators) == 0);
    Vec m[accumulators];
    for (Vec& v : m) v = zero();
    // Passes of up to 64 frames, unrolled whole, so the maxima need no register moves.
    constexpr int pass = std::min(Frames, 64);
    for (int j = 0; j < Frames; j += pass)
        for (int v = 0; v < pass / lanes; ++v) {
            const Vec s = load(src + j + v * lanes);
            store(dst + j + v * lanes, add(load(dst + j + v * lanes), s));
            m[v % accumulators] = raise(m[v % accumulators], magnitude(s));
        }
    for (int a = 1; a < accumulators; ++a) m[0] = raise(m[0], m[a]);
    const float h = highest(m[0]);
    return h > peak ? h : peak;
}

// After a cycle, as the render path does: only when a peak shows a source sample that is not
// finite, or so large that a sum could leave the float range, are the outputs looked at, and what
// is not finite there written as 0.
void zeroInvalidOutputs(const float* peaks, AudioBufferList& output) {
    Vec highestPeak = zero();
    for (int i = 0; i < routeCount; i += lanes) highestPeak = raise(highestPeak, load(peaks + i));
    if (!(highest(highestPeak) > 1e34f)) return;
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b) {
        auto* samples = static_cast<float*>(output.mBuffers[b].mData);
        for (UInt32 k = 0; k < output.mBuffers[b].mDataByteSize / 4; ++k)
            if (!std::isfinite(samples[k])) samples[k] = 0.0f;
    }
}

// Mono: every route over one tile of frames before the next, so long cycles stay in cache.
constexpr int monoTile = 1024;

template <int Frames>
void referenceMono(const Route* routes, float* peaks, const AudioBufferList& input, AudioBufferList& output) {
    constexpr int tile = std::min(Frames, monoTile);
    const AudioBuffer* in = input.mBuffers;
    AudioBuffer* out = output.mBuffers;
    // The C library's memset uses the widest stores the machine has. Its size comes from the list:
    // a known small size would be inlined as rep stos, which starts slowly.
    for (int b = 0; b < channels; ++b) std::memset(out[b].mData, 0, out[b].mDataByteSize);
    for (int t = 0; t < Frames; t += tile)
        for (int i = 0; i < routeCount; ++i) {
            const Route& r = routes[i];
            peaks[i] = mixContiguous<tile>(static_cast<const float*>(in[r.inBuffer].mData) + t,
                                           static_cast<float*>(out[r.outBuffer].mData) + t, peaks[i]);
        }
    zeroInvalidOutputs(peaks, output);
}

// Interleaved, by transposition: each tile of frames is turned channel-major into scratch rows,
// so every route runs the contiguous kernel, and the sums go back interleaved. They start from +0
// in the scratch just as they would in the zeroed buffer.
constexpr int interleavedTile = 32;

#if defined(__SSE2__) && !defined(RENDER_BENCH_PORTABLE_REFERENCE)
inline void transpose4(const float* from, int fromPitch, float* to, int toPitch) {
    __m128 r0 = _mm_loadu_ps(from), r1 = _mm_loadu_ps(from + fromPitch), r2 = _mm_loadu_ps(from + 2 * fromPitch),
           r3 = _mm_loadu_ps(from + 3 * fromPitch);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(to, r0);
    _mm_storeu_ps(to + toPitch, r1);
    _mm_storeu_ps(to + 2 * toPitch, r2);
    _mm_storeu_ps(to + 3 * toPitch, r3);
}
#else
inline void transpose4(const float* from, int fromPitch, float* to, int toPitch) {
    const Vec r0 = load(from), r1 = load(from + fromPitch), r2 = load(from + 2 * fromPitch),
              r3 = load(from + 3 * fromPitch);
    const Vec t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Vec t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    store(to, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
    store(to + toPitch, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
    store(to + 2 * toPitch, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
    store(to + 3 * toPitch, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
}
#endif

template <int Frames>
void referenceInterleaved(const Route* routes, float* peaks, const AudioBufferList& input, AudioBufferList& output) {
    constexpr int tile = std::min(Frames, interleavedTile);
    alignas(64) float in[channels][tile];
    alignas(64) float out[channels][tile];
    const auto* src = static_cast<const float*>(input.mBuffers[0].mData);
    auto* dst = static_cast<float*>(output.mBuffers[0].mData);
    std::memset(dst, 0, output.mBuffers[0].mDataByteSize);
    for (int t = 0; t < Frames; t += tile) {
        for (int f = 0; f < tile; f += 4)
            for (int c = 0; c < channels; c += 4) transpose4(src + (t + f) * channels + c, channels, &in[c][f], tile);
        for (auto& row : out)
            for (int f = 0; f < tile; f += lanes) store(row + f, zero());
        for (int i = 0; i < routeCount; ++i) {
            const Route& r = routes[i];
            peaks[i] = mixContiguous<tile>(in[r.inChannel], out[r.outChannel], peaks[i]);
        }
        for (int c = 0; c < channels; c += 4)
            for (int f = 0; f < tile; f += 4) transpose4(&out[c][f], tile, dst + (t + f) * channels + c, channels);
    }
    zeroInvalidOutputs(peaks, output);
}

using Kernel = void (*)(const Route*, float*, const AudioBufferList&, AudioBufferList&);

template <int Frames>
Kernel reference(bool interleaved) {
    return interleaved ? referenceInterleaved<Frames> : referenceMono<Frames>;
}

Kernel referenceFor(bool interleaved, int frames) {
    switch (frames) {
    case 64: return reference<64>(interleaved);
    case 512: return reference<512>(interleaved);
    case 4096: return reference<4096>(interleaved);
    }
    std::fprintf(stderr, "no reference kernel for %d frames\n", frames);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// One benchmark setting: buffers, a route table and peaks, for render and reference alike.

// How the routes sound while render runs: at unity (what the reference does), all at one steady
// gain, or all fading for as long as the benchmark runs.
enum class Gains { unity, steady, fading };

// Longer than a benchmark runs for the shortest cycles, and short enough for exact frame numbers;
// rewound before it ends.
constexpr std::int64_t endlessFade = std::int64_t(1) << 23;

struct Cycle {
    Cycle(bool interleaved_, int frames_, Gains gains_ = Gains::unity)
        : interleaved(interleaved_), frames(frames_), gains(gains_), input(interleaved_, frames_),
          output(interleaved_, frames_), routes(routeTable(interleaved_)) {
        std::mt19937 random(frames_);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        std::generate_n(input.data(), input.samples(), [&] { return sample(random); });
        std::vector<PlanEntry> entries;
        const float target = gains == Gains::unity ? 1.0f : 0.5f;
        for (std::int32_t i = 0; i < routeCount; ++i) entries.push_back({routes[std::size_t(i)], i, i, 1, target});
        // Fading: every crosspoint starts at unity and goes to the target over the endless fade.
        if (gains == Gains::fading)
            for (std::int32_t i = 0; i < routeCount; ++i) crosspoints.store(i, {1.0f, 1});
        handover = std::make_unique<PlanHandover>(
            compileRenderPlan({routes.get(), routes.get() + routeCount}, std::move(entries),
                              gains == Gains::fading ? endlessFade : 0, 1, banks));
    }

    void render() {
        renderCycle(*handover, crosspoints, input.list(), output.list(), invalidSamples);
        if (gains != Gains::fading) return;
        RenderPlan& plan = handover->plan();
        if (plan.ramps[0].done + 2 * frames >= endlessFade)
            for (GainRamp& ramp : plan.ramps) ramp.done = 0;
    }
    void reference() { referenceFor(interleaved, frames)(routes.get(), peaks, *input.list(), *output.list()); }

    bool interleaved;
    int frames;
    Gains gains;
    Buffers input;
    Buffers output;
    std::unique_ptr<Route[]> routes;
    std::uint64_t invalidSamples = 0;
    std::shared_ptr<PeakBanks> banks = std::make_shared<PeakBanks>(maxRoutes);
    float* peaks = banks->bank(0);  // the bank cycles raise until a report moves them on
    Crosspoints crosspoints;
    std::unique_ptr<PlanHandover> handover;
};

// Both kernels over the same cycles, from the same starting peaks, must agree bit for bit: on
// ordinary samples, and on NaN, infinities, negative zero, subnormals and peaks carried over.
void checkAgreement(bool interleaved, int frames) {
    const char* layout = interleaved ? "interleaved" : "mono";
    Cycle rendered(interleaved, frames);
    Cycle expected(interleaved, frames);
    std::mt19937 random(7);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // Whatever NaN a sum makes (inf + -inf, NaN + NaN), the device gets 0.
            const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(), -0.0f, 3.5f, -1e-30f, 1e-40f};
            for (std::size_t k = 0; k < rendered.input.samples(); k += 1 + random() % 97)
                rendered.input.data()[k] = specials[random() % std::size(specials)];
            for (std::size_t i = 0; i < maxRoutes; i += 3) rendered.peaks[i] = float(i) / 256.0f;
            std::copy_n(rendered.input.data(), rendered.input.samples(), expected.input.data());
            std::copy_n(rendered.peaks, maxRoutes, expected.peaks);
        }
        std::fill_n(rendered.output.data(), rendered.output.samples(), 1.0f);  // zeroing is part of the work
        std::fill_n(expected.output.data(), expected.output.samples(), 1.0f);
        rendered.render();
        expected.reference();
        const bool outputsAgree = std::memcmp(rendered.output.data(), expected.output.data(),
                                              rendered.output.samples() * sizeof(float)) == 0;
        const bool peaksAgree = std::memcmp(rendered.peaks, expected.peaks, maxRoutes * sizeof(float)) == 0;
        if (!outputsAgree || !peaksAgree) {
            std::fprintf(stderr, "render and reference disagree (%s, %d frames, pass %d): %s differ\n", layout, frames,
                         pass, outputsAgree ? "peaks" : "outputs");
            std::abort();
        }
    }
}

void BM_Render(benchmark::State& state, bool interleaved, int frames, Gains gains) {
    Cycle cycle(interleaved, frames, gains);
    for (auto _ : state) {
        cycle.render();
        benchmark::DoNotOptimize(cycle.output.data());
        benchmark::DoNotOptimize(cycle.peaks);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * routeCount * frames);
}

void BM_Reference(benchmark::State& state, bool interleaved, int frames) {
    Cycle cycle(interleaved, frames);
    for (auto _ : state) {
        cycle.reference();
        benchmark::DoNotOptimize(cycle.output.data());
        benchmark::DoNotOptimize(cycle.peaks);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * routeCount * frames);
}

constexpr int frameCounts[] = {64, 512, 4096};

constexpr ProgramUsage program{
    "render_bench", "[--benchmark_filter=REGEX] [--benchmark_repetitions=N] [Google Benchmark's flags]",
    R"(Times the render callback against a reference kernel, after checking that the two agree bit for
bit. Cases BM_Render/<layout>/<frames> and BM_Reference/<layout>/<frames>, layouts interleaved and
mono, 64, 512 and 4096 frames, 256 routes at unity gain; BM_RenderGain (every route at a steady
gain of one half) and BM_RenderFade (every route fading all along) beside them. Google Benchmark's
flags:

)",
    benchmark::PrintDefaultHelp};

}  // namespace

// Google Benchmark reads the rest of the command line; --help and --version answer before the
// agreement check, and an unknown flag is a usage error.
int main(int argc, char** argv) {
    answerHelpOrVersion(program, argc, argv);
    for (const bool interleaved : {true, false})
        for (const int frames : frameCounts) checkAgreement(interleaved, frames);

    for (const bool interleaved : {true, false}) {
        const std::string layout = interleaved ? "interleaved" : "mono";
        for (const int frames : frameCounts) {
            const std::string suffix = "/" + layout + "/" + std::to_string(frames);
            // With --benchmark_repetitions, the fastest run: the least disturbed by other work.
            for (auto* b : {benchmark::RegisterBenchmark(("BM_Render" + suffix).c_str(), BM_Render, interleaved, frames,
                                                         Gains::unity),
                            benchmark::RegisterBenchmark(("BM_Reference" + suffix).c_str(), BM_Reference, interleaved,
                                                         frames),
                            benchmark::RegisterBenchmark(("BM_RenderGain" + suffix).c_str(), BM_Render, interleaved,
                                                         frames, Gains::steady),
                            benchmark::RegisterBenchmark(("BM_RenderFade" + suffix).c_str(), BM_Render, interleaved,
                                                         frames, Gains::fading)})
                b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
        }
    }
    benchmark::AddCustomContext("reference", referenceIsa);
    benchmark::Initialize(&argc, argv);
    if (argc > 1) refuseUsage(program, "unknown argument " + printableText(argv[1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
