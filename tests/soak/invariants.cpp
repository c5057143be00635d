/*
 * Checks the driver, the application and the simulator against rules that must hold while the
 * bench disturbs the slots. An observer runs betweenPasses() at each controller scan, and a DMA
 * watch checks each transfer as it completes. Some rules are judged on the spot by anytime() and
 * applicationConsistent(). Others have a time limit: the follow functions compare the bench's
 * ChannelRecord with a SlotTrack kept from pass to pass, start a watch when something changes, and
 * drop it when a later action makes the outcome uncertain. Violations go through fail(), which
 * adds the state of both slots.
 */
#include "invariants.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "mic.h"

namespace soak {

namespace {
// What one ring of the application's buffer holds at most, in samples.
constexpr std::int32_t kRingSamples = 12288 / 2;
// The watchdog waits this many ticks per second of one hardware buffer: 1514 buffers at
// 60,750,000 ticks a second, or 2271 at 40,500,000, the same on either console.
constexpr double kWatchdogTicksPerBufferSecond = 91975500000.0;
// Far more than any pass makes with interrupts masked.
constexpr std::uint64_t kCallsAtOneInstant = 1000000;

// UNLOCKED has a name here but is missing from storedCode(), so a slot that reads it is reported
// by name as a violation.
const char *codeName(s32 code)
{
    switch (code) {
    case MIC_RESULT_READY:
        return "READY";
    case MIC_RESULT_BUSY:
        return "BUSY";
    case MIC_RESULT_WRONGDEVICE:
        return "WRONGDEVICE";
    case MIC_RESULT_NOCARD:
        return "NOCARD";
    case MIC_RESULT_INVALID_STATE:
        return "INVALID_STATE";
    case MIC_RESULT_FATAL_ERROR:
        return "FATAL_ERROR";
    case MIC_RESULT_UNLOCKED:
        return "UNLOCKED";
    default:
        return "a value that is no result code";
    }
}

bool storedCode(s32 code)
{
    switch (code) {
    case MIC_RESULT_READY:
    case MIC_RESULT_BUSY:
    case MIC_RESULT_WRONGDEVICE:
    case MIC_RESULT_NOCARD:
    case MIC_RESULT_INVALID_STATE:
    case MIC_RESULT_FATAL_ERROR:
        return true;
    default:
        return false;
    }
}

std::string slotName(int chan) { return chan == 0 ? "slot A" : "slot B"; }
} // namespace

Invariants::Invariants(sim::Machine &machine, GuardedHeap &heap, BenchActions &bench, Report &report, Timing timing)
    : m_(machine), heap_(heap), bench_(bench), report_(report), timing_(timing)
{
    // The counter restarts whenever the time differs from the last call's. A program spinning on a
    // call that takes no simulated time would otherwise hang the run without a report.
    observer_ = m_.addObserver([this](const sim::CallInfo &call) {
        if (call.time != lastTime_) {
            lastTime_ = call.time;
            callsAtLastTime_ = 0;
        } else if (++callsAtLastTime_ == kCallsAtOneInstant) {
            fail("simulated time goes on", std::to_string(kCallsAtOneInstant) + " platform calls at one instant, the latest " +
                                                bench_.describe(call));
        }
        if (call.call == sim::Call::PAD_ScanPads)
            betweenPasses();
    });
    m_.exi().setDmaWatch([this](int chan, const void *target, u32 length) { dmaCompleting(chan, target, length); });
}

Invariants::~Invariants()
{
    // Both callbacks capture `this`, so they are taken off before the object goes.
    m_.exi().setDmaWatch(nullptr);
    m_.removeObserver(observer_);
}

// Checked before the bytes land, so a DMA into a freed buffer is reported as what it is
// rather than as damage found later in the quarantine.
void Invariants::dmaCompleting(int chan, const void *target, u32 length)
{
    // Being inside a live block is not enough for the second check: the buffer may still be
    // allocated although the driver has already let go of the slot.
    if (!heap_.holdsLive(target, length))
        fail("every DMA writes into a live capture buffer",
             slotName(chan) + ": " + std::to_string(length) + " bytes completing into memory no live buffer holds");
    if (!MICIsAttached(chan))
        fail("a DMA completes only on a slot the driver has attached",
             slotName(chan) + ": the driver was told of a removal while its transfer ran");
}

void Invariants::fail(const std::string &invariant, const std::string &detail)
{
    // The clock is set first so that the report carries the time and pass of this failure.
    report_.setClock(m_.secondsNow(), bench_.passes());
    report_.fail(invariant, detail + "\n  " + slotText(0) + "\n  " + slotText(1));
}

std::string Invariants::slotText(int chan) const
{
    const SlotView v = program::slot(chan);
    std::string text = slotName(chan) + ": " + stageName(v.stage);
    if (v.stage == kWait)
        text += std::string(" (next ") + stageName(v.nextStage) + ")";
    text += std::string(", status ") + codeName(v.status) + ", buffer " + (v.buffer ? "held" : "none") + ", voice " +
            (v.voice ? "held" : "none") + ", read index " + std::to_string(v.currBottom);
    text += std::string("; driver: ") + codeName(MICGetResultCode(chan)) + (MICIsAttached(chan) ? ", attached" : "") +
            (MICIsActive(chan) ? ", active" : "") + ", errors " + std::to_string(MICGetErrorCount(chan));
    const ChannelRecord &r = bench_.channel(chan);
    text += "; slot holds ";
    switch (r.holds) {
    case ChannelRecord::Holds::Nothing:
        text += "nothing";
        break;
    case ChannelRecord::Holds::Device:
        text += "another device";
        break;
    case ChannelRecord::Holds::Microphone: {
        // Asked from the simulator and not taken from the bench's record, so it is tested for null
        // before its counters are read.
        const sim::Microphone *mic = sim::microphoneIn(m_.exi(), chan);
        text += "a microphone";
        if (mic)
            text += std::string(mic->sampling() ? " (sampling" : " (not sampling") + ", " +
                    std::to_string(mic->buffersRead()) + " buffers read, " + std::to_string(mic->overruns()) +
                    " overruns)";
        break;
    }
    }
    if (m_.exi().locked(chan))
        text += ", EXI lock held by device " + std::to_string(m_.exi().lockHolder(chan));
    return text;
}

// None of these conditions depends on the application's slot fields; those are left to
// applicationConsistent(). The counts of voices and buffers are therefore only upper limits here,
// two for two slots, and are matched with their owners there.
void Invariants::anytime(bool withQuarantine)
{
    ++stats_.anytimeChecks;
    if (auto problem = heap_.check(withQuarantine))
        fail("no write outside a live capture buffer", *problem);
    for (int chan = 0; chan < 2; ++chan) {
        const s32 code = MICGetResultCode(chan);
        if (!storedCode(code))
            fail("every result code is one the driver stores",
                 slotName(chan) + " reads " + std::to_string(code) + " (" + codeName(code) + ")");
        if (!MICIsAttached(chan) && MICGetErrorCount(chan) != 0)
            fail("a detached slot counts no errors",
                 slotName(chan) + " counts " + std::to_string(MICGetErrorCount(chan)));
    }
    if (m_.audio().voicesAllocated() > 2)
        fail("at most one voice per slot", std::to_string(m_.audio().voicesAllocated()) + " voices allocated");
    if (heap_.liveCount() > 2)
        fail("at most one capture buffer per slot", std::to_string(heap_.liveCount()) + " buffers live");
    if (m_.audio().nullVoiceCalls() != 0)
        fail("no voice call without a voice", std::to_string(m_.audio().nullVoiceCalls()) + " calls with NULL");
    if (m_.audio().staleVoiceCalls() != 0)
        fail("no voice call on a voice given back", std::to_string(m_.audio().staleVoiceCalls()) + " such calls");
    if (m_.exi().dmaWithoutInvalidate() != 0)
        fail("every DMA target is invalidated first",
             std::to_string(m_.exi().dmaWithoutInvalidate()) + " DMAs into memory not invalidated");
    if (m_.maxHandlerDepth() > 1)
        fail("interrupt handlers never nest", "depth " + std::to_string(m_.maxHandlerDepth()));
}

// Collects what the two slots claim to hold and compares the totals with what is really allocated.
// A forgotten buffer shows as 1 live and 0 held, and one buffer shared by both slots as 1 live and
// 2 held.
void Invariants::applicationConsistent(bool exact)
{
    std::size_t buffers = 0;
    std::size_t voices = 0;
    for (int chan = 0; chan < 2; ++chan) {
        const SlotView v = program::slot(chan);
        // The range test relies on kProbe being the lowest stage and kAvailable the highest.
        if (v.stage < kProbe || v.stage > kAvailable)
            fail("every slot is in one of its stages", slotName(chan) + " in stage " + std::to_string(v.stage));
        if (v.stage == kProbe && (v.buffer || v.voice))
            fail("a probing slot holds neither buffer nor voice", slotName(chan));
        if (v.voice && v.stage != kStart && v.stage != kWait && v.stage != kAvailable)
            fail("a slot holds a voice only from its start stage on", slotName(chan));
        if (v.buffer && !heap_.isLive(v.buffer))
            fail("a slot's capture buffer is live", slotName(chan) + " holds a buffer that was freed or never given");
        // An attached slot needs its buffer because the driver may still transfer into it.
        if (MICIsAttached(chan) && !v.buffer)
            fail("a slot the driver has mounted still holds its capture buffer",
                 slotName(chan) + ": the driver captures into memory the application no longer holds");
        if (v.currBottom < 0 || v.currBottom >= kRingSamples)
            fail("the read index lies inside the ring", slotName(chan) + ": index " + std::to_string(v.currBottom));
        if (v.status != MIC_RESULT_READY && v.status != MIC_RESULT_NOCARD)
            fail("the application's slot status is READY or NOCARD", slotName(chan) + ": " + codeName(v.status));
        buffers += v.buffer != nullptr;
        voices += v.voice != nullptr;
    }
    (void)exact;
    if (heap_.liveCount() != buffers)
        fail("the live capture buffers are the slots' own",
             std::to_string(heap_.liveCount()) + " live, " + std::to_string(buffers) + " held by the slots");
    if (m_.audio().voicesAllocated() != voices)
        fail("the allocated voices are the slots' own",
             std::to_string(m_.audio().voicesAllocated()) + " allocated, " + std::to_string(voices) +
                 " held by the slots");
}

// Application, driver and device must all agree: the slot in its last stage and READY, the driver
// attached and active, and the microphone itself sampling.
bool Invariants::capturing(int chan) const
{
    const SlotView v = program::slot(chan);
    const sim::Microphone *mic = sim::microphoneIn(m_.exi(), chan);
    return v.stage == kAvailable && v.status == MIC_RESULT_READY && MICIsAttached(chan) && MICIsActive(chan) && mic &&
           mic->sampling();
}

// After a pull that leaves the slot empty, allows a number of passes and then looks once at
// whether driver and application have let go of everything. A new insertion before that drops the
// watch.
void Invariants::followRemoval(int chan, SlotTrack &t, const SlotView &view)
{
    const ChannelRecord &r = bench_.channel(chan);
    // t.insertions is only read here; followInsertion() updates it, so this function has to run
    // first in each pass. In the other order an insertion would go unnoticed here, and a slot
    // filled again would still be expected to return to the probe stage.
    if (r.removals != t.removals || r.insertions != t.insertions) {
        // Whatever happened since the last pass, what counts is what the slot holds now.
        t.probeDue = r.removals != t.removals && r.holds == ChannelRecord::Holds::Nothing;
        t.removals = r.removals;
        t.probeFrom = r.removedAt;
        t.probePasses = 0;
    }
    if (!t.probeDue)
        return;
    // A mount that waits for the lock finishes only when the lock comes free.
    const sim::Tick from = std::max(t.probeFrom, r.heldUntil);
    // Passes during a lock hold do not count, and a hold that begins midway sets the count back to
    // zero.
    if (m_.now() < from) {
        t.probePasses = 0;
        return;
    }
    // With a limit of 3, the first three passes return here and the fourth is judged.
    if (++t.probePasses <= timing_.probePasses)
        return;
    // Cleared before the verdict, so one removal is judged once.
    t.probeDue = false;
    if (view.stage != kProbe || view.buffer || view.voice || MICIsAttached(chan) ||
        MICGetResultCode(chan) == MIC_RESULT_BUSY)
        fail("a slot whose device was pulled out is back in the probe stage within " +
                 std::to_string(timing_.probePasses) + " passes",
             slotName(chan) + " pulled out at " + std::to_string(double(t.probeFrom) / double(m_.ticksPerSecond())) +
                 " s");
    ++stats_.backToProbe;
}

// Gives a newly inserted microphone a time limit to start capturing, provided the bench has not
// interfered. A lock hold only moves the start of the limit; an upset recorded after the snapshot
// ends the watch until the next insertion.
void Invariants::followInsertion(int chan, SlotTrack &t, const SlotView &view)
{
    (void)view;
    const ChannelRecord &r = bench_.channel(chan);
    if (r.insertions != t.insertions) {
        t.insertions = r.insertions;
        t.upsets = r.upsets;
        t.liveFrom = r.insertedAt;
        // An insertion too soon after a removal is not held to the limit. With a clearance of 2 s
        // and a removal at 10 s, a microphone put in at 11 s is exempt and one put in at 12 s is
        // watched. A swap in place records the pull just before the insertion, so it normally
        // counts as too soon.
        const bool clear = r.removals == 0 || r.insertedAt >= r.removedAt + m_.seconds(timing_.watchdogClearance);
        t.liveDue = r.holds == ChannelRecord::Holds::Microphone && r.insertedAt >= r.removedAt && clear &&
                    !r.foreignAttached && r.armedBreakIns == 0;
    }
    if (r.upsets != t.upsets || r.holds != ChannelRecord::Holds::Microphone)
        t.liveDue = false;
    if (!t.liveDue)
        return;
    const sim::Tick from = std::max(t.liveFrom, r.heldUntil);
    if (m_.now() < from + m_.seconds(timing_.livenessSeconds))
        return;
    t.liveDue = false;
    const sim::Microphone *mic = sim::microphoneIn(m_.exi(), chan);
    // Looking active is not sufficient; at least one buffer must have been read from this
    // microphone.
    if (!capturing(chan) || !mic || mic->buffersRead() == 0)
        fail("a microphone put into a slot and left alone is capturing within " +
                 std::to_string(timing_.livenessSeconds) + " s",
             slotName(chan) + " inserted at " + std::to_string(double(t.liveFrom) / double(m_.ticksPerSecond())) +
                 " s");
    ++stats_.capturingInTime;
}

// Once a microphone has been undisturbed for the settling time, its overrun and error counts must
// stop rising. Any new disturbance ends the quiet period, and the next one starts from fresh base
// values.
void Invariants::followQuiet(int chan, SlotTrack &t)
{
    const ChannelRecord &r = bench_.channel(chan);
    sim::Microphone *mic = bench_.microphone(chan);
    const sim::Tick settled = std::max(r.disturbedAt, r.heldUntil) + m_.seconds(timing_.settleSeconds);
    const bool quiet = mic && r.holds == ChannelRecord::Holds::Microphone && !bench_.anyFault(chan) &&
                       !r.foreignAttached && r.armedBreakIns == 0 && m_.now() >= settled;
    if (!quiet) {
        t.quiet = false;
        return;
    }
    // The first quiet pass only records where the counters stand, so losses from the time before
    // are not blamed on this period. The insertion number tells a new microphone from the previous
    // one.
    if (!t.quiet || t.quietMic != r.insertions) {
        t.quiet = true;
        t.quietMic = r.insertions;
        t.quietFrom = m_.now();
        t.overrunBase = mic->overruns();
        t.errorBase = MICGetErrorCount(chan);
        return;
    }
    if (mic->overruns() != t.overrunBase)
        fail("a sampling microphone left alone loses no buffer",
             slotName(chan) + ": " + std::to_string(mic->overruns() - t.overrunBase) + " overruns since " +
                 std::to_string(double(t.quietFrom) / double(m_.ticksPerSecond())) + " s");
    const std::uint32_t errors = MICGetErrorCount(chan);
    if (errors > t.errorBase)
        fail("a microphone left alone shows no error flag",
             slotName(chan) + ": " + std::to_string(errors - t.errorBase) + " errors counted since " +
                 std::to_string(double(t.quietFrom) / double(m_.ticksPerSecond())) + " s");
    // Moved along on each pass, downwards too. If the count falls from 5 to 0 and then reads 1,
    // that 1 is a new error and not four fewer.
    t.errorBase = errors;
}

// Watches one stall at a time. The watch starts when a stalled microphone is still sampling and
// active, and it ends as a success when the driver is no longer active, as a failure past the
// deadline, or without a verdict when the stall no longer tells anything.
void Invariants::followStall(int chan, SlotTrack &t)
{
    const ChannelRecord &r = bench_.channel(chan);
    const sim::Microphone *mic = sim::microphoneIn(m_.exi(), chan);
    const bool stallOn = mic && r.holds == ChannelRecord::Holds::Microphone && mic->fault(sim::Microphone::Fault::Stall);
    if (t.stallDue) {
        // A device interrupt that finds the lock taken leaves the watchdog disarmed, so a
        // stall that meets a lock hold need not be answered.
        if (!stallOn || t.stallMic != r.insertions || r.heldUntil >= t.stallFrom) {
            // No verdict: the fault was switched off, the microphone was replaced, or a lock hold
            // reaches to the start of the stall or beyond.
            t.stallDue = false;
        } else if (!MICIsActive(chan)) {
            t.stallDue = false;
            ++stats_.stallsReset;
        } else if (m_.now() > t.stallDeadline) {
            fail("a stalled microphone is reset by the watchdog within its interval",
                 slotName(chan) + " stalled since " +
                     std::to_string(double(t.stallFrom) / double(m_.ticksPerSecond())) + " s, still active");
        }
        return;
    }
    // The last lock hold must have ended more than 0.05 s ago before a stall is timed, which keeps
    // its after-effects out of the measurement.
    if (!stallOn || !mic->sampling() || !MICIsActive(chan) || r.heldUntil + m_.seconds(0.05) >= m_.now())
        return;
    // Samples are two bytes, hence the division by 2. A buffer of 128 bytes at 11025 Hz lasts 64 /
    // 11025 = 0.0058 s, which times the constant is about 534 million ticks, or 8.8 s at
    // 60,750,000 a second. The four retraces added to the deadline are two passes of slack.
    const double bufferSeconds = double(mic->bufferBytes() / 2) / double(mic->rateHz());
    t.stallDue = true;
    t.stallMic = r.insertions;
    t.stallFrom = m_.now();
    t.stallDeadline =
        m_.now() + sim::Tick(bufferSeconds * kWatchdogTicksPerBufferSecond) + 2 * 2 * m_.video().retracePeriod();
}

void Invariants::countMicrophone(int chan, SlotTrack &t)
{
    const sim::Microphone *mic = sim::microphoneIn(m_.exi(), chan);
    // A different microphone brings its own counters, so the base values start again from them;
    // subtracting the old ones could wrap below zero.
    if (mic != t.mic) {
        t.mic = mic;
        t.readBefore = mic ? mic->buffersRead() : 0;
        t.overrunsBefore = mic ? mic->overruns() : 0;
    }
    if (!mic)
        return;
    stats_.buffersCaptured += mic->buffersRead() - t.readBefore;
    t.readBefore = mic->buffersRead();
    // Overruns in a quiet period are followQuiet()'s to report, so they stay out of this total.
    // The base below moves on regardless, or they would be added once the quiet ended.
    if (!t.quiet)
        stats_.overrunsOutsideQuiet += mic->overruns() - t.overrunsBefore;
    t.overrunsBefore = mic->overruns();
}

// The order within the loop matters: followRemoval() needs the insertion count before
// followInsertion() updates it, and countMicrophone() and the quiet time use the `quiet` that
// followQuiet() has just set.
void Invariants::betweenPasses()
{
    ++stats_.passChecks;
    // Searching the quarantine is the costly part, so it is done on passes 16, 32 and so on.
    anytime(stats_.passChecks % 16 == 0);
    applicationConsistent(true);
    // A pass is taken to last two retraces, 1/30 s at 60 a second. Quiet time is therefore a sum
    // of nominal passes, not a measured time.
    const double passSeconds = 2.0 * double(m_.video().retracePeriod()) / double(m_.ticksPerSecond());
    for (int chan = 0; chan < 2; ++chan) {
        SlotTrack &t = slots_[std::size_t(chan)];
        const SlotView view = program::slot(chan);
        // Counts arrivals: a slot that stays in the stage adds nothing on later passes.
        if (view.stage == kAvailable && t.stage != kAvailable)
            ++stats_.reachedAvailable;
        t.stage = view.stage;
        followRemoval(chan, t, view);
        followInsertion(chan, t, view);
        followQuiet(chan, t);
        followStall(chan, t);
        countMicrophone(chan, t);
        if (t.quiet)
            stats_.quietSeconds[std::size_t(chan)] += passSeconds;
    }
}

void Invariants::atEnd()
{
    // Includes the quarantine, as up to 15 passes may have gone by since it was last searched.
    // Watches still running are left without a verdict.
    anytime(true);
    applicationConsistent(true);
}

} // namespace soak
