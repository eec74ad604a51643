// IO cycles of the simulated audio system: what a started procedure is handed and what it delivers,
// cycle by cycle under stepped pacing, and the real-time IO threads.
#include "hardware/sim/sim_hardware.hpp"
#include "router/main_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The scope defaults to global and the element is always the main one, so a test names a scope
// only where a property has one per direction, as the stream configuration does.
constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Each number in inputs or outputs is one buffer with that many interleaved channels: {2, 2} gives
// two stereo buffers, {4} a single buffer of four. Signals are counted by input channel across the
// buffers, starting at the first.
SimDeviceDefinition device(std::string uid, std::vector<UInt32> inputs, std::vector<UInt32> outputs,
                           std::vector<SimSignal> signals = {}) {
    SimDeviceDefinition definition;
    definition.uid = uid;
    definition.name = uid;
    definition.inputs = std::move(inputs);
    definition.outputs = std::move(outputs);
    definition.signals = std::move(signals);
    return definition;
}

// A MADI-like device with one interleaved buffer and a desk with stereo buffers, inputs shown at once.
SimScenario twoDevices() {
    SimScenario scenario;
    // The desk's third signal, -1.0, lands on the first channel of its second buffer, and its
    // fourth channel has no signal and stays silent. The levels are exact in binary, so tests can
    // compare them with EXPECT_EQ.
    scenario.devices = {device("madi", {4}, {4}, {0.5, -0.25, 0.125, 1.0}), device("desk", {2, 2}, {2, 2}, {0.75, 0.0, -1.0})};
    scenario.inputDelayMs = 0;
    // The small lower limit lets most tests run cycles of 8 frames, short enough to work out by
    // hand. Tests that change the size, to 15, 16 or 64 frames, stay inside this range.
    scenario.frameSizeRange = {8, 4096};
    scenario.defaultFrameSize = 8;
    return scenario;
}

// Builds the aggregate's description with the first sub-device as clock master. The list must not
// be empty, because front() is read without a check.
JsonObject description(const std::vector<std::string>& subdevices) {
    JsonArray list;
    // The master needs no drift correction against itself, so it gets 0 and every later sub-device
    // gets 1.
    for (std::size_t i = 0; i < subdevices.size(); ++i)
        list.push_back(JsonObject{{"uid", subdevices[i]}, {"drift", i == 0 ? 0 : 1}});
    return JsonObject{{"name", "Test Aggregate"}, {"uid", "test-aggregate"}, {"private", 1},
                      {"master", subdevices.front()}, {"subdevices", list}};
}

// An IO procedure whose body a test writes as a lambda, handed over as client data.
using Cycle = std::function<void(const AudioBufferList& input, AudioBufferList& output)>;

// Client data is the address of the test's own Cycle, so one plain function serves every test and
// the captured variables are changed in place. The time stamps are dropped; tests that need sample
// times count frames themselves.
OSStatus runCycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                  AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
    (*static_cast<Cycle*>(clientData))(*input, *output);
    return 0;
}

// Gives the buffer layout as a list that can be compared in one go: {4, 2, 2} for both devices,
// {4} when the desk is absent.
std::vector<UInt32> channelsOf(const AudioBufferList& list) {
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list.mNumberBuffers; ++i) channels.push_back(list.mBuffers[i].mNumberChannels);
    return channels;
}

// Copies the samples out, so that a test can look at them after the cycle has returned. They stay
// interleaved: 8 frames of four channels are 128 bytes and give 32 floats, with frame f of channel
// c at 4 * f + c.
std::vector<float> samplesOf(const AudioBuffer& buffer) {
    const auto* data = static_cast<const float*>(buffer.mData);
    return {data, data + buffer.mDataByteSize / sizeof(float)};
}

// What a test needs to stop or restart the procedure, or to address the aggregate, after start has
// returned.
struct Running {
    AudioObjectID aggregate = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = nullptr;
};

// Creates the aggregate, registers the cycle and starts it, in that order, since each call needs
// the id from the one before. EXPECT is used because the ASSERT macros can't leave a function that
// returns a value. Under stepped pacing no cycle runs before runCycles is called.
Running start(SimHardware& hardware, Cycle& cycle, const std::vector<std::string>& subdevices = {"madi", "desk"}) {
    Running running;
    EXPECT_EQ(hardware.createAggregateDevice(description(subdevices), running.aggregate), 0);
    EXPECT_EQ(hardware.createIOProcID(running.aggregate, runCycle, &cycle, running.proc), 0);
    EXPECT_EQ(hardware.deviceStart(running.aggregate, running.proc), 0);
    return running;
}

// A failed ASSERT here leaves only this helper. The test is marked as failed but goes on with the
// old frame size.
void setFrames(SimHardware& hardware, AudioObjectID aggregate, UInt32 frames) {
    ASSERT_EQ(hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(frames), &frames), 0);
}

}  // namespace

TEST(SimIO, a_cycle_hands_the_inputs_signals_and_zeroed_outputs_of_the_frame_size) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    std::vector<UInt32> inputChannels, outputChannels, inputBytes, outputBytes;
    std::vector<std::vector<float>> inputs;
    // Gathered over both cycles and never set back to true, so one nonzero sample in either of
    // them fails the test. The other captured values are those of the latest cycle only.
    bool outputsZeroed = true;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        inputChannels = channelsOf(input);
        outputChannels = channelsOf(output);
        inputs.clear();
        inputBytes.clear();
        outputBytes.clear();
        for (UInt32 i = 0; i < input.mNumberBuffers; ++i) {
            inputs.push_back(samplesOf(input.mBuffers[i]));
            inputBytes.push_back(input.mBuffers[i].mDataByteSize);
        }
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) {
            outputBytes.push_back(output.mBuffers[i].mDataByteSize);
            for (const float sample : samplesOf(output.mBuffers[i])) outputsZeroed = outputsZeroed && sample == 0.0f;
            // Leave noise behind: the next cycle must hand zeros again.
            auto* data = static_cast<float*>(output.mBuffers[i].mData);
            std::fill(data, data + output.mBuffers[i].mDataByteSize / sizeof(float), 0.5f);
        }
    };
    const Running running = start(hardware, cycle);
    // Two cycles are needed: the first fills the outputs with 0.5, and only the second can show
    // that they are cleared again.
    hardware.runCycles(2);

    EXPECT_EQ(hardware.cycles(), 2u);
    EXPECT_TRUE(outputsZeroed);
    EXPECT_EQ(inputChannels, (std::vector<UInt32>{4, 2, 2}));
    EXPECT_EQ(outputChannels, (std::vector<UInt32>{4, 2, 2}));
    // Bytes are frames times channels times four bytes a float: 8 * 4 * 4 = 128 for the madi and
    // 64 for each desk buffer.
    EXPECT_EQ(inputBytes, (std::vector<UInt32>{8 * 4 * 4, 8 * 2 * 4, 8 * 2 * 4}));
    EXPECT_EQ(outputBytes, inputBytes);
    // Interleaved frames: each channel's signal at its place in every frame; silence past the signals.
    ASSERT_EQ(inputs.size(), 3u);
    for (std::size_t frame = 0; frame < 8; ++frame) {
        EXPECT_EQ((std::vector<float>(inputs[0].begin() + 4 * frame, inputs[0].begin() + 4 * frame + 4)),
                  (std::vector<float>{0.5f, -0.25f, 0.125f, 1.0f}));
        // The desk's first buffer holds channels 1 and 2, so stepping by two reads channel 1. The
        // next two lines read channels 3 and 4 from its second buffer.
        EXPECT_EQ(inputs[1][2 * frame], 0.75f);
        EXPECT_EQ(inputs[2][2 * frame], -1.0f);
        EXPECT_EQ(inputs[2][2 * frame + 1], 0.0f);
    }

    // The frame size written between cycles is the next cycle's.
    setFrames(hardware, running.aggregate, 64);
    // Channels are counted from 1 across the device's buffers, so desk channel 4 is the second
    // sample of each frame in the desk's second buffer, read below as inputs[2][1].
    hardware.signal("desk", 4, 0.25);
    hardware.runCycles(1);
    EXPECT_EQ(inputBytes, (std::vector<UInt32>{64 * 4 * 4, 64 * 2 * 4, 64 * 2 * 4}));
    EXPECT_EQ(inputs[2][1], 0.25f);
}

TEST(SimIO, outputs_report_peaks_last_samples_steps_and_silent_cycles_since_the_last_look) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    int cycleNumber = 0;
    // Cycle 1 writes -0.75 then 0.25 into madi channel 2, 0.625 into the last frame of madi channel 1
    // and 0.5 into the last frame of desk channel 4. Cycle 2 writes -0.375 into the first frame of madi
    // channel 1 and -0.25 into that of desk channel 4 (steps across the cycle boundary), and 0.125 into
    // the last frame of desk channel 3; later cycles write that 0.125 alone. The desk's stereo buffers
    // take the delivery's path for narrow buffers, the madi's four channels the other one.
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList& output) {
        ++cycleNumber;
        auto* madi = static_cast<float*>(output.mBuffers[0].mData);
        // Buffer 2 of the aggregate is the desk's second stereo pair, so even samples are desk
        // channel 3 and odd ones desk channel 4.
        auto* deskSecond = static_cast<float*>(output.mBuffers[2].mData);
        if (cycleNumber == 1) {
            madi[1] = -0.75f;
            // With 8 frames the last one has index 7, so 4 * 7 + 1 is madi channel 2 in the last
            // frame.
            madi[4 * 7 + 1] = 0.25f;
            madi[4 * 7] = 0.625f;
            deskSecond[2 * 7 + 1] = 0.5f;
            // Returning here keeps desk channel 3 silent in the first cycle, which is why its
            // silent count below is 1 and not 0.
            return;
        }
        if (cycleNumber == 2) {
            madi[0] = -0.375f;
            deskSecond[1] = -0.25f;
        }
        deskSecond[2 * 7] = 0.125f;
    };
    start(hardware, cycle);
    hardware.runCycles(2);

    const SimOutputs madi = hardware.outputs("madi");
    EXPECT_EQ(madi.cycles, 2u);
    // Peaks are absolute values over both cycles: channel 1 takes 0.625 over the later 0.375,
    // channel 2 takes 0.75 from the sample written as -0.75.
    EXPECT_EQ(madi.peaks, (std::vector<float>{0.625f, 0.75f, 0, 0}));
    EXPECT_EQ(madi.last, (std::vector<float>{0, 0, 0, 0}));  // the second cycle ended in silence
    // Channel 1 goes from 0.625 at the end of cycle 1 to -0.375 at the start of cycle 2, a step of
    // 1.0 seen only if the last sample is carried across the boundary. Channel 2's largest step is
    // the 0.75 between silence and -0.75.
    EXPECT_EQ(madi.maxStep, (std::vector<float>{1.0f, 0.75f, 0, 0}));
    // A cycle counts as silent for a channel only if all its samples are zero. Channel 2 sounds in
    // the first cycle alone, so it has one silent cycle, and the two unused channels have two.
    EXPECT_EQ(madi.silent, (std::vector<std::uint64_t>{0, 1, 2, 2}));
    const SimOutputs desk = hardware.outputs("desk");
    EXPECT_EQ(desk.peaks, (std::vector<float>{0, 0, 0.125f, 0.5f}));
    EXPECT_EQ(desk.last, (std::vector<float>{0, 0, 0.125f, 0}));
    // Channel 4 ends cycle 1 at 0.5 and begins cycle 2 at -0.25, which makes 0.75. Channel 3 only
    // rises from 0 to 0.125.
    EXPECT_EQ(desk.maxStep, (std::vector<float>{0, 0, 0.125f, 0.75f}));
    EXPECT_EQ(desk.silent, (std::vector<std::uint64_t>{2, 2, 1, 0}));

    // A look clears the span, but the last sample stays what it was and the next span's first
    // sample is compared with it: 0 after 0.125 is a step.
    hardware.runCycles(1);
    const SimOutputs later = hardware.outputs("desk");
    EXPECT_EQ(later.cycles, 1u);
    EXPECT_EQ(later.peaks, (std::vector<float>{0, 0, 0.125f, 0}));
    EXPECT_EQ(later.maxStep, (std::vector<float>{0, 0, 0.125f, 0}));
    // With no cycle since the look before, the counts and steps are zero, but the last sample is
    // still reported because it belongs to the channel and not to the span.
    const SimOutputs none = hardware.outputs("desk");
    EXPECT_EQ(none.cycles, 0u);
    EXPECT_EQ(none.maxStep, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(none.last, (std::vector<float>{0, 0, 0.125f, 0}));
    EXPECT_THROW(hardware.outputs("nobody"), SimError);
    // The aggregate exists, but outputs are kept for its sub-devices, so its uid is refused just
    // like an unknown one.
    EXPECT_THROW(hardware.outputs("test-aggregate"), SimError);
}

// The converters play what a cycle hands a device one buffer, then its output latency and safety
// offset, after that cycle; by a cycle's start they have played all that was due before it, and
// silence where nothing was handed over in time. A frame size that grows keeps what is on its way;
// stopping the IO drops it.
TEST(SimIO, converters_play_a_cycle_a_buffer_and_the_output_delay_later_and_a_stop_drops_the_rest) {
    SimScenario scenario = twoDevices();  // 8 frames a cycle
    // The desk plays 5 + 6 = 11 frames later than the madi, which has no delay beyond the one
    // buffer. Both get the same numbers, so a played value tells which frame was due.
    scenario.devices[1].latency.output = 5;
    scenario.devices[1].safety.output = 6;
    SimHardware hardware(scenario, SimPacing::stepped);
    // Output 1 of both devices carries the frames numbered from 1, one after another.
    float number = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList& output) {
        // The first buffer has four channels, hence the division by 4. The count is taken from the
        // buffer so that the numbering runs on when the frame size changes to 16.
        const auto frames = output.mBuffers[0].mDataByteSize / sizeof(float) / 4;
        for (std::size_t j = 0; j < frames; ++j) {
            number += 1;
            static_cast<float*>(output.mBuffers[0].mData)[4 * j] = number;
            static_cast<float*>(output.mBuffers[1].mData)[2 * j] = number;
        }
    };
    const Running running = start(hardware, cycle);
    // Reads the last sample that output 1 has played. Unlike peaks or cycle counts, a look doesn't
    // reset it: the desk is asked twice below with no cycle between and gives 5 both times.
    const auto played = [&](const char* uid) { return hardware.outputs(uid).played.at(0); };
    hardware.runCycles(4);  // at sample times 0, 8, 16 and 24: everything due before 24 has played
    // Time 23 is the last one due. Less the buffer of 8 it is frame 15, which carries number 16.
    // For the desk it is 23 - 8 - 11 = 4, which carries number 5.
    EXPECT_EQ(played("madi"), 16.0f) << "frame 23 is cycle 8's last frame, a buffer later";
    EXPECT_EQ(played("desk"), 5.0f) << "and 11 frames more for the desk";
    EXPECT_EQ(hardware.outputs("desk").played, (std::vector<float>{5, 0, 0, 0}));

    setFrames(hardware, running.aggregate, 16);
    hardware.runCycles(2);  // at 32 (16 frames from here on) and 48
    // Time 47 is the last one due. The cycle at 24 still had 8 frames, so its numbers 25 to 32
    // reach the desk from 24 + 8 + 11 = 43 on, and time 47 plays the fifth of them, 29.
    EXPECT_EQ(played("desk"), 29.0f) << "cycle 24's frames stayed on their way";
    // The cycle at 24 covers madi times 32 to 39, and the one at 32, now a buffer of 16 later,
    // starts at 48. Nothing was handed over for the times between.
    EXPECT_EQ(played("madi"), 0.0f) << "frames 40 to 47 were nobody's: silence";
    hardware.runCycles(1);  // at 64
    // Time 63 is the last one due. The cycle at 32 begins with number 33 and reaches the desk at
    // 32 + 16 + 11 = 59, so 63 plays 37. The madi began it at 48 and has got to its sixteenth
    // frame, 48.
    EXPECT_EQ(played("desk"), 37.0f);
    EXPECT_EQ(played("madi"), 48.0f);

    ASSERT_EQ(hardware.deviceStop(running.aggregate, running.proc), 0);
    EXPECT_EQ(played("desk"), 37.0f) << "what was played stays played";
    ASSERT_EQ(hardware.deviceStart(running.aggregate, running.proc), 0);
    // The first new cycle's frames are due a buffer later, at the start of the second, and only
    // what is due before that has played. A nonzero value could therefore only come from frames
    // left over from before the stop.
    hardware.runCycles(2);
    EXPECT_EQ(played("desk"), 0.0f) << "what was on its way at the stop never plays";
    EXPECT_EQ(played("madi"), 0.0f);
}

TEST(SimIO, a_sine_runs_on_in_phase_from_one_cycle_to_the_next) {
    SimScenario scenario = twoDevices();
    // One signal replaces all three of the desk's, so the sine is on input 1 and the other desk
    // inputs are silent.
    scenario.devices[1].signals = {SimSine{1000.0, 0.5}};
    SimHardware hardware(scenario, SimPacing::stepped);
    std::vector<float> samples;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList&) {
        const auto buffer = samplesOf(input.mBuffers[1]);
        // Steps over the second channel of the stereo buffer and keeps input 1 alone, appended
        // cycle after cycle so that a jump at a boundary would show.
        for (std::size_t i = 0; i < buffer.size(); i += 2) samples.push_back(buffer[i]);
    };
    start(hardware, cycle);
    hardware.runCycles(5);
    // Five cycles of 8 frames. A period at 1000 Hz is 48 frames, so the 40 samples cross four
    // cycle boundaries within one period.
    ASSERT_EQ(samples.size(), 40u);
    for (std::size_t n = 0; n < samples.size(); ++n)
        EXPECT_NEAR(samples[n], 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 48000.0), 1e-5) << n;
}

TEST(SimIO, a_sine_follows_changes_of_frame_size_rate_and_signal_from_the_next_cycle_on_in_phase) {
    // The settings for a run of cycles. All three are written before each stage, even those that
    // stay the same, so writing an unchanged sine again must not disturb its phase either.
    struct Stage {
        UInt32 frames;
        Float64 rate;  // of madi, the clock master
        SimSine sine;  // on the desk's input 1
        int cycles;
    };
    const Stage stages[] = {
        {8, 48000, {1000, 0.5}, 3},
        {15, 48000, {1000, 0.5}, 2},   // a frame size that is no multiple of anything
        {15, 44100, {1000, 0.5}, 2},   // the master's rate moves: so does every step
        {64, 44100, {250, 0.125}, 2},  // a new sine starts where the old one's phase had got to
    };
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    std::vector<float> samples;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList&) {
        const auto buffer = samplesOf(input.mBuffers[1]);
        for (std::size_t i = 0; i < buffer.size(); i += 2) samples.push_back(buffer[i]);
    };
    const Running running = start(hardware, cycle);
    // The expected phase is carried over all stages and never reset. The first stage has 3 * 8 =
    // 24 samples, half of a 48-frame period, so the second must begin at pi and not at 0.
    double phase = 0;
    for (const Stage& stage : stages) {
        SCOPED_TRACE(::testing::Message() << stage.frames << " frames at " << stage.rate << " Hz, sine at "
                                          << stage.sine.frequency << " Hz");
        setFrames(hardware, running.aggregate, stage.frames);
        // The rate is set on the madi though the sine is on the desk: the clock master's rate
        // decides how far the sine moves with each frame.
        hardware.setRate("madi", stage.rate);
        hardware.signal("desk", 1, stage.sine);
        // Only the samples start afresh with each stage, so n counts within the stage while the
        // phase goes on.
        samples.clear();
        hardware.runCycles(stage.cycles);
        ASSERT_EQ(samples.size(), std::size_t(stage.frames) * std::size_t(stage.cycles));
        for (std::size_t n = 0; n < samples.size(); ++n) {
            EXPECT_NEAR(samples[n], stage.sine.amplitude * std::sin(phase), 1e-6) << n;
            // Advanced after the comparison, because the sample at n belongs to the phase reached
            // before it. The step uses this stage's frequency and rate: 2 pi / 48 at 1000 Hz and
            // 48000.
            phase += 2 * std::numbers::pi * stage.sine.frequency / stage.rate;
        }
    }
}

TEST(SimIO, sines_of_one_frequency_keep_their_own_levels_and_phases) {
    // Desk inputs 1 and 2 at 1000 Hz; input 2 only from the fourth cycle, so its phase starts at 0
    // while input 1's has run on for three cycles; madi input 1 at 1000 Hz from the start, in phase
    // with desk input 1 but at its own level.
    SimScenario scenario = twoDevices();
    scenario.devices[0].signals[0] = SimSine{1000.0, 0.125};
    // Input 2 starts as a constant zero and not as a sine, so there is no earlier phase for its
    // later sine to take over.
    scenario.devices[1].signals = {SimSine{1000.0, 0.5}, 0.0};
    SimHardware hardware(scenario, SimPacing::stepped);
    std::vector<float> madi, desk1, desk2;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList&) {
        const auto madiBuffer = samplesOf(input.mBuffers[0]);
        const auto deskBuffer = samplesOf(input.mBuffers[1]);
        for (std::size_t i = 0; i < deskBuffer.size(); i += 2) {
            // i runs over stereo samples, so the frame is i / 2 and the madi's channel 1 in that
            // frame is at 4 * (i / 2) = i * 2.
            madi.push_back(madiBuffer[i * 2]);
            desk1.push_back(deskBuffer[i]);
            desk2.push_back(deskBuffer[i + 1]);
        }
    };
    start(hardware, cycle);
    hardware.runCycles(3);
    hardware.signal("desk", 2, SimSine{1000.0, 0.25});
    hardware.runCycles(3);
    // Six cycles of 8 frames, exactly one period of the sine.
    ASSERT_EQ(desk1.size(), 48u);
    const auto sine = [](double amplitude, std::size_t n) {
        return amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 48000.0);
    };
    for (std::size_t n = 0; n < desk1.size(); ++n) {
        EXPECT_NEAR(madi[n], sine(0.125, n), 1e-6) << n;
        EXPECT_NEAR(desk1[n], sine(0.5, n), 1e-6) << n;
        // Input 2's sine starts at frame 3 * 8 = 24, where input 1 is at half a period. If sines
        // of one frequency shared a phase, input 2 would fall from there where it has to rise.
        EXPECT_NEAR(desk2[n], n < 24 ? 0.0 : sine(0.25, n - 24), 1e-6) << n;
    }
}

TEST(SimIO, outputs_count_zeros_of_either_sign_as_silence_and_never_take_nan_for_a_peak) {
    // One sample value and what the outputs must report after a cycle filled with it. Silence and
    // peak are separate questions: a NaN is not silent, yet gives a peak of 0.
    struct Case {
        float written;  // into output 1 of madi (four channels a buffer) and of the desk (two), every frame of one cycle
        float peak;
        std::uint64_t silent;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The smallest denormal must count as sound and keep its value as the peak, which fails if
    // denormals are flushed to zero on the way.
    const Case cases[] = {
        {0.0f, 0.0f, 1},
        {-0.0f, 0.0f, 1},
        {-0.75f, 0.75f, 0},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0},
        {-inf, inf, 0},
    };
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    float written = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList& output) {
        // Buffers 0 and 1 are the madi's four channels and the desk's first pair, so every case
        // goes through both buffer widths.
        for (const UInt32 buffer : {0, 1}) {
            auto* data = static_cast<float*>(output.mBuffers[buffer].mData);
            const UInt32 channels = output.mBuffers[buffer].mNumberChannels;
            const auto frames = UInt32(output.mBuffers[buffer].mDataByteSize / sizeof(float) / channels);
            // Writes the first channel of every frame and leaves the others at zero, so a value
            // that leaks into a neighbouring channel shows in its peak or silent count.
            for (UInt32 j = 0; j < frames; ++j) data[j * channels] = written;
        }
    };
    start(hardware, cycle);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.written);
        written = c.written;
        hardware.runCycles(1);
        for (const char* uid : {"madi", "desk"}) {
            SCOPED_TRACE(uid);
            // This look also clears the span, so each case is judged on its own single cycle and
            // an earlier peak can't hide a wrong one.
            const SimOutputs outputs = hardware.outputs(uid);
            EXPECT_EQ(outputs.peaks[0], c.peak);
            EXPECT_EQ(outputs.peaks[1], 0.0f);
            EXPECT_EQ(outputs.silent, (std::vector<std::uint64_t>{c.silent, 1, 1, 1}));
            // Compared as bits because NaN is not equal to itself, and -0 equals 0, so == would
            // fail on the one and miss a lost sign on the other.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(outputs.last[0]), std::bit_cast<std::uint32_t>(c.written));
        }
    }
}

TEST(SimIO, a_sub_device_unplugged_while_running_leaves_the_buffer_lists_on_the_next_cycle) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    std::vector<UInt32> inputChannels, outputChannels;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        inputChannels = channelsOf(input);
        outputChannels = channelsOf(output);
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) static_cast<float*>(output.mBuffers[i].mData)[0] = 0.5f;
    };
    const Running running = start(hardware, cycle);
    hardware.runCycles(1);
    EXPECT_EQ(inputChannels, (std::vector<UInt32>{4, 2, 2}));

    // Done between two cycles with the IO still started: the procedure isn't stopped or registered
    // again, its next call just gets shorter lists.
    hardware.unplug("desk");
    hardware.runCycles(1);
    EXPECT_EQ(inputChannels, std::vector<UInt32>{4});
    EXPECT_EQ(outputChannels, std::vector<UInt32>{4});
    // Nobody looked at the madi before, so both cycles count: losing the desk costs the remaining
    // device no cycle.
    EXPECT_EQ(hardware.outputs("madi").cycles, 2u);

    UInt32 size = 0;
    ASSERT_EQ(hardware.getPropertyDataSize(running.aggregate, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput), size), 0);
    // The size of a list with one buffer. AudioBufferList ends in an array of variable length, so
    // the size is the header plus one AudioBuffer for each stream left.
    EXPECT_EQ(size, offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer));

    // Plugged in again it is a new device, not the aggregate's member.
    hardware.plug(device("desk", {2, 2}, {2, 2}));
    hardware.runCycles(1);
    EXPECT_EQ(inputChannels, std::vector<UInt32>{4});
    // The uid is the same, but the new device has had no cycle, and its count doesn't carry on
    // from the unplugged one.
    EXPECT_EQ(hardware.outputs("desk").cycles, 0u);
}

// Silence that no status tells of: inputs without microphone access, and a device that has died.
TEST(SimIO, inputs_carry_zeros_without_microphone_access_and_a_dead_device_neither_gives_nor_takes_sound) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    std::vector<std::vector<float>> inputs;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        inputs.clear();
        for (UInt32 i = 0; i < input.mNumberBuffers; ++i) inputs.push_back(samplesOf(input.mBuffers[i]));
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) static_cast<float*>(output.mBuffers[i].mData)[0] = 0.5f;
    };
    start(hardware, cycle);
    // The first sample of each input buffer in the latest cycle, that is madi channel 1 and desk
    // channels 1 and 3. These are the channels with nonzero signals that heard lists.
    const auto firstSamples = [&] {
        std::vector<float> first;
        for (const auto& buffer : inputs) first.push_back(buffer.at(0));
        return first;
    };
    const std::vector<float> heard{0.5f, 0.75f, -1.0f};

    // Authorized comes last on purpose: its cycle shows that the signals return, and access stays
    // granted, so the zeros further down can only come from the dead device.
    for (const MicrophoneAccess access : {MicrophoneAccess::notDetermined, MicrophoneAccess::denied,
                                          MicrophoneAccess::restricted, MicrophoneAccess::authorized}) {
        hardware.setMicrophoneAccess(access);
        hardware.runCycles(1);
        ASSERT_EQ(inputs.size(), 3u);
        EXPECT_EQ(firstSamples(), access == MicrophoneAccess::authorized ? heard : std::vector<float>(3, 0.0f))
            << microphoneAccessName(access);
        if (access == MicrophoneAccess::authorized) continue;
        for (const auto& buffer : inputs)
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float x) { return x == 0.0f; }));
    }
    EXPECT_EQ(hardware.outputs("madi").peaks[0], 0.5f) << "outputs play whatever the access";

    // Discards the four cycles run so far, in which the desk was alive and got 0.5. Otherwise the
    // peaks below would still show them.
    hardware.outputs("desk");
    hardware.die("desk");
    hardware.runCycles(1);
    ASSERT_EQ(inputs.size(), 3u) << "a dead device stays in the aggregate";
    EXPECT_EQ(firstSamples(), (std::vector<float>{0.5f, 0.0f, 0.0f}));
    const SimOutputs desk = hardware.outputs("desk");
    // The dead device still takes part in the cycle and is counted, but what it is given is lost.
    // A stalled follower, by contrast, counts no cycle at all.
    EXPECT_EQ(desk.cycles, 1u);
    EXPECT_EQ(desk.peaks, std::vector<float>(4, 0.0f));
    EXPECT_EQ(hardware.outputs("madi").peaks[0], 0.5f);
    EXPECT_THROW(hardware.die("test-aggregate"), SimError);
}

// A clock that stops is silent: the aggregate it drives simply runs no cycle, and a follower whose
// clock stops gives zeros and takes nothing, while no listener hears of it.
TEST(SimIO, a_stalled_clock_master_runs_no_cycle_and_a_stalled_follower_neither_gives_nor_takes_sound) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    int called = 0;
    std::vector<float> firstSamples;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        ++called;
        firstSamples.clear();
        for (UInt32 i = 0; i < input.mNumberBuffers; ++i) firstSamples.push_back(samplesOf(input.mBuffers[i]).at(0));
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) static_cast<float*>(output.mBuffers[i].mData)[0] = 0.5f;
    };
    // Started before the listeners are added, so they aren't there for what creating and starting
    // the aggregate may notify.
    const Running running = start(hardware, cycle);
    MainQueue queue;
    int heard = 0;
    // One counter serves every object and property below: the test only has to show that none of
    // them is notified.
    const auto listener = std::make_shared<const std::function<void()>>([&] { ++heard; });
    for (const AudioObjectID object : {running.aggregate, hardware.state().at("devices")[0]["id"].get<AudioObjectID>(),
                                       hardware.state().at("devices")[1]["id"].get<AudioObjectID>()})
        for (const AudioObjectPropertySelector selector : std::initializer_list<AudioObjectPropertySelector>{
                 kAudioDevicePropertyDeviceIsAlive, kAudioDeviceProcessorOverload, kAudioDevicePropertyNominalSampleRate})
            ASSERT_EQ(hardware.addPropertyListener(object, at(selector), queue, listener), 0);

    // -1 stalls the clock until further notice, 0 ends a stall, and a positive number is a length
    // in milliseconds.
    hardware.stall("desk", -1);
    hardware.outputs("desk");
    hardware.outputs("madi");
    hardware.runCycles(2);
    // The clock master still runs, so the aggregate's cycles go on though one of its members
    // stands still.
    EXPECT_EQ(called, 2);
    EXPECT_EQ(firstSamples, (std::vector<float>{0.5f, 0.0f, 0.0f})) << "the follower's inputs carry zeros";
    EXPECT_EQ(hardware.outputs("desk").cycles, 0u) << "and nothing reaches its outputs";
    EXPECT_EQ(hardware.outputs("madi").peaks[0], 0.5f);
    hardware.stall("desk", 0);
    hardware.runCycles(1);
    EXPECT_EQ(firstSamples, (std::vector<float>{0.5f, 0.75f, -1.0f}));
    EXPECT_EQ(hardware.outputs("desk").peaks[0], 0.5f);

    // Taken before the stall so that the hardware's own count is checked too: cycles asked for
    // while the master stands still are dropped, neither counted nor made up for later.
    const std::uint64_t cyclesBefore = hardware.cycles();
    hardware.outputs("madi");
    hardware.stall("madi", -1);
    hardware.runCycles(3);
    EXPECT_EQ(called, 3) << "the clock master stalls: no cycle";
    EXPECT_EQ(hardware.cycles(), cyclesBefore);
    EXPECT_EQ(hardware.outputs("madi").cycles, 0u);
    hardware.stall("madi", 0);
    hardware.runCycles(1);
    EXPECT_EQ(called, 4);

    // A stall of a while ends by itself.
    hardware.stall("madi", 500);
    hardware.runCycles(1);
    EXPECT_EQ(called, 4);
    // Stalls are timed by the real clock even when cycles are stepped, so the test has to wait out
    // the 500 ms, with 100 ms to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    hardware.runCycles(1);
    EXPECT_EQ(called, 5);

    // The listeners were registered with this queue, so it is polled before the counter is read.
    // Otherwise a zero might only mean that notifications were still waiting.
    queue.poll();
    EXPECT_EQ(heard, 0) << "no listener hears of a clock that stops";
    UInt32 alive = 0;
    UInt32 size = sizeof alive;
    hardware.stall("madi", -1);
    ASSERT_EQ(hardware.getPropertyData(hardware.state().at("devices")[0]["id"].get<AudioObjectID>(),
                                       at(kAudioDevicePropertyDeviceIsAlive), size, &alive), 0);
    // A stalled device goes on reporting itself alive, so this property can't be used to detect a
    // stopped clock.
    EXPECT_EQ(alive, 1u);
    EXPECT_THROW(hardware.stall("test-aggregate", 10), SimError);
    EXPECT_THROW(hardware.stall("nobody", 10), SimError);
}

TEST(SimIO, a_sub_device_that_joins_late_takes_its_place_in_the_buffer_lists_and_one_that_never_joins_none) {
    SimScenario scenario = twoDevices();
    scenario.devices[0].joinDelayMs = 200;  // the first sub-device shows up after the second
    SimHardware hardware(scenario, SimPacing::stepped);
    std::vector<UInt32> inputChannels, outputChannels;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        inputChannels = channelsOf(input);
        outputChannels = channelsOf(output);
    };
    start(hardware, cycle);
    // Run at once, well inside the 200 ms, so the aggregate consists of the desk alone even though
    // the missing device is its clock master.
    hardware.runCycles(1);
    EXPECT_EQ(inputChannels, (std::vector<UInt32>{2, 2}));
    EXPECT_EQ(outputChannels, (std::vector<UInt32>{2, 2}));
    EXPECT_EQ(hardware.outputs("madi").cycles, 0u);

    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    // Joining takes real time, and the captured lists change only when a cycle runs, so each round
    // waits a little and steps one cycle. After ten seconds the loop gives up and the checks below
    // report the failure.
    while (inputChannels.size() < 3 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        hardware.runCycles(1);
    }
    // The late device goes in front, where the description lists it, and not at the end where its
    // arrival would put it.
    EXPECT_EQ(inputChannels, (std::vector<UInt32>{4, 2, 2}));
    EXPECT_EQ(outputChannels, (std::vector<UInt32>{4, 2, 2}));

    scenario.devices[0].joinDelayMs = 0;
    scenario.devices[1].joinDelayMs = -1;
    // A second, separate system with the same cycle. Under stepped pacing the first one is idle
    // now, so the captured lists come from this one alone.
    SimHardware never(scenario, SimPacing::stepped);
    start(never, cycle);
    // Gives a device that wrongly joins after a short delay time to show up before the cycle
    // looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    never.runCycles(1);
    EXPECT_EQ(inputChannels, std::vector<UInt32>{4});
    EXPECT_EQ(outputChannels, std::vector<UInt32>{4});
}

TEST(SimIO, a_stream_layout_change_reaches_the_buffer_lists_from_the_next_cycle_keeping_the_signals) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    std::vector<std::vector<float>> inputs;
    std::vector<UInt32> inputChannels, outputChannels;
    Cycle cycle = [&](const AudioBufferList& input, AudioBufferList& output) {
        inputChannels = channelsOf(input);
        outputChannels = channelsOf(output);
        inputs.clear();
        for (UInt32 i = 0; i < input.mNumberBuffers; ++i) inputs.push_back(samplesOf(input.mBuffers[i]));
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) {
            auto* data = static_cast<float*>(output.mBuffers[i].mData);
            std::fill(data, data + output.mBuffers[i].mDataByteSize / sizeof(float), 0.25f);
        }
    };
    start(hardware, cycle);
    hardware.runCycles(1);

    // More buffers of the desk's inputs, fewer channels of the MADI device's outputs.
    hardware.setStreams("desk", std::vector<UInt32>{2, 2, 2}, std::nullopt);
    hardware.setStreams("madi", std::nullopt, std::vector<UInt32>{2});
    hardware.runCycles(1);
    EXPECT_EQ(inputChannels, (std::vector<UInt32>{4, 2, 2, 2}));
    // The madi's output buffer shrinks from four channels to two, while the desk's two output
    // buffers stay as they were.
    EXPECT_EQ(outputChannels, (std::vector<UInt32>{2, 2, 2}));
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0][0], 0.5f);
    EXPECT_EQ(inputs[1][0], 0.75f);
    EXPECT_EQ(inputs[2][0], -1.0f);
    EXPECT_EQ(inputs[3][0], 0.0f) << "a new channel is silent";
    const SimOutputs madi = hardware.outputs("madi");
    // The report follows the new layout and has two channels, not four.
    EXPECT_EQ(madi.peaks, (std::vector<float>{0.25f, 0.25f}));

    // An unreadable configuration leaves the aggregate with none of that scope's buffers.
    hardware.setStreams("desk", std::nullopt, SimStreamConfiguration{});
    hardware.runCycles(1);
    EXPECT_EQ(outputChannels, std::vector<UInt32>{2});
    // Without output buffers the desk has no channels to report, so the list is empty rather than
    // filled with zeros.
    EXPECT_EQ(hardware.outputs("desk").peaks, std::vector<float>{});
    EXPECT_THROW(hardware.setStreams("test-aggregate", std::vector<UInt32>{2}, std::nullopt), SimError);
    EXPECT_THROW(hardware.setStreams("madi", std::vector<UInt32>(1025, 1), std::nullopt), SimError);
}

TEST(SimIO, only_started_procedures_run_and_a_stopped_one_misses_the_next_cycle) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    int firstCalls = 0, secondCalls = 0;
    // Two procedures on one aggregate, each with its own counter, show that starting and stopping
    // works for each one separately.
    Cycle first = [&](const AudioBufferList&, AudioBufferList&) { ++firstCalls; };
    Cycle second = [&](const AudioBufferList&, AudioBufferList&) { ++secondCalls; };
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hardware.createAggregateDevice(description({"madi", "desk"}), aggregate), 0);
    AudioDeviceIOProcID one = nullptr, two = nullptr;
    ASSERT_EQ(hardware.createIOProcID(aggregate, runCycle, &first, one), 0);
    ASSERT_EQ(hardware.createIOProcID(aggregate, runCycle, &second, two), 0);
    EXPECT_NE(one, two);

    hardware.runCycles(3);  // nothing started: no cycle at all
    EXPECT_EQ(hardware.cycles(), 0u);
    ASSERT_EQ(hardware.deviceStart(aggregate, one), 0);
    hardware.runCycles(2);
    ASSERT_EQ(hardware.deviceStart(aggregate, two), 0);
    hardware.runCycles(1);
    EXPECT_EQ(hardware.deviceStop(aggregate, one), 0);
    hardware.runCycles(1);
    // Destroyed while still started. The first procedure is already stopped, so nothing is left to
    // run and the next runCycles adds no cycle.
    EXPECT_EQ(hardware.destroyIOProcID(aggregate, two), 0);
    hardware.runCycles(1);
    // The first runs in two cycles alone and one shared. The second runs in the shared one and in
    // one after the first has stopped.
    EXPECT_EQ(firstCalls, 3);
    EXPECT_EQ(secondCalls, 2);
    // Two alone, one shared and one more make 4: a cycle counts once however many procedures it
    // calls.
    EXPECT_EQ(hardware.cycles(), 4u);

    EXPECT_NE(hardware.deviceStart(aggregate, two), 0);  // destroyed
    EXPECT_NE(hardware.destroyIOProcID(aggregate, two), 0);
    // The procedure id exists, but no device has the id 123, so an id alone isn't enough to start.
    EXPECT_NE(hardware.deviceStart(123, one), 0);
}

TEST(SimIO, a_procedure_may_stop_itself_from_inside_its_cycle) {
    SimHardware hardware(twoDevices(), SimPacing::stepped);
    // Declared ahead of the lambda, which captures it by reference, and filled when start returns.
    // Stepped pacing runs no cycle before that, so the lambda never sees the empty ids.
    Running running;
    int calls = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList&) {
        ++calls;
        // The stop must return while its own cycle is still running. One that waited for the
        // current cycle to end would wait for itself here.
        EXPECT_EQ(hardware.deviceStop(running.aggregate, running.proc), 0);
    };
    running = start(hardware, cycle);
    hardware.runCycles(3);
    // The first of the three steps stops the only procedure, so the other two have nothing to run.
    EXPECT_EQ(calls, 1);
}

TEST(SimRealTime, cycles_are_paced_at_the_frame_size_over_the_rate) {
    SimScenario scenario = twoDevices();
    scenario.defaultFrameSize = 480;  // 10 ms at 48 kHz
    // Without a pacing argument the cycles run by themselves on an IO thread in real time, and the
    // test waits for them instead of stepping.
    SimHardware hardware(scenario);
    Cycle cycle = [](const AudioBufferList&, AudioBufferList&) {};
    start(hardware, cycle);

    ASSERT_TRUE(hardware.waitCycles(1));  // from a cycle boundary on
    const auto begin = Clock::now();
    ASSERT_TRUE(hardware.waitCycles(20));
    const auto elapsed = Clock::now() - begin;
    // Twenty cycles of 10 ms should take 200 ms. The lower limit leaves room for a late first
    // wake-up, and the wide upper one for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(160));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(SimRealTime, an_io_thread_that_cannot_keep_up_gives_up_real_time_scheduling) {
    SimScenario scenario = twoDevices();
    scenario.defaultFrameSize = 48;  // 1 ms at 48 kHz
    SimHardware hardware(scenario);
    // Written on the IO thread and read on the test's thread, hence atomic. -1 means that no cycle
    // has stored a policy yet.
    std::atomic<int> firstPolicy{-1};
    std::atomic<int> lastPolicy{-1};
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList&) {
        int policy = -1;
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &policy, &parameters);
        int unset = -1;
        // Stores only while the value is still -1, so later cycles leave the first policy alone. A
        // failed exchange overwrites unset, which is why it is set anew in each cycle.
        firstPolicy.compare_exchange_strong(unset, policy);
        lastPolicy = policy;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // ten periods a cycle
    };
    start(hardware, cycle);

    ASSERT_TRUE(hardware.waitCycles(4));
    // Only if the thread began with real-time scheduling can it be seen to give it up. Where the
    // system refuses that policy there is nothing to test.
    if (firstPolicy != SCHED_FIFO) GTEST_SKIP() << "real-time scheduling is not granted here";
    EXPECT_EQ(lastPolicy.load(), SCHED_OTHER);
}

TEST(SimRealTime, a_cycle_that_starts_a_period_late_notifies_the_aggregates_overload_listeners) {
    SimScenario scenario = twoDevices();
    scenario.defaultFrameSize = 480;  // 10 ms at 48 kHz
    SimHardware hardware(scenario);
    MainQueue queue;
    std::atomic<int> cycles = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList&) {
        // The third cycle keeps the IO thread for five periods, as an overloaded procedure would.
        if (++cycles == 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    // A plain int, unlike the cycle counter: the listener is tied to the queue, which this thread
    // runs in the loop below.
    int overloads = 0;
    const auto listener = std::make_shared<const std::function<void()>>([&] { ++overloads; });
    const Running running = start(hardware, cycle);
    ASSERT_EQ(hardware.addPropertyListener(running.aggregate, at(kAudioDeviceProcessorOverload), queue, listener), 0);

    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (overloads == 0 && Clock::now() < giveUp) queue.runFor(std::chrono::milliseconds(10));
    // At least one, since a delay of five periods may be reported more than once.
    EXPECT_GE(overloads, 1);
    // It is the cycle after the long one that starts late, so a notification means that the fourth
    // has begun.
    EXPECT_GE(cycles.load(), 4);
}

TEST(SimRealTime, stopping_returns_only_when_no_cycle_of_that_procedure_runs_any_more) {
    SimScenario scenario = twoDevices();
    scenario.defaultFrameSize = 48;  // 1 ms
    SimHardware hardware(scenario);
    std::atomic<bool> inside = false;
    std::atomic<int> calls = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList&) {
        inside = true;
        ++calls;
        // Twenty periods long, so the stop below very likely arrives in the middle of a cycle and
        // has to wait for its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside = false;
    };
    const Running running = start(hardware, cycle);
    while (!inside) std::this_thread::yield();

    // Called from another thread than the IO thread, so here the stop waits for the running cycle,
    // unlike one called from inside a cycle.
    EXPECT_EQ(hardware.deviceStop(running.aggregate, running.proc), 0);
    EXPECT_FALSE(inside);
    const int callsAtStop = calls;
    // Long enough for two more cycles of 20 ms, so a thread that was still going would raise the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, callsAtStop);

    // A new start brings the IO thread back.
    EXPECT_EQ(hardware.deviceStart(running.aggregate, running.proc), 0);
    EXPECT_TRUE(hardware.waitCycles(2));
    // The procedure keeps its registration through a stop, so the same id starts it again and the
    // counter goes on.
    EXPECT_GT(calls, callsAtStop);
}

TEST(SimRealTime, destroying_a_running_aggregate_stops_its_cycles) {
    SimHardware hardware(twoDevices());  // 8 frames: a cycle every 167 µs
    std::atomic<int> calls = 0;
    Cycle cycle = [&](const AudioBufferList&, AudioBufferList&) { ++calls; };
    const Running running = start(hardware, cycle);
    ASSERT_TRUE(hardware.waitCycles(10));

    // The procedure is neither stopped nor destroyed first: removing the aggregate must end its IO
    // alone. The count is read only after this returns.
    EXPECT_EQ(hardware.destroyAggregateDevice(running.aggregate), 0);
    const int callsAtDestroy = calls;
    // With no aggregate left no cycle can come, so the wait runs into its 100 ms limit and returns
    // no value.
    EXPECT_EQ(hardware.waitCycles(1, std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(calls, callsAtDestroy);
}

TEST(SimRealTime, control_requests_from_other_threads_go_on_while_cycles_run) {
    SimHardware hardware(twoDevices());
    Cycle cycle = [](const AudioBufferList& input, AudioBufferList& output) {
        // Copy madi's first input channel to every channel of every output buffer.
        const float sample = static_cast<const float*>(input.mBuffers[0].mData)[0];
        // Sends an input through to the outputs, so that a level set by a control request can be
        // read back at the desk.
        for (UInt32 i = 0; i < output.mNumberBuffers; ++i) {
            auto* data = static_cast<float*>(output.mBuffers[i].mData);
            std::fill(data, data + output.mBuffers[i].mDataByteSize / sizeof(float), sample);
        }
    };
    start(hardware, cycle);
    std::thread control([&] {
        // Fifty rounds of changing a signal, adding and removing devices, and reading state, all
        // while the IO thread runs. The extra devices never belong to the aggregate, so its buffer
        // lists stay the same.
        for (int i = 1; i <= 50; ++i) {
            hardware.signal("madi", 1, 0.01 * i);
            hardware.plug(device("extra" + std::to_string(i), {2}, {2}));
            hardware.unplug("extra" + std::to_string(i));
            (void)hardware.state();
            (void)hardware.outputs("desk");
        }
    });
    // Joined before the final level is set, so that no request from the loop can overwrite the
    // 0.75.
    control.join();
    hardware.signal("madi", 1, 0.75);
    hardware.outputs("desk");
    // A cycle already under way may still carry the old level, so several are waited for before
    // the last samples are read.
    ASSERT_TRUE(hardware.waitCycles(3));
    // All four desk channels end on the madi's new level, which shows that the signal and the IO
    // came through the requests intact.
    EXPECT_EQ(hardware.outputs("desk").last, (std::vector<float>(4, 0.75f)));
}
