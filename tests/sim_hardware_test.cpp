// The simulated audio system through its hardware interface: properties and their failures,
// aggregate devices, property listeners, injected failures and the state it reports.
#include "router/main_queue.hpp"
#include "hardware/sim/sim_hardware.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

namespace {

// Tests SimHardware through the calls a program makes on an audio system, and through the controls
// that change the simulated devices. Small helpers build scenarios and turn property reads into
// optionals, nothing standing for a failed read; this one fills in the global scope and main
// element. Property changes put listener tasks on a MainQueue, so a test registers, makes the
// change, polls the queue and then compares counts and what the listener saw. With stepped pacing
// cycles run when runCycles is called; the two concurrency tests use real-time pacing and change
// the hardware from a second thread.
constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                        AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

// inputs and outputs list the channels of each buffer. An empty list is a readable scope without
// buffers; a test that wants an unreadable one sets the field to nullopt afterwards. The uid is
// copied, not moved, because the name is built from it on the next line.
SimDeviceDefinition device(std::string uid, std::vector<UInt32> inputs, std::vector<UInt32> outputs,
                           Float64 rate = 48000.0) {
    SimDeviceDefinition definition;
    definition.uid = uid;
    definition.name = "Device " + uid;
    definition.rate = rate;
    definition.inputs = std::move(inputs);
    definition.outputs = std::move(outputs);
    return definition;
}

// The delay defaults to 0, so an aggregate made in such a scenario shows its inputs at once. The
// tests pass a positive delay to have them appear later and -1 to have them never appear.
SimScenario scenarioOf(std::vector<SimDeviceDefinition> devices, std::int64_t inputDelayMs = 0) {
    SimScenario scenario;
    scenario.devices = std::move(devices);
    scenario.inputDelayMs = inputDelayMs;
    return scenario;
}

// The description the router hands over: the first sub-device is the clock master.
JsonObject description(const std::vector<std::string>& subdevices, const std::string& uid = "test-aggregate") {
    // The list of sub-devices must not be empty, since front() names the master. A test that needs
    // an empty list replaces the entry afterwards. Two aggregates alive in the same hardware need
    // different uids, so the default serves for one at a time.
    JsonArray list;
    for (std::size_t i = 0; i < subdevices.size(); ++i)
        list.push_back(JsonObject{{"uid", subdevices[i]}, {"drift", i == 0 ? 0 : 1}});
    return JsonObject{{"name", "Test Aggregate"}, {"uid", uid}, {"private", 1},
                      {"master", subdevices.front()}, {"subdevices", list}};
}

// Asks for the size in bytes first and divides it by the size of an id: three devices give 12
// bytes and three ids. A failure is recorded and the list still returned, as ASSERT cannot be used
// in a function with a result.
std::vector<AudioObjectID> deviceList(SimHardware& hardware) {
    UInt32 size = 0;
    EXPECT_EQ(hardware.getPropertyDataSize(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), size), 0);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), size, ids.data()), 0);
    return ids;
}

// Channels per buffer of 'slay', or nothing when unreadable; the size query and the read must agree
// to the byte.
std::optional<std::vector<UInt32>> streams(SimHardware& hardware, AudioObjectID object, AudioObjectPropertyScope scope) {
    // Only a failing size query counts as unreadable. Once a size has been given, the read must
    // succeed too, and a failure there is a failed test, not an empty result.
    UInt32 size = 0;
    if (hardware.getPropertyDataSize(object, at(kAudioDevicePropertyStreamConfiguration, scope), size) != 0)
        return std::nullopt;
    std::vector<std::byte> block(size);
    UInt32 read = size;
    EXPECT_EQ(hardware.getPropertyData(object, at(kAudioDevicePropertyStreamConfiguration, scope), read, block.data()), 0);
    EXPECT_EQ(read, size);
    UInt32 count = 0;
    // The block is raw bytes of variable length, so fields are copied out of it instead of being
    // reached through an AudioBufferList pointer, which would depend on the block's alignment.
    std::memcpy(&count, block.data(), sizeof(count));
    // On a 64-bit platform the header takes 8 bytes and each buffer 16, so {2, 0, 6} needs 8 + 3 *
    // 16 = 56. An empty layout needs 8, less than sizeof(AudioBufferList), which already includes
    // one buffer.
    EXPECT_EQ(size, offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer));
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < count; ++i) {
        AudioBuffer buffer;
        std::memcpy(&buffer, block.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), sizeof(buffer));
        channels.push_back(buffer.mNumberChannels);
    }
    return channels;
}

// Besides reading the string it checks both sides of the contract: a failed read leaves the
// reference null, and a successful one sets it. The text is copied into the result, so nothing
// refers to the hardware afterwards.
std::optional<std::string> text(SimHardware& hardware, AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef value;
    UInt32 size = sizeof(value);
    if (hardware.getPropertyData(object, at(selector), size, &value) != 0) {
        EXPECT_EQ(value, nullptr);
        return std::nullopt;
    }
    EXPECT_NE(value, nullptr);
    return value ? std::optional(*value) : std::nullopt;
}

// For properties with a fixed size. size goes in as the room available and comes back as the bytes
// written, which must be the whole of T. T has to be plain data, as it is filled through a
// pointer.
template <typename T>
std::optional<T> fixed(SimHardware& hardware, AudioObjectID object, AudioObjectPropertyAddress address) {
    T value{};
    UInt32 size = sizeof(value);
    if (hardware.getPropertyData(object, address, size, &value) != 0) return std::nullopt;
    EXPECT_EQ(size, sizeof(T));
    return value;
}

// An unreadable UID gives an empty optional, which equals no string, so such devices are passed
// over. When nothing matches, the unknown id is returned and later calls with it fail.
AudioObjectID idOf(SimHardware& hardware, const std::string& uid) {
    for (const AudioObjectID id : deviceList(hardware))
        if (text(hardware, id, kAudioDevicePropertyDeviceUID) == uid) return id;
    return kAudioObjectUnknown;
}

// For aggregates that are expected to succeed. Tests of refusals call createAggregateDevice
// themselves, because a nonzero status here is recorded as a failure.
AudioObjectID makeAggregate(SimHardware& hardware, const JsonObject& description) {
    AudioObjectID id = kAudioObjectUnknown;
    EXPECT_EQ(hardware.createAggregateDevice(description, id), 0);
    EXPECT_NE(id, kAudioObjectUnknown);
    return id;
}

// For tests that need a procedure to exist or run but do not look at what it is given. It leaves
// the output buffers as they come.
OSStatus noCycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                 const AudioTimeStamp*, void*) {
    return 0;
}

// Counts its calls; the check runs inside the listener, so it sees the system as the change left it.
struct CountingListener {
    // The function captures this, so the object must stay where it was built: a copy or move would
    // leave the callback counting in the old one. The shared pointer is also the listener's
    // identity, by which it is removed later. Calls are counted before the check runs. The count
    // is a plain int, since tasks run on the thread that polls the queue.
    explicit CountingListener(std::function<void()> check = {})
        : listener(std::make_shared<const std::function<void()>>([this, check = std::move(check)] {
              ++calls;
              if (check) check();
          })) {}
    int calls = 0;
    PropertyListener listener;
};

// Runs the queue's tasks until `done` holds, or gives up after a time no loaded machine needs.
bool pollUntil(MainQueue& queue, const std::function<bool()>& done) {
    // A fixed end on the steady clock, so a condition that never comes true gives false after ten
    // seconds and the test fails rather than hangs. The queue is polled before each look at the
    // condition, so a task already waiting is enough for the first round to succeed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
        queue.poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What the last cycle handed its procedure: frames and buffers per scope.
struct CycleSeen {
    // Keeps its value when a cycle has no output buffers, since the frames are worked out from the
    // first of those. Check outputBuffers as well when outputs may be missing.
    UInt32 frames = 0;
    UInt32 inputBuffers = 0;
    UInt32 outputBuffers = 0;
};

OSStatus seeCycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                  AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
    // clientData is the CycleSeen given to createIOProcID by startSeeing. Both buffer lists are
    // read without a null check, so a scope with no buffers must arrive as a list with a count of
    // 0.
    auto& seen = *static_cast<CycleSeen*>(clientData);
    seen.inputBuffers = input->mNumberBuffers;
    seen.outputBuffers = output->mNumberBuffers;
    // The frame count is not passed in, so it is derived: bytes divided by channels times the size
    // of a float. With 2 channels and 4096 bytes that is 4096 / (2 * 4) = 512. The first buffer
    // must have at least one channel.
    if (output->mNumberBuffers > 0)
        seen.frames = output->mBuffers[0].mDataByteSize / (output->mBuffers[0].mNumberChannels * UInt32(sizeof(float)));
    return 0;
}

// The hardware keeps the address of seen and writes to it in each cycle, so seen must live as long
// as cycles of this aggregate can run.
AudioDeviceIOProcID startSeeing(SimHardware& hardware, AudioObjectID aggregate, CycleSeen& seen) {
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(hardware.createIOProcID(aggregate, seeCycle, &seen, proc), 0);
    EXPECT_EQ(hardware.deviceStart(aggregate, proc), 0);
    return proc;
}

}  // namespace

TEST(SimProperties, a_device_reads_as_its_definition_says) {
    // The values differ between input and output and from the helper's defaults, so a swapped
    // scope or a field that was ignored shows up: latency 32 and 24, safety offset 8 and 6, a rate
    // of 44100.
    SimDeviceDefinition madi = device("sim-madi", {64}, {32, 32}, 44100.0);
    madi.transport = kSimTransportPcie;
    madi.latency = {32, 24};
    madi.safety = {8, 6};
    SimHardware hardware(scenarioOf({madi}), SimPacing::stepped);
    const AudioObjectID id = deviceList(hardware).at(0);

    EXPECT_EQ(text(hardware, id, kAudioDevicePropertyDeviceUID), "sim-madi");
    EXPECT_EQ(text(hardware, id, kAudioObjectPropertyName), "Device sim-madi");
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertyTransportType)), kSimTransportPcie);
    EXPECT_EQ(fixed<Float64>(hardware, id, at(kAudioDevicePropertyNominalSampleRate)), 44100.0);
    EXPECT_EQ(streams(hardware, id, kAudioObjectPropertyScopeInput), std::vector<UInt32>{64});
    EXPECT_EQ(streams(hardware, id, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{32, 32}));
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput)), 32u);
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput)), 24u);
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput)), 8u);
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput)), 6u);
}

TEST(SimProperties, stream_configurations_are_byte_images_of_their_buffers) {
    // Covers layouts that are easy to get wrong: a buffer with no channels in the middle or at the
    // front, which must be kept and not skipped, and no buffers at all, which is still readable.
    const std::vector<std::vector<UInt32>> layouts = {{2, 0, 6}, {0, 4}, {}, {64}, {1, 1, 1, 1, 1, 1, 1, 1}};
    std::vector<SimDeviceDefinition> devices;
    for (std::size_t i = 0; i < layouts.size(); ++i) devices.push_back(device("d" + std::to_string(i), layouts[i], {}));
    SimHardware hardware(scenarioOf(devices), SimPacing::stepped);
    const auto ids = deviceList(hardware);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        EXPECT_EQ(streams(hardware, ids[i], kAudioObjectPropertyScopeInput), layouts[i]);
        EXPECT_EQ(streams(hardware, ids[i], kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
    }

    // A block one byte short is refused whole.
    UInt32 size = 0;
    ASSERT_EQ(hardware.getPropertyDataSize(ids[0], at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput), size), 0);
    // Filled with a pattern so that a write of any part could be seen. The first layout has three
    // buffers, 56 bytes on a 64-bit platform, and is offered 55: the read must fail without
    // filling in the buffers that would fit, unlike the device list, which is cut to whole ids.
    std::vector<std::byte> block(size, std::byte{0x5A});
    UInt32 shortSize = size - 1;
    EXPECT_EQ(hardware.getPropertyData(ids[0], at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
                                       shortSize, block.data()),
              kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::byte b) { return b == std::byte{0x5A}; }));
}

TEST(SimProperties, unreadable_properties_fail_and_leave_the_callers_value_as_preset) {
    SimDeviceDefinition blank = device("", {2}, {2});
    // A field without a value makes its property unreadable. This is different from a value of
    // zero or an empty layout, which read successfully.
    blank.name = std::nullopt;
    blank.rate = std::nullopt;
    blank.inputs = std::nullopt;
    blank.outputs = std::nullopt;
    SimHardware hardware(scenarioOf({blank}), SimPacing::stepped);
    const AudioObjectID id = deviceList(hardware).at(0);

    EXPECT_EQ(text(hardware, id, kAudioDevicePropertyDeviceUID), std::nullopt);
    EXPECT_EQ(text(hardware, id, kAudioObjectPropertyName), std::nullopt);
    // Preset to a rate no device has, so that an untouched value can be told from one overwritten
    // with 0.
    Float64 rate = -1.0;
    UInt32 size = sizeof(rate);
    EXPECT_NE(hardware.getPropertyData(id, at(kAudioDevicePropertyNominalSampleRate), size, &rate), 0);
    EXPECT_EQ(rate, -1.0);
    EXPECT_EQ(streams(hardware, id, kAudioObjectPropertyScopeInput), std::nullopt);
    EXPECT_EQ(streams(hardware, id, kAudioObjectPropertyScopeOutput), std::nullopt);
    // What stays readable does.
    EXPECT_EQ(fixed<UInt32>(hardware, id, at(kAudioDevicePropertyTransportType)), kSimTransportPcie);
}

TEST(SimProperties, unknown_objects_properties_and_sizes_fail_without_touching_the_buffer) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);
    const AudioObjectID id = deviceList(hardware).at(0);
    // Each row has one thing wrong, and its status says which: the object, the address, or the
    // size. A property that exists but is asked for in the wrong scope or element counts as
    // unknown. Sizes of fixed values must match exactly, so a UInt32 is refused with 8 bytes as
    // well as with 2.
    const struct {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 size;
        OSStatus status;
    } cases[] = {
        {999, at(kAudioDevicePropertyTransportType), 4, kAudioHardwareBadObjectError},
        {kAudioObjectUnknown, at(kAudioDevicePropertyTransportType), 4, kAudioHardwareBadObjectError},
        {kAudioObjectSystemObject, at(kAudioObjectPropertyName), 8, kAudioHardwareUnknownPropertyError},
        {id, at(kAudioHardwarePropertyDevices), 4, kAudioHardwareUnknownPropertyError},
        {id, at(kAudioDevicePropertyBufferFrameSize), 4, kAudioHardwareUnknownPropertyError},  // plain devices: none
        {id, at(kAudioDevicePropertyStreamConfiguration), 64, kAudioHardwareUnknownPropertyError},  // needs a scope
        {id, at(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 1), 4, kAudioHardwareUnknownPropertyError},
        {id, at(kAudioDevicePropertyTransportType), 8, kAudioHardwareBadPropertySizeError},
        {id, at(kAudioDevicePropertyTransportType), 2, kAudioHardwareBadPropertySizeError},
        {id, at(kAudioDevicePropertyNominalSampleRate), 4, kAudioHardwareBadPropertySizeError},
        {id, at(kAudioDevicePropertyDeviceUID), 4, kAudioHardwareBadPropertySizeError},
    };
    for (const auto& c : cases) {
        // As large as the largest size in the table, so a read that wrongly succeeded would stay
        // within it. The pattern shows whether anything was written.
        std::array<std::byte, 64> buffer;
        buffer.fill(std::byte{0x5A});
        UInt32 size = c.size;
        EXPECT_EQ(hardware.getPropertyData(c.object, c.address, size, buffer.data()), c.status)
            << "object " << c.object << " selector " << fourCharCodeText(c.address.mSelector);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::byte b) { return b == std::byte{0x5A}; }));
        // A size query takes no size from the caller, so rows whose only mistake is the size have
        // nothing to fail on there. For the others it must give the same status and leave its
        // result alone.
        if (c.status != kAudioHardwareBadPropertySizeError) {
            UInt32 dataSize = 12345;
            EXPECT_EQ(hardware.getPropertyDataSize(c.object, c.address, dataSize), c.status);
            EXPECT_EQ(dataSize, 12345u);
        }
    }
}

TEST(SimProperties, the_device_list_keeps_the_order_of_adding_and_fills_only_what_fits) {
    SimHardware hardware(scenarioOf({device("a", {2}, {}), device("b", {}, {2}), device("c", {1}, {1})}), SimPacing::stepped);
    const auto ids = deviceList(hardware);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(text(hardware, ids[0], kAudioDevicePropertyDeviceUID), "a");
    EXPECT_EQ(text(hardware, ids[2], kAudioDevicePropertyDeviceUID), "c");

    std::array<AudioObjectID, 3> partial{0, 0, 0};
    // 10 / 4 gives two whole ids, so 8 bytes are written and reported and the third entry keeps
    // its 0. The call still succeeds, so the caller has to look at the size that comes back.
    UInt32 size = 10;  // two whole ids and a half
    EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), size, partial.data()), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(partial, (std::array<AudioObjectID, 3>{ids[0], ids[1], 0}));

    // Ids are never given twice: a device plugged again is a new object.
    hardware.unplug("b");
    // The new b goes to the end of the list, not back to its old place, and its id is higher than
    // that of c. The old id stays dead: reading through it fails below although the same UID is
    // present again.
    const AudioObjectID again = hardware.plug(device("b", {}, {2}));
    EXPECT_GT(again, ids[2]);
    EXPECT_EQ(deviceList(hardware), (std::vector<AudioObjectID>{ids[0], ids[2], again}));
    EXPECT_EQ(fixed<UInt32>(hardware, ids[1], at(kAudioDevicePropertyTransportType)), std::nullopt);
}

TEST(SimProperties, only_an_aggregates_frame_size_can_be_written_and_writes_are_clamped) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    scenario.defaultFrameSize = 512;
    scenario.frameSizeRange = {15, 4096};
    SimHardware hardware(scenario, SimPacing::stepped);
    const AudioObjectID plain = deviceList(hardware).at(0);
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a"}));
    EXPECT_EQ(fixed<UInt32>(hardware, aggregate, at(kAudioDevicePropertyBufferFrameSize)), 512u);

    // The range is 15 to 4096, and both edges are tried along with their neighbours: 14 becomes 15
    // and 4097 becomes 4096. The write reports success even when it was clamped, so a caller
    // learns the real size only by reading it back.
    const struct {
        UInt32 written;
        UInt32 readBack;
    } writes[] = {{64, 64}, {15, 15}, {14, 15}, {0, 15}, {4096, 4096}, {4097, 4096}, {UINT32_MAX, 4096}};
    for (const auto& w : writes) {
        EXPECT_EQ(hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(w.written), &w.written), 0);
        EXPECT_EQ(fixed<UInt32>(hardware, aggregate, at(kAudioDevicePropertyBufferFrameSize)), w.readBack) << w.written;
    }

    // An 8-byte write of a valid number is refused for its size; it is not cut down to the 4 bytes
    // the property has.
    const std::uint64_t wide = 64;
    EXPECT_EQ(hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(wide), &wide),
              kAudioHardwareBadPropertySizeError);
    // Two kinds of refusal: a rate exists on a plain device but cannot be written here, so the
    // operation is illegal, while a frame size does not exist on a plain device at all, so the
    // property is unknown.
    const Float64 rate = 44100.0;
    EXPECT_EQ(hardware.setPropertyData(plain, at(kAudioDevicePropertyNominalSampleRate), sizeof(rate), &rate),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hardware.setPropertyData(plain, at(kAudioDevicePropertyBufferFrameSize), 4, &writes[0].written),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(fixed<Float64>(hardware, plain, at(kAudioDevicePropertyNominalSampleRate)), 48000.0);
}

TEST(SimProperties, a_frame_size_outside_the_range_is_refused_and_changes_nothing_where_the_scenario_says_so) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    scenario.defaultFrameSize = 512;
    scenario.frameSizeRange = {15, 4096};
    scenario.frameSizeOutOfRange = SimFrameSizeOutOfRange::reject;
    SimHardware hardware(scenario, SimPacing::stepped);
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a"}));
    // The rows run in order on one aggregate, so readBack is what the last accepted write left. It
    // stays at the default 512 through the first two refusals, becomes 15 and then 4096, and the
    // refused 0 leaves it at 4096.
    const struct {
        UInt32 written;
        OSStatus status;
        UInt32 readBack;
    } writes[] = {{14, kAudioHardwareIllegalOperationError, 512}, {4097, kAudioHardwareIllegalOperationError, 512},
                  {15, 0, 15}, {4096, 0, 4096}, {0, kAudioHardwareIllegalOperationError, 4096}};
    for (const auto& w : writes) {
        EXPECT_EQ(hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(w.written), &w.written),
                  w.status)
            << w.written;
        EXPECT_EQ(fixed<UInt32>(hardware, aggregate, at(kAudioDevicePropertyBufferFrameSize)), w.readBack) << w.written;
    }
}

TEST(SimProperties, every_device_reads_the_frame_size_range_as_a_value_range) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    scenario.defaultFrameSize = 64;
    scenario.frameSizeRange = {32, 1024};
    SimHardware hardware(scenario, SimPacing::stepped);
    const AudioObjectID plain = idOf(hardware, "a");
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a"}));
    const auto range = at(kAudioDevicePropertyBufferFrameSizeRange);
    // Compile-time checks of the selector's value and of the size of the result, two Float64 of 8
    // bytes each. If either definition were different, the reads below would not be testing this
    // layout.
    static_assert(kAudioDevicePropertyBufferFrameSizeRange == 0x66737a23 && sizeof(AudioValueRange) == 16);

    for (const AudioObjectID object : {plain, aggregate}) {
        UInt32 size = 0;
        EXPECT_EQ(hardware.getPropertyDataSize(object, range, size), 0);
        EXPECT_EQ(size, sizeof(AudioValueRange));
        const auto value = fixed<AudioValueRange>(hardware, object, range);
        ASSERT_TRUE(value) << object;
        EXPECT_EQ(value->mMinimum, 32.0);
        EXPECT_EQ(value->mMaximum, 1024.0);

        // Offers 8 bytes for a value of 16, which is refused instead of returning just the
        // minimum.
        Float64 tooSmall = 0;
        size = sizeof(tooSmall);
        EXPECT_EQ(hardware.getPropertyData(object, range, size, &tooSmall), kAudioHardwareBadPropertySizeError);
        const AudioValueRange wider{1, 8192};
        // The range comes from the scenario and can be read, also on an aggregate, but not
        // written.
        EXPECT_EQ(hardware.setPropertyData(object, range, sizeof(wider), &wider), kAudioHardwareIllegalOperationError);
        // It exists in the global scope only. The check after the loop shows that the system
        // object does not have it either.
        EXPECT_EQ(fixed<AudioValueRange>(hardware, object, at(kAudioDevicePropertyBufferFrameSizeRange,
                                                                kAudioObjectPropertyScopeInput)),
                  std::nullopt);
    }
    EXPECT_EQ(fixed<AudioValueRange>(hardware, kAudioObjectSystemObject, range), std::nullopt);
}

TEST(SimProperties, a_frame_size_write_takes_effect_after_the_delay_clamped_and_then_notifies) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    scenario.defaultFrameSize = 512;
    scenario.frameSizeRange = {15, 4096};
    scenario.frameSizeDelayMs = 1000;  // long enough that a loaded machine still sees the old size
    SimHardware hardware(scenario, SimPacing::stepped);
    MainQueue queue;
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a"}));
    const auto frameSize = at(kAudioDevicePropertyBufferFrameSize);
    std::optional<UInt32> seenByListener;
    // Reads the property from within the callback, so seenByListener tells whether the new size
    // was already in effect when the notification ran.
    CountingListener listener([&] { seenByListener = fixed<UInt32>(hardware, aggregate, frameSize); });
    ASSERT_EQ(hardware.addPropertyListener(aggregate, frameSize, queue, listener.listener), 0);
    CycleSeen seen;
    startSeeing(hardware, aggregate, seen);

    const UInt32 tooLarge = 5000;
    // The write is accepted at once, but until the delay has passed reads, cycles and listeners
    // all still go by the old 512. The clamping of 5000 to 4096 shows only when it takes effect.
    EXPECT_EQ(hardware.setPropertyData(aggregate, frameSize, sizeof(tooLarge), &tooLarge), 0);
    EXPECT_EQ(fixed<UInt32>(hardware, aggregate, frameSize), 512u);
    hardware.runCycles(1);
    EXPECT_EQ(seen.frames, 512u) << "the cycle ran at a size not yet in effect";
    queue.poll();
    EXPECT_EQ(listener.calls, 0);

    // The queue has to be polled while waiting: when the delay ends the notification is just put
    // on it, and nothing else in this test would run it.
    ASSERT_TRUE(pollUntil(queue, [&] { return listener.calls > 0; }));
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(seenByListener, 4096u);
    EXPECT_EQ(fixed<UInt32>(hardware, aggregate, frameSize), 4096u);
    // The procedure now gets 4096 frames, so the delayed write reached the IO buffers and not
    // merely the value that is read back.
    hardware.runCycles(1);
    EXPECT_EQ(seen.frames, 4096u);
}

TEST(SimAggregate, an_aggregate_joins_its_sub_devices_buffers_in_sub_device_order_at_the_masters_rate) {
    SimHardware hardware(scenarioOf({device("madi", {64}, {64}, 44100.0), device("desk", {2, 2, 2, 2}, {2, 2, 2, 2})}),
                         SimPacing::stepped);
    // The two aggregates use the same devices in opposite order and exist at the same time, so
    // each needs a UID of its own.
    const AudioObjectID madiFirst = makeAggregate(hardware, description({"madi", "desk"}, "one"));
    // One buffer of 64 from madi is followed by four of 2 from desk. The buffers are listed one
    // after another, not merged into a single one of 72 channels.
    EXPECT_EQ(streams(hardware, madiFirst, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{64, 2, 2, 2, 2}));
    EXPECT_EQ(streams(hardware, madiFirst, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{64, 2, 2, 2, 2}));
    // The helper makes the first sub-device the master. Madi is at 44100 and desk at the default
    // 48000, so the rate shows which of them the aggregate follows, and it changes with the order
    // below.
    EXPECT_EQ(fixed<Float64>(hardware, madiFirst, at(kAudioDevicePropertyNominalSampleRate)), 44100.0);
    EXPECT_EQ(fixed<UInt32>(hardware, madiFirst, at(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeAggregate);
    EXPECT_EQ(text(hardware, madiFirst, kAudioDevicePropertyDeviceUID), "one");
    EXPECT_EQ(text(hardware, madiFirst, kAudioObjectPropertyName), "Test Aggregate");

    const AudioObjectID deskFirst = makeAggregate(hardware, description({"desk", "madi"}, "two"));
    EXPECT_EQ(streams(hardware, deskFirst, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 2, 2, 64}));
    EXPECT_EQ(fixed<Float64>(hardware, deskFirst, at(kAudioDevicePropertyNominalSampleRate)), 48000.0);

    // Private or not, it is in the device list, after the devices that were there before it.
    EXPECT_EQ(deviceList(hardware).size(), 4u);
    EXPECT_EQ(deviceList(hardware)[2], madiFirst);
}

TEST(SimAggregate, an_aggregate_shows_its_inputs_only_after_the_input_delay) {
    // The delay of 150 ms applies to inputs alone, so the outputs are there immediately. Until
    // then the input layout is readable and empty, not a failed read, and a caller cannot tell it
    // from a device without inputs.
    SimHardware delayed(scenarioOf({device("a", {8}, {8})}, 150), SimPacing::stepped);
    const AudioObjectID aggregate = makeAggregate(delayed, description({"a"}));
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{8});
    // Waits 100 ms longer than the delay. Inputs may appear late but must not be missing by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeInput), std::vector<UInt32>{8});

    // A delay of -1 means the inputs do not come at all. The short sleep only shows that they do
    // not appear soon after creation.
    SimHardware never(scenarioOf({device("a", {8}, {8})}, -1), SimPacing::stepped);
    const AudioObjectID without = makeAggregate(never, description({"a"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(streams(never, without, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
}

TEST(SimAggregate, an_aggregate_shows_its_outputs_only_after_the_output_delay) {
    SimScenario scenario = scenarioOf({device("a", {8}, {8})});
    scenario.outputDelayMs = 300;
    SimHardware delayed(scenario, SimPacing::stepped);
    const AudioObjectID aggregate = makeAggregate(delayed, description({"a"}));
    // IO is started while the outputs are still missing, to show what a running procedure is
    // handed before and after they appear.
    CycleSeen seen;
    startSeeing(delayed, aggregate, seen);
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeInput), std::vector<UInt32>{8});
    // This cycle runs with the input buffer alone. Since no output exists yet, nothing is played
    // to the device, and its own cycle count stays 0.
    delayed.runCycles(1);
    EXPECT_EQ(seen.outputBuffers, 0u);
    EXPECT_EQ(seen.inputBuffers, 1u);
    EXPECT_EQ(delayed.outputs("a").cycles, 0u);

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The optional is dereferenced without a check because an aggregate that exists has a readable
    // layout, empty or not. The time limit ends the loop if the outputs never come.
    while (streams(delayed, aggregate, kAudioObjectPropertyScopeOutput)->empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(streams(delayed, aggregate, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{8});
    delayed.runCycles(1);
    EXPECT_EQ(seen.outputBuffers, 1u);
    // Two cycles have run in all, and the device counts just the second, the one that had an
    // output buffer.
    EXPECT_EQ(delayed.outputs("a").cycles, 1u);

    scenario.outputDelayMs = -1;
    SimHardware never(scenario, SimPacing::stepped);
    const AudioObjectID without = makeAggregate(never, description({"a"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(streams(never, without, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{});
}

TEST(SimAggregate, an_aggregate_that_cannot_be_made_is_refused_and_nothing_is_made) {
    SimHardware hardware(scenarioOf({device("madi", {2}, {2}), device("desk", {2}, {2})}), SimPacing::stepped);
    const AudioObjectID existing = makeAggregate(hardware, description({"madi"}, "taken"));

    // The descriptions are made by changing one entry of a valid one, so the status in each case
    // can be put down to that change.
    JsonObject noUid = description({"madi", "desk"});
    noUid.erase("uid");
    JsonObject emptyList = description({"madi"});
    emptyList["subdevices"] = JsonArray{};
    JsonObject badDrift = description({"madi", "desk"});
    badDrift["subdevices"][1]["drift"] = "yes";
    // desk exists but is not among the sub-devices, which makes the description itself wrong. The
    // master "gone" below does not exist, so it is reported as a bad device instead.
    JsonObject strangerMaster = description({"madi"});
    strangerMaster["master"] = "desk";
    JsonObject missingMaster = description({"madi"});
    missingMaster["master"] = "gone";
    const struct {
        const char* what;
        JsonObject description;
        OSStatus status;
    } cases[] = {
        {"missing sub-device", description({"madi", "gone"}), kAudioHardwareBadDeviceError},
        {"missing master", missingMaster, kAudioHardwareBadDeviceError},
        {"an aggregate as sub-device", description({"taken"}, "other"), kAudioHardwareBadDeviceError},
        {"no uid", noUid, kAudio_ParamError},
        {"no sub-devices", emptyList, kAudio_ParamError},
        {"drift not a number", badDrift, kAudio_ParamError},
        {"sub-device twice", description({"madi", "madi"}), kAudio_ParamError},
        {"master not a sub-device", strangerMaster, kAudio_ParamError},
        {"uid in use", description({"madi", "desk"}, "taken"), kAudioHardwareIllegalOperationError},
    };
    static_assert(kAudioHardwareBadDeviceError == 560227702);
    for (const auto& c : cases) {
        // A marker, so that a refused creation which still wrote an id would be noticed.
        AudioObjectID id = 77;
        EXPECT_EQ(hardware.createAggregateDevice(c.description, id), c.status) << c.what;
        EXPECT_EQ(id, 77u) << c.what;
        // The system object has id 1, so the two devices have 2 and 3, and the aggregate made
        // beforehand follows them. The list must stay like this after each refusal, with nothing
        // left over from a half-made aggregate.
        EXPECT_EQ(deviceList(hardware), (std::vector<AudioObjectID>{1 + 1, 1 + 2, existing})) << c.what;
    }
}

TEST(SimAggregate, a_destroyed_aggregate_is_gone_when_the_call_returns) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);
    const AudioObjectID first = makeAggregate(hardware, description({"a"}));
    // The scenario sets no delay for destruction, so the list, the properties and the UID can be
    // checked straight afterwards.
    EXPECT_EQ(hardware.destroyAggregateDevice(first), 0);
    EXPECT_EQ(deviceList(hardware).size(), 1u);
    EXPECT_EQ(text(hardware, first, kAudioDevicePropertyDeviceUID), std::nullopt);
    // The id no longer names anything, so a second destruction fails as for an unknown object. The
    // new aggregate below has the same UID but a higher id, so an old id kept by a caller cannot
    // come to mean the new device.
    EXPECT_EQ(hardware.destroyAggregateDevice(first), kAudioHardwareBadObjectError);
    EXPECT_NE(hardware.destroyAggregateDevice(deviceList(hardware)[0]), 0);  // not an aggregate

    // Its UID is free again, and the new device is a new object.
    const AudioObjectID second = makeAggregate(hardware, description({"a"}));
    EXPECT_GT(second, first);
}

TEST(SimAggregate, a_destroyed_aggregate_stays_listed_holding_its_uid_then_leaves_with_a_notification) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    scenario.destroyDelayMs = 2000;  // long enough that a loaded machine still sees it listed
    SimHardware hardware(scenario, SimPacing::stepped);
    MainQueue queue;
    CountingListener listener;
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue,
                                           listener.listener),
              0);
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a"}, "held"));
    CycleSeen seen;
    const AudioDeviceIOProcID proc = startSeeing(hardware, aggregate, seen);
    hardware.runCycles(1);
    // Runs the notification that the creation caused and then clears the count, so that what is
    // counted from here on belongs to the destruction.
    queue.poll();
    listener.calls = 0;

    EXPECT_EQ(hardware.destroyAggregateDevice(aggregate), 0);
    // The procedure was started and not stopped, yet neither cycle is counted: IO ends with the
    // call to destroy, not when the aggregate leaves the list.
    hardware.runCycles(2);
    EXPECT_EQ(hardware.cycles(), 1u) << "a destroyed aggregate ran";

    // Still listed, still answering reads, but gone for every call that would use it.
    EXPECT_EQ(deviceList(hardware).back(), aggregate);
    EXPECT_EQ(text(hardware, aggregate, kAudioDevicePropertyDeviceUID), "held");
    EXPECT_EQ(fixed<UInt32>(hardware, aggregate, at(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeAggregate);
    EXPECT_EQ(hardware.state()["devices"].back()["uid"], "held");
    EXPECT_EQ(hardware.state()["aggregates"][0]["procs"][0]["running"], false);
    const UInt32 frames = 64;
    AudioDeviceIOProcID another = nullptr;
    CountingListener late;
    // The calls are made while the table is being filled, from top to bottom, and their results
    // are compared afterwards. The ids and the procedure are still the ones that worked a moment
    // ago, so the status comes from the destruction alone.
    const struct {
        const char* call;
        OSStatus status;
    } refused[] = {
        {"destroy again", hardware.destroyAggregateDevice(aggregate)},
        {"start", hardware.deviceStart(aggregate, proc)},
        {"stop", hardware.deviceStop(aggregate, proc)},
        {"create a procedure", hardware.createIOProcID(aggregate, seeCycle, &seen, another)},
        {"destroy a procedure", hardware.destroyIOProcID(aggregate, proc)},
        {"write the frame size", hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(frames), &frames)},
        {"listen", hardware.addPropertyListener(aggregate, at(kAudioDevicePropertyNominalSampleRate), queue, late.listener)},
    };
    for (const auto& r : refused) EXPECT_EQ(r.status, kAudioHardwareBadObjectError) << r.call;

    // Its UID is held: no aggregate or plugged device may take it.
    AudioObjectID refusedId = 77;
    // The hardware call reports the refusal by its status and leaves the id alone, while plug and
    // unplug, which belong to the simulator's controls, throw SimError.
    EXPECT_EQ(hardware.createAggregateDevice(description({"a"}, "held"), refusedId), kAudioHardwareIllegalOperationError);
    static_assert(kAudioHardwareIllegalOperationError == 1852797029);
    EXPECT_EQ(refusedId, 77u);
    EXPECT_THROW(hardware.plug(device("held", {}, {2})), SimError);
    // The UID is in the device list, but it belongs to an aggregate, and unplugging is for devices
    // that were plugged.
    EXPECT_THROW(hardware.unplug("held"), SimError);
    EXPECT_EQ(deviceList(hardware).size(), 2u);
    queue.poll();
    EXPECT_EQ(listener.calls, 0) << "the device list has not changed yet";

    // The notification comes once, when the aggregate actually leaves the list. From then on its
    // id answers no more reads, and its UID can be used again.
    ASSERT_TRUE(pollUntil(queue, [&] { return listener.calls > 0; }));
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(deviceList(hardware), std::vector<AudioObjectID>{idOf(hardware, "a")});
    EXPECT_EQ(text(hardware, aggregate, kAudioDevicePropertyDeviceUID), std::nullopt);
    EXPECT_EQ(hardware.state()["aggregates"], JsonValue::array());
    EXPECT_GT(makeAggregate(hardware, description({"a"}, "held")), aggregate);
}

TEST(SimAggregate, a_device_plugged_again_is_a_new_device_that_does_not_rejoin_its_aggregate) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2}), device("b", {4}, {4})}), SimPacing::stepped);
    const AudioObjectID oldB = idOf(hardware, "b");
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a", "b"}));
    CycleSeen seen;
    startSeeing(hardware, aggregate, seen);
    hardware.unplug("b");

    SimDeviceDefinition renamed = device("b-again", {4}, {4});
    // The first pass plugs the same UID again. The second plugs another UID with the same layout
    // while the first is still there, so neither the name nor the shape brings a device back into
    // the aggregate.
    for (const SimDeviceDefinition& again : {device("b", {4}, {4}), renamed}) {
        const AudioObjectID id = hardware.plug(again);
        EXPECT_GT(id, aggregate) << again.uid;
        EXPECT_NE(id, oldB);
        // Only the two channels of a remain; the four of b left with it and do not return.
        EXPECT_EQ(streams(hardware, aggregate, kAudioObjectPropertyScopeInput), std::vector<UInt32>{2}) << again.uid;
        EXPECT_EQ(streams(hardware, aggregate, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2}) << again.uid;
        hardware.runCycles(1);
        EXPECT_EQ(seen.outputBuffers, 1u) << again.uid;
        // Both plugged devices have outputs, but the cycle just run did not reach them. After the
        // loop, a has counted two cycles, one for each pass.
        EXPECT_EQ(hardware.outputs(again.uid).cycles, 0u) << again.uid << " received the aggregate's output";
    }
    EXPECT_EQ(hardware.outputs("a").cycles, 2u);
}

TEST(SimListeners, a_device_list_listener_runs_on_its_queue_after_each_change) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);
    MainQueue queue;
    std::size_t devicesSeen = 0;
    // The length is read inside the callback, which shows that the list had already changed when
    // the listener ran.
    CountingListener listener([&] { devicesSeen = deviceList(hardware).size(); });
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue, listener.listener), 0);

    // The count goes from 1 to 2, 3, 2 and back to 1. The last change can use back() because b is
    // gone by then, which leaves a followed by the aggregate.
    const struct {
        const char* change;
        std::function<void()> make;
        std::size_t devices;
    } changes[] = {
        {"plug", [&] { hardware.plug(device("b", {2}, {})); }, 2},
        {"create aggregate", [&] { makeAggregate(hardware, description({"a", "b"})); }, 3},
        {"unplug", [&] { hardware.unplug("b"); }, 2},
        {"destroy aggregate", [&] { hardware.destroyAggregateDevice(deviceList(hardware).back()); }, 1},
    };
    for (const auto& c : changes) {
        const int before = listener.calls;
        c.make();
        // Making the change only puts a task on the queue. The listener runs on the thread that
        // polls, so a caller is not called back in the middle of its own change.
        EXPECT_EQ(listener.calls, before) << c.change << ": ran on the changing thread";
        queue.poll();
        EXPECT_EQ(listener.calls, before + 1) << c.change;
        EXPECT_EQ(devicesSeen, c.devices) << c.change << ": the listener saw the list before the change";
    }
}

TEST(SimListeners, a_listener_removed_before_its_task_runs_is_never_called) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);
    MainQueue queue;
    CountingListener removed;
    CountingListener kept;
    const auto address = at(kAudioHardwarePropertyDevices);
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, address, queue, removed.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, address, queue, kept.listener), 0);

    hardware.plug(device("b", {2}, {}));
    // The plug has already queued work for both listeners when one is removed. Dropping the
    // registration must therefore also stop the task that is still waiting, or it would run after
    // its owner believes it is gone.
    EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, address, queue, removed.listener), 0);
    queue.poll();
    hardware.unplug("b");
    queue.poll();
    EXPECT_EQ(removed.calls, 0);
    // One call for the plug and one for the unplug, so removing its neighbour at the same address
    // did not disturb this listener.
    EXPECT_EQ(kept.calls, 2);

    // Removal matches the very listener, not an equal one.
    CountingListener lookalike;
    // The lookalike was built the same way but is another shared function, and removal goes by
    // that identity. Removing a listener a second time fails too.
    EXPECT_NE(hardware.removePropertyListener(kAudioObjectSystemObject, address, queue, lookalike.listener), 0);
    EXPECT_NE(hardware.removePropertyListener(kAudioObjectSystemObject, address, queue, removed.listener), 0);
}

TEST(SimListeners, a_rate_change_notifies_that_device_and_the_aggregates_it_clocks) {
    SimHardware hardware(scenarioOf({device("madi", {2}, {2}), device("desk", {2}, {2})}), SimPacing::stepped);
    MainQueue queue;
    const AudioObjectID madi = idOf(hardware, "madi");
    const AudioObjectID desk = idOf(hardware, "desk");
    // Madi comes first and is the master, so the aggregate takes its rate from there. Desk is a
    // member that clocks nothing.
    const AudioObjectID aggregate = makeAggregate(hardware, description({"madi", "desk"}));
    std::optional<Float64> madiRate, aggregateRate;
    CountingListener onMadi([&] { madiRate = fixed<Float64>(hardware, madi, at(kAudioDevicePropertyNominalSampleRate)); });
    CountingListener onAggregate(
        [&] { aggregateRate = fixed<Float64>(hardware, aggregate, at(kAudioDevicePropertyNominalSampleRate)); });
    CountingListener onDesk;
    const auto rate = at(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(hardware.addPropertyListener(madi, rate, queue, onMadi.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(aggregate, rate, queue, onAggregate.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(desk, rate, queue, onDesk.listener), 0);

    // One change gives two notifications: one for the device and one for the aggregate, whose rate
    // has changed with it. Desk keeps its rate and hears nothing.
    hardware.setRate("madi", 44100.0);
    queue.poll();
    EXPECT_EQ(onMadi.calls, 1);
    EXPECT_EQ(onAggregate.calls, 1);
    EXPECT_EQ(onDesk.calls, 0);
    EXPECT_EQ(madiRate, 44100.0);
    EXPECT_EQ(aggregateRate, 44100.0);

    // The same rate again still notifies; an unreadable rate reads as a failure.
    hardware.setRate("madi", 44100.0);
    // Without a value the rate becomes unreadable. That is a change like any other and is
    // notified, so the listener finds out by a read that fails.
    hardware.setRate("desk", std::nullopt);
    queue.poll();
    EXPECT_EQ(onMadi.calls, 2);
    EXPECT_EQ(onDesk.calls, 1);
    EXPECT_EQ(fixed<Float64>(hardware, desk, rate), std::nullopt);
    // An unknown UID and a negative rate are refused by an exception, not by a status, as this is
    // a control of the simulator and not a call of the audio system.
    EXPECT_THROW(hardware.setRate("nobody", 48000.0), SimError);
    EXPECT_THROW(hardware.setRate("madi", -1.0), SimError);
}

TEST(SimListeners, an_overload_request_notifies_the_overload_listeners_of_aggregates_whose_io_runs) {
    SimHardware hardware(scenarioOf({device("madi", {2}, {2}), device("desk", {2}, {2})}), SimPacing::stepped);
    MainQueue queue;
    const AudioObjectID running = makeAggregate(hardware, description({"madi", "desk"}, "running"));
    const AudioObjectID stopped = makeAggregate(hardware, description({"madi", "desk"}, "stopped"));
    // Both aggregates have a procedure, but only one is started, so what decides is that IO is
    // running and not that a procedure exists.
    AudioDeviceIOProcID proc = nullptr, idle = nullptr;
    ASSERT_EQ(hardware.createIOProcID(running, noCycle, nullptr, proc), 0);
    ASSERT_EQ(hardware.deviceStart(running, proc), 0);
    ASSERT_EQ(hardware.createIOProcID(stopped, noCycle, nullptr, idle), 0);
    CountingListener onRunning, onStopped, onDevice;
    const auto overload = at(kAudioDeviceProcessorOverload);
    ASSERT_EQ(hardware.addPropertyListener(running, overload, queue, onRunning.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(stopped, overload, queue, onStopped.listener), 0);
    // Registering for overloads on a plain device is accepted even though the request below does
    // not call the listener.
    ASSERT_EQ(hardware.addPropertyListener(idOf(hardware, "madi"), overload, queue, onDevice.listener), 0);

    hardware.overload();
    queue.poll();
    EXPECT_EQ(onRunning.calls, 1);
    EXPECT_EQ(onStopped.calls, 0);
    EXPECT_EQ(onDevice.calls, 0) << "a plain device runs no IO of the router's";

    // Stepped cycles keep no time, so however far apart they run, none is late.
    hardware.runCycles(3);
    queue.poll();
    EXPECT_EQ(onRunning.calls, 1);
    const JsonArray listed = hardware.state()["listeners"];
    EXPECT_EQ(listed.size(), 3u);
    // The state lists registrations in the order they were made and gives the selector as its four
    // characters.
    EXPECT_EQ(listed[0]["selector"], "over");
}

TEST(SimListeners, registrations_are_refused_where_nothing_notifies_and_kept_once) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);
    MainQueue queue;
    CountingListener listener;
    const AudioObjectID id = idOf(hardware, "a");
    // Three reasons to refuse: the object does not exist, the property belongs to the system
    // object and not to a device, and the other way round. A null listener is a bad parameter even
    // where the address is right.
    EXPECT_EQ(hardware.addPropertyListener(999, at(kAudioDevicePropertyNominalSampleRate), queue, listener.listener),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(hardware.addPropertyListener(id, at(kAudioHardwarePropertyDevices), queue, listener.listener),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioDevicePropertyNominalSampleRate), queue,
                                           listener.listener),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(hardware.addPropertyListener(id, at(kAudioDevicePropertyNominalSampleRate), queue, nullptr), kAudio_ParamError);

    // Registering the same listener twice at one address succeeds both times but is kept once: the
    // state below lists two entries, not four. A caller therefore needs one removal, however often
    // it registered.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(hardware.addPropertyListener(id, at(kAudioDevicePropertyNominalSampleRate), queue, listener.listener), 0);
        EXPECT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue,
                                               listener.listener),
                  0);
    }
    // The system object is listed as object 1 with a null uid, since it is not a device.
    const JsonArray expected = {JsonObject{{"object", id}, {"uid", "a"}, {"selector", "nsrt"}},
                                JsonObject{{"object", 1}, {"uid", nullptr}, {"selector", "dev#"}}};
    EXPECT_EQ(JsonValue(hardware.state()["listeners"]), JsonValue(expected));

    // A device that goes keeps the registration until it is removed, and never notifies again.
    hardware.unplug("a");
    queue.poll();
    EXPECT_EQ(listener.calls, 1);  // the device list only
    // Removal works by the old id although the device is gone, so an owner can clean up without
    // first asking whether the device still exists.
    EXPECT_EQ(hardware.removePropertyListener(id, at(kAudioDevicePropertyNominalSampleRate), queue, listener.listener), 0);
    EXPECT_EQ(hardware.state()["listeners"].size(), 1u);
}

TEST(SimListeners, changes_in_quick_succession_give_one_call_per_property_after_the_last) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2})});
    // Long enough that the six changes below fall within one window even on a slow machine, so
    // they can be expected to come as one call per property.
    scenario.coalesceMs = 600;
    SimHardware hardware(scenario, SimPacing::stepped);
    MainQueue queue;
    std::size_t devicesSeen = 0;
    std::optional<Float64> rateSeen;
    CountingListener onDevices([&] { devicesSeen = deviceList(hardware).size(); });
    CountingListener onRate([&] { rateSeen = fixed<Float64>(hardware, idOf(hardware, "a"), at(kAudioDevicePropertyNominalSampleRate)); });
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue, onDevices.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(idOf(hardware, "a"), at(kAudioDevicePropertyNominalSampleRate), queue, onRate.listener), 0);

    // Four changes to the device list are mixed with two rate changes, to show that each property
    // is collected separately.
    hardware.plug(device("b", {2}, {}));
    hardware.setRate("a", 44100.0);
    hardware.plug(device("c", {2}, {}));
    makeAggregate(hardware, description({"a", "b"}));
    hardware.setRate("a", 96000.0);
    hardware.unplug("c");
    // Polled right after the last change, when the window is still open: nothing may have been
    // delivered yet.
    queue.poll();
    EXPECT_EQ(onDevices.calls, 0);
    EXPECT_EQ(onRate.calls, 0);

    ASSERT_TRUE(pollUntil(queue, [&] { return onDevices.calls > 0 && onRate.calls > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well past every change's window
    queue.poll();
    EXPECT_EQ(onDevices.calls, 1);
    EXPECT_EQ(onRate.calls, 1);
    // What is left is a, b and the aggregate; c came and went within the window. The single call
    // sees this final state, and 96000 as the rate, with no trace of 44100.
    EXPECT_EQ(devicesSeen, 3u);
    EXPECT_EQ(rateSeen, 96000.0);

    // A later change is a new call.
    hardware.plug(device("d", {2}, {}));
    ASSERT_TRUE(pollUntil(queue, [&] { return onDevices.calls == 2; }));
    // Adding d makes four. Collecting calls does not use up the registration: a change after the
    // window starts a new one.
    EXPECT_EQ(devicesSeen, 4u);
}

TEST(SimListeners, life_and_stream_layout_listeners_are_taken_on_any_device_and_called_when_they_change) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2}), device("b", {4}, {4})}), SimPacing::stepped);
    MainQueue queue;
    const AudioObjectID a = idOf(hardware, "a");
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a", "b"}));
    std::optional<UInt32> aliveSeen;
    std::optional<std::vector<UInt32>> aggregateInputsSeen;
    CountingListener onLife([&] { aliveSeen = fixed<UInt32>(hardware, a, at(kAudioDevicePropertyDeviceIsAlive)); });
    CountingListener onLayout;
    // Registered for the aggregate's output scope below, but reads its inputs, which are what the
    // change alters.
    CountingListener onAggregateLayout([&] { aggregateInputsSeen = streams(hardware, aggregate, kAudioObjectPropertyScopeInput); });
    CountingListener onAggregateLife;
    const auto alive = at(kAudioDevicePropertyDeviceIsAlive);
    ASSERT_EQ(hardware.addPropertyListener(a, alive, queue, onLife.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(aggregate, alive, queue, onAggregateLife.listener), 0);
    // A layout changes in a scope, so it is listened to in one, or in all at once; never in 'glob'.
    for (const AudioObjectPropertyScope scope :
         std::initializer_list<AudioObjectPropertyScope>{kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeWildcard})
        ASSERT_EQ(hardware.addPropertyListener(a, at(kAudioDevicePropertyStreamConfiguration, scope), queue, onLayout.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(aggregate, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
                                           queue, onAggregateLayout.listener),
              0);
    EXPECT_EQ(hardware.addPropertyListener(a, at(kAudioDevicePropertyStreamConfiguration), queue, onLayout.listener),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, alive, queue, onLife.listener),
              kAudioHardwareUnknownPropertyError);
    // Read before anything dies, so that the 0 seen later is known to be a change.
    EXPECT_EQ(fixed<UInt32>(hardware, a, alive), 1u);
    EXPECT_EQ(fixed<UInt32>(hardware, aggregate, alive), 1u);

    hardware.setStreams("a", std::vector<UInt32>{1, 1}, std::nullopt);
    queue.poll();
    // The same listener was registered for the input scope and for all scopes. These are two
    // addresses and so two registrations, and a change of the inputs matches both.
    EXPECT_EQ(onLayout.calls, 2);  // once per registration
    EXPECT_EQ(onAggregateLayout.calls, 1);
    // The aggregate has followed its member: the two single-channel buffers of a come first, then
    // the one of b with its four channels.
    EXPECT_EQ(aggregateInputsSeen, (std::vector<UInt32>{1, 1, 4}));
    EXPECT_EQ(streams(hardware, a, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{1, 1}));

    hardware.die("a");
    queue.poll();
    EXPECT_EQ(onLife.calls, 1);
    EXPECT_EQ(aliveSeen, 0u);
    EXPECT_EQ(onAggregateLife.calls, 0) << "the aggregate lives on";
    // The three are a, b and the aggregate. Death changes a property of the device and does not
    // remove it, so its life can still be read as 0 in the callback.
    EXPECT_EQ(deviceList(hardware).size(), 3u) << "a dead device stays listed until it is unplugged";
}

TEST(SimListeners, an_unplugged_device_tells_its_life_listeners_before_the_device_list_and_when_asked_its_rate_ones_first) {
    // Runs the same steps with and without the scenario's option; the trace shows which of the two
    // a failure belongs to.
    for (const bool rateFirst : {false, true}) {
        SCOPED_TRACE(rateFirst);
        SimScenario scenario = scenarioOf({device("a", {2}, {2})});
        scenario.unplugNotifiesRateFirst = rateFirst;
        SimHardware hardware(scenario, SimPacing::stepped);
        MainQueue queue;
        const AudioObjectID a = idOf(hardware, "a");
        std::vector<std::string> heard;
        const auto hear = [&](const std::string& what) {
            // Returned directly as a temporary, so it is built in place in the caller's variable.
            // This matters because the listener's function holds the object's own address.
            return CountingListener([&, what] {
                // The device is gone by then: its properties fail as any missing object's do.
                Float64 rate = 0;
                UInt32 size = sizeof rate;
                const OSStatus status = hardware.getPropertyData(a, at(kAudioDevicePropertyNominalSampleRate), size, &rate);
                // The text is exact only if the read fails as for a missing object. Any other
                // result adds a suffix, and the comparison below fails and shows which listener
                // still found the device.
                heard.push_back(what + (status == kAudioHardwareBadObjectError ? "" : " (still there)"));
            });
        };
        CountingListener onRate = hear("nsrt"), onLife = hear("livn"), onDevices = hear("dev#");
        ASSERT_EQ(hardware.addPropertyListener(a, at(kAudioDevicePropertyNominalSampleRate), queue, onRate.listener), 0);
        ASSERT_EQ(hardware.addPropertyListener(a, at(kAudioDevicePropertyDeviceIsAlive), queue, onLife.listener), 0);
        ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue, onDevices.listener), 0);
        hardware.unplug("a");
        queue.poll();
        // All three listeners share one queue, so the order heard is the order in which the
        // notifications were sent. Without the option the rate listener is not called at all.
        EXPECT_EQ(heard, rateFirst ? (std::vector<std::string>{"nsrt", "livn", "dev#"}) : (std::vector<std::string>{"livn", "dev#"}));
    }
}

TEST(SimRestart, a_restart_ends_every_aggregate_and_brings_every_device_back_under_a_new_id_in_order) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2}), device("b", {4}, {4}, 44100.0)}), SimPacing::stepped);
    MainQueue queue;
    const std::vector<AudioObjectID> before = deviceList(hardware);
    const AudioObjectID aggregate = makeAggregate(hardware, description({"a", "b"}));
    CycleSeen seen;
    startSeeing(hardware, aggregate, seen);
    hardware.runCycles(1);
    // Killed before the restart, to show afterwards that the device returns alive.
    hardware.die("a");
    CountingListener onAggregateLife, onOldRate, onDevices;
    ASSERT_EQ(hardware.addPropertyListener(aggregate, at(kAudioDevicePropertyDeviceIsAlive), queue, onAggregateLife.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(before[0], at(kAudioDevicePropertyNominalSampleRate), queue, onOldRate.listener), 0);
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue, onDevices.listener), 0);

    hardware.resetSystem();
    queue.poll();
    EXPECT_EQ(onAggregateLife.calls, 1);
    EXPECT_EQ(onDevices.calls, 1);
    const std::vector<AudioObjectID> after = deviceList(hardware);
    ASSERT_EQ(after.size(), 2u) << "the aggregate is gone";
    // The devices had ids 2 and 3 and the aggregate 4, so the new ids must be higher than 4. They
    // follow the old order, a before b.
    EXPECT_GT(after[0], aggregate);
    EXPECT_GT(after[1], after[0]);
    EXPECT_EQ(text(hardware, after[0], kAudioDevicePropertyDeviceUID), "a");
    EXPECT_EQ(fixed<UInt32>(hardware, after[0], at(kAudioDevicePropertyDeviceIsAlive)), 1u);
    // The device itself is unchanged under its new id: the UID, the rate of 44100 and the layout
    // of b are as before.
    EXPECT_EQ(fixed<Float64>(hardware, after[1], at(kAudioDevicePropertyNominalSampleRate)), 44100.0);
    EXPECT_EQ(streams(hardware, after[1], kAudioObjectPropertyScopeInput), std::vector<UInt32>{4});
    for (const AudioObjectID gone : {before[0], before[1], aggregate})
        EXPECT_EQ(fixed<UInt32>(hardware, gone, at(kAudioDevicePropertyDeviceIsAlive)), std::nullopt) << gone;
    const std::uint64_t cycles = hardware.cycles();
    // The procedure was running before the restart and was not stopped. The count staying the same
    // shows that its IO ended with the aggregate.
    hardware.runCycles(1);
    EXPECT_EQ(hardware.cycles(), cycles) << "no procedure of the old aggregate runs";

    // Listeners on the old ids are never called again; the registrations stay until removed, and
    // the system object's go on.
    hardware.setRate("a", 96000.0);
    hardware.plug(device("c", {2}, {}));
    queue.poll();
    EXPECT_EQ(onOldRate.calls, 0);
    EXPECT_EQ(onDevices.calls, 2);
    // The restart dropped none of the three registrations, including those on objects that no
    // longer exist. Their owner still has to remove them, and the removal by the old id succeeds.
    EXPECT_EQ(hardware.state()["listeners"].size(), 3u);
    EXPECT_EQ(hardware.removePropertyListener(before[0], at(kAudioDevicePropertyNominalSampleRate), queue, onOldRate.listener), 0);
    // The aggregate's UID is free again.
    makeAggregate(hardware, description({"a", "b"}));
}

TEST(SimFaults, an_injected_failure_decides_the_next_such_call_only) {
    SimHardware hardware(scenarioOf({device("a", {2}, {2})}), SimPacing::stepped);

    hardware.failNext(SimCall::createAggregate, kAudio_ParamError);
    AudioObjectID aggregate = 77;
    EXPECT_EQ(hardware.createAggregateDevice(description({"a"}), aggregate), kAudio_ParamError);
    EXPECT_EQ(deviceList(hardware).size(), 1u);
    // An injected status of 0 makes the call claim success without doing anything: the id comes
    // back unknown and the list does not grow. Callers have to check the id as well as the status.
    hardware.failNext(SimCall::createAggregate, 0);
    EXPECT_EQ(hardware.createAggregateDevice(description({"a"}), aggregate), 0);
    EXPECT_EQ(aggregate, kAudioObjectUnknown);
    EXPECT_EQ(deviceList(hardware).size(), 1u);
    aggregate = makeAggregate(hardware, description({"a"}));

    // Any value that is not null and is never called. It lets the test see that the empty success
    // below really overwrote it.
    AudioDeviceIOProcID proc = reinterpret_cast<AudioDeviceIOProcID>(std::uintptr_t(0x77));
    hardware.failNext(SimCall::createIOProc, 0);
    EXPECT_EQ(hardware.createIOProcID(aggregate, noCycle, nullptr, proc), 0);
    EXPECT_EQ(proc, nullptr);
    hardware.failNext(SimCall::createIOProc, -1);
    EXPECT_EQ(hardware.createIOProcID(aggregate, noCycle, nullptr, proc), -1);
    // The real call works again, as the injected failure was used up by the one before it.
    ASSERT_EQ(hardware.createIOProcID(aggregate, noCycle, nullptr, proc), 0);
    ASSERT_NE(proc, nullptr);

    const auto running = [&] { return hardware.state()["aggregates"][0]["procs"][0]["running"].get<bool>(); };
    // Whether the injected start reports an error or success, the procedure must not run. With
    // status 0 the only sign for a caller is that no cycles come.
    for (const OSStatus status : {OSStatus{kAudioDevicePermissionsError}, OSStatus{0}}) {
        hardware.failNext(SimCall::startDevice, status);
        EXPECT_EQ(hardware.deviceStart(aggregate, proc), status);
        EXPECT_FALSE(running()) << status;
    }
    EXPECT_EQ(hardware.deviceStart(aggregate, proc), 0);
    EXPECT_TRUE(running());
    // The names are those a failNext request uses. One that is not known gives nothing, not a
    // default call.
    EXPECT_EQ(simCallNamed("startDevice"), SimCall::startDevice);
    EXPECT_EQ(simCallNamed("start"), std::nullopt);
}

TEST(SimState, the_state_describes_devices_aggregates_and_procedures) {
    // Has no name, no rate and no inputs but keeps its outputs, so the state has to show null for
    // single fields and not for the device as a whole.
    SimDeviceDefinition odd = device("odd", {2}, {2});
    odd.name = std::nullopt;
    odd.rate = std::nullopt;
    odd.inputs = std::nullopt;
    SimHardware hardware(scenarioOf({device("madi", {64}, {64}), device("desk", {2, 2}, {2, 2}), odd}), SimPacing::stepped);
    const AudioObjectID aggregate = makeAggregate(hardware, description({"madi", "desk"}, "agg"));
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hardware.createIOProcID(aggregate, noCycle, nullptr, proc), 0);
    std::uint32_t frames = 64;
    hardware.setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(frames), &frames);

    const JsonValue state = hardware.state();
    // Channels are summed over the buffers: desk has 2 + 2 = 4, and the aggregate 64 + 4 = 68 each
    // way. Odd is listed with nulls and is not part of the aggregate. Ids start at 2 and follow
    // the order of adding.
    const JsonValue expectedDevices = JsonValue::parse(R"([
        {"id": 2, "uid": "madi", "name": "Device madi", "rate": 48000.0, "transport": "pcie", "inputs": 64, "outputs": 64},
        {"id": 3, "uid": "desk", "name": "Device desk", "rate": 48000.0, "transport": "pcie", "inputs": 4, "outputs": 4},
        {"id": 4, "uid": "odd", "name": null, "rate": null, "transport": "pcie", "inputs": null, "outputs": 2},
        {"id": 5, "uid": "agg", "name": "Test Aggregate", "rate": 48000.0, "transport": "grup", "inputs": 68, "outputs": 68}
    ])");
    EXPECT_EQ(state["devices"], expectedDevices);
    // The frame size of 64 is the one written above. The procedure is listed although it was never
    // started, with running as false.
    const JsonValue expectedAggregates = JsonValue::parse(R"([
        {"id": 5, "uid": "agg", "name": "Test Aggregate", "private": 1, "master": "madi",
         "subdevices": [{"uid": "madi", "drift": 0}, {"uid": "desk", "drift": 1}],
         "frameSize": 64, "procs": [{"running": false}]}
    ])");
    EXPECT_EQ(state["aggregates"], expectedAggregates);
    EXPECT_EQ(state["listeners"], JsonValue::array());
    EXPECT_EQ(state["cycles"], 0);
}

// Delayed work races the IO thread, control requests and the router's calls; ThreadSanitizer
// watches. The simulator ends with work still pending.
TEST(SimConcurrency, delayed_work_races_io_control_and_teardown_safely) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2}), device("b", {2}, {2})});
    // The delays are short and different, so that several kinds of delayed work are pending at the
    // same time while the rounds below go on.
    scenario.defaultFrameSize = 64;
    scenario.outputDelayMs = 5;
    scenario.frameSizeDelayMs = 20;
    scenario.destroyDelayMs = 50;
    scenario.coalesceMs = 10;
    // On the heap, so that the test can end the hardware at a chosen moment while the queue and
    // the listeners are still there.
    auto hardware = std::make_unique<SimHardware>(scenario, SimPacing::realTime);
    MainQueue queue;
    CountingListener onDevices;
    ASSERT_EQ(hardware->addPropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), queue,
                                            onDevices.listener),
              0);

    // Read by the control thread and set by the test thread, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; !done; ++i) {
            hardware->plug(device("x", {2}, {2}));
            hardware->setRate("a", i % 2 ? 44100.0 : 48000.0);
            hardware->state();
            hardware->unplug("x");
        }
    });

    CountingListener onFrameSize;
    for (int round = 0; round < 8; ++round) {
        AudioObjectID aggregate = kAudioObjectUnknown;
        // The previous round's aggregate may still hold the UID.
        ASSERT_TRUE(pollUntil(queue, [&] { return hardware->createAggregateDevice(description({"a", "b"}), aggregate) == 0; }));
        ASSERT_EQ(hardware->addPropertyListener(aggregate, at(kAudioDevicePropertyBufferFrameSize), queue, onFrameSize.listener), 0);
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(hardware->createIOProcID(aggregate, noCycle, nullptr, proc), 0);
        ASSERT_EQ(hardware->deviceStart(aggregate, proc), 0);
        // The writes are 10 ms apart and take effect after 20, so a later one arrives while an
        // earlier one is still waiting. The queue is run in between to let notifications through
        // during the changes.
        for (const UInt32 frames : {32u, 128u, 16u}) {
            hardware->setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(frames), &frames);
            queue.runFor(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(hardware->waitCycles(2)) << round;
        const UInt32 last = 256;
        hardware->setPropertyData(aggregate, at(kAudioDevicePropertyBufferFrameSize), sizeof(last), &last);
        // The even rounds destroy the aggregate while its procedure is still running, the odd ones
        // stop it first, so both ways of ending race with the IO thread.
        if (round % 2) {
            EXPECT_EQ(hardware->deviceStop(aggregate, proc), 0);
        }
        EXPECT_EQ(hardware->destroyAggregateDevice(aggregate), 0);
    }
    // The flag has to be set before the join, as the control thread loops until it sees it. After
    // the join no other thread of the test uses the hardware, which can then be destroyed.
    done = true;
    control.join();
    EXPECT_TRUE(pollUntil(queue, [&] { return onDevices.calls > 0 && onFrameSize.calls > 0; }));
    hardware.reset();  // with a destruction and a frame size write still pending
    // Tasks may still be on the queue when the hardware has gone. Running them now checks that
    // they do not reach into the destroyed object.
    queue.poll();
}

// Stream layouts that change, devices that die and restarts of the audio system race running IO
// threads and the router's calls; ThreadSanitizer watches.
TEST(SimConcurrency, layout_changes_deaths_and_restarts_race_io_safely) {
    SimScenario scenario = scenarioOf({device("a", {2}, {2}), device("b", {2}, {2})});
    scenario.defaultFrameSize = 32;
    SimHardware hardware(scenario, SimPacing::realTime);
    MainQueue queue;
    CountingListener onLayout;

    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; !done; ++i) {
            // The parentheses give a count and a value: one to three input buffers of 2 channels,
            // and one output buffer of one to four. For i = 5 that is {2, 2, 2} in and {2} out, so
            // the layout of the aggregate keeps changing under running IO.
            hardware.setStreams("b", std::vector<UInt32>(std::size_t(1 + i % 3), 2), std::vector<UInt32>{UInt32(1 + i % 4)});
            hardware.plug(device("x", {2}, {2}));
            // Dies before it is unplugged, so both ways of losing a device are passed through in
            // each turn, next to a running aggregate it does not belong to.
            hardware.die("x");
            hardware.unplug("x");
            hardware.setMicrophoneAccess(i % 2 ? MicrophoneAccess::denied : MicrophoneAccess::authorized);
            hardware.state();
        }
    });

    for (int round = 0; round < 6; ++round) {
        AudioObjectID aggregate = kAudioObjectUnknown;
        // Needs no retry, unlike in the test above: no destruction delay is set, so the UID is
        // free as soon as the previous round ends.
        ASSERT_EQ(hardware.createAggregateDevice(description({"a", "b"}), aggregate), 0);
        hardware.addPropertyListener(aggregate, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeWildcard),
                                     queue, onLayout.listener);
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(hardware.createIOProcID(aggregate, noCycle, nullptr, proc), 0);
        ASSERT_EQ(hardware.deviceStart(aggregate, proc), 0);
        EXPECT_TRUE(hardware.waitCycles(3)) << round;
        queue.poll();
        // Half the rounds end in a restart, whose aggregate the router then fails to stop and destroy.
        if (round % 2) hardware.resetSystem();
        // The results of both calls are left unchecked on purpose, since they differ from round to
        // round: after a restart the aggregate no longer exists and they fail.
        hardware.deviceStop(aggregate, proc);
        hardware.destroyAggregateDevice(aggregate);
    }
    done = true;
    control.join();
    queue.poll();
    // How often the layout changed during the rounds depends on timing, so the count can only be
    // required to be more than zero.
    EXPECT_GT(onLayout.calls, 0);
}
