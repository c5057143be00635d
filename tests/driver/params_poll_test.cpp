// Parameter and start operations, the 5 ms poll that carries them out, and the
// per-slot watchdog, on the bench with a microphone in slot A.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine.h"

#include "mic.cpp"

#include "capture_bench.h"

namespace {

using capture_bench::Bench;
using capture_bench::CallbackLog;
using capture_bench::RingMemory;
using Fault = sim::Microphone::Fault;

constexpr bool kWii = MIC_WATCHDOG_FACTOR == 1514;

// The application's setting: 44,100 Hz with 32-byte buffers, 362,811 ns each.
constexpr sim::Tick kAppWatchdogTicks = 33369723;

// A mounted, idle microphone in slot A.
class StatusOperations : public Bench {
protected:
    RingMemory ring{kRingBytes};
    sim::Microphone *mic = nullptr;

    void SetUp() override
    {
        Bench::SetUp();
        mic = &insert(0);
        mount(0, ring);
    }

    MICControlBlock &cb() { return __MICBlock[0]; }
};

// ---- accepting and refusing --------------------------------------------------------------

TEST(StatusOperationsBeforeInit, BothOperationsFailWithoutTouchingAnything)
{
    sim::Machine m;
    sim::insertMicrophone(m.exi(), 0);
    m.runSeconds(0.02);
    std::size_t calls = 0;
    m.addObserver([&](const sim::CallInfo &) { ++calls; });
    EXPECT_EQ(MICSetParamsAsync(0, 32, 44100, 15, CallbackLog::completion), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(calls, 0u);
}

TEST_F(StatusOperations, BadArgumentsAreRefusedBeforeAnythingIsMaskedOrChanged)
{
    struct Call {
        s32 chan, size, rate, gain;
    };
    const Call bad[] = {
        {2, 32, 44100, 15},  {-1, 32, 44100, 15}, {0, 48, 44100, 15}, {0, 0, 44100, 15},
        {0, 32, 44101, 15},  {0, 32, 0, 15},      {0, 32, 44100, 1},  {0, 32, 44100, -15},
        {2, 48, 44101, 1},  // every test fails: still nothing touched
    };
    std::size_t calls = 0;
    m.addObserver([&](const sim::CallInfo &) { ++calls; });
    cb().status = 0x1234;
    for (const Call &c : bad) {
        SCOPED_TRACE(testing::Message() << c.chan << " " << c.size << " " << c.rate << " " << c.gain);
        EXPECT_EQ(MICSetParamsAsync(c.chan, c.size, c.rate, c.gain, CallbackLog::completion), MIC_RESULT_FATAL_ERROR);
    }
    EXPECT_EQ(MICStartAsync(2, CallbackLog::completion), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICStartAsync(-1, CallbackLog::completion), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_EQ(cb().status, 0x1234u);
    EXPECT_EQ(cb().set_callback, nullptr);
}

TEST_F(StatusOperations, RefusalsLeaveTheSlotAndThePendingOperationAlone)
{
    // Nothing in slot B.
    EXPECT_EQ(MICSetParamsAsync(1, 32, 44100, 15, CallbackLog::completion), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICStartAsync(1, CallbackLog::completion), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetResultCode(1), MIC_RESULT_NOCARD);

    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    EXPECT_EQ(MICSetParamsAsync(0, 128, 11025, 0, nullptr), MIC_RESULT_BUSY);
    EXPECT_EQ(MICStartAsync(0, nullptr), MIC_RESULT_BUSY);
    EXPECT_EQ(cb().status, 0x2C00u);
    EXPECT_EQ(cb().attach_callback, &CallbackLog::completion);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_BUSY);

    ASSERT_TRUE(runUntilComplete(0));
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_READY);
    EXPECT_EQ(mic->statusRegister(), 0x2C00);

    MICSetTxCallback(0, CallbackLog::tx);
    start(0);
    EXPECT_EQ(MICSetParamsAsync(0, 32, 44100, 15, CallbackLog::completion), MIC_RESULT_INVALID_STATE);
    EXPECT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_EQ(log.completions.size(), 1u);
}

// ---- the words that are written ---------------------------------------------------------

TEST_F(StatusOperations, ComposedWordsChangeOnlyTheConfigurationBits)
{
    struct Row {
        u32 last_status;
        s32 size, rate, gain;
        u32 word;
    };
    const Row rows[] = {
        // Every accepted combination, from a word with none of the bits set and from one
        // with all of them.
        {0x0000, 32, 11025, 0, 0x0000},    {0x0000, 32, 11025, 15, 0x0400},   {0x0000, 32, 22050, 0, 0x0800},
        {0x0000, 32, 22050, 15, 0x0C00},   {0x0000, 32, 44100, 0, 0x1000},    {0x0000, 32, 44100, 15, 0x1400},
        {0x0000, 64, 11025, 0, 0x2000},    {0x0000, 64, 11025, 15, 0x2400},   {0x0000, 64, 22050, 0, 0x2800},
        {0x0000, 64, 22050, 15, 0x2C00},   {0x0000, 64, 44100, 0, 0x3000},    {0x0000, 64, 44100, 15, 0x3400},
        {0x0000, 128, 11025, 0, 0x4000},   {0x0000, 128, 11025, 15, 0x4400},  {0x0000, 128, 22050, 0, 0x4800},
        {0x0000, 128, 22050, 15, 0x4C00},  {0x0000, 128, 44100, 0, 0x5000},   {0x0000, 128, 44100, 15, 0x5400},
        {0xFFFF, 32, 11025, 0, 0x83FF},    {0xFFFF, 32, 11025, 15, 0x87FF},   {0xFFFF, 32, 22050, 0, 0x8BFF},
        {0xFFFF, 32, 22050, 15, 0x8FFF},   {0xFFFF, 32, 44100, 0, 0x93FF},    {0xFFFF, 32, 44100, 15, 0x97FF},
        {0xFFFF, 64, 11025, 0, 0xA3FF},    {0xFFFF, 64, 11025, 15, 0xA7FF},   {0xFFFF, 64, 22050, 0, 0xABFF},
        {0xFFFF, 64, 22050, 15, 0xAFFF},   {0xFFFF, 64, 44100, 0, 0xB3FF},    {0xFFFF, 64, 44100, 15, 0xB7FF},
        {0xFFFF, 128, 11025, 0, 0xC3FF},   {0xFFFF, 128, 11025, 15, 0xC7FF},  {0xFFFF, 128, 22050, 0, 0xCBFF},
        {0xFFFF, 128, 22050, 15, 0xCFFF},  {0xFFFF, 128, 44100, 0, 0xD3FF},   {0xFFFF, 128, 44100, 15, 0xD7FF},
        // Mixed starting words: every bit outside the three fields stays as it was.
        {0x7C0F, 32, 11025, 0, 0x000F},
        {0x01E0, 128, 44100, 15, 0x55E0},
        {0x8213, 32, 11025, 0, 0x8213},  // sampling flag, error flag, ID bit and out pattern
        {0x9A35, 64, 44100, 0, 0xB235},
        {0x6C00, 32, 22050, 15, 0x0C00},  // buffer-size code 3 cleared to 0
    };
    m.exi().holdLock(0, m.seconds(1));  // no poll reads the slot meanwhile
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "from 0x" << r.last_status << std::dec << ": " << r.size
                                        << " bytes, " << r.rate << " Hz, gain " << r.gain);
        cb().last_status = r.last_status;
        ASSERT_EQ(MICSetParamsAsync(0, r.size, r.rate, r.gain, nullptr), MIC_RESULT_READY);
        EXPECT_EQ(cb().status, r.word);
        EXPECT_EQ(cb().set_callback, &__MICSetCallback);
        cb().set_callback = nullptr;
        cb().result_code = MIC_RESULT_READY;
    }
}

TEST_F(StatusOperations, ParametersReachTheDeviceAtTheNextPoll)
{
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    const sim::Tick accepted = m.now();
    s32 rate = 0;
    EXPECT_EQ(MICGetRate(0, &rate), MIC_RESULT_READY);
    EXPECT_EQ(rate, 11025);  // not decoded before it is written
    EXPECT_EQ(mic->statusRegister(), 0x0000);

    ASSERT_TRUE(runUntilComplete(0));
    EXPECT_LE(m.now() - accepted, m.nanoseconds(5000000));
    EXPECT_EQ(mic->statusRegister(), 0x2C00);
    s32 size = 0, gain = 0;
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(gain, 15);
    u32 status = 0;
    EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x2C00u);
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_READY);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
}

TEST_F(StatusOperations, PollSamplesTheButtonOfAnIdleSlot)
{
    u32 button = 0xFF;
    mic->pressButton(3);  // status bits 6 and 5
    m.runSeconds(0.011);  // two polls, and more than 10,000 ticks since the mount
    ASSERT_FALSE(MICIsActive(0));
    EXPECT_EQ(MICGetButton(0, &button), MIC_RESULT_READY);
    EXPECT_EQ(button, 0x06u);

    mic->releaseButton();
    m.runSeconds(0.011);
    EXPECT_EQ(MICGetButton(0, &button), MIC_RESULT_READY);
    EXPECT_EQ(button, 0x00u);
}

TEST_F(StatusOperations, StartQueuesTheSamplingFlagClearsTheRingAndSetsTheWatchdog)
{
    setParams(0, 32, 44100, 15);
    cb().error_count = 7;
    cb().buff_ring_cur = 64;
    std::memset(ring.bytes(), 0x5A, std::size_t(ring.size()));

    ASSERT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_READY);
    EXPECT_EQ(cb().status, 0x9400u);
    EXPECT_EQ(cb().timeout.tv_sec, 0);
    EXPECT_EQ(cb().timeout.tv_nsec, kWii ? 549295854 : 823943781);
    EXPECT_EQ(cb().error_count, 0u);
    EXPECT_EQ(cb().buff_ring_cur, 0u);
    for (s32 i = 0; i < ring.size(); ++i)
        ASSERT_EQ(ring.bytes()[i], 0) << "byte " << i;

    ASSERT_TRUE(runUntilComplete(0));
    EXPECT_TRUE(MICIsActive(0));
    EXPECT_TRUE(mic->sampling());
    EXPECT_EQ(mic->statusRegister(), 0x9400);
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]) - m.now(), kAppWatchdogTicks);
}

TEST_F(StatusOperations, StartClearsOnlyTheRingOfAnUnalignedBuffer)
{
    // 8 bytes past a boundary: the ring starts 24 bytes in and holds 12,256 bytes.
    ASSERT_EQ(MICUnmount(0), MIC_RESULT_READY);
    RingMemory unaligned(kRingBytes, 8);
    mount(0, unaligned);
    setParams(0, 32, 44100, 15);
    std::memset(unaligned.bytes(), 0x5A, std::size_t(unaligned.size()));
    ASSERT_EQ(MICStartAsync(0, nullptr), MIC_RESULT_READY);
    for (s32 i = 0; i < unaligned.size(); ++i) {
        const bool inRing = i >= 24 && i < 24 + 12256;
        ASSERT_EQ(unaligned.bytes()[i], inRing ? 0 : 0x5A) << "byte " << i;
    }
    EXPECT_TRUE(unaligned.guardsIntact());
}

// ---- the watchdog interval ----------------------------------------------------------------

// One hardware buffer in nanoseconds, by rate code and buffer-size code.
constexpr std::uint64_t kBufferNs[4][4] = {
    {1451247, 2902494, 5804988, 5804988},
    {725623, 1451247, 2902494, 2902494},
    {362811, 725623, 1451247, 1451247},
    {362811, 725623, 1451247, 1451247},
};

TEST_F(StatusOperations, WatchdogIntervalIsTheFactorOfBufferDurationsForEveryCode)
{
    m.exi().holdLock(0, m.seconds(1));  // the starts stay queued; the device is not touched
    for (u32 rateCode = 0; rateCode < 4; ++rateCode)
        for (u32 sizeCode = 0; sizeCode < 4; ++sizeCode) {
            SCOPED_TRACE(testing::Message() << "rate code " << rateCode << ", size code " << sizeCode);
            cb().last_status = rateCode << 11 | sizeCode << 13;
            ASSERT_EQ(MICStartAsync(0, nullptr), MIC_RESULT_READY);
            const std::uint64_t ns = kBufferNs[rateCode][sizeCode] * MIC_WATCHDOG_FACTOR;
            const struct timespec t = cb().timeout;
            EXPECT_EQ(std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec), ns);
            if (ns <= std::uint64_t(INT32_MAX)) {
                EXPECT_EQ(t.tv_sec, 0);  // the settings that always fitted keep their form
            } else {
                EXPECT_GT(t.tv_sec, 0);
                EXPECT_GE(t.tv_nsec, 0);
                EXPECT_LT(t.tv_nsec, 1000000000);
            }
            EXPECT_EQ(m.alarms().toTicks(t), watchdogTicks(kBufferNs[rateCode][sizeCode]));
            cb().set_callback = nullptr;
            cb().result_code = MIC_RESULT_READY;
        }
    EXPECT_EQ(watchdogTicks(362811), kAppWatchdogTicks);
    EXPECT_EQ(watchdogTicks(725623), 66739538u);
}

TEST_F(StatusOperations, StalledStartIsResetAfterTheIntervalOfItsSetting)
{
    // Every setting the API can select, the long ones included: the watchdog armed by the
    // start's decode fires K buffer durations later, not at once.
    mic->setFault(Fault::Stall, true);
    for (s32 size : {32, 64, 128})
        for (s32 rate : {11025, 22050, 44100}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << rate << " Hz");
            setParams(0, size, rate, 0);
            start(0);
            const u32 rateCode = rate == 11025 ? 0 : rate == 22050 ? 1 : 2;
            const u32 sizeCode = size == 32 ? 0 : size == 64 ? 1 : 2;
            const sim::Tick interval = watchdogTicks(kBufferNs[rateCode][sizeCode]);
            ASSERT_TRUE(m.alarms().pending(__timeout[0]));
            EXPECT_EQ(*m.alarms().dueTime(__timeout[0]) - m.now(), interval);
            m.runFor(interval - 1);
            EXPECT_TRUE(MICIsActive(0));
            m.runFor(1);
            EXPECT_FALSE(MICIsActive(0));
            EXPECT_FALSE(mic->sampling());
            EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
        }
}

// ---- completion ------------------------------------------------------------------------------

TEST_F(StatusOperations, CompletionCallbackSeesBusyAndTheResultLandsAfterIt)
{
    std::vector<s32> inside;
    log.onCompletion = [&](s32 chan, s32) {
        inside.push_back(MICSetParamsAsync(chan, 32, 44100, 15, nullptr));
        inside.push_back(MICStartAsync(chan, nullptr));
    };
    ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, CallbackLog::completion), MIC_RESULT_READY);
    ASSERT_TRUE(runUntilComplete(0));
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_READY);
    EXPECT_EQ(log.completions[0].resultCode, MIC_RESULT_BUSY);
    EXPECT_EQ(inside, (std::vector<s32>{MIC_RESULT_BUSY, MIC_RESULT_BUSY}));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_EQ(cb().attach_callback, nullptr);

    inside.clear();
    ASSERT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_READY);
    ASSERT_TRUE(runUntilComplete(0));
    ASSERT_EQ(log.completions.size(), 2u);
    EXPECT_EQ(log.completions[1].result, MIC_RESULT_READY);
    EXPECT_EQ(log.completions[1].resultCode, MIC_RESULT_BUSY);
    EXPECT_TRUE(log.completions[1].active);  // the start bit was written and decoded first
    EXPECT_EQ(inside, (std::vector<s32>{MIC_RESULT_INVALID_STATE, MIC_RESULT_INVALID_STATE}));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
}

TEST_F(StatusOperations, PollCompletesTheOperationOnlyAfterReleasingTheLock)
{
    struct Seen {
        int holder;
        bool selected;
    } seen{0, true};
    log.onCompletion = [&](s32 chan, s32) { seen = {m.exi().lockHolder(chan), m.exi().selected(chan)}; };
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    ASSERT_TRUE(runUntilComplete(0));
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(seen.holder, -1);
    EXPECT_FALSE(seen.selected);
}

// ---- the poll's failure paths -----------------------------------------------------------------

TEST_F(StatusOperations, OperationWaitsForTheLockAcrossSeveralPolls)
{
    std::size_t selects = 0;
    m.addObserver([&](const sim::CallInfo &c) { selects += c.call == sim::Call::EXI_Select && c.chan == 0; });
    const sim::Tick hold = m.seconds(0.022);  // four poll periods and more
    m.exi().holdLock(0, hold);
    const sim::Tick released = m.now() + hold;
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);

    m.runUntil(released - 1);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_BUSY);
    EXPECT_TRUE(log.completions.empty());
    EXPECT_EQ(selects, 0u);  // the polls gave up at the lock
    EXPECT_EQ(mic->statusRegister(), 0x0000);

    ASSERT_TRUE(runUntilComplete(0));
    EXPECT_GE(m.now(), released);
    EXPECT_LE(m.now() - released, m.nanoseconds(5000000));
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_READY);
    EXPECT_EQ(mic->statusRegister(), 0x2C00);
}

TEST_F(StatusOperations, FailedStatusReadCompletesThePendingOperationWithNocard)
{
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    // Pulled out during the poll's status read: its deselect finds the device gone.
    m.breakIn({.call = sim::Call::EXI_Imm, .chan = 0, .inInterrupt = true}, [&] { m.exi().remove(0); });
    m.runSeconds(0.01);

    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_NOCARD);
    EXPECT_TRUE(log.completions[0].attached);  // completed by the poll, before the removal handler
    EXPECT_EQ(log.completions[0].resultCode, MIC_RESULT_BUSY);
    EXPECT_EQ(mic->statusRegister(), 0x0000);  // never written
    ASSERT_EQ(log.detaches.size(), 1u);
    EXPECT_GE(log.detaches[0].time, log.completions[0].time);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
}

TEST_F(StatusOperations, FailedStatusReadOfAMicrophoneStillThereLeavesTheSlotAttached)
{
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    // Another party drops the chip select under the poll's status read; the microphone
    // stays in its slot.
    m.breakIn({.call = sim::Call::EXI_Imm, .chan = 0, .inInterrupt = true}, [] { EXI_Deselect(0); });
    ASSERT_TRUE(runUntilComplete(0));

    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
    EXPECT_EQ(mic->statusRegister(), 0x0000);  // never written
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_TRUE(log.detaches.empty());

    // The next poll reads the slot again, and the next operation goes through.
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    ASSERT_TRUE(runUntilComplete(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_EQ(mic->statusRegister(), 0x2C00);
    EXPECT_TRUE(MICIsAttached(0));
}

TEST_F(StatusOperations, ChangedConfigurationAtThePollDropsThePendingStart)
{
    setParams(0, 32, 44100, 15);
    ASSERT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_READY);
    mic->setFault(Fault::Drift, true);  // the out pattern changes by itself
    log.onCompletion = [&](s32, s32) { mic->setFault(Fault::Drift, false); };
    ASSERT_TRUE(runUntilComplete(0));

    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].result, MIC_RESULT_READY);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_FALSE(mic->sampling());  // reset, and the start bit never written
    EXPECT_EQ(mic->statusRegister(), 0x0000);
    u32 status = 0xFFFF;
    EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x0000u);  // the word re-read after the reset
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
}

TEST_F(StatusOperations, IdleMicrophoneThatDriftsIsResetByThePoll)
{
    setParams(0, 64, 22050, 15);
    mic->setFault(Fault::Drift, true);
    mic->setFault(Fault::Drift, false);
    m.runSeconds(0.006);
    EXPECT_EQ(mic->statusRegister(), 0x0000);
    s32 size = 0, rate = 0, gain = 0;
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(rate, 11025);
    EXPECT_EQ(gain, 0);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
}

TEST_F(StatusOperations, IgnoredParameterWriteIsUndoneByTheNextCheckedRead)
{
    // The write succeeds on the bus, so the driver takes the word as the device's state
    // until the next poll compares the device with it.
    mic->setFault(Fault::IgnoreWrites, true);
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::completion), MIC_RESULT_READY);
    ASSERT_TRUE(runUntilComplete(0));
    EXPECT_EQ(log.completions.at(0).result, MIC_RESULT_READY);
    s32 size = 0, rate = 0, gain = 0;
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(mic->statusRegister(), 0x0000);

    m.runSeconds(0.006);
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(rate, 11025);
    EXPECT_EQ(gain, 0);
}

TEST_F(StatusOperations, IgnoredStartLeavesTheWatchdogToFindTheSilentDevice)
{
    setParams(0, 32, 44100, 15);
    MICSetTxCallback(0, CallbackLog::tx);
    mic->setFault(Fault::IgnoreWrites, true);
    start(0);  // READY, and the driver believes the slot samples
    EXPECT_FALSE(mic->sampling());
    const sim::Tick armed = m.now();
    m.runUntil(armed + kAppWatchdogTicks - 1);
    EXPECT_TRUE(MICIsActive(0));
    m.runFor(1);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_TRUE(log.txs.empty());
    EXPECT_EQ(log.completions.size(), 0u);
}

TEST_F(StatusOperations, FailedStatusWriteCompletesReadyAndLeavesTheSlotIdle)
{
    setParams(0, 32, 44100, 15);
    u32 statusInside = 0;
    log.onCompletion = [&](s32 chan, s32) { MICGetStatus(chan, &statusInside); };
    ASSERT_EQ(MICStartAsync(0, CallbackLog::completion), MIC_RESULT_READY);
    // The poll's status read makes two immediate transfers; the third is the write,
    // and the device pulled out under it makes the write's deselect fail.
    m.breakIn({.call = sim::Call::EXI_Imm, .chan = 0, .inInterrupt = true, .skip = 2}, [&] { m.exi().remove(0); });
    m.runSeconds(0.01);

    ASSERT_EQ(log.completions.size(), 1u);
    const auto &done = log.completions[0];
    EXPECT_EQ(done.result, MIC_RESULT_READY);  // the status read before it succeeded
    EXPECT_TRUE(done.attached);
    EXPECT_FALSE(done.active);
    EXPECT_EQ(statusInside, 0x1400u);  // the written word was not taken
    EXPECT_FALSE(mic->sampling());
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    ASSERT_EQ(log.detaches.size(), 1u);
    EXPECT_EQ(log.detaches[0].result, MIC_RESULT_NOCARD);
}

// ---- the watchdog ------------------------------------------------------------------------------

class Watchdog : public StatusOperations {
protected:
    // Sampling with the application's setting, until the microphone stalls after a
    // number of buffers; returns the time of the last buffer's completion.
    sim::Tick stallAfterBuffers(std::size_t n)
    {
        setParams(0, 32, 44100, 15);
        MICSetTxCallback(0, CallbackLog::tx);
        start(0);
        EXPECT_TRUE(runBuffers(0, n));
        mic->setFault(Fault::Stall, true);
        return log.txs.back().time;
    }

    std::size_t locksOnChannel0 = 0;
    void countLocks()
    {
        m.addObserver([this](const sim::CallInfo &c) { locksOnChannel0 += c.call == sim::Call::EXI_Lock && c.chan == 0; });
    }
};

TEST_F(Watchdog, StalledMicrophoneIsResetOneIntervalAfterItsLastBuffer)
{
    mic->setFault(Fault::ErrorFlag, true);  // so that the count the reset must keep is not 0
    const sim::Tick last = stallAfterBuffers(100);
    const std::size_t buffers = log.txs.size();
    const u32 errors = MICGetErrorCount(0);
    ASSERT_EQ(errors, 200u);
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), last + kAppWatchdogTicks);

    m.runUntil(last + kAppWatchdogTicks - 1);
    EXPECT_TRUE(MICIsActive(0));
    m.runFor(1);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_FALSE(mic->sampling());  // reset
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
    EXPECT_EQ(MICGetErrorCount(0), errors);
    EXPECT_EQ(log.txs.size(), buffers);
    EXPECT_TRUE(log.completions.empty());
    EXPECT_TRUE(log.detaches.empty());

    // Idle again: the poll reads the slot from its next firing.
    countLocks();
    m.runSeconds(0.0051);
    EXPECT_GE(locksOnChannel0, 1u);
    EXPECT_FALSE(m.exi().locked(0));
}

TEST_F(Watchdog, WatchdogThatFindsTheLockBusyTriesAgainOneIntervalLater)
{
    const sim::Tick last = stallAfterBuffers(10);
    m.runUntil(last + kAppWatchdogTicks - 1000);
    m.exi().holdLock(0, kAppWatchdogTicks / 2);

    m.runUntil(last + kAppWatchdogTicks);
    EXPECT_TRUE(MICIsActive(0));
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), last + 2 * kAppWatchdogTicks);
    EXPECT_TRUE(mic->sampling());

    m.runUntil(last + 2 * kAppWatchdogTicks);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_FALSE(mic->sampling());
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
}

TEST_F(Watchdog, WatchdogOfADetachedSlotDoesNothing)
{
    const sim::Tick last = stallAfterBuffers(10);
    m.exi().remove(0);
    m.runSeconds(0.001);
    ASSERT_FALSE(MICIsAttached(0));
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));  // a removal cancels no alarm
    countLocks();
    m.runUntil(last + kAppWatchdogTicks + 1);
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(locksOnChannel0, 0u);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
    EXPECT_EQ(log.detaches.size(), 1u);
}

TEST_F(Watchdog, WatchdogArmedBeforeARemovalResetsTheRemountedMicrophone)
{
    const sim::Tick last = stallAfterBuffers(10);
    m.exi().remove(0);
    sim::Microphone &second = insert(0);
    RingMemory ring2{kRingBytes};
    mount(0, ring2);
    setParams(0, 64, 22050, 0);
    ASSERT_EQ(second.statusRegister(), 0x2800);
    ASSERT_LT(m.now(), last + kAppWatchdogTicks);

    m.runUntil(last + kAppWatchdogTicks);
    EXPECT_EQ(second.statusRegister(), 0x0000);
    s32 size = 0, rate = 0, gain = 0;
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(rate, 11025);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
}

// Both slots sampling; the watchdog of each stalled one resets its own microphone one
// interval after that slot's last buffer, and the other slot goes on capturing.
struct StallRow {
    const char *name;
    bool stalls[2];
};

void PrintTo(const StallRow &row, std::ostream *os) { *os << row.name; }

class WatchdogPerSlot : public Bench, public testing::WithParamInterface<StallRow> {
protected:
    RingMemory rings[2] = {RingMemory(kRingBytes), RingMemory(kRingBytes)};
};

TEST_P(WatchdogPerSlot, ResetsOnlyTheSlotThatStalled)
{
    const StallRow &row = GetParam();
    sim::Microphone *mics[2] = {&sampling(0, rings[0]), &sampling(1, rings[1])};
    ASSERT_TRUE(runBuffers(0, 20));
    ASSERT_TRUE(runBuffers(1, 20));
    std::size_t buffers[2] = {};
    sim::Tick last[2] = {};
    for (s32 chan = 0; chan < 2; ++chan) {
        if (row.stalls[chan])
            mics[chan]->setFault(Fault::Stall, true);
    }
    // A transfer already under way still lands.
    m.runSeconds(0.001);
    for (s32 chan = 0; chan < 2; ++chan) {
        buffers[chan] = log.count(log.txs, chan);
        for (const auto &e : log.txs)
            if (e.chan == chan)
                last[chan] = e.time;
    }

    for (s32 chan = 0; chan < 2; ++chan) {
        if (!row.stalls[chan])
            continue;
        SCOPED_TRACE(testing::Message() << "slot " << chan);
        m.runUntil(last[chan] + kAppWatchdogTicks - 1);
        EXPECT_TRUE(MICIsActive(chan));
        EXPECT_TRUE(mics[chan]->sampling());
        m.runUntil(last[chan] + kAppWatchdogTicks);
        EXPECT_FALSE(MICIsActive(chan));
        EXPECT_FALSE(mics[chan]->sampling());  // reset
    }
    m.runSeconds(0.01);

    for (s32 chan = 0; chan < 2; ++chan) {
        SCOPED_TRACE(testing::Message() << "slot " << chan);
        EXPECT_EQ(MICIsActive(chan), row.stalls[chan] ? FALSE : TRUE);
        EXPECT_EQ(mics[chan]->sampling(), !row.stalls[chan]);
        EXPECT_EQ(MICGetResultCode(chan), MIC_RESULT_READY);
        if (row.stalls[chan]) {
            EXPECT_EQ(log.count(log.txs, chan), buffers[chan]);
        } else {
            EXPECT_GT(log.count(log.txs, chan), buffers[chan] + 1000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, WatchdogPerSlot,
                         testing::Values(StallRow{"SlotA", {true, false}}, StallRow{"SlotB", {false, true}},
                                         StallRow{"BothSlots", {true, true}}),
                         [](const testing::TestParamInfo<StallRow> &info) { return std::string(info.param.name); });

// A slot that was never started holds a zero interval. Should its watchdog be armed (a
// decoded word shows sampling) while another device holds the lock, it must not fire
// again and again at the same instant: it waits a poll period between tries, and time
// goes on to the lock's release.
TEST_F(Watchdog, ZeroIntervalWatchdogWaitsAPollPeriodWhileTheLockIsBusy)
{
    ASSERT_EQ(cb().timeout.tv_sec, 0);
    ASSERT_EQ(cb().timeout.tv_nsec, 0);
    const sim::Tick hold = m.seconds(0.02);
    m.exi().holdLock(0, hold);
    const sim::Tick released = m.now() + hold;
    countLocks();
    const u32 level = IRQ_Disable();
    __MICUpdateStatus(0, 0x8000, FALSE);  // armed with the zero interval
    IRQ_Restore(level);

    m.runUntil(released - 1);
    EXPECT_TRUE(MICIsActive(0));
    // One try at once, then one per poll period; never a storm at one instant.
    EXPECT_LE(locksOnChannel0, 1 + hold / m.nanoseconds(5000000) + 1);
    m.runUntil(released + m.nanoseconds(5000000));
    EXPECT_FALSE(MICIsActive(0));  // the watchdog got the lock and reset the device
    EXPECT_FALSE(m.exi().locked(0));
}

// A device that gives the microphone's ID but answers none of its commands reads as
// 0xFFFF: sampling, even right after the watchdog's reset. The never-started slot's
// watchdog must not turn that into an endless storm at one instant.
TEST(WatchdogOfAnImpostor, ResetsAtAPollPeriodsPaceAndTimeGoesOn)
{
    sim::Machine m;
    MICInit();
    sim::insertDevice(m.exi(), 0, 0x0A000000);
    m.runSeconds(0.02);
    alignas(32) static s16 ring[6144];
    ASSERT_EQ(MICMountAsync(0, ring, sizeof(ring), nullptr, nullptr), MIC_RESULT_READY);
    std::size_t resets = 0;
    m.addObserver([&](const sim::CallInfo &c) { resets += c.call == sim::Call::EXI_Lock && c.inInterrupt; });
    const sim::Tick start = m.now();
    m.runSeconds(0.1);
    EXPECT_EQ(m.now() - start, m.seconds(0.1));
    EXPECT_TRUE(MICIsAttached(0));
    // One watchdog reset per poll period, give or take the first.
    EXPECT_LE(resets, 21u);
    EXPECT_GE(resets, 19u);
}

} // namespace
