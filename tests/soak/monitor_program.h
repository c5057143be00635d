// The monitor application, linked into the soak and the sweep in-process: its main under
// another name, its malloc and free going to the guarded heap, and a read-only view of
// its per-slot records for the checks.
#pragma once

#include <cstdint>

namespace soak {

// The application's slot stages, by value.
enum Stage : int { kProbe = 0, kMount = 1, kSetParams = 2, kStart = 3, kWait = 4, kAvailable = 5 };

const char *stageName(int stage);

struct SlotView {
    int stage = kProbe;
    int nextStage = kProbe;
    std::int32_t status = 0;
    const void *buffer = nullptr;
    const void *voice = nullptr;
    std::int32_t currBottom = 0;
};

namespace program {

// The program's own main: it runs the start-up and the main loop, and leaves only
// through the loader stub (sim::ProgramExit).
int runMain();

// The application's record of slot `chan` (0 or 1) as it stands.
SlotView slot(int chan);

} // namespace program
} // namespace soak
