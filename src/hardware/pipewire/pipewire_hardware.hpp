// The hardware layer on PipeWire, for Linux machines whose audio server is PipeWire. Core Audio's
// model is mapped onto PipeWire's as far as the router needs it:
//
// - Devices are the graph's sound cards and lone audio nodes (pipewire_graph.hpp says which), each
//   with an AudioObjectID of ours that lasts as long as the device does: one that leaves and comes
//   back is a new object. UID: its "device.name" (a lone node's "node.name"); name: its description.
//   Channels are ports, one buffer of one channel each. A device's latency ('ltnc') is what
//   PipeWire reports for its ports that an aggregate links, at the graph's quantum now.
// - A device's nominal rate is the rate of the clock that drives it: the graph's forced rate
//   ("clock.force-rate" of the "settings" metadata) once one is set, else what the aggregate's cycles
//   run at while it is routed, else the graph's ("clock.rate"), else the rate its node fixes
//   ("audio.rate").
// - The aggregate is a filter node of ours, its input ports linked from the sub-devices' capture
//   ports and its output ports to their playback ports, the first sub-device's channels first. A
//   person sees it in a patchbay as "Router: MADI ⇄ Desk", each port named for the device and
//   channel it carries ("MADI in 3"). PipeWire itself picks the node that drives the graph (the
//   linked device of the highest "priority.driver") and resamples a follower whose clock differs;
//   "master" and "drift" of the description are not PipeWire's to take.
// - What happens to the aggregate in the graph shows as Core Audio shows it: a link that someone
//   else removes (or that fails) takes its device's buffers out of the aggregate's layout in that
//   scope, with a 'slay' notification, once the graph has settled (a device that left with its
//   links has left the list by then); a node that someone removes, or that fails, is a dead
//   aggregate ('livn' 0). The driver's xruns, as the server's profiler reports them, are processor
//   overloads ('over').
// - Its buffer frame size ('fsiz') is the graph's quantum: a write asks for it as the node's latency,
//   a read gives the quantum of the last cycle (before the first, the graph's default), and
//   'fsz#' is the graph's quantum range. AudioDeviceStart returns once the graph runs the node at
//   a quantum that held for a few cycles, so that what is read then is in effect.
// - The IO procedure runs in the filter's process callback, on PipeWire's real-time data thread.
// - Where PipeWire fails a call, the status is its (negative) error number. With no server, every
//   call answers kAudioHardwareNotRunningError ('stop'); so does every call after the server has
//   gone, until the layer has reconnected: it tries twice a second, then every two seconds, and
//   lists the devices again (new objects, as after a restart of Core Audio) once a server answers.
//
// Threads: every AudioHardware operation is called on the router's main queue, as the interface
// says, and holds the lock of PipeWire's thread loop for as long as it runs. The loop's thread
// receives PipeWire's events and only updates the model and posts listener calls to their queues.
#pragma once

#include "hardware/audio_hardware.hpp"

#include <memory>

class PipeWireHardware final : public AudioHardware {
public:
    // Connects to the PipeWire server of the environment (PIPEWIRE_RUNTIME_DIR, else
    // XDG_RUNTIME_DIR, and PIPEWIRE_REMOTE) and waits, at most a few seconds, for its first view
    // of the graph; with none, it keeps trying on PipeWire's loop thread. Main thread.
    PipeWireHardware();
    // Stops every IO procedure, removes the aggregates' nodes and disconnects, without waiting
    // for the server. Main thread.
    ~PipeWireHardware() override;
    PipeWireHardware(const PipeWireHardware&) = delete;
    PipeWireHardware& operator=(const PipeWireHardware&) = delete;

    // Whether a server answered the connection. Any thread.
    bool connected() const;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue& queue, const PropertyListener& listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue& queue, const PropertyListener& listener) override;
    OSStatus createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    // A PipeWire client needs no one's leave to read its inputs: access is always granted, and
    // asking changes nothing. Any thread.
    MicrophoneAccess microphoneAccess() override { return MicrophoneAccess::authorized; }
    void requestMicrophoneAccess() override {}
    // Statuses as PipeWire's error numbers, the rate as the graph's: pipeWireWording below.
    const protocol::SystemWording& wording() const override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// How the messages put PipeWire's statuses and settings to a person (pipewire_wording.cpp). Any thread.
const protocol::SystemWording& pipeWireWording();
