// What must hold of the running program whatever the bench does to it, checked after
// every bench action, at the top of every pass of the main loop, and at the end.
//
// At any moment an interrupt can be taken:
//   - no write outside a capture buffer, and none into one already freed (guarded heap);
//   - every slot's result code is one the driver stores (READY, BUSY, WRONGDEVICE,
//     NOCARD, INVALID_STATE, FATAL_ERROR); a detached slot counts no errors;
//   - at most two voices and two capture buffers; no voice call without a voice or on a
//     freed one; every DMA target invalidated first; handlers never nested;
//   - simulated time goes on: handlers that keep re-arming each other at one instant
//     would freeze the console;
//   - every DMA that completes writes into a live capture buffer, of a slot the driver
//     still has attached (the driver hears of a removal only once its transfer is over).
// Between passes, where the application is between steps:
//   - a slot holds a voice only in the start, wait and available stages, and holds
//     nothing in the probe stage; the voices and capture buffers in use are exactly the
//     slots' own; a slot the driver has attached still holds its buffer; its read index
//     lies inside the ring;
//   - a slot whose device was pulled out is back in the probe stage, with nothing held
//     and the driver detached, within a few passes (once any lock hold has ended);
//   - a microphone put into a slot that is then left alone is capturing within a couple
//     of seconds;
//   - a sampling microphone that stays in with no fault, no lock hold and no break-in
//     loses no buffer (overruns) and shows no error flag;
//   - a sampling microphone that stalls, with no lock hold about, is reset by the
//     watchdog within one watchdog interval.
// At the end: the live capture buffers are exactly the slots' buffers.
#pragma once

#include <array>
#include <cstdint>

#include "bench_actions.h"
#include "guarded_heap.h"
#include "machine.h"
#include "monitor_program.h"
#include "report.h"

namespace soak {

struct Timing {
    int probePasses = 4;              // passes from a removal to the probe stage
    double livenessSeconds = 2.0;     // from an insertion left alone to capturing
    double settleSeconds = 0.1;       // after a disturbance, before a stretch counts as quiet
    // A watchdog armed for the microphone before is still pending this long after its
    // removal, and resets whatever is mounted in the slot when it fires.
    double watchdogClearance = 1.0;
};

struct InvariantStats {
    std::uint64_t anytimeChecks = 0;
    std::uint64_t passChecks = 0;
    std::uint64_t backToProbe = 0;      // removals followed back to the probe stage
    std::uint64_t capturingInTime = 0;  // insertions left alone that came to capture
    std::uint64_t reachedAvailable = 0;  // entries into the available stage
    std::array<double, 2> quietSeconds{};
    std::uint64_t buffersCaptured = 0;   // hardware buffers the driver read, all microphones
    std::uint64_t overrunsOutsideQuiet = 0;
    std::uint64_t stallsReset = 0;       // stalled microphones the watchdog reset in time
};

class Invariants {
public:
    Invariants(sim::Machine &machine, GuardedHeap &heap, BenchActions &bench, Report &report, Timing timing = {});
    ~Invariants();
    Invariants(const Invariants &) = delete;
    Invariants &operator=(const Invariants &) = delete;

    void anytime(bool withQuarantine = true);
    void betweenPasses();
    // After the program has left; `passesSinceStart` counts the passes since START was
    // pressed.
    void atEnd();

    const InvariantStats &stats() const { return stats_; }
    // The slot is in the available stage, its microphone sampling and the driver active.
    bool capturing(int chan) const;

private:
    struct SlotTrack {
        int stage = kProbe;
        // A removal to follow back to probing.
        std::uint64_t removals = 0;
        bool probeDue = false;
        sim::Tick probeFrom = 0;
        int probePasses = 0;
        // An insertion expected to come to capture.
        std::uint64_t insertions = 0;
        std::uint64_t upsets = 0;
        bool liveDue = false;
        sim::Tick liveFrom = 0;
        // The current quiet stretch.
        bool quiet = false;
        std::uint64_t quietMic = 0;  // insertions count of the microphone it belongs to
        sim::Tick quietFrom = 0;
        std::uint64_t overrunBase = 0;
        std::uint32_t errorBase = 0;
        // A stall the watchdog must answer.
        bool stallDue = false;
        std::uint64_t stallMic = 0;
        sim::Tick stallFrom = 0;
        sim::Tick stallDeadline = 0;
        // Buffers read from the microphone in the slot, counted when it leaves.
        std::uint64_t readBefore = 0;
        std::uint64_t overrunsBefore = 0;
        const sim::Microphone *mic = nullptr;
    };

    [[noreturn]] void fail(const std::string &invariant, const std::string &detail);
    void applicationConsistent(bool exact);
    void dmaCompleting(int chan, const void *target, u32 length);
    void followRemoval(int chan, SlotTrack &t, const SlotView &view);
    void followInsertion(int chan, SlotTrack &t, const SlotView &view);
    void followQuiet(int chan, SlotTrack &t);
    void followStall(int chan, SlotTrack &t);
    void countMicrophone(int chan, SlotTrack &t);
    std::string slotText(int chan) const;

    sim::Machine &m_;
    GuardedHeap &heap_;
    BenchActions &bench_;
    Report &report_;
    Timing timing_;
    int observer_ = -1;
    sim::Tick lastTime_ = 0;
    std::uint64_t callsAtLastTime_ = 0;
    std::array<SlotTrack, 2> slots_{};
    InvariantStats stats_;
};

} // namespace soak
