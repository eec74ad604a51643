// The render callback over hand-built buffer lists: what a cycle writes, which peaks it raises, how
// gains ramp and hold, and what it never does (allocate, step outside a buffer, play silence for a
// plan being replaced).
#include "router/render.hpp"

#include "router/main_queue.hpp"
#include "router/router.hpp"
#include "support/fake_hardware.hpp"
#include "support/float_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Allocation counter: the global operator new of this test program, counting the calls made on a
// thread while that thread has it armed.

namespace {

thread_local bool countAllocations = false;
std::atomic<int> allocations{0};

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (countAllocations) ++allocations;
    size = std::max<std::size_t>(size, 1);
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a), false); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a), false); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a), true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// ---------------------------------------------------------------------------------------------
// Buffer lists of our own, with a guard after every buffer that no cycle may touch.

constexpr float guardValue = 12345.0f;
constexpr std::size_t guardFloats = 16;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct BufferShape {
    UInt32 bytes;
    bool present = true;
    UInt32 channels = 1;  // what the buffer says it carries
};

class Buffers {
public:
    explicit Buffers(const std::vector<BufferShape>& shapes) : shapes_(shapes) {
        storage_.resize(offsetof(AudioBufferList, mBuffers) + std::max<std::size_t>(shapes.size(), 1) * sizeof(AudioBuffer));
        list_ = new (storage_.data()) AudioBufferList{};
        list_->mNumberBuffers = UInt32(shapes.size());
        for (const BufferShape& shape : shapes) {
            data_.emplace_back((shape.bytes + 3) / 4 + guardFloats, guardValue);
            std::fill_n(data_.back().begin(), (shape.bytes + 3) / 4, 0.0f);
            buffer(data_.size() - 1) = {shape.channels, shape.bytes, shape.present ? data_.back().data() : nullptr};
        }
    }
    Buffers(std::size_t count, std::size_t floats) : Buffers(std::vector<BufferShape>(count, {UInt32(floats * 4)})) {}
    // The same layout and samples, in buffers of its own.
    Buffers(const Buffers& other) : Buffers(other.shapes_) { data_ = other.data_; relink(); }
    Buffers& operator=(const Buffers&) = delete;

    AudioBufferList* list() { return list_; }
    AudioBuffer& buffer(std::size_t b) { return list_->mBuffers[b]; }  // the list is longer than it says
    float* operator[](std::size_t b) { return data_[b].data(); }
    std::size_t floats(std::size_t b) const { return data_[b].size() - guardFloats; }
    std::size_t count() const { return data_.size(); }

    void fill(float value) {
        for (auto& d : data_) std::fill(d.begin(), d.end() - guardFloats, value);
    }
    bool guardsIntact() const {
        for (const auto& d : data_)
            if (!std::all_of(d.end() - guardFloats, d.end(), [](float x) { return x == guardValue; })) return false;
        return true;
    }
    // Same bits in every buffer, guards included. A NaN is the same as any other NaN: which of two
    // NaNs an operation passes on, or whether inf + -inf comes out as a NaN of either sign, is the
    // compiler's choice (it may swap the operands of a sum), not the render callback's.
    bool sameAs(const Buffers& other) const {
        for (std::size_t b = 0; b < data_.size(); ++b)
            for (std::size_t k = 0; k < data_[b].size(); ++k)
                if (std::bit_cast<std::uint32_t>(data_[b][k]) != std::bit_cast<std::uint32_t>(other.data_[b][k]) &&
                    !(std::isnan(data_[b][k]) && std::isnan(other.data_[b][k])))
                    return false;
        return true;
    }

private:
    void relink() {
        for (std::size_t b = 0; b < data_.size(); ++b)
            if (shapes_[b].present) buffer(b).mData = data_[b].data();
    }

    std::vector<BufferShape> shapes_;
    std::vector<std::byte> storage_;
    AudioBufferList* list_;
    std::vector<std::vector<float>> data_;
};

// One route as the literal cycle follows it: its record, its peak slot and its gain. The gain ramps
// from `start` to `target` over `length` frames, `done` of them rendered before (length 0: steady at
// the target from the start).
struct Mixed {
    Route route;
    std::int32_t slot;
    float target = 1.0f;
    float start = 1.0f;
    std::int64_t length = 0;
    std::int64_t done = 0;
};

std::vector<Mixed> atUnity(const std::vector<Route>& routes) {
    std::vector<Mixed> mixed;
    for (std::size_t i = 0; i < routes.size(); ++i) mixed.push_back({routes[i], std::int32_t(i)});
    return mixed;
}

// The cycle as the callback is defined, one sample at a time: the oracle for the fast one. Frame k
// of a ramp (from 1) is multiplied by start + (target − start) ÷ length × k until k reaches the
// length; then, and for a steady gain, 1 adds the sample, 0 adds nothing and any other gain
// multiplies. A NaN source sample raises the peak as an infinite one. A route is skipped when a
// buffer is missing or does not say the stride of its record. Once every route is in, each output
// sample that is not finite becomes 0; how many did.
std::uint64_t literalRender(std::vector<Mixed>& routes, float* peaks, const AudioBufferList& input,
                            AudioBufferList& output) {
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b)
        if (output.mBuffers[b].mData != nullptr) std::memset(output.mBuffers[b].mData, 0, output.mBuffers[b].mDataByteSize);
    for (Mixed& m : routes) {
        const Route& r = m.route;
        if (r.valid == 0 || r.inBuffer >= std::int64_t(input.mNumberBuffers) ||
            r.outBuffer >= std::int64_t(output.mNumberBuffers))
            continue;
        const AudioBuffer& src = input.mBuffers[r.inBuffer];
        const AudioBuffer& dst = output.mBuffers[r.outBuffer];
        if (src.mData == nullptr || dst.mData == nullptr || src.mNumberChannels != UInt32(r.inStride) ||
            dst.mNumberChannels != UInt32(r.outStride))
            continue;
        const std::int64_t frames = std::min(std::int64_t(src.mDataByteSize) / (4 * std::int64_t(r.inStride)),
                                             std::int64_t(dst.mDataByteSize) / (4 * std::int64_t(r.outStride)));
        float peak = peaks[m.slot];
        for (std::int64_t j = 0; j < frames; ++j) {
            const float s = static_cast<const float*>(src.mData)[r.inChannel + r.inStride * j];
            float& out = static_cast<float*>(dst.mData)[r.outChannel + r.outStride * j];
            const std::int64_t k = m.done + j + 1;
            if (k < m.length) out += s * (m.start + (m.target - m.start) / float(m.length) * float(k));
            else if (m.target == 1.0f) out += s;
            else if (m.target != 0.0f) out += s * m.target;
            const float magnitude = std::isnan(s) ? inf : std::fabs(s);
            if (magnitude > peak) peak = magnitude;
        }
        m.done += frames;
        peaks[m.slot] = peak;
    }
    std::uint64_t invalid = 0;
    for (UInt32 b = 0; b < output.mNumberBuffers; ++b) {
        auto* samples = static_cast<float*>(output.mBuffers[b].mData);
        for (UInt32 k = 0; samples != nullptr && k < output.mBuffers[b].mDataByteSize / 4; ++k)
            if (!std::isfinite(samples[k])) {
                samples[k] = 0.0f;
                ++invalid;
            }
    }
    return invalid;
}

// The gain the literal cycle has reached for a route.
float reached(const Mixed& m) {
    if (m.done + 1 >= m.length) return m.target;
    return m.start + (m.target - m.start) / float(m.length) * float(m.done);
}

// A table's plan with its handover, crosspoints and peaks, for driving renderCycle as the Router
// does: every usable route at crosspoint = its position, owned by owner 1. Peaks are bank 0 of a
// full table's banks, which the plans of a Table share.
struct Table {
    explicit Table(std::vector<Route> records, std::vector<float> targets = {}, std::int64_t fadeFrames = 0)
        : handover(plan(std::move(records), std::move(targets), fadeFrames)) {}

    CycleResult render(const AudioBufferList* input, AudioBufferList* output) {
        return renderCycle(handover, crosspoints, input, output, invalid);
    }
    // A new plan, as setRoutes hands it over.
    void publish(std::vector<Route> records, std::vector<float> targets = {}, std::int64_t fadeFrames = 0) {
        handover.publish(plan(std::move(records), std::move(targets), fadeFrames));
        handover.reclaim();
    }
    std::unique_ptr<RenderPlan> plan(std::vector<Route> records, std::vector<float> targets, std::int64_t fadeFrames) {
        targets.resize(records.size(), 1.0f);
        std::vector<PlanEntry> entries;
        for (std::int32_t i = 0; i < std::int32_t(records.size()); ++i)
            if (records[std::size_t(i)].valid != 0)
                entries.push_back({records[std::size_t(i)], i, i, 1, targets[std::size_t(i)]});
        return compileRenderPlan(std::move(records), std::move(entries), fadeFrames, ++serial, banks);
    }
    // Crosspoint i holds `gain` for its route.
    void hold(std::size_t i, float gain) { crosspoints.store(std::int32_t(i), {gain, 1}); }

    std::uint64_t serial = 0;
    std::uint64_t invalid = 0;  // output samples the cycles wrote as 0 for not being finite
    std::shared_ptr<PeakBanks> banks = std::make_shared<PeakBanks>(maxRoutes);
    float* peaks = banks->bank(0);
    PlanHandover handover;
    Crosspoints crosspoints;
};

Route mono(std::int32_t in, std::int32_t out) { return {1, in, 0, 1, out, 0, 1}; }

// ---------------------------------------------------------------------------------------------

TEST(RouterRender, without_an_output_list_nothing_happens_and_no_plan_is_taken_up) {
    Table table({mono(0, 0)});
    Buffers input(1, 8);
    input.fill(0.5f);
    EXPECT_EQ(table.render(input.list(), nullptr), CycleResult::noOutput);
    EXPECT_EQ(table.peaks[0], 0.0f);
    EXPECT_EQ(table.handover.takenUp(), 0u);
}

TEST(RouterRender, without_an_input_list_the_outputs_are_zeroed_and_no_peak_moves) {
    Table table({mono(0, 0)});
    table.peaks[0] = 0.25f;
    Buffers output(std::vector<BufferShape>{{32}, {32, false}, {32}});
    output.fill(3.0f);
    EXPECT_EQ(table.render(nullptr, output.list()), CycleResult::noInput);
    for (std::size_t b : {0u, 2u})
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(output[b][k], 0.0f);
    EXPECT_EQ(table.peaks[0], 0.25f);
    EXPECT_TRUE(output.guardsIntact());
}

TEST(RouterRender, an_empty_table_zeroes_the_outputs) {
    Table table({});
    Buffers input(1, 8);
    Buffers output(2, 8);
    output.fill(3.0f);
    EXPECT_EQ(table.render(input.list(), output.list()), CycleResult::planned);
    EXPECT_EQ(output[1][7], 0.0f);
}

TEST(RouterRender, routes_into_one_channel_add_up_in_table_order) {
    // 1e8 + 1 rounds back to 1e8, so only the table's order gives 0 here.
    Table table({mono(0, 0), mono(1, 0), mono(2, 0)});
    Buffers input(3, 4);
    std::fill_n(input[0], 4, 1e8f);
    std::fill_n(input[1], 4, 1.0f);
    std::fill_n(input[2], 4, -1e8f);
    Buffers output(1, 4);
    table.render(input.list(), output.list());
    EXPECT_EQ(output[0][3], 0.0f);

    input[1][2] = 2.5f;
    input[2][2] = -0.5f;
    input[0][2] = 0.75f;
    table.render(input.list(), output.list());
    EXPECT_EQ(output[0][2], 2.75f) << "sums past full scale are written as they are";
}

TEST(RouterRender, one_input_feeds_two_outputs_with_equal_peaks) {
    Table table({{1, 0, 1, 2, 0, 0, 1}, {1, 0, 1, 2, 1, 3, 4}});
    Buffers input(std::vector<BufferShape>{{32, true, 2}});  // 4 frames of 2 channels
    for (int f = 0; f < 4; ++f) input[0][2 * f + 1] = float(f) * -0.25f;
    Buffers output(std::vector<BufferShape>{{16}, {64, true, 4}});
    table.render(input.list(), output.list());
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(output[0][f], float(f) * -0.25f);
        EXPECT_EQ(output[1][4 * f + 3], float(f) * -0.25f);
    }
    EXPECT_EQ(table.peaks[0], 0.75f);
    EXPECT_EQ(table.peaks[1], 0.75f);
}

TEST(RouterRender, frames_are_the_fewer_whole_frames_of_the_two_buffers) {
    // 4096 bytes at stride 2 hold 512 frames, 8192 bytes at stride 8 hold 256.
    Table table({{1, 0, 1, 2, 0, 5, 8}});
    Buffers input(std::vector<BufferShape>{{4096, true, 2}});
    input.fill(1.0f);
    Buffers output(std::vector<BufferShape>{{8192, true, 8}});
    table.render(input.list(), output.list());
    EXPECT_EQ(output[0][5 + 8 * 255], 1.0f);
    EXPECT_EQ(std::count(output[0], output[0] + 2048, 1.0f), 256);
    EXPECT_TRUE(output.guardsIntact());
}

TEST(RouterRender, a_partial_frame_at_the_end_of_a_buffer_is_left_out) {
    // 7 floats at stride 3: two whole frames and one sample over; 22 bytes at stride 1: five frames.
    Table table({{1, 0, 2, 3, 0, 0, 1}});
    Buffers input(std::vector<BufferShape>{{28, true, 3}});
    input.fill(0.5f);
    input[0][6] = 9.0f;  // the sample over, in no whole frame
    Buffers output(std::vector<BufferShape>{{22}});
    output.fill(3.0f);
    table.render(input.list(), output.list());
    EXPECT_EQ(output[0][0], 0.5f);
    EXPECT_EQ(output[0][1], 0.5f);
    EXPECT_EQ(output[0][2], 0.0f);
    EXPECT_EQ(table.peaks[0], 0.5f);
    EXPECT_TRUE(output.guardsIntact());
}

TEST(RouterRender, the_peak_is_the_largest_magnitude_and_only_rises) {
    Table table({mono(0, 0), mono(1, 1)});
    table.peaks[1] = 0.9f;
    Buffers input(2, 2);
    input[0][0] = 0.5f;
    input[0][1] = -0.75f;
    input[1][0] = 0.5f;
    Buffers output(2, 2);
    table.render(input.list(), output.list());
    EXPECT_EQ(table.peaks[0], 0.75f);
    EXPECT_EQ(table.peaks[1], 0.9f);
}

// A NaN or an infinity on an input never reaches an output: where the mix holds one, the device
// gets 0, and it is counted; so is a sum past the float range. The route's meter reads NaN as it
// reads an infinite sample, the loudest. In place and staged, on the plan and route by route.
TEST(RouterRender, a_nan_or_an_infinity_never_reaches_an_output_and_reads_as_the_loudest_peak) {
    const float big = std::numeric_limits<float>::max();
    struct Case {
        const char* what;
        std::vector<Route> routes;
        std::vector<BufferShape> inputs, outputs;  // 20 frames
        CycleResult result;
    };
    const Case cases[] = {
        {"one-channel buffers", {mono(0, 0), mono(1, 0), mono(2, 1), mono(2, 1)}, {{80}, {80}, {80}}, {{80}, {80}},
         CycleResult::planned},
        {"staged buffers", {{1, 0, 0, 3, 0, 0, 2}, {1, 0, 1, 3, 0, 0, 2}, {1, 0, 2, 3, 0, 1, 2}, {1, 0, 2, 3, 0, 1, 2}},
         {{240, true, 3}}, {{160, true, 2}}, CycleResult::planned},
        {"route by route (an input of another frame count)", {mono(0, 0), mono(1, 0), mono(2, 1), mono(2, 1)},
         {{80}, {80}, {84}}, {{80}, {80}}, CycleResult::mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Input 0 carries 0.25 with NaN in frames 3 and 17, input 1 an infinity in frame 5, input 2
        // the largest float in frames 8 and 9, which doubles past the range in frame 8 only.
        Buffers input(c.inputs);
        const std::size_t stride = c.inputs.size() == 1 ? 3 : 1;
        const auto in = [&](std::size_t channel, std::size_t frame) -> float& {
            return stride == 1 ? input[channel][frame] : input[0][frame * stride + channel];
        };
        for (std::size_t f = 0; f < 20; ++f) in(0, f) = 0.25f;
        in(0, 3) = in(0, 17) = nan;
        in(1, 5) = inf;
        in(2, 8) = big;
        in(2, 9) = -big / 2;
        Buffers output(c.outputs);
        output.fill(7.0f);
        Table table(c.routes);
        ASSERT_EQ(table.render(input.list(), output.list()), c.result);
        const auto out = [&](std::size_t channel, std::size_t frame) {
            return c.outputs.size() == 1 ? output[0][frame * 2 + channel] : output[channel][frame];
        };
        for (std::size_t f = 0; f < 20; ++f) {
            const float first = f == 3 || f == 17 || f == 5 ? 0.0f : 0.25f;
            const float second = f == 8 ? 0.0f : f == 9 ? -big : 0.0f;
            EXPECT_EQ(out(0, f), first) << "frame " << f;
            EXPECT_EQ(out(1, f), second) << "frame " << f;
        }
        EXPECT_EQ(table.invalid, 4u) << "two NaN, an infinity and a sum past the range";
        EXPECT_EQ(table.peaks[0], inf) << "NaN reads as the loudest sample";
        EXPECT_EQ(table.peaks[1], inf);
        EXPECT_EQ(table.peaks[2], big);
        EXPECT_TRUE(output.guardsIntact());
    }
}

TEST(RouterRender, a_route_whose_buffers_are_missing_is_skipped_and_keeps_its_peak) {
    Table table({mono(1, 0), mono(0, 2), mono(0, 1), mono(0, 0), droppedRoute});
    std::fill_n(table.peaks, maxRoutes, 0.125f);
    Buffers input(1, 4);
    input.fill(0.5f);
    Buffers output(std::vector<BufferShape>{{16}, {16, false}});
    table.render(input.list(), output.list());
    EXPECT_EQ(table.peaks[0], 0.125f) << "input buffer past the list";
    EXPECT_EQ(table.peaks[1], 0.125f) << "output buffer past the list";
    EXPECT_EQ(table.peaks[2], 0.125f) << "output buffer without data";
    EXPECT_EQ(table.peaks[3], 0.5f);
    EXPECT_EQ(table.peaks[4], 0.125f) << "a dropped route's slot is never touched";
    EXPECT_EQ(output[0][3], 0.5f);
}

// A random cycle: buffer lists, a table over them and carried-over peaks, with NaN, infinity,
// negative zero and subnormals among the samples. A tidy one has lists of the shape its table's
// plan assumes: every buffer present, saying the stride its routes use, one frame count, no
// partial frame. An untidy one may have anything a cycle must survive: strides that disagree,
// partial frames, missing buffers, buffers past the list, buffers that say another stride, and
// lists longer than a plan stages.
struct RandomCycle {
    std::vector<Route> routes;
    Buffers input;
    Buffers output;  // all 7.0: the cycle must overwrite every sample
    std::array<float, maxRoutes> peaks;
};

RandomCycle randomCycle(std::mt19937& random, int trial, bool tidy) {
    const auto pick = [&](auto const& options) { return options[random() % std::size(options)]; };
    const std::int32_t strides[] = {1, 1, 1, 2, 3, 4, 8, 13, 64, 72};
    const std::int64_t frameCounts[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 129, 193, 255, 512, 1024, 1100, 2049};
    const float specials[] = {nan, inf, -0.0f, 1e-40f, -3.0f};

    // Every fifth trial has one-channel buffers only, which the render path mixes in place.
    const bool monoOnly = trial % 5 == 1;
    const auto anyStride = [&] { return monoOnly ? 1 : pick(strides); };
    // Now and then more buffers than a plan stages, over short cycles.
    const bool many = !tidy && trial % 25 == 0;
    // Buffers of a cycle mostly share its frame count.
    const std::int64_t cycleFrames = many ? frameCounts[random() % 10] : pick(frameCounts);
    const auto makeLayout = [&](std::vector<std::int32_t>& layout) {
        const std::size_t count = many ? 70 : tidy ? 1 + random() % 5 : random() % 6;
        std::vector<BufferShape> shapes;
        for (std::size_t b = 0; b < count; ++b) {
            const std::int32_t stride = anyStride();
            layout.push_back(stride);
            const std::int64_t f = !tidy && !many && random() % 4 == 0 ? pick(frameCounts) : cycleFrames;
            const UInt32 partial = !tidy && random() % 5 == 0 ? UInt32(random() % std::uint32_t(stride)) * 4 : 0;
            const UInt32 says = tidy || random() % 8 != 0 ? UInt32(stride) : UInt32(stride + 1);
            shapes.push_back({UInt32(f * 4 * stride) + partial, tidy || random() % 12 != 0, says});
        }
        return shapes;
    };
    std::vector<std::int32_t> inStrides, outStrides;
    const std::vector<BufferShape> inShapes = makeLayout(inStrides);
    const std::vector<BufferShape> outShapes = makeLayout(outStrides);

    std::vector<Route> routes;
    const std::size_t routeCount = random() % 4 == 0 ? 256 : random() % 40;
    const auto end = [&](const std::vector<std::int32_t>& layout, std::int32_t& buffer, std::int32_t& channel,
                         std::int32_t& stride) {
        // Untidy: one past the list now and then, or a stride the buffer does not have.
        buffer = std::int32_t(random() % (layout.size() + (tidy ? 0 : 1)));
        stride = buffer < std::int32_t(layout.size()) && (tidy || random() % 10 != 0) ? layout[std::size_t(buffer)]
                                                                                   : anyStride();
        channel = std::int32_t(random() % std::uint32_t(stride));
    };
    for (std::size_t i = 0; i < routeCount; ++i) {
        Route r{1, 0, 0, 1, 0, 0, 1};
        end(inStrides, r.inBuffer, r.inChannel, r.inStride);
        end(outStrides, r.outBuffer, r.outChannel, r.outStride);
        routes.push_back(random() % 8 == 0 ? droppedRoute : r);
    }

    RandomCycle cycle{routes, Buffers(inShapes), Buffers(outShapes), {}};
    for (std::size_t b = 0; b < cycle.input.count(); ++b)
        for (std::size_t k = 0; k < cycle.input.floats(b); ++k)
            cycle.input[b][k] = random() % 50 == 0 ? pick(specials) : float(int(random() % 2001) - 1000) / 256.0f;
    cycle.output.fill(7.0f);
    for (float& peak : cycle.peaks) peak = random() % 3 == 0 ? float(random() % 64) / 16.0f : 0.0f;
    return cycle;
}

// Random layouts against the literal cycle, on both paths: tidy lists follow the plan, and the
// untidy ones that do not fit it are mixed route by route. Every route at unity, as a table without
// gains is: the plain kernels.
TEST(RouterRender, every_layout_renders_exactly_as_the_literal_cycle) {
    std::mt19937 random(20240611);
    int planned = 0;
    int mixed = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const bool tidy = trial % 2 == 0;
        RandomCycle cycle = randomCycle(random, trial, tidy);
        Buffers expectedOutput(cycle.output);
        std::array<float, maxRoutes> expectedPeaks = cycle.peaks;
        std::vector<Mixed> literal = atUnity(cycle.routes);
        const std::uint64_t invalid = literalRender(literal, expectedPeaks.data(), *cycle.input.list(), *expectedOutput.list());

        Table table(cycle.routes);
        std::copy(cycle.peaks.begin(), cycle.peaks.end(), table.peaks);
        const CycleResult result = table.render(cycle.input.list(), cycle.output.list());
        if (tidy) {
            ASSERT_EQ(result, CycleResult::planned) << "trial " << trial;
        }
        (result == CycleResult::planned ? planned : mixed) += 1;
        ASSERT_TRUE(result == CycleResult::planned || result == CycleResult::mixed) << "trial " << trial;
        ASSERT_TRUE(cycle.output.sameAs(expectedOutput)) << "trial " << trial;
        ASSERT_EQ(table.invalid, invalid) << "trial " << trial;
        ASSERT_EQ(std::memcmp(table.peaks, expectedPeaks.data(), sizeof expectedPeaks), 0) << "trial " << trial;
        ASSERT_TRUE(cycle.output.guardsIntact() && cycle.input.guardsIntact()) << "trial " << trial;
    }
    EXPECT_GT(mixed, 100) << "the untidy trials must reach the route-by-route path";
    EXPECT_GT(planned, 200);
}

// The same with gains: steady ones (unity, mute, polarity, others) and ramps from gains the
// crosspoints hold, of lengths that end inside a tile, on a tile's edge, in a later cycle or at
// once, over three cycles in a row, each against the literal cycle; and the gains reached are what
// the crosspoints hold after each cycle.
TEST(RouterRender, gains_and_ramps_render_exactly_as_the_literal_cycle) {
    std::mt19937 random(7031);
    const float gains[] = {1.0f, 1.0f, 0.0f, -1.0f, 0.5f, 3.98107f, -0.0316228f, 15.848932f};
    const std::int64_t fades[] = {0, 1, 2, 3, 17, 64, 65, 100, 700, 5000};
    int planned = 0;
    int mixed = 0;
    int ramping = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const bool tidy = trial % 2 == 0;
        RandomCycle cycle = randomCycle(random, trial, tidy);
        const std::int64_t fade = fades[random() % std::size(fades)];
        std::vector<float> targets;
        std::vector<Mixed> literal = atUnity(cycle.routes);
        Table table({});
        for (std::size_t i = 0; i < cycle.routes.size(); ++i) {
            Mixed& m = literal[i];
            m.target = gains[random() % std::size(gains)];
            m.start = random() % 3 == 0 ? m.target : gains[random() % std::size(gains)];
            m.length = fade >= 2 && m.start != m.target ? fade : 0;
            ramping += m.length > 0;
            targets.push_back(m.target);
            table.hold(i, m.start);
        }
        table.publish(cycle.routes, targets, fade);
        std::array<float, maxRoutes> expectedPeaks = cycle.peaks;
        std::copy(cycle.peaks.begin(), cycle.peaks.end(), table.peaks);
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", cycle " << pass << ", fade " << fade);
            Buffers output(cycle.output);
            Buffers expectedOutput(cycle.output);
            const std::uint64_t invalid =
                literalRender(literal, expectedPeaks.data(), *cycle.input.list(), *expectedOutput.list());
            table.invalid = 0;
            const CycleResult result = table.render(cycle.input.list(), output.list());
            if (tidy) {
                ASSERT_EQ(result, CycleResult::planned);
            }
            (result == CycleResult::planned ? planned : mixed) += 1;
            ASSERT_TRUE(output.sameAs(expectedOutput));
            ASSERT_EQ(table.invalid, invalid);
            ASSERT_EQ(std::memcmp(table.peaks, expectedPeaks.data(), sizeof expectedPeaks), 0);
            for (std::size_t i = 0; i < literal.size(); ++i) {
                if (literal[i].route.valid == 0 || literal[i].length == 0) continue;
                ASSERT_EQ(table.crosspoints.load(std::int32_t(i)).gain, reached(literal[i])) << "route " << i;
            }
        }
    }
    EXPECT_GT(mixed, 100);
    EXPECT_GT(planned, 300);
    EXPECT_GT(ramping, 1000);
}

// Each way a list can differ from the shape the plan was made for sends the cycle route by route,
// with the same outputs and peaks as the literal cycle.
TEST(RouterRender, lists_unlike_the_plan_are_mixed_route_by_route_with_the_same_result) {
    // One interleaved buffer of 4 channels and two one-channel buffers per direction, 40 frames.
    const std::vector<Route> routes{{1, 0, 3, 4, 1, 0, 1}, {1, 1, 0, 1, 0, 2, 4}, {1, 2, 0, 1, 2, 0, 1},
                                    {1, 0, 1, 4, 0, 2, 4}, {1, 0, 0, 4, 2, 0, 1}, droppedRoute};
    using Shapes = std::vector<BufferShape>;
    const Shapes fits{{640, true, 4}, {160}, {160}};
    struct Case {
        const char* what;
        Shapes inputs;
        Shapes outputs;
        CycleResult result = CycleResult::mixed;
    };
    const Case cases[] = {
        {"the lists the plan was made for", fits, fits, CycleResult::planned},
        {"an input list shorter than the table, as when a sub-device leaves", {{640, true, 4}, {160}}, fits},
        {"an output list shorter than the table", fits, {{640, true, 4}, {160}}},
        {"an input buffer without data", {{640, true, 4}, {160, false}, {160}}, fits},
        {"an output buffer without data", fits, {{640, false, 4}, {160}, {160}}},
        {"another frame count in one buffer", fits, {{640, true, 4}, {128}, {160}}},
        {"another frame count in every buffer", {{320, true, 4}, {80}, {80}}, {{320, true, 4}, {80}, {80}},
         CycleResult::planned},
        {"an interleaved buffer that says another stride", {{640, true, 2}, {160}, {160}}, fits},
        {"a one-channel buffer that says another stride", fits, {{640, true, 4}, {160}, {160, true, 2}}},
        {"a partial frame", fits, {{644, true, 4}, {160}, {160}}},
    };
    for (const Case& c : cases) {
        Buffers input(c.inputs);
        for (std::size_t b = 0; b < input.count(); ++b)
            for (std::size_t k = 0; k < input.floats(b); ++k) input[b][k] = float(b * 1000 + k) / 64.0f - 8.0f;
        Buffers expectedOutput(c.outputs);
        expectedOutput.fill(7.0f);
        Buffers output(expectedOutput);
        Table table(routes);
        table.peaks[3] = 100.0f;
        std::array<float, maxRoutes> expectedPeaks;
        std::copy_n(table.peaks, maxRoutes, expectedPeaks.begin());
        std::vector<Mixed> literal = atUnity(routes);
        literalRender(literal, expectedPeaks.data(), *input.list(), *expectedOutput.list());

        EXPECT_EQ(table.render(input.list(), output.list()), c.result) << c.what;
        EXPECT_TRUE(output.sameAs(expectedOutput)) << c.what;
        EXPECT_EQ(std::memcmp(table.peaks, expectedPeaks.data(), sizeof expectedPeaks), 0) << c.what;
    }
}

// A list of one-channel buffers is checked several buffers at a time: a fault in any one of them,
// at the start, inside or at the end of the list, in either direction, still sends the cycle route
// by route, with the same result as the literal cycle.
TEST(RouterRender, a_fault_in_any_one_channel_buffer_of_a_long_list_is_caught) {
    constexpr std::size_t count = 11;  // not a multiple of any vector's width of buffers
    constexpr UInt32 bytes = 24 * 4;
    std::vector<Route> routes;
    for (std::int32_t b = 0; b < std::int32_t(count); ++b) {
        routes.push_back(mono(b, (b * 3) % std::int32_t(count)));
        routes.push_back(mono((b * 5) % std::int32_t(count), b));
    }
    struct Fault {
        const char* what;
        BufferShape shape;
    };
    const Fault faults[] = {
        {"no data", {bytes, false}},
        {"says two channels", {bytes, true, 2}},
        {"says no channel", {bytes, true, 0}},
        {"another frame count", {bytes - 16}},
        {"a partial frame", {bytes + 2}},
    };
    const auto run = [&](const std::vector<BufferShape>& inputs, const std::vector<BufferShape>& outputs) {
        Buffers input(inputs);
        for (std::size_t b = 0; b < input.count(); ++b)
            for (std::size_t k = 0; k < input.floats(b); ++k) input[b][k] = float(b * 100 + k) / 32.0f - 20.0f;
        Buffers expectedOutput(outputs);
        expectedOutput.fill(7.0f);
        Buffers output(expectedOutput);
        Table table(routes);
        std::array<float, maxRoutes> expectedPeaks{};
        std::vector<Mixed> literal = atUnity(routes);
        literalRender(literal, expectedPeaks.data(), *input.list(), *expectedOutput.list());
        const CycleResult result = table.render(input.list(), output.list());
        EXPECT_TRUE(output.sameAs(expectedOutput));
        EXPECT_EQ(std::memcmp(table.peaks, expectedPeaks.data(), sizeof expectedPeaks), 0);
        return result;
    };
    const std::vector<BufferShape> fits(count, {bytes});
    EXPECT_EQ(run(fits, fits), CycleResult::planned);
    for (const Fault& fault : faults)
        for (const std::size_t at : {std::size_t{0}, std::size_t{5}, count - 1})
            for (const bool inInput : {true, false}) {
                SCOPED_TRACE(testing::Message() << fault.what << " in " << (inInput ? "input " : "output ") << at);
                std::vector<BufferShape> inputs = fits;
                std::vector<BufferShape> outputs = fits;
                (inInput ? inputs : outputs)[at] = fault.shape;
                EXPECT_EQ(run(inputs, outputs), CycleResult::mixed);
            }
}

// A thread renders while the main thread hands plans over as fast as it can, as setRoutes does,
// and reads peaks as the level reporter does: two tables, one that its lists fit and one it cannot
// follow, whose records disagree about a buffer's stride. No cycle may wait, play silence or mix
// part of one table and part of the other; every bank of peaks read holds one table's peaks; and
// plans are freed as they go, while the thread renders (ASan and TSan see any cycle that reads one
// after it was freed).
TEST(RouterRender, plans_handed_over_while_cycles_run_never_silence_a_cycle_or_tear_a_table) {
    std::mt19937 random(99);
    RandomCycle cycle = [&] {
        for (;;) {
            RandomCycle c = randomCycle(random, 0, /*tidy=*/true);
            if (std::count_if(c.routes.begin(), c.routes.end(), [](const Route& r) { return r.valid != 0; }) >= 4) return c;
        }
    }();
    std::fill_n(cycle.input[0], cycle.input.floats(0), 0.75f);  // no table of these sounds silent
    const std::vector<Route> first = cycle.routes;
    std::vector<Route> second(first.rbegin(), first.rend());
    Route odd = *std::find_if(first.begin(), first.end(), [](const Route& r) { return r.valid != 0; });
    odd.outStride += 1;  // the same buffer seen with another stride: no plan can stage it
    odd.outChannel = 0;
    second.push_back(odd);

    struct Expected {
        Buffers output;
        std::array<float, maxRoutes> peaks{};
    };
    const auto literally = [&](const std::vector<Route>& routes) {
        Expected e{Buffers(cycle.output), {}};
        std::vector<Mixed> literal = atUnity(routes);
        literalRender(literal, e.peaks.data(), *cycle.input.list(), *e.output.list());
        return e;
    };
    const Expected expected[2] = {literally(first), literally(second)};
    Buffers silence(cycle.output);
    silence.fill(0.0f);
    ASSERT_FALSE(expected[0].output.sameAs(silence) || expected[1].output.sameAs(silence));

    Table table(first);
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0}, wrong{0}, silent{0};
    std::thread io([&] {
        Buffers output(cycle.output);
        while (!done.load()) {
            output.fill(7.0f);
            const CycleResult result = table.render(cycle.input.list(), output.list());
            if (output.sameAs(silence)) ++silent;
            else if (!output.sameAs(expected[result == CycleResult::planned ? 0 : 1].output)) ++wrong;
            ++cycles;
        }
    });
    int swaps = 0, reports = 0, tornPeaks = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < until || cycles.load() < 200; ++swaps) {
        const std::vector<Route>& routes = swaps % 2 == 0 ? second : first;
        std::vector<PlanEntry> entries;
        for (std::int32_t i = 0; i < std::int32_t(routes.size()); ++i)
            if (routes[std::size_t(i)].valid != 0) entries.push_back({routes[std::size_t(i)], i, i, 1, 1.0f});
        table.handover.publish(compileRenderPlan(routes, entries, 0, ++table.serial));  // peaks of its own
        table.handover.reclaim();
        if (swaps % 4 != 0) continue;
        // A report: the bank left behind, once no cycle can raise it, holds this table's peaks for
        // the cycles it saw, or none.
        const RenderPlan& plan = table.handover.plan();
        const PlanHandover::FlippedBank flipped = table.handover.flipPeakBanks();
        while (!table.handover.graceOver(flipped.grace)) std::this_thread::yield();
        const std::array<float, maxRoutes>& want = expected[plan.routes.size() == first.size() ? 0 : 1].peaks;
        float* bank = plan.peaks->bank(flipped.bank);
        for (std::size_t i = 0; i < plan.routes.size(); ++i)
            if (bank[i] != 0.0f && bank[i] != want[i]) ++tornPeaks;
        std::fill_n(bank, plan.peaks->slots(), 0.0f);
        ++reports;
    }
    done = true;
    io.join();

    EXPECT_EQ(silent.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(tornPeaks, 0);
    EXPECT_GT(swaps, 100);
    EXPECT_GT(reports, 25);
    table.handover.reclaim();
    EXPECT_LE(table.handover.retiredCount(), 1u) << "at most the plan replaced during the last cycle waits";
}

TEST(RouterRender, the_router_renders_through_its_io_procedure) {
    FakeHardware hardware;
    MainQueue queue;
    struct : Output {
        void writeLine(std::string_view) override {}
    } output;
    Router router(hardware, queue, output);
    Buffers input(1, 8);
    Buffers out(2, 8);
    out.fill(3.0f);
    const SavedFloatMode saved;  // the render sets flush-to-zero on the thread it runs on
    EXPECT_EQ(ioProc(7, nullptr, input.list(), nullptr, out.list(), nullptr, &router), 0);
    EXPECT_EQ(out[1][7], 0.0f);
    EXPECT_EQ(ioProc(7, nullptr, nullptr, nullptr, nullptr, nullptr, &router), 0);
}

// A buffer whose mNumberChannels is not the stride its route was bound to has its channels
// elsewhere than the record says: the route-by-route path neither reads nor writes it, and the
// route's peak stays; the routes around it go on.
TEST(RouterRender, a_buffer_that_says_another_stride_than_its_route_is_neither_read_nor_written) {
    const std::vector<Route> routes{{1, 0, 1, 2, 0, 0, 1}, {1, 1, 0, 1, 1, 1, 2}, mono(1, 0)};
    struct Case {
        const char* what;
        std::vector<BufferShape> inputs;
        std::vector<BufferShape> outputs;
        bool firstMixed, secondMixed;
    };
    const Case cases[] = {
        {"an input of one channel for a route bound to two", {{32, true, 1}, {16}}, {{16}, {32, true, 2}}, false, true},
        {"an output of four channels for a route bound to two", {{32, true, 2}, {16}}, {{16}, {32, true, 4}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffers input(c.inputs);
        for (std::size_t b = 0; b < input.count(); ++b)
            for (std::size_t k = 0; k < input.floats(b); ++k) input[b][k] = float(k + 1) / float(8 + 8 * b);
        Buffers output(c.outputs);
        output.fill(7.0f);
        Table table(routes);
        table.peaks[0] = table.peaks[1] = 0.0625f;
        ASSERT_EQ(table.render(input.list(), output.list()), CycleResult::mixed);
        EXPECT_EQ(table.peaks[0] != 0.0625f, c.firstMixed);
        EXPECT_EQ(table.peaks[1] != 0.0625f, c.secondMixed);
        EXPECT_EQ(output[0][0], (c.firstMixed ? input[0][1] : 0.0f) + input[1][0]);  // the third route goes on
        EXPECT_EQ(output[1][1], c.secondMixed ? input[1][0] : 0.0f);
        EXPECT_TRUE(output.guardsIntact());
    }
}

TEST(RouterRender, a_cycle_allocates_nothing) {
    // Interleaved and one-channel buffers, staged and in place, longer than a tile, at gains that
    // ramp, of every kind; then the same table route by route, over an input list one buffer short;
    // then a cycle that takes up a new plan.
    std::vector<Route> routes;
    std::vector<float> gains;
    for (std::int32_t i = 0; i < 256; ++i) {
        routes.push_back(i % 2 == 0 ? Route{1, 0, i % 64, 64, 1 + i % 8, 0, 1} : Route{1, 1 + i % 8, 0, 1, 0, i % 64, 64});
        gains.push_back(std::array{1.0f, 0.0f, -1.0f, 0.5f}[std::size_t(i % 4)]);
    }
    Table table({});
    for (std::size_t i = 0; i < routes.size(); ++i) table.hold(i, gains[(i + 1) % gains.size()]);
    table.publish(routes, gains, 3000);
    auto next = table.plan(routes, {}, 3000);
    std::vector<BufferShape> layout{{64 * 4 * 2048, true, 64}};
    layout.resize(9, {4 * 2048});
    Buffers input(layout);
    input.fill(0.5f);
    Buffers output(layout);
    layout.pop_back();
    Buffers shortInput(layout);

    countAllocations = true;
    ::operator delete(::operator new(4));  // the counter itself works (a call, which may not be elided)
    const int control = allocations.exchange(0);
    const CycleResult planned = table.render(input.list(), output.list());
    const float mixed = output[0][63];
    const CycleResult byRoute = table.render(shortInput.list(), output.list());
    table.render(nullptr, output.list());
    countAllocations = false;
    table.handover.publish(std::move(next));
    countAllocations = true;
    const CycleResult takenUp = table.render(input.list(), output.list());
    const int during = allocations.load();
    countAllocations = false;
    EXPECT_EQ(control, 1);
    EXPECT_EQ(during, 0);
    EXPECT_EQ(planned, CycleResult::planned);
    EXPECT_EQ(byRoute, CycleResult::mixed);
    EXPECT_EQ(takenUp, CycleResult::planned);
    EXPECT_NE(mixed, 0.0f);  // the cycle did its work
    EXPECT_GT(table.handover.plan().rampsRunning, 0);
}

}  // namespace
