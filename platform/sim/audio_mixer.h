// The DSP voice mixer: 32 voices mixed to 48,000 Hz stereo in 2 ms frames.
// (Skeleton: filled in by its own change.)
#pragma once

namespace sim {

class Machine;

struct AudioConfig {};

class AudioMixer {
public:
    AudioMixer(Machine &machine, const AudioConfig &config) : machine_(machine), config_(config) {}

private:
    Machine &machine_;
    AudioConfig config_;
};

} // namespace sim
