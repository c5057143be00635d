// The EXI bus: channels 0 and 1 (memory-card slots A and B), device 0 of each.
// (Skeleton: the bus and its devices are filled in by their own change.)
#pragma once

#include "event_queue.h"

namespace sim {

class Machine;

struct ExiConfig {
    Tick settleTicks = 0;  // after an insertion, how long EXI_ProbeEx answers "not usable yet"
};

class ExiBus {
public:
    ExiBus(Machine &machine, const ExiConfig &config) : machine_(machine), config_(config) {}

private:
    Machine &machine_;
    ExiConfig config_;
};

} // namespace sim
