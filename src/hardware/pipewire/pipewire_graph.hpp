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

// The devices of the graph, in the order they appeared (their first node's serial). A node whose
// device is not (yet) in the registry waits for it; a device of no audio node is not listed.
std::vector<PwGraphDevice> graphDevices(const PwGraph& graph);
