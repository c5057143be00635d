/*
 * Carries out the bench's changes to the simulated machine and keeps a ChannelRecord per slot in
 * step with them. An action typically changes the simulator, updates the record, writes a log line
 * and ends in done(), so the after-action hook finds record and log up to date. An observer on
 * platform calls supplies the pass number for the log and the latest call, which a firing break-in
 * names as its place. breakIn() defers an action to a matching call; the actions it runs take the
 * same path, with insideBreakIn_ telling the hook where they ran.
 */
#include "bench_actions.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace soak {

namespace {
// Eight digits and the terminating zero need 9 of the 16 bytes; 0x1234 comes out as 00001234.
std::string hex32(u32 value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// anyFault() and clearFaults() walk this list, so a fault added to the enum has to be added here
// as well, or it would be neither seen nor switched off.
constexpr sim::Microphone::Fault kFaults[] = {sim::Microphone::Fault::Stall, sim::Microphone::Fault::IgnoreWrites,
                                             sim::Microphone::Fault::ErrorFlag, sim::Microphone::Fault::Drift,
                                             sim::Microphone::Fault::IdBusy};
} // namespace

BenchActions::BenchActions(sim::Machine &machine, EventLog &log) : machine_(machine), log_(log)
{
    observer_ = machine_.addObserver([this](const sim::CallInfo &call) {
        lastCall_ = call;
        if (call.call == sim::Call::PAD_ScanPads)
            ++passes_;
    });
}

// The observer captures `this`, so it must be gone before the object is.
BenchActions::~BenchActions() { machine_.removeObserver(observer_); }

void BenchActions::log(const std::string &text) { log_.add(machine_.secondsNow(), passes_, text); }

void BenchActions::note(const std::string &text) { log(text); }

void BenchActions::done(bool insideCall)
{
    if (after_)
        after_(insideCall);
}

std::string BenchActions::describe(const sim::CallInfo &call) const
{
    std::string text = sim::callName(call.call);
    if (call.chan >= 0)
        text += "(" + std::to_string(call.chan) + ")";
    text += " #" + std::to_string(call.index);
    text += call.inInterrupt ? " in an interrupt" : " on the main thread";
    // The mask is read from the machine as it is now, not from `call`, so the text is right only
    // while that call is still in progress, as it is when a break-in logs it.
    if (!call.inInterrupt && !machine_.interruptsEnabled())
        text += ", masked";
    return text;
}

sim::Microphone &BenchActions::insertMicrophone(int chan, std::unique_ptr<sim::SoundSource> source,
                                                const std::string &sourceName)
{
    ChannelRecord &r = record(chan);
    // Has to run before `holds` is overwritten: if the slot still had something in it, that counts
    // as a removal at this moment, so a swap in place raises both removals and insertions.
    pulled(r);
    sim::Microphone &mic = sim::insertMicrophone(machine_.exi(), chan);
    if (source)
        mic.setSource(std::move(source));
    r.holds = ChannelRecord::Holds::Microphone;
    ++r.insertions;
    r.insertedAt = machine_.now();
    disturb(chan);
    log(channelName(chan) + ": insert microphone (" + sourceName + ")");
    done(insideBreakIn_);
    return mic;
}

void BenchActions::insertDevice(int chan, u32 id)
{
    ChannelRecord &r = record(chan);
    pulled(r);
    sim::insertDevice(machine_.exi(), chan, id);
    r.holds = ChannelRecord::Holds::Device;
    ++r.insertions;
    r.insertedAt = machine_.now();
    disturb(chan);
    log(channelName(chan) + ": insert device " + hex32(id));
    done(insideBreakIn_);
}

void BenchActions::remove(int chan)
{
    ChannelRecord &r = record(chan);
    // Read before `holds` is cleared, for the log line. Removing from an empty slot still marks
    // the channel disturbed, but pulled() then leaves removals and removedAt alone.
    const bool wasIn = r.holds != ChannelRecord::Holds::Nothing;
    machine_.exi().remove(chan);
    pulled(r);
    r.holds = ChannelRecord::Holds::Nothing;
    disturb(chan);
    log(channelName(chan) + (wasIn ? ": remove" : ": remove (slot empty)"));
    done(insideBreakIn_);
}

void BenchActions::holdLock(int chan, sim::Tick duration)
{
    // Example for the bound below: at 10.0 s, with an earlier hold lasting to 10.5 s, a further
    // hold of 0.2 s gives 10.5 + 0.2 + 0.001 = 10.701 s. With no earlier hold it gives 10.201 s.
    ChannelRecord &r = record(chan);
    // Holds queue behind each other and behind whoever has the lock now; the driver
    // keeps it for no more than a transfer, so this bound is loose by microseconds only.
    r.heldUntil = std::max(r.heldUntil, machine_.now()) + duration + machine_.seconds(0.001);
    machine_.exi().holdLock(chan, duration);
    disturb(chan);
    char text[64];
    std::snprintf(text, sizeof text, ": hold the EXI lock for %.6f s", double(duration) / double(machine_.ticksPerSecond()));
    log(channelName(chan) + text);
    done(insideBreakIn_);
}

void BenchActions::foreign(int chan, bool attach)
{
    ChannelRecord &r = record(chan);
    if (attach) {
        // Another driver can only attach a channel nobody has attached.
        const bool took = !machine_.exi().attached(chan);
        // `took` is worked out before this call because afterwards the channel is attached in
        // either case. The record is marked only when the attach succeeded; otherwise the
        // attachment belongs to somebody else.
        machine_.exi().foreignAttach(chan);
        if (took)
            r.foreignAttached = true;
        log(channelName(chan) + (took ? ": foreign attach" : ": foreign attach (refused: channel attached)"));
    } else {
        const bool had = r.foreignAttached;
        machine_.exi().foreignDetach(chan);
        r.foreignAttached = false;
        log(channelName(chan) + (had ? ": foreign detach" : ": foreign detach (not attached)"));
    }
    upset(chan);
    done(insideBreakIn_);
}

const char *BenchActions::faultName(sim::Microphone::Fault fault)
{
    // There is no default case, so a compiler that checks enum switches can point out a fault
    // without a name.
    switch (fault) {
    case sim::Microphone::Fault::Stall:
        return "stall";
    case sim::Microphone::Fault::IgnoreWrites:
        return "ignore-writes";
    case sim::Microphone::Fault::ErrorFlag:
        return "error-flag";
    case sim::Microphone::Fault::Drift:
        return "drift";
    case sim::Microphone::Fault::IdBusy:
        return "id-busy";
    }
    return "?";
}

void BenchActions::fault(int chan, sim::Microphone::Fault fault, bool on)
{
    sim::Microphone *mic = microphone(chan);
    if (mic)
        mic->setFault(fault, on);
    upset(chan);
    log(channelName(chan) + ": fault " + faultName(fault) + (on ? " on" : " off") + (mic ? "" : " (no microphone)"));
    done(insideBreakIn_);
}

bool BenchActions::anyFault(int chan)
{
    sim::Microphone *mic = microphone(chan);
    return mic && std::any_of(std::begin(kFaults), std::end(kFaults), [mic](auto f) { return mic->fault(f); });
}

void BenchActions::clearFaults(int chan)
{
    sim::Microphone *mic = microphone(chan);
    // With nothing to switch off there is no upset, no log line and no hook call, so repeated
    // calls do not keep restarting the settling time of the checks.
    if (!mic || !anyFault(chan))
        return;
    for (auto f : kFaults)
        mic->setFault(f, false);
    upset(chan);
    log(channelName(chan) + ": all faults off");
    done(insideBreakIn_);
}

void BenchActions::source(int chan, std::unique_ptr<sim::SoundSource> source, const std::string &name)
{
    sim::Microphone *mic = microphone(chan);
    // Without a microphone the new source is destroyed on return. A change of source does not mark
    // the channel disturbed, so it may happen in the middle of a quiet period.
    if (mic)
        mic->setSource(std::move(source));
    log(channelName(chan) + ": source " + name + (mic ? "" : " (no microphone)"));
    done(insideBreakIn_);
}

void BenchActions::button(int chan, unsigned bits)
{
    sim::Microphone *mic = microphone(chan);
    if (mic) {
        if (bits)
            mic->pressButton(bits);
        else
            mic->releaseButton();
    }
    log(channelName(chan) + (bits ? ": button down " + std::to_string(bits) : std::string(": button up")) +
        (mic ? "" : " (no microphone)"));
    done(insideBreakIn_);
}

void BenchActions::tapPad(int port, u16 buttons)
{
    machine_.pads().tap(port, buttons);
    char text[64];
    std::snprintf(text, sizeof text, "pad %d: tap %04X", port, buttons);
    log(text);
    done(insideBreakIn_);
}

void BenchActions::breakIn(int chan, sim::CallMatch match, const std::string &what, std::function<void()> action,
                           sim::Tick expiry)
{
    ++record(chan).armedBreakIns;
    upset(chan);
    log(channelName(chan) + ": armed: " + what);
    // Shared by the break-in and its expiry timer: whichever runs first clears it and the other
    // then does nothing, so armedBreakIns goes down once for each time it went up.
    auto armed = std::make_shared<bool>(true);
    machine_.breakIn(match, [this, chan, what, armed, action = std::move(action)] {
        if (!*armed)
            return;
        *armed = false;
        ++breakInsFired_;
        --record(chan).armedBreakIns;
        disturb(chan);
        log(channelName(chan) + ": at " + describe(lastCall_) + ": " + what);
        // Set around the action so that the actions it calls report true to the hook as well; the
        // done(true) after it covers the break-in as a whole.
        insideBreakIn_ = true;
        action();
        insideBreakIn_ = false;
        done(true);
    });
    // An expiry of 0 sets no timer, and the channel then counts as armed until the call comes.
    if (expiry)
        machine_.scheduleIn(expiry, [this, chan, what, armed] {
            if (!*armed)
                return;
            *armed = false;
            ++breakInsExpired_;
            --record(chan).armedBreakIns;
            log(channelName(chan) + ": expired: " + what);
        });
}

} // namespace soak
