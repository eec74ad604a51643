// The one error of the simulated audio system's own operations (scenario files, device definitions,
// control requests). Its text is one line meant for whoever drives the simulator. The hardware
// interface itself never throws: it answers with statuses, as the real layer does.
#pragma once

#include <stdexcept>

class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
