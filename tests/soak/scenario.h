// The seeded storm: for each slot, calm stretches (a microphone left in, or the slot
// left empty, with only button presses and source changes) alternate with storms of
// insertions, removals (now, at a platform call of the driver's paths, inside a DMA),
// lock holds, foreign attaches, device faults, buttons and pads. Everything is drawn
// from one std::mt19937_64 seeded with the run's seed, as the run goes, so one seed
// gives one run, bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "bench_actions.h"
#include "machine.h"

namespace soak {

class Scenario {
public:
    // `hostile` adds devices that identify as a microphone and answer none of its
    // commands to the other devices the storms put in.
    Scenario(sim::Machine &machine, BenchActions &bench, std::uint64_t seed, bool hostile = false);

    // Schedules the first actions of both slots; the run then goes on by itself until
    // `endSeconds`, when START is pressed on the first controller.
    void start(double endSeconds);
    bool startPressed() const { return startPressed_; }

    // Counts of what was done, by kind, for the summary.
    std::string summary() const;

private:
    enum class Kind {
        InsertMicrophone,
        InsertDevice,
        Remove,
        RemoveAtCall,
        RemoveInDma,
        HoldLock,
        HoldLockAtCall,
        InsertAtCall,
        Fault,
        Foreign,
        Source,
        Button,
        Pad,
        Count
    };

    double uniform(double low, double high);
    bool chance(double p);
    sim::Tick exponential(double meanSeconds);
    int below(int n);

    void at(sim::Tick when, std::function<void()> action);
    void calm(int chan);
    void calmEvent(int chan, sim::Tick until);
    void storm(int chan);
    void stormEvent(int chan, sim::Tick until);
    void act(int chan, Kind kind);

    sim::Tick lockHoldDuration();
    sim::CallMatch driverCall(int chan, std::string &what);
    std::unique_ptr<sim::SoundSource> randomSource(std::string &name);
    void count(Kind kind) { ++counts_[static_cast<int>(kind)]; }

    sim::Machine &m_;
    BenchActions &bench_;
    std::mt19937_64 rng_;
    bool hostile_ = false;
    sim::Tick end_ = 0;
    bool startPressed_ = false;
    std::uint64_t counts_[static_cast<int>(Kind::Count)] = {};
};

} // namespace soak
