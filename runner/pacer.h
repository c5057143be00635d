// Holds simulated time to the wall clock: called at each retrace, it sleeps while the
// simulation is ahead. A simulation that has fallen far behind (a slow host, a stopped
// terminal) starts again from now instead of racing to catch up.
#pragma once

#include <chrono>
#include <optional>

#include "event_queue.h"

namespace runner {

class Pacer {
public:
    explicit Pacer(sim::Tick ticksPerSecond) : ticksPerSecond_(ticksPerSecond) {}
    void atRetrace(sim::Tick now);

private:
    using Clock = std::chrono::steady_clock;
    sim::Tick ticksPerSecond_;
    std::optional<Clock::time_point> wallStart_;
    sim::Tick simStart_ = 0;
};

} // namespace runner
