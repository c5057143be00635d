/*
 * Works out when each retrace is due from one pair of starting times, so sleeping errors do not
 * add up.
 */
#include "pacer.h"

#include <thread>

namespace runner {

void Pacer::atRetrace(sim::Tick now)
{
    const auto wall = Clock::now();
    if (!wallStart_) {
        wallStart_ = wall;
        simStart_ = now;
        return;
    }
    const std::chrono::duration<double> simulated(double(now - simStart_) / double(ticksPerSecond_));
    const auto due = *wallStart_ + std::chrono::duration_cast<Clock::duration>(simulated);
    if (due > wall)
        std::this_thread::sleep_until(due);
    else if (wall - due > std::chrono::milliseconds(250)) {
        // Over 250 ms late: later retraces are timed from here.
        wallStart_ = wall;
        simStart_ = now;
    }
}

} // namespace runner
