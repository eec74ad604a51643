/*
 * Turns flat records of PipeWire devices, nodes and ports into the list of devices the router
 * shows, and supplies the names, buffer layout and retry delay used beside it. graphDevices
 * filters and orders the nodes, groups them under a key, then turns their ports into channels.
 * Nothing is kept between calls: a result depends on the arguments alone, so after a change in the
 * graph the caller passes the whole graph again.
 */
#include "hardware/pipewire/pipewire_graph.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace {

// A substring match, so a longer class such as "Audio/Source/Virtual" still counts as a source.
bool hasWord(std::string_view mediaClass, std::string_view word) {
    return mediaClass.find(word) != std::string_view::npos;
}

// Sources and duplex nodes give the device its inputs (their output ports); sinks and duplex nodes
// its outputs (their input ports). A sink's output ports are monitors; a virtual source's input
// ports are where its capture is fed from, not outputs of the device.
bool givesInputs(const PwNodeRecord& node) {
    return hasWord(node.mediaClass, "Source") || hasWord(node.mediaClass, "Duplex");
}
bool givesOutputs(const PwNodeRecord& node) {
    return hasWord(node.mediaClass, "Sink") || hasWord(node.mediaClass, "Duplex");
}

}  // namespace

bool isDeviceClass(const std::string& mediaClass) {
    // Matching the start keeps out streams such as "Stream/Output/Audio", while classes with a
    // suffix pass.
    return mediaClass.starts_with("Audio/Source") || mediaClass.starts_with("Audio/Sink") ||
           mediaClass.starts_with("Audio/Duplex");
}

std::vector<PwGraphDevice> graphDevices(const PwGraph& graph) {
    std::vector<const PwNodeRecord*> nodes;
    for (const PwNodeRecord& node : graph.nodes)
        if (isDeviceClass(node.mediaClass)) nodes.push_back(&node);
    // Serials give the order of appearance, which ids cannot since they are reused. This order
    // decides the device list, the channel numbering across a device's nodes and who keeps a
    // disputed UID.
    std::sort(nodes.begin(), nodes.end(), [](const PwNodeRecord* a, const PwNodeRecord* b) {
        return a->serial != b->serial ? a->serial < b->serial : a->id < b->id;
    });

    std::vector<PwGraphDevice> devices;
    // Holds indices into devices, not pointers, because push_back may move the elements.
    std::map<std::string, std::size_t> byKey;
    for (const PwNodeRecord* node : nodes) {
        std::string key, uid, name;
        if (node->device) {
            const auto card = std::find_if(graph.devices.begin(), graph.devices.end(),
                                           [&](const PwDeviceRecord& d) { return d.id == *node->device; });
            if (card == graph.devices.end()) continue;  // its device is not announced yet
            // The prefixes keep the three kinds of key apart: a group named "7" and a lone node of
            // serial 7 stay two devices.
            key = "device:" + std::to_string(card->serial);
            uid = card->name;
            name = card->description.empty() ? card->name : card->description;
        } else if (!node->groupName.empty()) {
            key = "group:" + node->groupName;
            uid = node->groupName;
            name = node->groupDescription.empty() ? node->description : node->groupDescription;
        } else {
            key = "node:" + std::to_string(node->serial);
            uid = node->name;
            name = node->description;
        }
        if (name.empty()) name = uid;
        // emplace leaves an existing entry alone, so a node with a known key joins the device at
        // the stored index; a new key stores the index that push_back is about to fill.
        auto [found, added] = byKey.emplace(key, devices.size());
        if (added) devices.push_back({key, uid, name, {}, {}, {}, {}});
        PwGraphDevice& device = devices[found->second];
        if (!added && device.name == device.uid && name != uid) device.name = name;  // a later node describes it
        device.nodes.push_back(node->id);
        if (!device.rate) device.rate = node->rate;

        std::vector<const PwPortRecord*> ports;
        for (const PwPortRecord& port : graph.ports)
            if (port.node == node->id) ports.push_back(&port);
        std::sort(ports.begin(), ports.end(),
                  [](const PwPortRecord* a, const PwPortRecord* b) { return a->index < b->index; });
        for (const PwPortRecord* port : ports) {
            // The two tests are independent: a duplex node passes both, giving its output ports as
            // inputs and its input ports as outputs.
            if (port->output && givesInputs(*node)) device.inputs.push_back({node->id, port->id});
            if (!port->output && givesOutputs(*node)) device.outputs.push_back({node->id, port->id});
        }
    }
    // A device's UID must name one device: the first to take it keeps it.
    std::vector<PwGraphDevice> unique;
    for (PwGraphDevice& device : devices) {
        if (device.uid.empty()) continue;
        // A device that loses its UID here is dropped whole; its channels are not merged into the
        // first one.
        const bool taken = std::any_of(unique.begin(), unique.end(),
                                       [&](const PwGraphDevice& d) { return d.uid == device.uid; });
        if (!taken) unique.push_back(std::move(device));
    }
    return unique;
}

std::string plainNodeName(const std::string& name) {
    std::string plain;
    bool gap = false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter) {
            // A separator is only remembered, and written before the next letter or digit, so none
            // appears at either end: " My  Card!" gives "my-card".
            gap = !plain.empty();
            continue;
        }
        if (gap) plain += '-';
        gap = false;
        plain += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return plain.empty() ? "node" : plain;
}

std::string aggregateNodeDescription(const std::string& name, const std::vector<std::string>& deviceNames) {
    std::string description = name;
    for (std::size_t i = 0; i < deviceNames.size(); ++i)
        description += (i == 0 ? ": " : " \u21c4 ") + deviceNames[i];
    return description;
}

std::string aggregatePortName(const std::string& deviceName, bool output, std::size_t channel) {
    return deviceName + (output ? " out " : " in ") + std::to_string(channel + 1);
}

std::vector<std::uint32_t> aggregateBuffers(const std::vector<std::size_t>& channels, const std::vector<bool>& cut) {
    std::vector<std::uint32_t> buffers;
    for (std::size_t device = 0; device < channels.size(); ++device) {
        // A cut list shorter than channels leaves the remaining devices whole. Channels {2, 3}
        // with cut {false, true} give 1 1 0 0 0; with cut {true, false} they give 1 1 1.
        const bool lost = device < cut.size() && cut[device];
        if (lost && device == 0) continue;
        buffers.insert(buffers.end(), channels[device], lost ? 0u : 1u);
    }
    return buffers;
}

std::uint32_t reconnectDelayMs(std::uint32_t attempt) {
    // Twenty attempts half a second apart, then one every two seconds.
    return attempt < 20 ? 500 : 2000;
}
