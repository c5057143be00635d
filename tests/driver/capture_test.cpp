// The capture path (device interrupt, DMA into the ring, completion) and the ring
// functions readers use, on the bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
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

constexpr sim::Tick kAppWatchdogTicks = 33369723;  // 44,100 Hz, 32-byte buffers

// What a bench action does to the bus or the microphone at a chosen platform call.
enum class Action {
    None,
    Remove,    // the microphone is pulled out
    Drift,     // the microphone's configuration changes by itself
    HoldLock,  // another device of the channel takes the lock
    Deselect,  // the channel is deselected from under the driver
};

// Slot A sampling with the application's setting, a few buffers into the capture.
class Capture : public Bench {
protected:
    RingMemory ring{kRingBytes};
    sim::Microphone *mic = nullptr;

    void SetUp() override
    {
        Bench::SetUp();
        mic = &sampling(0, ring);
        // No API call installs it; the handler reports each interrupt's result through it.
        cb().exi_callback = CallbackLog::exi;
        ASSERT_TRUE(runBuffers(0, 10));
    }

    MICControlBlock &cb() { return __MICBlock[0]; }

    void perform(Action action)
    {
        switch (action) {
        case Action::None:
            break;
        case Action::Remove:
            m.exi().remove(0);
            break;
        case Action::Drift:
            mic->setFault(Fault::Drift, true);
            break;
        case Action::HoldLock:
            m.exi().holdLock(0, m.seconds(0.001));
            break;
        case Action::Deselect:
            EXI_Deselect(0);
            break;
        }
    }

    // At the next call of this kind on channel 0 in interrupt context.
    void at(sim::Call call, Action action)
    {
        if (action != Action::None)
            m.breakIn({.call = call, .chan = 0, .inInterrupt = true}, [this, action] { perform(action); });
    }

    // A status write queued on the sampling slot as an operation would queue it.
    void queueWrite(u32 word)
    {
        cb().status = word;
        cb().set_callback = __MICSetCallback;
        cb().attach_callback = CallbackLog::completion;
        cb().result_code = MIC_RESULT_BUSY;
    }

    bool runUntilNextInterrupt()
    {
        const std::size_t n = log.exis.size();
        return m.runUntil([&] { return log.exis.size() > n; }, m.seconds(0.01));
    }
};

// ---- the device interrupt ---------------------------------------------------------------

struct DeviceInterruptRow {
    const char *name;
    bool queueStop;      // a status write that clears the sampling flag is pending
    sim::Call at;
    Action action;
    s32 result;
    bool dma;            // a transfer was started
    int lockHolder;      // when the handler reports: -1 free, 0 the driver, 1 another device
};

void PrintTo(const DeviceInterruptRow &row, std::ostream *os) { *os << row.name; }

class DeviceInterrupt : public Capture, public testing::WithParamInterface<DeviceInterruptRow> {};

TEST_P(DeviceInterrupt, ReportsItsPathAndLeavesTheBusAsItSays)
{
    const DeviceInterruptRow &row = GetParam();
    struct Seen {
        std::uint64_t dmas;
        int holder;
        bool selected;
        u32 cur;
        bool watchdog;
    } seen{};
    const std::uint64_t dmas = m.exi().dmaCount(0);
    const u32 cur = cb().buff_ring_cur;
    log.onExi = [&](s32, s32) {
        seen = {m.exi().dmaCount(0), m.exi().lockHolder(0), m.exi().selected(0), cb().buff_ring_cur,
                m.alarms().pending(__timeout[0])};
        mic->setFault(Fault::Drift, false);
    };
    if (row.queueStop)
        queueWrite(0x1400);
    else if (row.action == Action::HoldLock)
        queueWrite(cb().last_status);  // an operation the busy lock cannot carry out
    at(row.at, row.action);

    ASSERT_TRUE(runUntilNextInterrupt());
    EXPECT_EQ(log.exis.back().result, row.result);
    EXPECT_EQ(seen.dmas - dmas, row.dma ? 1u : 0u);
    EXPECT_EQ(seen.holder, row.lockHolder);
    EXPECT_EQ(seen.selected, row.dma);
    EXPECT_EQ(seen.cur, cur);  // only a completed transfer moves the write offset
    EXPECT_FALSE(seen.watchdog);

    const bool pending = row.queueStop || row.action == Action::HoldLock;
    if (pending) {
        ASSERT_EQ(log.completions.size(), 1u);
        EXPECT_EQ(log.completions[0].result, row.result);
        EXPECT_EQ(log.completions[0].resultCode, MIC_RESULT_BUSY);
        EXPECT_GE(log.completions[0].time, log.exis.back().time);
        if (row.action != Action::Remove) {
            EXPECT_EQ(MICGetResultCode(0), row.result);
        }
    } else {
        EXPECT_TRUE(log.completions.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceInterrupt,
    testing::Values(
        DeviceInterruptRow{"LockBusy", false, sim::Call::EXI_Lock, Action::HoldLock, MIC_RESULT_FATAL_ERROR, false, 1},
        DeviceInterruptRow{"StatusReadFailed", false, sim::Call::EXI_Imm, Action::Remove, MIC_RESULT_NOCARD, false, -1},
        DeviceInterruptRow{"ConfigurationChanged", false, sim::Call::EXI_Lock, Action::Drift, MIC_RESULT_READY, false, -1},
        DeviceInterruptRow{"DmaStarted", false, sim::Call::EXI_Lock, Action::None, MIC_RESULT_READY, true, 0},
        DeviceInterruptRow{"DmaStartFailed", false, sim::Call::EXI_Dma, Action::Deselect, MIC_RESULT_NOCARD, false, -1},
        DeviceInterruptRow{"NoLongerActive", true, sim::Call::EXI_Probe, Action::None, MIC_RESULT_READY, false, -1},
        DeviceInterruptRow{"NoLongerActiveNoDevice", true, sim::Call::EXI_Probe, Action::Remove, MIC_RESULT_NOCARD, false, -1}),
    [](const testing::TestParamInfo<DeviceInterruptRow> &info) { return std::string(info.param.name); });

TEST_F(Capture, BusyLockAtTheInterruptLosesOneBufferAndCaptureGoesOn)
{
    const u32 cur = cb().buff_ring_cur;
    at(sim::Call::EXI_Lock, Action::HoldLock);
    ASSERT_TRUE(runUntilNextInterrupt());
    EXPECT_EQ(cb().buff_ring_cur, cur);
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    EXPECT_TRUE(MICIsActive(0));
    // The device announces its next buffer once the other device has let go.
    ASSERT_TRUE(runBuffers(0, 5));
    EXPECT_EQ(log.txs.back().result, MIC_RESULT_READY);
    EXPECT_TRUE(m.alarms().pending(__timeout[0]));
}

TEST_F(Capture, ChangedConfigurationStopsTheSlotWithoutATransfer)
{
    at(sim::Call::EXI_Lock, Action::Drift);
    log.onExi = [&](s32, s32) { mic->setFault(Fault::Drift, false); };
    const std::size_t buffers = log.txs.size();
    ASSERT_TRUE(runUntilNextInterrupt());
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_FALSE(mic->sampling());
    m.runSeconds(0.01);
    EXPECT_EQ(log.txs.size(), buffers);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);
}

// The microphone stops sampling by itself just before one of the capture path's checked
// reads: the fallen sampling flag is a changed configuration, so the device is reset and
// the slot goes back to idle, where the poll serves it and a new start takes it up again.
struct StopRow {
    const char *name;
    bool inCompletion;  // at the completion's read, else at the device interrupt's
};

void PrintTo(const StopRow &row, std::ostream *os) { *os << row.name; }

class MicrophoneStops : public Capture, public testing::WithParamInterface<StopRow> {
protected:
    // The status write that stops it, made inside the driver's exchange as the device
    // would see it.
    void stopAtTheNextRead()
    {
        m.breakIn({.call = sim::Call::EXI_Select, .chan = 0, .inInterrupt = true}, [] {
            u8 write[3] = {0x80, 0x14, 0x00};  // the application's setting, not sampling
            EXI_Select(0, 0, 4);
            EXI_Imm(0, write, 3, 1, nullptr);
            EXI_Sync(0);
            EXI_Deselect(0);
        });
    }
};

TEST_P(MicrophoneStops, ByItselfAndTheSlotGoesBackToIdle)
{
    const bool inCompletion = GetParam().inCompletion;
    if (inCompletion)
        log.onExi = [this](s32, s32) {
            log.onExi = nullptr;
            stopAtTheNextRead();
        };
    else
        stopAtTheNextRead();
    const std::size_t buffers = log.txs.size();
    const std::size_t reports = log.exis.size();
    const std::uint64_t dmas = m.exi().dmaCount(0);
    ASSERT_TRUE(m.runUntil([&] { return !MICIsActive(0); }, m.seconds(0.01)));

    EXPECT_EQ(log.exis.size(), reports + 1);
    EXPECT_EQ(log.exis.back().result, MIC_RESULT_READY);
    EXPECT_EQ(m.exi().dmaCount(0) - dmas, inCompletion ? 1u : 0u);
    EXPECT_EQ(log.txs.size(), buffers + (inCompletion ? 1 : 0));
    if (inCompletion) {
        EXPECT_EQ(log.txs.back().result, MIC_RESULT_READY);
    }
    EXPECT_EQ(mic->statusRegister(), 0x0000);  // reset, not just left stopped
    u32 status = 0xFFFF;
    EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x0000u);
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_READY);

    // Idle: the poll reads it, and nothing more is captured.
    std::size_t locks = 0;
    m.addObserver([&](const sim::CallInfo &c) { locks += c.call == sim::Call::EXI_Lock && c.chan == 0; });
    m.runSeconds(0.011);
    EXPECT_GE(locks, 2u);
    EXPECT_EQ(log.txs.size(), buffers + (inCompletion ? 1 : 0));

    setParams(0, 32, 44100, 15);
    start(0);
    EXPECT_TRUE(runBuffers(0, 10));
}

INSTANTIATE_TEST_SUITE_P(Reads, MicrophoneStops,
                         testing::Values(StopRow{"AtTheInterrupt", false}, StopRow{"AtTheCompletion", true}),
                         [](const testing::TestParamInfo<StopRow> &info) { return std::string(info.param.name); });

TEST_F(Capture, InterruptOnASlotThatIsNotActiveOnlyCancelsTheWatchdog)
{
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));
    std::size_t locks = 0;
    m.addObserver([&](const sim::CallInfo &c) { locks += c.call == sim::Call::EXI_Lock && c.chan == 0; });
    bool reached = false;
    // The handler's first step: the slot is taken for idle just before it looks.
    m.breakIn({.call = sim::Call::SYS_CancelAlarm, .inInterrupt = true}, [&] {
        cb().is_active = FALSE;
        reached = true;
    });
    const std::size_t reports = log.exis.size();
    ASSERT_TRUE(m.runUntil([&] { return reached; }, m.seconds(0.01)));
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(log.exis.size(), reports);
    EXPECT_FALSE(m.exi().locked(0));
}

// ---- the completion of a transfer ---------------------------------------------------------

struct CompletionRow {
    const char *name;
    sim::Call at;
    Action action;
    s32 result;
    bool watchdog;     // re-armed
    u32 errors;        // counted for this buffer, with the error flag always set
};

void PrintTo(const CompletionRow &row, std::ostream *os) { *os << row.name; }

class Completion : public Capture, public testing::WithParamInterface<CompletionRow> {};

TEST_P(Completion, ReportsItsPathToThePerBufferCallback)
{
    const CompletionRow &row = GetParam();
    mic->setFault(Fault::ErrorFlag, true);
    const u32 errors = MICGetErrorCount(0);
    const u32 cur = cb().buff_ring_cur;
    // Armed once the transfer runs, so the break-in lands in its completion.
    log.onExi = [&](s32, s32) { at(row.at, row.action); };
    struct Seen {
        u32 cur;
        int holder;
        bool watchdog;
        sim::Tick due;
        u32 errors;
    } seen{};
    log.onTx = [&](s32, s32) {
        seen = {cb().buff_ring_cur, m.exi().lockHolder(0), m.alarms().pending(__timeout[0]),
                m.alarms().dueTime(__timeout[0]).value_or(0), cb().error_count};
        mic->setFault(Fault::Drift, false);
    };

    ASSERT_TRUE(runBuffers(0, 1));
    EXPECT_EQ(log.txs.back().result, row.result);
    EXPECT_EQ(seen.cur, (cur + 32) % 12288);  // moved on, whatever followed
    EXPECT_EQ(seen.holder, -1);
    EXPECT_EQ(seen.watchdog, row.watchdog);
    if (row.watchdog) {
        EXPECT_EQ(seen.due, log.txs.back().time + kAppWatchdogTicks);
    }
    EXPECT_EQ(seen.errors - errors, row.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Completion,
    testing::Values(CompletionRow{"DeviceGoneAtTheDeselect", sim::Call::EXI_Deselect, Action::Remove, MIC_RESULT_NOCARD, false, 1},
                    CompletionRow{"StatusReadFailed", sim::Call::EXI_Imm, Action::Remove, MIC_RESULT_NOCARD, false, 1},
                    CompletionRow{"ConfigurationChanged", sim::Call::EXI_Deselect, Action::Drift, MIC_RESULT_READY, false, 1},
                    CompletionRow{"ProbeFindsNoDevice", sim::Call::EXI_Probe, Action::Remove, MIC_RESULT_READY, false, 2},
                    CompletionRow{"InOrder", sim::Call::EXI_Probe, Action::None, MIC_RESULT_READY, true, 2}),
    [](const testing::TestParamInfo<CompletionRow> &info) { return std::string(info.param.name); });

TEST_F(Capture, EveryBufferCountsTheErrorFlagOfBothStatusReads)
{
    mic->setFault(Fault::ErrorFlag, true);
    const u32 errors = MICGetErrorCount(0);
    ASSERT_TRUE(runBuffers(0, 50));
    EXPECT_EQ(MICGetErrorCount(0) - errors, 100u);
    mic->setFault(Fault::ErrorFlag, false);
    ASSERT_TRUE(runBuffers(0, 50));
    EXPECT_EQ(MICGetErrorCount(0) - errors, 100u);
}

TEST_F(Capture, PerBufferCallbackRunsWithTheBusFreeAndTheBufferComplete)
{
    std::vector<s32> left;
    std::vector<bool> locked;
    log.onTx = [&](s32 chan, s32) {
        left.push_back(MICGetSamplesLeft(chan, 0));
        locked.push_back(m.exi().locked(chan));
    };
    const u32 cur = cb().buff_ring_cur;
    ASSERT_TRUE(runBuffers(0, 3));
    EXPECT_EQ(left, (std::vector<s32>{s32(cur / 2 + 16), s32(cur / 2 + 32), s32(cur / 2 + 48)}));
    EXPECT_EQ(locked, (std::vector<bool>{false, false, false}));
}

// ---- the write offset and the DMA targets ----------------------------------------------------

class Ring : public Bench {
protected:
    RingMemory ring{kRingBytes};
    MICControlBlock &cb() { return __MICBlock[0]; }
};

TEST_F(Ring, WriteOffsetRunsThroughTheRingAndWrapsEvery384Buffers)
{
    // Invalidations since the previous DMA, at each DMA.
    std::vector<std::size_t> invalidationsPerDma;
    std::size_t invalidations = 0;
    m.addObserver([&](const sim::CallInfo &c) {
        if (c.call == sim::Call::DCInvalidateRange) {
            ++invalidations;
        } else if (c.call == sim::Call::EXI_Dma && c.chan == 0) {
            invalidationsPerDma.push_back(invalidations);
            invalidations = 0;
        }
    });
    m.cache().setLogging(true);
    std::vector<u32> offsets;
    log.onTx = [&](s32, s32) { offsets.push_back(cb().buff_ring_cur); };

    sampling(0, ring);
    s32 ringSize = 0;
    EXPECT_EQ(MICGetRingbuffsize(0, &ringSize), MIC_RESULT_READY);
    EXPECT_EQ(ringSize, 12288);
    ASSERT_TRUE(runBuffers(0, 2 * 384 + 3, 2.0));

    for (std::size_t k = 0; k < offsets.size(); ++k)
        ASSERT_EQ(offsets[k], (32 * (k + 1)) % 12288) << "after buffer " << k + 1;
    EXPECT_EQ(offsets[382], 12256u);
    EXPECT_EQ(offsets[383], 0u);

    const auto &targets = m.cache().log();
    ASSERT_GE(targets.size(), offsets.size());
    const auto base = reinterpret_cast<std::uintptr_t>(ring.buffer());
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        ASSERT_EQ(targets[k].start, base + (32 * k) % 12288) << "buffer " << k;
        ASSERT_EQ(targets[k].length, 32u);
    }
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 0u);
    for (std::size_t n : invalidationsPerDma)
        ASSERT_EQ(n, 1u);  // every DMA had its own invalidation first
    EXPECT_TRUE(ring.guardsIntact());
}

// ---- the ring functions -----------------------------------------------------------------------

class RingReader : public Ring {
protected:
    void SetUp() override
    {
        Bench::SetUp();
        insert(0);
        mount(0, ring);  // an idle slot: nothing moves the write offset but the test
        for (s32 i = 0; i < 6144; ++i)
            ring.buffer()[i] = s16(i);
    }
    void writePosition(s32 sample) { cb().buff_ring_cur = u32(sample * 2); }
};

TEST_F(RingReader, UpdateIndexWrapsOnceAtTheRingEnd)
{
    struct Row {
        s32 index, samples, result;
    };
    const Row rows[] = {{6128, 16, 0}, {6000, 200, 56}, {6000, 7000, 6856}, {0, 0, 0}, {6143, 1, 0}, {6144, 16, 16},
                        {100, 16, 116}};
    for (const Row &r : rows)
        EXPECT_EQ(MICUpdateIndex(0, r.index, r.samples), r.result) << r.index << " + " << r.samples;
    // Absurd arguments wrap as the console's 32-bit adder does, and never overflow.
    EXPECT_EQ(MICUpdateIndex(0, INT32_MAX, INT32_MAX), -2);
}

TEST_F(RingReader, SamplesLeftCountsUpToTheWritePosition)
{
    writePosition(100);
    EXPECT_EQ(MICGetSamplesLeft(0, 40), 60);
    EXPECT_EQ(MICGetSamplesLeft(0, 100), 0);
    EXPECT_EQ(MICGetSamplesLeft(0, 6000), 244);
    EXPECT_EQ(MICGetSamplesLeft(0, 6144), 100);  // the ring's end reads as its start
}

TEST_F(RingReader, GetSamplesCopiesAcrossTheEndAndStopsAtTheWritePosition)
{
    std::vector<s16> out(40, -1);
    writePosition(8);
    EXPECT_EQ(MICGetSamples(0, out.data(), 6128, 32), 8);
    for (s32 i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], 6128 + i);
    for (s32 i = 0; i < 8; ++i)
        EXPECT_EQ(out[16 + i], i);
    for (s32 i = 24; i < 40; ++i)
        EXPECT_EQ(out[i], -1) << i;  // stopped at the write position

    std::fill(out.begin(), out.end(), -1);
    writePosition(0);
    EXPECT_EQ(MICGetSamples(0, out.data(), 6128, 16), 6144);  // ends exactly at the ring's end
    for (s32 i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], 6128 + i);
    EXPECT_EQ(out[16], -1);

    // The index at the ring's end wraps to the start before it meets the write position.
    std::fill(out.begin(), out.end(), -1);
    EXPECT_EQ(MICGetSamples(0, out.data(), 6144, 16), 0);
    EXPECT_EQ(out[0], -1);

    std::fill(out.begin(), out.end(), -1);
    writePosition(8);
    EXPECT_EQ(MICGetSamples(0, out.data(), 6144, 4), 4);  // 6,144 reads from the start
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 3);

    std::fill(out.begin(), out.end(), -1);
    EXPECT_EQ(MICGetSamples(0, out.data(), 8, 16), 8);  // at the write position
    EXPECT_EQ(MICGetSamples(0, out.data(), 100, 0), 100);
    EXPECT_EQ(out[0], -1);
}

TEST_F(RingReader, TxCallbackIsReplacedOnlyOnAnAttachedSlot)
{
    __MICBlock[1].tx_callback = CallbackLog::completion;  // left over on a detached slot
    EXPECT_EQ(MICSetTxCallback(1, CallbackLog::tx), nullptr);
    EXPECT_EQ(__MICBlock[1].tx_callback, &CallbackLog::completion);

    EXPECT_EQ(MICSetTxCallback(0, CallbackLog::tx), nullptr);
    EXPECT_EQ(MICSetTxCallback(0, CallbackLog::exi), &CallbackLog::tx);
    EXPECT_EQ(MICSetTxCallback(0, nullptr), &CallbackLog::exi);
    EXPECT_EQ(MICSetTxCallback(0, CallbackLog::tx), nullptr);
}

TEST_F(RingReader, BadArgumentsAndDetachedSlotsGetMinusOne)
{
    s16 out[4] = {7, 7, 7, 7};
    for (s32 chan : {-1, 2, 1}) {  // slot B holds nothing
        SCOPED_TRACE(chan);
        EXPECT_EQ(MICUpdateIndex(chan, 0, 16), -1);
        EXPECT_EQ(MICGetSamplesLeft(chan, 0), -1);
        EXPECT_EQ(MICGetSamples(chan, out, 0, 4), -1);
        EXPECT_EQ(MICSetTxCallback(chan, CallbackLog::tx), nullptr);
    }
    EXPECT_EQ(MICUpdateIndex(0, -1, 16), -1);
    EXPECT_EQ(MICUpdateIndex(0, 0, -1), -1);
    EXPECT_EQ(MICGetSamplesLeft(0, -1), -1);
    EXPECT_EQ(MICGetSamples(0, nullptr, 0, 4), -1);
    EXPECT_EQ(MICGetSamples(0, out, -1, 4), -1);
    EXPECT_EQ(MICGetSamples(0, out, 0, -1), -1);
    EXPECT_EQ(out[0], 7);
}

TEST(RingBeforeInit, EveryRingFunctionRefuses)
{
    sim::Machine m;
    s16 out[4] = {7, 7, 7, 7};
    EXPECT_EQ(MICUpdateIndex(0, 0, 16), -1);
    EXPECT_EQ(MICGetSamplesLeft(0, 0), -1);
    EXPECT_EQ(MICGetSamples(0, out, 0, 4), -1);
    EXPECT_EQ(MICSetTxCallback(0, CallbackLog::tx), nullptr);
    EXPECT_EQ(out[0], 7);
}

// ---- no transfer outside the caller's ring ---------------------------------------------------

TEST_F(Ring, RingSmallerThanOneHardwareBufferIsNeverWrittenPast)
{
    // 96 bytes hold one 64-byte buffer (slot A) and no 128-byte one (slot B).
    RingMemory small[2] = {RingMemory(96), RingMemory(96)};
    const s32 hw[2] = {64, 128};
    sim::Microphone *mics[2] = {};
    for (s32 chan = 0; chan < 2; ++chan) {
        mics[chan] = &insert(chan);
        mount(chan, small[chan]);
        setParams(chan, hw[chan], 44100, 15);
        MICSetTxCallback(chan, CallbackLog::tx);
        start(chan);
        __MICBlock[chan].exi_callback = CallbackLog::exi;
    }
    m.runSeconds(0.05);

    for (s32 chan = 0; chan < 2; ++chan) {
        SCOPED_TRACE(chan);
        EXPECT_TRUE(small[chan].guardsIntact());
        const s32 ringBytes = 96 / hw[chan] * hw[chan];
        for (s32 i = ringBytes; i < 96; ++i)
            ASSERT_EQ(small[chan].bytes()[i], RingMemory::kPattern) << "byte " << i;  // never written
        EXPECT_FALSE(m.exi().locked(chan));
    }
    // The ring that holds a buffer captures into its one buffer, over and over.
    EXPECT_TRUE(MICIsActive(0));
    EXPECT_GT(log.count(log.txs, 0), 100u);
    for (const auto &e : log.txs)
        ASSERT_EQ(e.result, MIC_RESULT_READY);

    // The other gets no transfer at all: its interrupt reports it and lets the bus go,
    // and the watchdog resets the device, so the slot is idle again and can be unmounted.
    EXPECT_EQ(m.exi().dmaCount(1), 0u);
    EXPECT_EQ(log.count(log.txs, 1), 0u);
    EXPECT_GT(log.count(log.exis, 1), 0u);
    for (const auto &e : log.exis) {
        if (e.chan == 1) {
            ASSERT_EQ(e.result, MIC_RESULT_FATAL_ERROR);
        }
    }
    EXPECT_FALSE(MICIsActive(1));
    EXPECT_FALSE(mics[1]->sampling());
    EXPECT_EQ(MICGetResultCode(1), MIC_RESULT_READY);
    EXPECT_EQ(MICUnmount(1), MIC_RESULT_READY);
    EXPECT_FALSE(MICIsAttached(1));
}

// A 12,280-byte ring holds 383 buffers of 32 bytes (12,256), but only 95 of 128 (12,160).
// The slot samples 32-byte buffers until the write offset stands at 12,224, beyond the
// ring that 128-byte buffers leave.
class RingShrunkWhileSampling : public Ring {
protected:
    RingMemory ring12280{12280};
    sim::Microphone *mic = nullptr;
    std::vector<u32> offsets;  // the write offset after each buffer from the restart on

    void SetUp() override
    {
        Ring::SetUp();
        mic = &sampling(0, ring12280);
        ASSERT_TRUE(m.runUntil([&] { return cb().buff_ring_cur == 12224; }, m.seconds(1)));
        log.onTx = [this](s32, s32) { offsets.push_back(cb().buff_ring_cur); };
    }

    // The microphone loses its configuration and, once reset, comes back sampling with
    // 128-byte buffers: the slot stays active with the write offset beyond the new ring.
    // `restarted` runs once the device samples again, still inside the interrupt.
    void restartWith128ByteBuffers(std::function<void()> restarted = {})
    {
        mic->setFault(Fault::Drift, true);
        // The checked read, the reset, then the re-read: the device restarts just before it.
        m.breakIn({.call = sim::Call::EXI_Select, .chan = 0, .inInterrupt = true, .skip = 2}, [this, restarted] {
            mic->setFault(Fault::Drift, false);
            u8 write[3] = {0x80, 0xD4, 0x00};  // sampling, 128 bytes, 44,100 Hz, gain
            EXI_Select(0, 0, 4);
            EXI_Imm(0, write, 3, 1, nullptr);
            EXI_Sync(0);
            EXI_Deselect(0);
            this->restarted = true;
            if (restarted)
                restarted();
        });
        m.cache().setLogging(true);
    }

    bool restarted = false;
};

TEST_F(RingShrunkWhileSampling, CaptureStartsAgainAtTheRingStart)
{
    restartWith128ByteBuffers();
    ASSERT_TRUE(m.runUntil([&] { return offsets.size() >= 200; }, m.seconds(1)));

    ASSERT_TRUE(restarted);
    EXPECT_TRUE(MICIsActive(0));
    s32 size = 0;
    EXPECT_EQ(MICGetBuffsize(0, &size), MIC_RESULT_READY);
    EXPECT_EQ(size, 128);
    EXPECT_TRUE(ring12280.guardsIntact());
    const auto base = reinterpret_cast<std::uintptr_t>(ring12280.buffer());
    const auto &targets = m.cache().log();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front().start, base);  // the first 128-byte buffer lands at the start
    for (const auto &t : targets)
        ASSERT_LE(t.start + t.length, base + 12160);
    for (std::size_t k = 0; k < offsets.size(); ++k)
        ASSERT_EQ(offsets[k], (128 * (k + 1)) % 12160) << "after buffer " << k + 1;
    EXPECT_EQ(mic->overruns(), 0u);
}

TEST_F(RingShrunkWhileSampling, WriteOffsetStaysUntilTheBufferAtTheRingStartHasLanded)
{
    // The first transfer back at the ring's start fails to start: the channel is
    // deselected from under the driver at its DMA.
    restartWith128ByteBuffers([this] {
        m.breakIn({.call = sim::Call::EXI_Dma, .chan = 0, .inInterrupt = true}, [] { EXI_Deselect(0); });
    });
    cb().exi_callback = CallbackLog::exi;
    std::vector<s32> leftAtInterrupt;  // samples before the write position, seen by each report
    log.onExi = [&](s32 chan, s32) { leftAtInterrupt.push_back(MICGetSamplesLeft(chan, 0)); };
    ASSERT_TRUE(m.runUntil([&] { return log.exis.size() >= 3; }, m.seconds(1)));

    ASSERT_TRUE(restarted);
    // The restart itself, then the failed start, then the transfer that lands.
    EXPECT_EQ(log.exis[0].result, MIC_RESULT_READY);
    EXPECT_EQ(log.exis[1].result, MIC_RESULT_NOCARD);
    EXPECT_EQ(log.exis[2].result, MIC_RESULT_READY);
    EXPECT_EQ(leftAtInterrupt, (std::vector<s32>{6112, 6112, 6112}));
    ASSERT_TRUE(m.runUntil([&] { return offsets.size() >= 2; }, m.seconds(1)));
    EXPECT_EQ(offsets[0], 128u);
    EXPECT_EQ(offsets[1], 256u);
    EXPECT_TRUE(ring12280.guardsIntact());
}

// ---- sixty seconds of capture on both slots --------------------------------------------------

struct Setting {
    s32 bytes;
    s32 rate;
};

void PrintTo(const Setting &setting, std::ostream *os) { *os << setting.bytes << " bytes, " << setting.rate << " Hz"; }

class CaptureOnBothSlots : public Bench, public testing::WithParamInterface<Setting> {};

TEST_P(CaptureOnBothSlots, ReaderGetsEverySampleTheMicrophonesProduceInOrder)
{
    const Setting setting = GetParam();
    RingMemory rings[2] = {RingMemory(kRingBytes), RingMemory(kRingBytes)};
    std::deque<s16> produced[2];
    sim::Microphone *mics[2] = {};
    for (s32 chan = 0; chan < 2; ++chan) {
        sim::Microphone &mic = sim::insertMicrophone(m.exi(), chan);
        mic.setSource(noise(chan));
        mic.setSampleTap([&produced, chan](const s16 *s, std::size_t n) { produced[chan].insert(produced[chan].end(), s, s + n); });
        mics[chan] = &mic;
    }
    m.runSeconds(0.02);

    // The reader reads as the application does: one hardware buffer per call, from its
    // own index, then moves the index on.
    s32 index[2] = {0, 0};
    std::uint64_t compared[2] = {0, 0}, mismatches[2] = {0, 0}, shortReads[2] = {0, 0}, notReady[2] = {0, 0};
    log.onTx = [&](s32 chan, s32 result) {
        notReady[chan] += result != MIC_RESULT_READY;
        s32 bytes = 0;
        MICGetBuffsize(chan, &bytes);
        const s32 n = bytes / 2;
        s16 block[64];
        const s32 end = MICGetSamples(chan, block, index[chan], n);
        shortReads[chan] += end != index[chan] + n;
        index[chan] = MICUpdateIndex(chan, index[chan], n);
        for (s32 i = 0; i < n && !produced[chan].empty(); ++i) {
            mismatches[chan] += block[i] != produced[chan].front();
            produced[chan].pop_front();
            ++compared[chan];
        }
    };
    for (s32 chan = 0; chan < 2; ++chan) {
        mount(chan, rings[chan]);
        setParams(chan, setting.bytes, setting.rate, 15);
        MICSetTxCallback(chan, CallbackLog::tx);
    }
    for (s32 chan = 0; chan < 2; ++chan)
        start(chan);

    m.runSeconds(60);

    const std::uint64_t perBuffer = std::uint64_t(setting.bytes / 2);
    for (s32 chan = 0; chan < 2; ++chan) {
        SCOPED_TRACE(chan);
        const std::size_t calls = log.count(log.txs, chan);
        EXPECT_EQ(mismatches[chan], 0u);
        EXPECT_EQ(shortReads[chan], 0u);
        EXPECT_EQ(notReady[chan], 0u);
        EXPECT_EQ(compared[chan], calls * perBuffer);
        EXPECT_LE(produced[chan].size(), 2 * perBuffer);  // only what is still in the device
        EXPECT_EQ(mics[chan]->overruns(), 0u);
        // The transfer of the latest buffer may still be under way.
        const std::size_t inFlight = m.exi().selected(chan) ? 1 : 0;
        EXPECT_EQ(calls + inFlight, mics[chan]->buffersRead());
        EXPECT_EQ(calls + inFlight, m.exi().dmaCount(chan));
        EXPECT_LE(mics[chan]->buffersFilled() - mics[chan]->buffersRead(), 1u);
        EXPECT_GE(calls, std::size_t(59.9 * setting.rate / double(perBuffer)));
        EXPECT_EQ(MICGetErrorCount(chan), 0u);
        EXPECT_TRUE(MICIsActive(chan));
        EXPECT_TRUE(rings[chan].guardsIntact());
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, CaptureOnBothSlots,
                         testing::Values(Setting{32, 44100}, Setting{64, 44100}, Setting{128, 44100},
                                         Setting{32, 22050}, Setting{64, 22050}, Setting{128, 22050},
                                         Setting{32, 11025}, Setting{64, 11025}, Setting{128, 11025}),
                         [](const testing::TestParamInfo<Setting> &info) {
                             return std::to_string(info.param.bytes) + "Bytes" + std::to_string(info.param.rate) + "Hz";
                         });

} // namespace
