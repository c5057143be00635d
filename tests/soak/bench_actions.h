// Everything the soak and the sweep do to the machine goes through here: insertions,
// removals, lock holds, foreign attaches, faults, sources, buttons and pads, now or at a
// platform call. Each action is logged, and what it did to its channel is kept, because
// the checks must know, for instance, whether a slot has been left alone long enough to
// be expected to capture cleanly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "event_log.h"
#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "sound_source.h"

namespace soak {

// What the bench has done to one channel, as the checks need to know it.
struct ChannelRecord {
    enum class Holds { Nothing, Microphone, Device };

    Holds holds = Holds::Nothing;
    std::uint64_t insertions = 0;    // of anything
    sim::Tick insertedAt = 0;        // the latest insertion
    std::uint64_t removals = 0;      // of something that was in
    sim::Tick removedAt = 0;         // the latest of them
    sim::Tick heldUntil = 0;         // no bench lock hold of the channel lasts beyond this
    std::uint64_t upsets = 0;        // faults switched, foreign attaches and detaches, break-ins armed
    sim::Tick disturbedAt = 0;       // latest action that may upset a capture in progress
    bool foreignAttached = false;
    int armedBreakIns = 0;           // break-ins armed for this channel, not fired yet
};

class BenchActions {
public:
    static constexpr int kChannels = 2;

    BenchActions(sim::Machine &machine, EventLog &log);
    ~BenchActions();
    BenchActions(const BenchActions &) = delete;
    BenchActions &operator=(const BenchActions &) = delete;

    // Called after every action with whether it ran inside a platform call (a break-in),
    // where the program may be in the middle of a masked section.
    void setAfterAction(std::function<void(bool insideCall)> hook) { after_ = std::move(hook); }

    // Passes of the main loop so far (controller scans).
    std::uint64_t passes() const { return passes_; }
    const sim::CallInfo &lastCall() const { return lastCall_; }
    std::uint64_t breakInsFired() const { return breakInsFired_; }
    std::uint64_t breakInsExpired() const { return breakInsExpired_; }
    const ChannelRecord &channel(int chan) const { return channels_[std::size_t(chan)]; }
    sim::Microphone *microphone(int chan) { return sim::microphoneIn(machine_.exi(), chan); }

    // ---- actions, at once ------------------------------------------------------------------
    sim::Microphone &insertMicrophone(int chan, std::unique_ptr<sim::SoundSource> source = nullptr,
                                      const std::string &sourceName = "tone:440");
    void insertDevice(int chan, u32 id);
    void remove(int chan);
    void holdLock(int chan, sim::Tick duration);
    void foreign(int chan, bool attach);
    void fault(int chan, sim::Microphone::Fault fault, bool on);
    void clearFaults(int chan);
    void source(int chan, std::unique_ptr<sim::SoundSource> source, const std::string &name);
    void button(int chan, unsigned bits);  // 0 releases it
    void tapPad(int port, u16 buttons);
    void note(const std::string &text);    // a line in the log, nothing done

    // ---- actions at a platform call --------------------------------------------------------
    // Arms `action` for the next call that `match` picks; `what` names it in the log. The
    // channel counts as disturbed until it has fired, or until `expiry` has passed without
    // such a call, after which the break-in does nothing when it fires.
    void breakIn(int chan, sim::CallMatch match, const std::string &what, std::function<void()> action,
                 sim::Tick expiry = 0);

    bool anyFault(int chan);
    static const char *faultName(sim::Microphone::Fault fault);
    static std::string channelName(int chan) { return chan == 0 ? "A" : "B"; }
    std::string describe(const sim::CallInfo &call) const;

private:
    void log(const std::string &text);
    void done(bool insideCall);
    ChannelRecord &record(int chan) { return channels_[std::size_t(chan)]; }
    void disturb(int chan) { record(chan).disturbedAt = machine_.now(); }
    void upset(int chan)
    {
        ++record(chan).upsets;
        disturb(chan);
    }
    void pulled(ChannelRecord &r)
    {
        if (r.holds != ChannelRecord::Holds::Nothing) {
            ++r.removals;
            r.removedAt = machine_.now();
        }
    }

    sim::Machine &machine_;
    EventLog &log_;
    std::array<ChannelRecord, kChannels> channels_{};
    std::function<void(bool)> after_;
    int observer_ = -1;
    std::uint64_t passes_ = 0;
    sim::CallInfo lastCall_{};
    bool insideBreakIn_ = false;
    std::uint64_t breakInsFired_ = 0;
    std::uint64_t breakInsExpired_ = 0;
};

} // namespace soak
