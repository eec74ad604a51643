// Which devices the router sees in a PipeWire graph (cards, lone nodes and groups of lone nodes),
// and how its own node looks there and tells of a cut link.
#include "hardware/pipewire/pipewire_graph.hpp"

#include "router/stream_layout.hpp"

#include <gtest/gtest.h>

namespace {

PwNodeRecord node(std::uint32_t id, const std::string& mediaClass, const std::string& name,
                  std::optional<std::uint32_t> device = std::nullopt, const std::string& group = "") {
    PwNodeRecord record;
    record.id = id;
    record.serial = 100 + id;
    record.mediaClass = mediaClass;
    record.name = name;
    record.description = name + " description";
    record.device = device;
    record.groupName = group;
    return record;
}

// `count` ports of the node in that direction, numbered from `first`, announced last port first.
void addPorts(PwGraph& graph, std::uint32_t nodeId, bool output, std::uint32_t count, std::uint32_t first) {
    for (std::uint32_t i = count; i-- > 0;) graph.ports.push_back({first + i, nodeId, i, output, "port"});
}

std::vector<PwChannel> channels(std::uint32_t nodeId, std::uint32_t count, std::uint32_t first) {
    std::vector<PwChannel> result;
    for (std::uint32_t i = 0; i < count; ++i) result.push_back({nodeId, first + i});
    return result;
}

TEST(PipeWireGraph, makesCardsLoneNodesAndNamedGroupsIntoDevicesWithTheirChannelsInPortOrder) {
    PwGraph graph;
    graph.devices.push_back({1, 50, "Audio/Device", "alsa_card.madi", "MADI Card"});
    // The card: a source, then a sink with monitors, which are no inputs.
    graph.nodes.push_back(node(10, "Audio/Source", "alsa_input.madi", 1));
    addPorts(graph, 10, true, 4, 1000);
    graph.nodes.push_back(node(11, "Audio/Sink", "alsa_output.madi", 1));
    addPorts(graph, 11, false, 4, 1100);
    addPorts(graph, 11, true, 4, 1200);
    // Two lone nodes joined by device.name: the virtual source's outputs are inputs, its inputs nothing.
    graph.nodes.push_back(node(20, "Audio/Source/Virtual", "desk-in", std::nullopt, "desk"));
    addPorts(graph, 20, false, 2, 2000);
    addPorts(graph, 20, true, 2, 2100);
    graph.nodes.push_back(node(21, "Audio/Sink", "desk-out", std::nullopt, "desk"));
    addPorts(graph, 21, false, 2, 2200);
    // A duplex node by itself; an application's stream and a node of a card not announced yet.
    graph.nodes.push_back(node(30, "Audio/Duplex", "loop"));
    addPorts(graph, 30, true, 1, 3000);
    addPorts(graph, 30, false, 1, 3100);
    graph.nodes.push_back(node(40, "Stream/Output/Audio", "player"));
    addPorts(graph, 40, true, 2, 4000);
    graph.nodes.push_back(node(41, "Audio/Sink", "alsa_output.later", 9));
    addPorts(graph, 41, false, 2, 4100);

    const std::vector<PwGraphDevice> devices = graphDevices(graph);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].uid, "alsa_card.madi");
    EXPECT_EQ(devices[0].name, "MADI Card");
    EXPECT_EQ(devices[0].inputs, channels(10, 4, 1000));
    EXPECT_EQ(devices[0].outputs, channels(11, 4, 1100));
    EXPECT_EQ(devices[1].uid, "desk");
    EXPECT_EQ(devices[1].name, "desk-in description");
    EXPECT_EQ(devices[1].nodes, (std::vector<std::uint32_t>{20, 21}));
    EXPECT_EQ(devices[1].inputs, channels(20, 2, 2100));
    EXPECT_EQ(devices[1].outputs, channels(21, 2, 2200));
    EXPECT_EQ(devices[2].uid, "loop");
    EXPECT_EQ(devices[2].inputs, channels(30, 1, 3000));
    EXPECT_EQ(devices[2].outputs, channels(30, 1, 3100));
}

TEST(PipeWireGraph, givesAUidToTheFirstDeviceThatClaimsItOnly) {
    PwGraph graph;
    graph.nodes.push_back(node(1, "Audio/Sink", "same"));
    graph.nodes.push_back(node(2, "Audio/Source", "other", std::nullopt, "same"));
    graph.nodes.push_back(node(3, "Audio/Source", ""));
    const std::vector<PwGraphDevice> devices = graphDevices(graph);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].nodes, (std::vector<std::uint32_t>{1}));
}

TEST(PipeWireGraph, namesTheRoutersNodeAndPortsForTheDevicesAndChannelsTheyCarry) {
    EXPECT_EQ(plainNodeName("ZELK Audio Router"), "zelk-audio-router");
    EXPECT_EQ(plainNodeName("  Router: MADI \u21c4 Desk! "), "router-madi-desk");
    EXPECT_EQ(plainNodeName("\u21c4"), "node");
    EXPECT_EQ(aggregateNodeDescription("ZELK Audio Router", {"MADI Card", "Desk"}),
              "ZELK Audio Router: MADI Card \u21c4 Desk");
    EXPECT_EQ(aggregatePortName("MADI Card", false, 2), "MADI Card in 3");
    EXPECT_EQ(aggregatePortName("Desk", true, 0), "Desk out 1");
}

// The aggregate's layout after a cut, read as the router reads it: the device named is the one
// whose link was cut, in either scope, also when both devices have as many channels.
TEST(PipeWireGraph, anAggregateCutFromADeviceLosesThatDevicesBuffersAsTheRouterTellsThem) {
    const auto layoutOf = [](std::size_t channels) { return std::vector<UInt32>(channels, 1); };
    for (const std::size_t deskChannels : {std::size_t(8), std::size_t(64)}) {
        const StreamLayout madi{layoutOf(64), layoutOf(64)};
        const StreamLayout desk{layoutOf(deskChannels), layoutOf(deskChannels)};
        const auto aggregate = [&](std::vector<bool> inputCut, std::vector<bool> outputCut) {
            const auto in = aggregateBuffers({64, deskChannels}, inputCut);
            const auto out = aggregateBuffers({64, deskChannels}, outputCut);
            return StreamLayout{{in.begin(), in.end()}, {out.begin(), out.end()}};
        };
        SCOPED_TRACE(deskChannels);
        EXPECT_EQ(missingSide(aggregate({false, false}, {false, false}), madi, desk), std::nullopt);
        EXPECT_EQ(missingSide(aggregate({true, false}, {false, false}), madi, desk), RoutedSide::madi);
        EXPECT_EQ(missingSide(aggregate({false, false}, {true, false}), madi, desk), RoutedSide::madi);
        EXPECT_EQ(missingSide(aggregate({false, true}, {false, false}), madi, desk), RoutedSide::interface);
        EXPECT_EQ(missingSide(aggregate({false, false}, {false, true}), madi, desk), RoutedSide::interface);
    }
}

}  // namespace
