// The stream layouts a run is built on: each device's buffers per scope, and the aggregate's once
// both devices have joined it. Core Audio adds sub-devices to an aggregate one by one, after the
// call that makes it has returned, and may make it without one that never comes; channel totals
// alone cannot tell a MADI device that joined late from the interface's channels in its place, so
// the start and the run's watchers compare layouts buffer by buffer.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <optional>
#include <vector>

// The channel count of each buffer, in order, per scope.
struct StreamLayout {
    std::vector<UInt32> inputs;
    std::vector<UInt32> outputs;

    bool operator==(const StreamLayout&) const = default;
};

// The device's 'slay' in both scopes; a scope that cannot be read has no buffers. Main queue.
StreamLayout streamLayout(AudioHardware& hardware, AudioObjectID device);

// The aggregate's layout once both have joined: in each scope the MADI device's buffers, then the
// interface's.
StreamLayout joinedLayout(const StreamLayout& madi, const StreamLayout& interface);

enum class RoutedSide { madi, interface };

// Whose buffers are not where they belong in the aggregate's layout, or nothing when it is the
// joined layout. The MADI device when, in a scope, the aggregate shows exactly the interface's
// buffers and nothing before them; the interface in every other case, both missing included (as the
// device-list watcher names the interface when both are gone). A scope that blames the interface
// wins.
std::optional<RoutedSide> missingSide(const StreamLayout& aggregate, const StreamLayout& madi,
                                      const StreamLayout& interface);
