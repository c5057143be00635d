// Video interface: preferred mode, frame buffer, vertical retrace.
// (Skeleton: filled in by its own change.)
#pragma once

#include "event_queue.h"

namespace sim {

class Machine;

struct VideoConfig {
    int lines = 480;  // 480 (60 retraces a second) or 528 (50)
};

class Video {
public:
    Video(Machine &machine, const VideoConfig &config) : machine_(machine), config_(config) {}

private:
    Machine &machine_;
    VideoConfig config_;
};

} // namespace sim
