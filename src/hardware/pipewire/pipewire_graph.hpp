// How PipeWire's graph becomes the router's devices: plain records of the registry's devices, nodes
// and ports in, the devices the hardware layer lists out. Pure data, so the rules can be checked
// without a server; the PipeWire layer keeps the records up to date from its registry.
//
// - A PipeWire device (a sound card) with its audio nodes is one device: the output ports of its
//   sources are the device's inputs, the input ports of its sinks its outputs.
// - An audio node that belongs to no device is a device by itself, unless it carries the property
//   "device.name": lone nodes with the same "device.name" form one device of that UID, so a virtual
//   card can have a source for its inputs and a sink for its outputs.
// - A sink's output ports are its monitors, never inputs. A virtual source's output ports are its
//   inputs, though PipeWire flags them as monitors too.
// - Nodes of any other class (streams of applications, the router's own filter) are no devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PwDeviceRecord {
    std::uint32_t id = 0;       // the registry's global id
    std::uint64_t serial = 0;   // "object.serial": never reused, unlike the id
    std::string mediaClass;     // "Audio/Device" for a sound card
    std::string name;           // "device.name"
    std::string description;    // "device.description", else "device.nick"
};

struct PwNodeRecord {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::string mediaClass;                // "Audio/Source", "Audio/Sink", "Audio/Duplex", ...
    std::string name;                      // "node.name"
    std::string description;               // "node.description", else "node.nick"
    std::optional<std::uint32_t> device;   // "device.id": the device it belongs to
    std::string groupName;                 // "device.name" on a node of no device: its group
    std::string groupDescription;          // "device.description" on such a node
    std::optional<double> rate;            // "audio.rate", when the node fixes its own
};

struct PwPortRecord {
    std::uint32_t id = 0;
    std::uint32_t node = 0;     // "node.id"
    std::uint32_t index = 0;    // "port.id": its place among the node's ports of one direction
    bool output = false;        // "port.direction" is "out"
    std::string name;           // "port.name"
};

struct PwGraph {
    std::vector<PwDeviceRecord> devices;
    std::vector<PwNodeRecord> nodes;
    std::vector<PwPortRecord> ports;
};

// One channel of a device: the port that carries it.
struct PwChannel {
    std::uint32_t node = 0;
    std::uint32_t port = 0;

    bool operator==(const PwChannel&) const = default;
};

struct PwGraphDevice {
    std::string key;   // what identifies it while it lasts (the device's serial, the group, the node's serial)
    std::string uid;   // the device's "device.name", the group's, or the lone node's "node.name"
    std::string name;  // its description
    std::vector<std::uint32_t> nodes;  // its audio nodes, oldest first
    std::vector<PwChannel> inputs;     // capture ports: node after node, each node's in port order
    std::vector<PwChannel> outputs;    // playback ports, likewise
    std::optional<double> rate;        // the first of its nodes that fixes one

    bool operator==(const PwGraphDevice&) const = default;
};

// Whether a node of this media class is audio hardware (or stands in for it): a source, sink or duplex.
bool isDeviceClass(const std::string& mediaClass);

// ---- The aggregate's node, as a person sees it in a patchbay ----

// A node name for a display name: its letters and digits in lower case, every other run of
// characters one '-' ("ZELK Audio Router" gives "zelk-audio-router"); "node" when nothing is left.
std::string plainNodeName(const std::string& name);
// The node's description: the aggregate's name, then its devices' names ("Router: MADI ⇄ Desk").
std::string aggregateNodeDescription(const std::string& name, const std::vector<std::string>& deviceNames);
// The port of the aggregate that carries channel `channel` (from 0) of the device of that name: its
// inputs are the device's inputs ("MADI Card in 3"), its outputs the device's outputs.
std::string aggregatePortName(const std::string& deviceName, bool output, std::size_t channel);

// ---- The aggregate's stream layout ----

// The aggregate's buffers in one scope, one channel each, device after device, as 'slay' gives
// them. A device whose link in that scope was cut has lost its part, told so that a reader who
// knows each device's own layout can tell whose it was, even of two devices with as many
// channels: the first device's buffers are gone, the buffers of any other show no channel.
std::vector<std::uint32_t> aggregateBuffers(const std::vector<std::size_t>& channels, const std::vector<bool>& cut);

// ---- The reconnection ----

// How long after the attempt `attempt` (from 0) of a disconnected layer the next one comes, in
// milliseconds: twice a second at first, then less often, never so seldom that a server which
// answers again is found more than a few seconds late.
std::uint32_t reconnectDelayMs(std::uint32_t attempt);

// The devices of the graph, in the order they appeared (their first node's serial). A node whose
// device is not (yet) in the registry waits for it; a device of no audio node is not listed.
std::vector<PwGraphDevice> graphDevices(const PwGraph& graph);
