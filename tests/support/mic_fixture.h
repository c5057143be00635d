// Bench helpers for the driver tests: a machine with microphones in its slots, capture
// buffers, a trace of the platform calls the driver makes, and a log of the MIC callbacks.
//
// Header only: driver tests include the driver source itself, so this must not depend on
// anything that a library would have to link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel.h"
#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "mic.h"

namespace mictest {

// ---- the MIC callbacks ------------------------------------------------------------------

// One call of a MICCallback, with what the driver showed the callback at that moment.
struct CallbackEvent {
    char which;        // 'D' detach, 'A' completion, 'T' per-buffer
    s32 chan;
    s32 result;
    s32 codeInside;    // MICGetResultCode(chan) inside the callback
    bool irqEnabled;   // interrupts enabled while it ran

    bool operator==(const CallbackEvent &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const CallbackEvent &e)
{
    return os << e.which << "(chan " << e.chan << ", result " << e.result << ", code inside "
              << e.codeInside << (e.irqEnabled ? ", unmasked)" : ", masked)");
}

// MICCallback is a plain function pointer, so the log it writes to has to be static. Each
// test runs in a process of its own; the fixture clears it anyway.
class CallbackLog {
public:
    static std::vector<CallbackEvent> &events()
    {
        static std::vector<CallbackEvent> log;
        return log;
    }
    static void clear() { events().clear(); }

    static void detach(s32 chan, s32 result) { record('D', chan, result); }
    static void attach(s32 chan, s32 result) { record('A', chan, result); }
    static void tx(s32 chan, s32 result) { record('T', chan, result); }

    // The events reduced to which callback ran with what result, e.g. "A-3 D-3".
    static std::string summary()
    {
        std::string s;
        for (const CallbackEvent &e : events()) {
            if (!s.empty())
                s += ' ';
            s += e.which;
            s += std::to_string(e.result);
        }
        return s;
    }

private:
    static void record(char which, s32 chan, s32 result)
    {
        events().push_back({which, chan, result, MICGetResultCode(chan),
                            sim::Machine::current().interruptsEnabled()});
    }
};

// ---- the platform calls ------------------------------------------------------------------

struct TracedCall {
    sim::Call call;
    int chan;
    bool irqEnabled;  // before the call did its work
    bool inInterrupt;
};

// Records the platform calls made while it is on. Calls the test itself makes from a
// break-in should be made with the trace paused.
class CallTrace {
public:
    explicit CallTrace(sim::Machine &m) : m_(m)
    {
        handle_ = m_.addObserver([this](const sim::CallInfo &c) {
            if (on_)
                calls_.push_back({c.call, c.chan, m_.interruptsEnabled(), c.inInterrupt});
        });
    }
    ~CallTrace() { m_.removeObserver(handle_); }
    CallTrace(const CallTrace &) = delete;
    CallTrace &operator=(const CallTrace &) = delete;

    void clear() { calls_.clear(); }
    void pause() { on_ = false; }
    void resume() { on_ = true; }

    const std::vector<TracedCall> &all() const { return calls_; }

    std::vector<sim::Call> calls() const
    {
        std::vector<sim::Call> out;
        for (const TracedCall &c : calls_)
            out.push_back(c.call);
        return out;
    }

    // The calls without the interrupt masking, to compare bus sequences on their own.
    std::vector<sim::Call> withoutMasking() const
    {
        std::vector<sim::Call> out;
        for (const TracedCall &c : calls_)
            if (c.call != sim::Call::IRQ_Disable && c.call != sim::Call::IRQ_Restore)
                out.push_back(c.call);
        return out;
    }

    std::size_t count(sim::Call call) const
    {
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [call](const TracedCall &c) { return c.call == call; }));
    }

    // Index of the n-th (0-based) call of this kind, or -1.
    int indexOf(sim::Call call, int n = 0) const
    {
        for (std::size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i].call == call && n-- == 0)
                return static_cast<int>(i);
        return -1;
    }

    // Whether every call in [from, to] ran with interrupts masked.
    bool maskedBetween(int from, int to) const
    {
        if (from < 0 || to < from || static_cast<std::size_t>(to) >= calls_.size())
            return false;
        for (int i = from; i <= to; ++i)
            if (calls_[static_cast<std::size_t>(i)].irqEnabled)
                return false;
        return true;
    }

private:
    sim::Machine &m_;
    int handle_ = 0;
    bool on_ = true;
    std::vector<TracedCall> calls_;
};

inline std::string callNames(const std::vector<sim::Call> &calls)
{
    std::string s;
    for (sim::Call c : calls) {
        if (!s.empty())
            s += ' ';
        s += sim::callName(c);
    }
    return s;
}

// ---- the bench ---------------------------------------------------------------------------

// The application's capture buffer size.
constexpr s32 kRingBytes = 12288;

// Capture memory for both slots, 32-byte aligned, with room to start a ring up to 31
// bytes past a boundary.
struct CaptureMemory {
    alignas(32) u8 bytes[2][kRingBytes + 64];

    s16 *at(s32 chan, std::size_t offset = 0) { return reinterpret_cast<s16 *>(&bytes[chan][offset]); }
};

class MicBench : public ::testing::Test {
protected:
    explicit MicBench(const sim::MachineConfig &config = {}) : config_(config), m(config) {}

    void SetUp() override { CallbackLog::clear(); }

    // Past the settling time of an insertion, so that the slot answers with its ID.
    void settle() { m.runSeconds(config_.exi.settleSeconds + 0.001); }

    sim::Microphone &insertMicrophone(s32 chan)
    {
        sim::Microphone &mic = sim::insertMicrophone(m.exi(), chan);
        settle();
        return mic;
    }

    s32 mount(s32 chan, std::size_t offset = 0, s32 size = kRingBytes)
    {
        return MICMountAsync(chan, memory.at(chan, offset), size, CallbackLog::detach, CallbackLog::attach);
    }

    // A microphone in the slot and mounted, the driver initialised, the log empty.
    sim::Microphone &mounted(s32 chan)
    {
        sim::Microphone &mic = insertMicrophone(chan);
        MICInit();
        EXPECT_EQ(mount(chan), MIC_RESULT_READY);
        CallbackLog::clear();
        return mic;
    }

    sim::MachineConfig config_;
    sim::Machine m;
    CaptureMemory memory;
};

} // namespace mictest
