/*
 * Drives the bench through a random schedule in simulated time. start queues one chain per slot;
 * from there calm and storm queue each other until end_, while calmEvent and stormEvent queue
 * their own successors inside a stretch. The events go through act, which turns a kind into a
 * direct bench call or a break-in armed for a later platform call. Both slots share one generator
 * and draw from it as their actions run, so one draw added, dropped or moved changes the rest of
 * the run for a given seed.
 */
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "korvel.h"

namespace soak {

namespace {
using sim::Call;

// Calls of the driver's mount, poll, parameter, start, capture and removal paths that
// name their channel.
constexpr Call kChannelCalls[] = {Call::EXI_Lock,    Call::EXI_Unlock,  Call::EXI_Select,  Call::EXI_Deselect,
                                  Call::EXI_Imm,     Call::EXI_Sync,    Call::EXI_Dma,     Call::EXI_GetState,
                                  Call::EXI_GetID,   Call::EXI_Attach,  Call::EXI_Detach,  Call::EXI_RegisterEXICallback,
                                  Call::EXI_Probe,   Call::EXI_ProbeEx};
// And those that do not: masking, alarms, time, cache, the start stage's voice calls.
constexpr Call kOtherCalls[] = {Call::IRQ_Disable,       Call::IRQ_Restore,       Call::SYS_SetAlarm,
                                Call::SYS_CancelAlarm,   Call::gettick,           Call::DCInvalidateRange,
                                Call::ZENSO_AllocateVoice, Call::ZENSO_SetVoiceStop, Call::ZENSO_FreeVoice};
// Devices that are not microphones: an ID of 0 (seen, never identified as anything),
// near misses of the microphone's ID, and others.
constexpr u32 kDeviceIds[] = {0x00000000, 0x04220000, 0x0A000001, 0x0B000000, 0xFFFFFFFF, 0x80000000};
// START is left out because these are tapped on controller 0, where it ends the run. The last
// entry presses both triggers together.
constexpr u16 kOtherButtons[] = {PAD_BUTTON_A, PAD_BUTTON_B, PAD_BUTTON_X, PAD_BUTTON_Y, PAD_TRIGGER_Z,
                                 PAD_BUTTON_LEFT, PAD_BUTTON_UP, PAD_TRIGGER_L | PAD_TRIGGER_R};
constexpr sim::Microphone::Fault kFaults[] = {sim::Microphone::Fault::Stall, sim::Microphone::Fault::IgnoreWrites,
                                             sim::Microphone::Fault::ErrorFlag, sim::Microphone::Fault::Drift,
                                             sim::Microphone::Fault::IdBusy};

constexpr int kMaxArmedPerChannel = 2;
// A break-in whose call has not come by then is dropped: it waited for a path the slot
// is not on.
constexpr double kBreakInExpirySeconds = 0.4;

// The names stand in the order of Kind, so a new kind needs its name at the same position.
// Kind::Count has no name and must not be passed.
const char *kindName(int kind)
{
    static const char *const names[] = {"insert microphone", "insert other device", "remove", "remove at a call",
                                        "remove during a DMA", "hold the lock", "hold the lock at a call",
                                        "insert at a call", "fault", "foreign attach/detach", "source",
                                        "microphone button", "controller"};
    return names[kind];
}
} // namespace

Scenario::Scenario(sim::Machine &machine, BenchActions &bench, std::uint64_t seed, bool hostile)
    : m_(machine), bench_(bench), rng_(seed), hostile_(hostile)
{
}

// The standard leaves the algorithms of its distributions to the library, so a seed repeats its
// run only under the same standard library implementation.
double Scenario::uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }

bool Scenario::chance(double p) { return uniform(0.0, 1.0) < p; }

// Gives 0 to n - 1, since both bounds of the distribution are inclusive; n must be at least 1.
int Scenario::below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

sim::Tick Scenario::exponential(double meanSeconds)
{
    // The distribution takes a rate, hence the reciprocal: a mean of 0.06 s is about 16.7 events a
    // second.
    return m_.seconds(std::exponential_distribution<double>(1.0 / meanSeconds)(rng_));
}

// The queued actions capture this, so the Scenario must stay alive for as long as the machine may
// still run them.
void Scenario::at(sim::Tick when, std::function<void()> action) { m_.schedule(when, std::move(action)); }

void Scenario::start(double endSeconds)
{
    // end_ is compared with now() directly, so endSeconds counts from tick 0 of the machine's
    // clock and not from this call.
    end_ = m_.seconds(endSeconds);
    for (int chan = 0; chan < 2; ++chan) {
        const bool calmFirst = chance(0.5);
        at(m_.now() + m_.seconds(uniform(0.0, 0.5)), [this, chan, calmFirst] {
            if (calmFirst)
                calm(chan);
            else
                storm(chan);
        });
    }
    at(end_, [this] {
        startPressed_ = true;
        bench_.tapPad(0, PAD_BUTTON_START);
    });
}

// Queues the stretch up front: perhaps a fresh microphone, perhaps a stall, the first calmEvent,
// and the storm that follows.
void Scenario::calm(int chan)
{
    // This is where the slot's chain stops: a stretch cut short at end_ hands over at end_, and
    // the next one returns without queuing anything.
    if (m_.now() >= end_)
        return;
    const sim::Tick until = std::min(end_, m_.now() + m_.seconds(uniform(3.0, 15.0)));
    char text[64];
    std::snprintf(text, sizeof text, ": calm for %.3f s", double(until - m_.now()) / double(m_.ticksPerSecond()));
    bench_.note(BenchActions::channelName(chan) + text);

    const ChannelRecord &r = bench_.channel(chan);
    if (r.foreignAttached && chance(0.9))
        bench_.foreign(chan, false);
    if (chance(0.85))
        bench_.clearFaults(chan);
    // One draw decides the slot: below 0.6 it gets a fresh microphone, from 0.6 to 0.75 an
    // occupied slot is emptied, and otherwise it stays as it is. The stall further down uses the
    // same value again.
    const double choice = uniform(0.0, 1.0);
    if (choice < 0.6) {
        // A fresh microphone into a slot that has been empty a while, as a user would
        // plug one in: it must come to capture, and then capture cleanly.
        if (r.holds != ChannelRecord::Holds::Nothing) {
            bench_.remove(chan);
            count(Kind::Remove);
        }
        std::string name = "tone:440";
        // Without a random source the pointer stays null and the name stays tone:440, the pair act
        // also passes for its plain insertions. randomSource overwrites the name.
        auto source = chance(0.4) ? randomSource(name) : nullptr;
        // std::function needs a copyable callable and a unique_ptr capture is not one, so a
        // shared_ptr carries it. The action runs once and moves the source out.
        auto shared = std::make_shared<std::unique_ptr<sim::SoundSource>>(std::move(source));
        // A watchdog armed for the previous microphone can still fire up to 1 s after its removal
        // and would reset the new one, so the wait starts at 1.05 s. Its upper bound of 1.6 s lies
        // inside the shortest full calm of 3 s, so the insertion comes before the next storm.
        at(m_.now() + m_.seconds(uniform(1.05, 1.6)), [this, chan, shared, name] {
            bench_.insertMicrophone(chan, std::move(*shared), name);
            count(Kind::InsertMicrophone);
        });
    } else if (choice < 0.75 && r.holds != ChannelRecord::Holds::Nothing) {
        bench_.remove(chan);
        count(Kind::Remove);
    }
    // Now and then the microphone stalls in the middle of a calm, for the watchdog.
    if (chance(0.2)) {
        // A fresh microphone goes in at 1.6 s at the latest, so a stall from 2.2 s on leaves it at
        // least 0.6 s to get going. One that was there already can stall after 0.3 s. The slot is
        // looked up when the action runs, as it may be empty by then.
        const sim::Tick when = m_.now() + m_.seconds(choice < 0.6 ? uniform(2.2, 4.0) : uniform(0.3, 2.0));
        if (when < until)
            at(when, [this, chan] {
                if (bench_.microphone(chan)) {
                    bench_.fault(chan, sim::Microphone::Fault::Stall, true);
                    count(Kind::Fault);
                }
            });
    }

    // With gaps of 2.5 s on average, a calm of 10 s sees about four events. A gap that reaches
    // past the end of the calm ends the chain.
    const sim::Tick next = m_.now() + exponential(2.5);
    if (next < until)
        at(next, [this, chan, until] { calmEvent(chan, until); });
    at(until, [this, chan] { storm(chan); });
}

void Scenario::calmEvent(int chan, sim::Tick until)
{
    const double choice = uniform(0.0, 1.0);
    // The split is 60% button, 30% source and 10% controller. None of these is a break-in, so act
    // never turns one into a removal.
    act(chan, choice < 0.6 ? Kind::Button : choice < 0.9 ? Kind::Source : Kind::Pad);
    const sim::Tick next = m_.now() + exponential(2.5);
    if (next < until)
        at(next, [this, chan, until] { calmEvent(chan, until); });
}

void Scenario::storm(int chan)
{
    if (m_.now() >= end_)
        return;
    const sim::Tick until = std::min(end_, m_.now() + m_.seconds(uniform(0.3, 5.0)));
    char text[64];
    std::snprintf(text, sizeof text, ": storm for %.3f s", double(until - m_.now()) / double(m_.ticksPerSecond()));
    bench_.note(BenchActions::channelName(chan) + text);
    // Queued without a look at until, unlike the later events; a first gap longer than the storm
    // is caught by the test at the top of stormEvent.
    at(m_.now() + exponential(0.06), [this, chan, until] { stormEvent(chan, until); });
    // Break-ins and lock holds are not called off here: one armed at the last moment can still
    // fire up to 0.4 s into the calm.
    at(until, [this, chan] { calm(chan); });
}

void Scenario::stormEvent(int chan, sim::Tick until)
{
    if (m_.now() >= until)
        return;
    // Weights of the kinds, in the order of Kind.
    static constexpr int kWeights[] = {6, 1, 6, 5, 3, 3, 3, 1, 4, 1, 1, 2, 1};
    static_assert(std::size(kWeights) == static_cast<std::size_t>(Kind::Count));
    int total = 0;
    for (int w : kWeights)
        total += w;
    // The weights add up to 37. A pick of 14 goes down by 6, 1 and 6 to 1, which is below the 5 of
    // the fourth entry, so the kind is RemoveAtCall. As the pick starts below the total, the loop
    // stops inside the array.
    int pick = below(total);
    int kind = 0;
    while (pick >= kWeights[kind])
        pick -= kWeights[kind++];
    act(chan, static_cast<Kind>(kind));

    const sim::Tick next = m_.now() + exponential(0.06);
    if (next < until)
        at(next, [this, chan, until] { stormEvent(chan, until); });
}

sim::Tick Scenario::lockHoldDuration()
{
    // 55% of the holds last 20 us to 5 ms, 35% last 5 to 150 ms, and the remaining 10% last 0.3 to
    // 2.5 s.
    const double choice = uniform(0.0, 1.0);
    if (choice < 0.55)
        return m_.seconds(uniform(0.00002, 0.005));
    if (choice < 0.9)
        return m_.seconds(uniform(0.005, 0.150));
    return m_.seconds(uniform(0.3, 2.5));
}

sim::CallMatch Scenario::driverCall(int chan, std::string &what)
{
    sim::CallMatch match;
    // How many matching calls go by before the break-in: none in 35% of the draws, just under two
    // on average, and 30 at most.
    const int skip = std::min(30, std::geometric_distribution<int>(0.35)(rng_));
    match.skip = static_cast<std::uint64_t>(skip);
    if (chance(0.7)) {
        match.call = kChannelCalls[below(int(std::size(kChannelCalls)))];
        match.chan = chan;
        what = std::string(sim::callName(*match.call)) + "(" + std::to_string(chan) + ")";
    } else {
        // match.chan stays unset, as these calls name no channel. Half of these matches are also
        // narrowed to interrupt or main thread context.
        match.call = kOtherCalls[below(int(std::size(kOtherCalls)))];
        what = sim::callName(*match.call);
        if (chance(0.5)) {
            match.inInterrupt = chance(0.5);
            what += *match.inInterrupt ? " in an interrupt" : " on the main thread";
        }
    }
    if (skip)
        what += " after " + std::to_string(skip) + " more";
    return match;
}

std::unique_ptr<sim::SoundSource> Scenario::randomSource(std::string &name)
{
    const double choice = uniform(0.0, 1.0);
    char text[64];
    if (choice < 0.5) {
        const double hz = uniform(60.0, 8000.0);
        const double amplitude = uniform(0.05, 1.0);
        std::snprintf(text, sizeof text, "tone:%.1f:%.2f", hz, amplitude);
        name = text;
        return std::make_unique<sim::ToneSource>(hz, amplitude);
    }
    if (choice < 0.75) {
        name = "silence";
        return std::make_unique<sim::SilenceSource>();
    }
    const double amplitude = uniform(0.05, 1.0);
    // The noise gets a seed of its own and never sees rng_, so however many samples it makes, the
    // scenario's draws stay the same. The name carries the seed into the log.
    const std::uint64_t seed = rng_();
    std::snprintf(text, sizeof text, "noise:%.2f (seed %llu)", amplitude, static_cast<unsigned long long>(seed));
    name = text;
    return std::make_unique<sim::NoiseSource>(seed, amplitude);
}

void Scenario::act(int chan, Kind kind)
{
    const ChannelRecord &r = bench_.channel(chan);
    if ((kind == Kind::RemoveAtCall || kind == Kind::RemoveInDma || kind == Kind::HoldLockAtCall ||
         kind == Kind::InsertAtCall) &&
        r.armedBreakIns >= kMaxArmedPerChannel)
        kind = Kind::Remove;
    // Counted after the swap above, so a break-in that found two already armed appears in the
    // summary as the plain removal it became.
    count(kind);

    switch (kind) {
    case Kind::InsertMicrophone: {
        std::string name = "tone:440";
        auto source = chance(0.3) ? randomSource(name) : nullptr;
        bench_.insertMicrophone(chan, std::move(source), name);
        break;
    }
    case Kind::InsertDevice: {
        const int n = int(std::size(kDeviceIds));
        // The hostile run has one more outcome: with six IDs listed, a pick of 6 stands for the
        // microphone's own ID.
        const int pick = below(hostile_ ? n + 1 : n);
        bench_.insertDevice(chan, pick < n ? kDeviceIds[pick] : sim::Microphone::kId);
        break;
    }
    case Kind::Remove:
        bench_.remove(chan);
        break;
    case Kind::RemoveAtCall: {
        std::string what;
        const sim::CallMatch match = driverCall(chan, what);
        bench_.breakIn(chan, match, "remove at " + what, [this, chan] { bench_.remove(chan); },
                       m_.seconds(kBreakInExpirySeconds));
        break;
    }
    case Kind::RemoveInDma: {
        sim::CallMatch match;
        match.call = Call::EXI_Dma;
        match.chan = chan;
        match.skip = static_cast<std::uint64_t>(below(4));
        // Anywhere from the start of the transfer to a little after its end.
        const sim::Tick delay = m_.seconds(uniform(0.0, 1.3) * 32 * 8 / 16e6);
        char text[96];
        std::snprintf(text, sizeof text, "remove %.2f us into EXI_Dma(%d) after %llu more",
                      double(delay) * 1e6 / double(m_.ticksPerSecond()), chan,
                      static_cast<unsigned long long>(match.skip));
        // The break-in only catches the call; the removal is then scheduled from that moment, so
        // it can land while the transfer is running. 32 * 8 / 16e6 s is 16 us, which puts the
        // delay between 0 and 20.8 us.
        bench_.breakIn(
            chan, match, text, [this, chan, delay] { m_.scheduleIn(delay, [this, chan] { bench_.remove(chan); }); },
            m_.seconds(kBreakInExpirySeconds));
        break;
    }
    case Kind::HoldLock:
        bench_.holdLock(chan, lockHoldDuration());
        break;
    case Kind::HoldLockAtCall: {
        static constexpr Call kLockCalls[] = {Call::EXI_Lock, Call::EXI_Attach, Call::EXI_GetID,
                                              Call::EXI_Unlock, Call::EXI_Deselect, Call::EXI_Probe};
        sim::CallMatch match;
        match.call = kLockCalls[below(int(std::size(kLockCalls)))];
        match.chan = chan;
        match.skip = static_cast<std::uint64_t>(below(3));
        // Drawn while arming and not inside the action, so a break-in takes the same draws whether
        // or not its call ever comes.
        const sim::Tick duration = lockHoldDuration();
        const std::string what = std::string("hold the lock at ") + sim::callName(*match.call) + "(" +
                                 std::to_string(chan) + ") after " + std::to_string(match.skip) + " more";
        bench_.breakIn(chan, match, what, [this, chan, duration] { bench_.holdLock(chan, duration); },
                       m_.seconds(kBreakInExpirySeconds));
        break;
    }
    case Kind::InsertAtCall: {
        std::string what;
        const sim::CallMatch match = driverCall(chan, what);
        bench_.breakIn(
            chan, match, "insert a microphone at " + what, [this, chan] { bench_.insertMicrophone(chan); },
            m_.seconds(kBreakInExpirySeconds));
        break;
    }
    case Kind::Fault: {
        const sim::Microphone::Fault fault = kFaults[below(int(std::size(kFaults)))];
        sim::Microphone *mic = bench_.microphone(chan);
        // Toggles the fault, so drawing the same one again asks for it to be taken off. With no
        // microphone the argument comes out true.
        bench_.fault(chan, fault, !(mic && mic->fault(fault)));
        break;
    }
    case Kind::Foreign:
        bench_.foreign(chan, !r.foreignAttached);
        break;
    case Kind::Source: {
        std::string name;
        auto source = randomSource(name);
        bench_.source(chan, std::move(source), name);
        break;
    }
    case Kind::Button:
        // Half of the draws are 0 and the other half spread over 1 to 15.
        bench_.button(chan, chance(0.5) ? unsigned(1 + below(15)) : 0u);
        break;
    case Kind::Pad:
        // Nothing but START on the first controller may leave the program.
        if (chance(0.5))
            bench_.tapPad(0, kOtherButtons[below(int(std::size(kOtherButtons)))]);
        else
            bench_.tapPad(1 + below(3), PAD_BUTTON_START);
        break;
    // Present only to complete the switch. It must not be passed to act, since count would already
    // have written past the end of counts_.
    case Kind::Count:
        break;
    }
}

// Lists the kinds in enum order, zeros included. Break-ins count when armed, even if they expire
// unused. calm calls the bench directly and counts its insertions, removals and stalls itself, but
// not the faults it clears or the foreign device it detaches.
std::string Scenario::summary() const
{
    std::string text;
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
        if (!text.empty())
            text += ", ";
        text += std::string(kindName(k)) + " " + std::to_string(counts_[k]);
    }
    return text;
}

} // namespace soak
