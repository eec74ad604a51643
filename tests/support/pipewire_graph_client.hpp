// The end-to-end tests' own PipeWire client, on the tests' private server: it plays known samples
// into a virtual device's inputs and records what reaches its outputs, and drives the command-line
// tools for what they do best (links, devices made and destroyed, the graph's rate, pw-dump).
#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The sample that the player puts on channel `channel` (from 0) at its frame `frame`: every value
// exact in single precision, no two channels alike, so a channel can be recognised by its samples.
float testSample(std::size_t channel, std::uint64_t frame);

// Which frame of channel `channel` the sample is, if it is one of that channel's samples.
bool isTestSample(std::size_t channel, float sample, std::uint64_t& frame);

// The output of a shell command, and whether it exited with status 0.
struct CommandResult {
    bool ok = false;
    std::string output;
};
CommandResult runCommand(const std::string& command);

// The graph as pw-dump shows it.
JsonArray dumpGraph();

class PipeWireGraphClient {
public:
    // Connects to the server of the environment. Fails the test when none answers.
    PipeWireGraphClient();
    ~PipeWireGraphClient();
    PipeWireGraphClient(const PipeWireGraphClient&) = delete;
    PipeWireGraphClient& operator=(const PipeWireGraphClient&) = delete;

    // From now on, testSample of channel c goes into input port c + 1 of the virtual source `node`.
    void play(const std::string& node, std::size_t channels);
    // Records the first `frames` samples that reach each of the sink `node`'s first `channels`
    // monitor ports, from the first cycle that hears anything on; recording(node) waits for them.
    void record(const std::string& node, std::size_t channels, std::size_t frames);
    std::vector<std::vector<float>> recording(const std::string& node, int timeoutSeconds = 10);

    struct State;

private:
    std::unique_ptr<State> state_;
};
