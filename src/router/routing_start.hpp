// Pieces of the routing start that are plain arithmetic or data, kept apart so they can be checked
// on their own.
#pragma once

#include "hardware/audio_hardware.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

// The aggregate device's name, and its UID before the process id.
inline constexpr const char* aggregateName = "ZELK Audio Router";
inline constexpr const char* aggregateUidPrefix = "zelk-audio-router-";

// The aggregate device's UID: the same for every run of one process.
std::string aggregateUid(pid_t processId);

// The dictionary the hardware layer builds the aggregate from: the MADI device first, as clock
// master and without drift compensation, then the interface, drift-compensated.
JsonObject aggregateDescription(const std::string& madiUid, const std::string& interfaceUid, pid_t processId);

// The latency of the routed path in milliseconds with one decimal (halves away from zero): the
// interface's input side, the MADI device's output side and two buffers, summed in 64 bits so that
// no sum wraps. A rate that gives no finite value (0.0 when unreadable) reports 0.0, so the running
// event still reaches the controller.
double latencyMilliseconds(UInt32 inLatency, UInt32 inSafety, UInt32 outLatency, UInt32 outSafety, UInt32 frames,
                           Float64 rate);
// The same with the latencies and safety offsets as the devices give them now.
double runLatencyMilliseconds(AudioHardware& hardware, AudioObjectID interface, AudioObjectID madi, UInt32 frames,
                              Float64 rate);

// The buffer size to write for a request, and so the one it should come to in effect: clamped into
// the whole sizes of the device's range, or the request itself when the range is unknown or holds no
// whole size.
UInt32 expectedBufferFrames(UInt32 requested, const std::optional<AudioValueRange>& range);

// The buffer size to request: the "buffer" member when it fits 'fsiz' (0 to 4294967295), else 64.
UInt32 requestedBufferFrames(const JsonObject& command);
