// The control socket of audio-router-sim: a Unix-domain stream socket on which one client at a
// time sends control requests, one JSON object per line, and gets one reply line for each.
#pragma once

#include "hardware/sim/sim_hardware.hpp"

#include <memory>
#include <string>

class SimControlServer {
public:
    // Listens at `path`, a socket only its owner may connect to, and serves on a thread of its own
    // from then on. A socket file that nobody accepts on any more (left by a killed process) is
    // replaced. Throws SimError with one line naming the path when it cannot listen there.
    SimControlServer(SimHardware& hardware, std::string path);
    // Stops serving (after a request in progress) and removes the socket file.
    ~SimControlServer();
    SimControlServer(const SimControlServer&) = delete;
    SimControlServer& operator=(const SimControlServer&) = delete;

    const std::string& path() const;

    // For an exit handler, since the process ends through exit() with this thread still serving:
    // removes the socket file (if it is still the one made here) and stops serving, waiting briefly
    // for a request in progress. Any thread, any number of times.
    void shutDownForExit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
