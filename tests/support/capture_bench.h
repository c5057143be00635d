// Bench for the driver's status operations, poll, watchdog and capture path: a machine
// with the driver initialised, microphones plugged in and mounted on rings of the
// test's own making, and a log of every callback the driver makes.
//
// Include it after "mic.cpp": it drives the driver through the MIC API only, while the
// tests themselves may look into the control blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "sound_source.h"
#include "mic.h"

namespace capture_bench {

// One callback the driver made, with what the slot looked like from inside it.
struct CallbackEvent {
    s32 chan;
    s32 result;
    sim::Tick time;
    s32 resultCode;  // MICGetResultCode inside the callback
    BOOL attached;
    BOOL active;
};

// The MIC API's callbacks carry no context, so the log that exists is the one the
// plain-function trampolines report to. There is at most one, like the machine.
class CallbackLog {
public:
    CallbackLog() { current_ = this; }
    ~CallbackLog() { current_ = nullptr; }
    CallbackLog(const CallbackLog &) = delete;
    CallbackLog &operator=(const CallbackLog &) = delete;

    static void completion(s32 chan, s32 result) { record(current_->completions, chan, result, current_->onCompletion); }
    static void detach(s32 chan, s32 result) { record(current_->detaches, chan, result, current_->onDetach); }
    static void tx(s32 chan, s32 result) { record(current_->txs, chan, result, current_->onTx); }
    static void exi(s32 chan, s32 result) { record(current_->exis, chan, result, current_->onExi); }

    std::vector<CallbackEvent> completions, detaches, txs, exis;
    // Run inside the callback, after it was logged.
    std::function<void(s32 chan, s32 result)> onCompletion, onDetach, onTx, onExi;

    std::size_t count(const std::vector<CallbackEvent> &events, s32 chan) const
    {
        std::size_t n = 0;
        for (const CallbackEvent &e : events)
            n += e.chan == chan;
        return n;
    }

private:
    static void record(std::vector<CallbackEvent> &events, s32 chan, s32 result,
                       const std::function<void(s32, s32)> &hook)
    {
        events.push_back({chan, result, sim::Machine::current().now(), MICGetResultCode(chan), MICIsAttached(chan),
                          MICIsActive(chan)});
        if (hook)
            hook(chan, result);
    }

    inline static CallbackLog *current_ = nullptr;
};

// Memory for a capture ring: `offset` bytes past a 32-byte boundary, `size` bytes long,
// with guard bytes of a known pattern on both sides so a test sees any write outside.
class RingMemory {
public:
    static constexpr std::size_t kGuard = 256;
    static constexpr u8 kPattern = 0xA5;

    RingMemory(std::size_t size, std::size_t offset = 0) : size_(size), storage_(new u8[size + 2 * kGuard + 64])
    {
        const auto raw = reinterpret_cast<std::uintptr_t>(storage_.get()) + kGuard;
        const std::uintptr_t aligned = (raw + 31) & ~std::uintptr_t(31);
        start_ = reinterpret_cast<u8 *>(aligned + offset);
        std::memset(storage_.get(), kPattern, size + 2 * kGuard + 64);
    }

    s16 *buffer() const { return reinterpret_cast<s16 *>(start_); }
    s32 size() const { return static_cast<s32>(size_); }
    u8 *bytes() const { return start_; }

    // Whether the guard bytes on both sides still hold their pattern.
    bool guardsIntact() const
    {
        for (std::size_t i = 1; i <= kGuard; ++i)
            if (start_[-static_cast<std::ptrdiff_t>(i)] != kPattern || start_[size_ + i - 1] != kPattern)
                return false;
        return true;
    }

private:
    std::size_t size_;
    std::unique_ptr<u8[]> storage_;
    u8 *start_;
};

class Bench : public ::testing::Test {
protected:
    static constexpr s32 kRingBytes = 12288;

    sim::Machine m;
    CallbackLog log;

    void SetUp() override { MICInit(); }

    // A microphone in the slot, hearing seeded noise (every sample its own), settled so
    // that it can be identified.
    sim::Microphone &insert(s32 chan)
    {
        sim::Microphone &mic = sim::insertMicrophone(m.exi(), chan);
        mic.setSource(noise(chan));
        m.runSeconds(0.02);
        return mic;
    }

    static std::unique_ptr<sim::SoundSource> noise(s32 chan)
    {
        std::string error;
        auto source = sim::SoundSource::parse("noise:0.5", 17 + std::uint64_t(chan), &error);
        EXPECT_TRUE(source) << error;
        return source;
    }

    // Mounted with the lock free: the mount completes inside the call.
    void mount(s32 chan, const RingMemory &ring)
    {
        ASSERT_EQ(MICProbeEx(chan), MIC_RESULT_READY);
        ASSERT_EQ(MICMountAsync(chan, ring.buffer(), ring.size(), CallbackLog::detach, nullptr), MIC_RESULT_READY);
        ASSERT_TRUE(MICIsAttached(chan));
    }

    // Runs until the slot's pending operation has completed (its result code left BUSY).
    bool runUntilComplete(s32 chan, double limitSeconds = 0.1)
    {
        return m.runUntil([chan] { return MICGetResultCode(chan) != MIC_RESULT_BUSY; }, m.seconds(limitSeconds));
    }

    void setParams(s32 chan, s32 size, s32 rate, s32 gain)
    {
        ASSERT_EQ(MICSetParamsAsync(chan, size, rate, gain, nullptr), MIC_RESULT_READY);
        ASSERT_TRUE(runUntilComplete(chan));
        ASSERT_EQ(MICGetResultCode(chan), MIC_RESULT_READY);
    }

    void start(s32 chan)
    {
        ASSERT_EQ(MICStartAsync(chan, nullptr), MIC_RESULT_READY);
        ASSERT_TRUE(runUntilComplete(chan));
        ASSERT_EQ(MICGetResultCode(chan), MIC_RESULT_READY);
        ASSERT_TRUE(MICIsActive(chan));
    }

    // Inserted, mounted, configured and started: the road the application takes.
    sim::Microphone &sampling(s32 chan, const RingMemory &ring, s32 size = 32, s32 rate = 44100, s32 gain = 15)
    {
        sim::Microphone &mic = insert(chan);
        mount(chan, ring);
        setParams(chan, size, rate, gain);
        MICSetTxCallback(chan, CallbackLog::tx);
        start(chan);
        return mic;
    }

    // Runs until the slot's per-buffer callback has run `n` more times.
    bool runBuffers(s32 chan, std::size_t n, double limitSeconds = 1.0)
    {
        const std::size_t target = log.count(log.txs, chan) + n;
        return m.runUntil([&] { return log.count(log.txs, chan) >= target; }, m.seconds(limitSeconds));
    }

    // The watchdog interval in ticks that a hardware buffer of this many nanoseconds
    // asks for: the build's factor of them, the same number of ticks on either console
    // (1514 x 60,750,000 = 2271 x 40,500,000 = 91,975,500,000 per second).
    static sim::Tick watchdogTicks(std::uint64_t bufferNs) { return bufferNs * 919755u / 10000u; }
};

} // namespace capture_bench
