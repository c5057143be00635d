// Probe, mount, unmount and removal, driven through the MIC API against the simulated bus
// and microphone: what each call answers in each state of a slot, what it stores, which
// callbacks run in which order, and the bus work of a mount.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "machine.h"
#include "mic_fixture.h"

#include "mic.cpp"

namespace {

using mictest::CallbackLog;
using mictest::CallTrace;
using sim::Call;

constexpr s32 READY = MIC_RESULT_READY;
constexpr s32 BUSY = MIC_RESULT_BUSY;
constexpr s32 WRONGDEVICE = MIC_RESULT_WRONGDEVICE;
constexpr s32 NOCARD = MIC_RESULT_NOCARD;
constexpr s32 INVALID_STATE = MIC_RESULT_INVALID_STATE;
constexpr s32 FATAL_ERROR = MIC_RESULT_FATAL_ERROR;

// Field by field: a copy of the block need not copy its padding.
void expectSameBlock(const MICControlBlock &a, const MICControlBlock &b)
{
    EXPECT_EQ(a.result_code, b.result_code);
    EXPECT_EQ(a.is_attached, b.is_attached);
    EXPECT_EQ(a.is_active, b.is_active);
    EXPECT_EQ(a.thread_queue, b.thread_queue);
    EXPECT_EQ(a.exi_callback, b.exi_callback);
    EXPECT_EQ(a.tx_callback, b.tx_callback);
    EXPECT_EQ(a.detach_callback, b.detach_callback);
    EXPECT_EQ(a.attach_callback, b.attach_callback);
    EXPECT_EQ(a.mount_callback, b.mount_callback);
    EXPECT_EQ(a.set_callback, b.set_callback);
    EXPECT_EQ(a.last_status, b.last_status);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.error_count, b.error_count);
    EXPECT_EQ(a.hw_buff_size, b.hw_buff_size);
    EXPECT_EQ(a.sample_rate, b.sample_rate);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.buff_ring_base, b.buff_ring_base);
    EXPECT_EQ(a.buff_size, b.buff_size);
    EXPECT_EQ(a.buff_ring_size, b.buff_ring_size);
    EXPECT_EQ(a.buff_ring_cur, b.buff_ring_cur);
    EXPECT_EQ(a.button, b.button);
    EXPECT_EQ(a.last_button, b.last_button);
    EXPECT_EQ(a.button_time_delta, b.button_time_delta);
    EXPECT_EQ(a.button_time_last, b.button_time_last);
    EXPECT_EQ(a.timeout.tv_sec, b.timeout.tv_sec);
    EXPECT_EQ(a.timeout.tv_nsec, b.timeout.tv_nsec);
}

class Mount : public mictest::MicBench {
protected:
    // Long enough for a test to look at a waiting mount, short against the 5 ms poll.
    sim::Tick shortHold() const { return m.nanoseconds(1000000); }

    void startSampling(s32 chan)
    {
        ASSERT_EQ(MICStartAsync(chan, nullptr), READY);
        ASSERT_TRUE(m.runUntil([chan] { return MICIsActive(chan) == TRUE; }, m.seconds(0.02)));
    }
};

// ---- probe -----------------------------------------------------------------------------------

struct ProbeCase {
    const char *name;
    std::function<void(sim::Machine &)> arrange;
    s32 expected;
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public Mount, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, AnswersWhatTheSlotHoldsAndChangesNothing)
{
    MICInit();
    GetParam().arrange(m);
    const MICControlBlock before = __MICBlock[0];
    CallTrace trace(m);

    EXPECT_EQ(MICProbeEx(0), GetParam().expected);
    EXPECT_EQ(MICProbeEx(0), GetParam().expected);

    // The whole query runs masked.
    ASSERT_FALSE(trace.all().empty());
    EXPECT_EQ(trace.all().front().call, Call::IRQ_Disable);
    EXPECT_TRUE(trace.maskedBetween(1, trace.indexOf(Call::IRQ_Restore)));
    expectSameBlock(before, __MICBlock[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, Probe,
    ::testing::Values(
        ProbeCase{"Empty", [](sim::Machine &) {}, NOCARD},
        ProbeCase{"JustInserted", [](sim::Machine &m) { sim::insertMicrophone(m.exi(), 0); }, BUSY},
        ProbeCase{"Microphone",
                  [](sim::Machine &m) {
                      sim::insertMicrophone(m.exi(), 0);
                      m.runSeconds(0.02);
                  },
                  READY},
        ProbeCase{"IdReadsZero",
                  [](sim::Machine &m) {
                      sim::insertMicrophone(m.exi(), 0).setFault(sim::Microphone::Fault::IdBusy, true);
                      m.runSeconds(0.02);
                  },
                  BUSY},
        ProbeCase{"OtherDevice",
                  [](sim::Machine &m) {
                      sim::insertDevice(m.exi(), 0, 0x12345678);
                      m.runSeconds(0.02);
                  },
                  WRONGDEVICE},
        ProbeCase{"MicrophoneOtherDriversAttachment",
                  [](sim::Machine &m) {
                      sim::insertMicrophone(m.exi(), 0);
                      m.runSeconds(0.02);
                      m.exi().foreignAttach(0);
                  },
                  WRONGDEVICE},
        ProbeCase{"OtherDeviceOtherDriversAttachment",
                  [](sim::Machine &m) {
                      sim::insertDevice(m.exi(), 0, 0x0A000001);
                      m.runSeconds(0.02);
                      m.exi().foreignAttach(0);
                  },
                  WRONGDEVICE},
        ProbeCase{"PulledOut",
                  [](sim::Machine &m) {
                      sim::insertMicrophone(m.exi(), 0);
                      m.runSeconds(0.02);
                      m.exi().remove(0);
                  },
                  NOCARD}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Mount, ProbeOfAMountedSlotIsReadyWithoutReadingTheIdAlsoWhileSampling)
{
    mounted(0);
    CallTrace trace(m);
    EXPECT_EQ(MICProbeEx(0), READY);
    EXPECT_EQ(trace.count(Call::EXI_GetID), 0u);
    EXPECT_EQ(trace.count(Call::EXI_GetState), 0u);  // its own attachment is not another driver's

    startSampling(0);
    trace.clear();
    EXPECT_EQ(MICProbeEx(0), READY);
    EXPECT_EQ(trace.count(Call::EXI_GetID), 0u);
    EXPECT_TRUE(MICIsActive(0));
}

TEST_F(Mount, ProbeOfADeviceWhoseIdVanishesBeforeItIsReadIsBusy)
{
    insertMicrophone(0);
    MICInit();
    // Pulled out between the presence test and the ID read: no ID to be had.
    m.breakIn({.call = Call::EXI_GetID, .chan = 0}, [this] { m.exi().remove(0); });
    EXPECT_EQ(MICProbeEx(0), BUSY);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
    EXPECT_EQ(MICProbeEx(0), NOCARD);
}

TEST_F(Mount, ProbeWorksBeforeInitAndRefusesBadChannels)
{
    insertMicrophone(1);
    EXPECT_EQ(MICProbeEx(1), READY);
    EXPECT_EQ(MICProbeEx(0), NOCARD);
    for (s32 chan : {-1, 2, 0x7FFFFFFF}) {
        CallTrace trace(m);
        EXPECT_EQ(MICProbeEx(chan), FATAL_ERROR);
        EXPECT_TRUE(trace.all().empty());
    }
    MICInit();
    EXPECT_EQ(MICProbeEx(1), READY);
    EXPECT_EQ(MICProbeEx(2), FATAL_ERROR);
}

// ---- mount with the lock free ------------------------------------------------------------

TEST_F(Mount, MountWithTheLockFreeIsCompleteOnReturn)
{
    sim::Microphone &mic = insertMicrophone(0);
    mic.pressButton(0xF);
    MICInit();
    CallTrace trace(m);

    EXPECT_EQ(mount(0), READY);
    trace.pause();

    // The completion callback ran inside the call, on the caller's mask, before READY was stored.
    ASSERT_EQ(CallbackLog::events().size(), 1u);
    EXPECT_EQ(CallbackLog::events()[0], (mictest::CallbackEvent{'A', 0, READY, BUSY, true}));
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_FALSE(MICIsActive(0));

    // The device was reset and its status decoded.
    u32 status = 0xFFFF, button = 0xFF;
    s32 size = 0, rate = 0, gain = 0, ring = 0;
    ASSERT_EQ(MICGetStatus(0, &status), READY);
    EXPECT_EQ(status, 0x01E0u);
    ASSERT_EQ(MICGetParams(0, &size, &rate, &gain), READY);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(rate, 11025);
    EXPECT_EQ(gain, 0);
    ASSERT_EQ(MICGetRingbuffsize(0, &ring), READY);
    EXPECT_EQ(ring, 12288);
    ASSERT_EQ(MICGetButton(0, &button), READY);
    EXPECT_EQ(button, 0u);  // not sampled yet

    // The bus: attached with the removal handler, the device interrupt handler registered,
    // the lock given back.
    EXPECT_TRUE(m.exi().attached(0));
    EXPECT_EQ(m.exi().exiCallback(0), &__MICExiHandler);
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_FALSE(m.exi().selected(0));
    EXPECT_EQ(__MICBlock[0].mount_callback, nullptr);
    EXPECT_TRUE(m.interruptsEnabled());

    // The bus work in order: the set-up, the lock request, the mount proper.
    EXPECT_EQ(mictest::callNames(trace.withoutMasking()),
              mictest::callNames({Call::EXI_GetState, Call::EXI_Attach, Call::EXI_RegisterEXICallback, Call::EXI_Lock,
                                  Call::EXI_GetID, Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Deselect,
                                  Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Imm, Call::EXI_Sync,
                                  Call::EXI_Deselect, Call::gettick, Call::EXI_Probe, Call::EXI_RegisterEXICallback,
                                  Call::EXI_Unlock}));
    // The set-up runs masked, the lock is asked for unmasked, and the mount proper stays
    // masked from the ID read until the lock is given back.
    EXPECT_TRUE(trace.all()[0].irqEnabled);
    EXPECT_TRUE(trace.maskedBetween(trace.indexOf(Call::EXI_GetState), trace.indexOf(Call::EXI_RegisterEXICallback)));
    EXPECT_TRUE(trace.all()[trace.indexOf(Call::EXI_Lock)].irqEnabled);
    EXPECT_TRUE(trace.maskedBetween(trace.indexOf(Call::EXI_GetID), trace.indexOf(Call::EXI_Unlock)));
}

TEST_F(Mount, ButtonStaysZeroUntilASamplingTenThousandTicksAfterTheMount)
{
    sim::Microphone &mic = insertMicrophone(0);
    mic.pressButton(0x5);
    MICInit();
    m.setCallCost(0);
    ASSERT_EQ(mount(0), READY);
    u32 button = 0xFF;
    __MICUpdateButton(0);
    ASSERT_EQ(MICGetButton(0, &button), READY);
    EXPECT_EQ(button, 0u);
    m.runFor(9999);
    __MICUpdateButton(0);
    ASSERT_EQ(MICGetButton(0, &button), READY);
    EXPECT_EQ(button, 0u);
    m.runFor(1);
    __MICUpdateButton(0);
    ASSERT_EQ(MICGetButton(0, &button), READY);
    EXPECT_EQ(button, 0x0Au);
}

TEST_F(Mount, MountOfAWrongDeviceFailsStoringTheCodeBeforeTheCallbackRuns)
{
    sim::insertDevice(m.exi(), 0, 0x0A000001);
    settle();
    MICInit();
    CallTrace trace(m);

    EXPECT_EQ(mount(0), WRONGDEVICE);

    // Stored first, then the completion callback, still masked.
    ASSERT_EQ(CallbackLog::events().size(), 1u);
    EXPECT_EQ(CallbackLog::events()[0], (mictest::CallbackEvent{'A', 0, WRONGDEVICE, WRONGDEVICE, false}));
    EXPECT_EQ(MICGetResultCode(0), WRONGDEVICE);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().attached(0));
    EXPECT_EQ(m.exi().exiCallback(0), nullptr);
    EXPECT_FALSE(m.exi().locked(0));

    // The lock goes back before the slot is detached.
    EXPECT_LT(trace.indexOf(Call::EXI_Unlock), trace.indexOf(Call::EXI_Detach));
    EXPECT_EQ(trace.count(Call::EXI_Select), 0u);

    // Never mounted, so pulling the device out calls nothing.
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_EQ(CallbackLog::summary(), "A-2");
}

// The microphone goes at each step of the mount's bus work.
struct VanishCase {
    const char *name;
    sim::CallMatch at;
};

void PrintTo(const VanishCase &c, std::ostream *os) { *os << c.name; }

class MountLosesTheDevice : public Mount, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(MountLosesTheDevice, FailsWithNocardAndLeavesTheSlotDetached)
{
    insertMicrophone(0);
    MICInit();
    m.breakIn(GetParam().at, [this] { m.exi().remove(0); });

    EXPECT_EQ(mount(0), NOCARD);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
    m.runSeconds(0.01);  // the removal interrupt, wherever it lands, finds nothing to do

    EXPECT_EQ(CallbackLog::summary(), "A-3");
    EXPECT_EQ(CallbackLog::events()[0].codeInside, NOCARD);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(MICGetErrorCount(0), 0u);
    EXPECT_FALSE(m.exi().attached(0));
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_FALSE(m.exi().selected(0));
    EXPECT_EQ(m.exi().exiCallback(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MountLosesTheDevice,
    ::testing::Values(VanishCase{"BeforeTheIdRead", {.call = Call::EXI_GetID, .chan = 0}},
                      VanishCase{"DuringTheReset", {.call = Call::EXI_Deselect, .chan = 0}},
                      VanishCase{"DuringTheStatusRead", {.call = Call::EXI_Deselect, .chan = 0, .skip = 1}},
                      VanishCase{"BeforeTheLastPresenceTest", {.call = Call::EXI_Probe, .chan = 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- refusals --------------------------------------------------------------------------------

TEST_F(Mount, RefusalsStoreTheirCodeAndKeepNoCallbacks)
{
    MICInit();
    CallTrace trace(m);

    // Nothing in the slot: the attach refuses.
    EXPECT_EQ(mount(0), NOCARD);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);

    // Inserted but not identified yet: the attach refuses too.
    sim::insertMicrophone(m.exi(), 0);
    EXPECT_EQ(mount(0), NOCARD);

    // Another driver's attachment is found before the attach is tried.
    settle();
    m.exi().foreignAttach(0);
    trace.clear();
    EXPECT_EQ(mount(0), WRONGDEVICE);
    EXPECT_EQ(MICGetResultCode(0), WRONGDEVICE);
    EXPECT_EQ(trace.count(Call::EXI_Attach), 0u);
    EXPECT_EQ(trace.count(Call::EXI_Lock), 0u);

    m.exi().foreignDetach(0);
    EXPECT_EQ(__MICBlock[0].detach_callback, nullptr);
    EXPECT_EQ(__MICBlock[0].attach_callback, nullptr);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_TRUE(CallbackLog::events().empty());

    // And the slot mounts once the way is clear.
    EXPECT_EQ(mount(0), READY);
}

TEST_F(Mount, MountOfAMountedSlotIsInvalidStateAndTheSlotStaysMounted)
{
    mounted(0);
    const EXICallback handler = m.exi().exiCallback(0);
    EXPECT_EQ(MICMountAsync(0, memory.at(0, 8), 300, CallbackLog::attach, CallbackLog::attach), INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), INVALID_STATE);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_EQ(m.exi().exiCallback(0), handler);
    EXPECT_EQ(__MICBlock[0].buff_ring_base, memory.at(0));
    EXPECT_EQ(__MICBlock[0].detach_callback, &CallbackLog::detach);
    EXPECT_TRUE(CallbackLog::events().empty());
    EXPECT_EQ(MICUnmount(0), READY);
}

TEST_F(Mount, MountOfASlotWithAPendingOperationIsBusyAndChangesNothing)
{
    mounted(0);
    ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::attach), READY);
    const MICControlBlock before = __MICBlock[0];

    EXPECT_EQ(MICMountAsync(0, memory.at(1), 4000, nullptr, nullptr), BUSY);
    expectSameBlock(before, __MICBlock[0]);

    // The pending operation completes with its own callback.
    m.runSeconds(0.006);
    EXPECT_EQ(CallbackLog::summary(), "A0");
    EXPECT_EQ(MICGetResultCode(0), READY);
}

TEST_F(Mount, MountOfASamplingSlotIsInvalidState)
{
    mounted(0);
    startSampling(0);
    EXPECT_EQ(mount(0), INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), INVALID_STATE);
    EXPECT_TRUE(MICIsActive(0));
    EXPECT_TRUE(MICIsAttached(0));
}

TEST_F(Mount, MountBeforeInitOrOnABadChannelIsFatalAndStoresNothing)
{
    insertMicrophone(0);
    CallTrace trace(m);
    EXPECT_EQ(mount(0), FATAL_ERROR);
    EXPECT_TRUE(trace.all().empty());
    MICInit();
    for (s32 chan : {-1, 2}) {
        EXPECT_EQ(MICMountAsync(chan, memory.at(0), mictest::kRingBytes, nullptr, nullptr), FATAL_ERROR);
        EXPECT_EQ(MICUnmount(chan), FATAL_ERROR);
    }
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_EQ(MICGetResultCode(1), NOCARD);
}

// ---- mount with the lock busy -------------------------------------------------------------

TEST_F(Mount, MountWaitingForTheLockCompletesInsideTheReleasingPartysUnlock)
{
    insertMicrophone(0);
    MICInit();
    ASSERT_EQ(EXI_Lock(0, 1, nullptr), 1);  // the test is another device of the channel

    EXPECT_EQ(mount(0), READY);
    EXPECT_EQ(MICGetResultCode(0), BUSY);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_TRUE(m.exi().attached(0));
    EXPECT_EQ(__MICBlock[0].mount_callback, &__MICMountCallback);
    EXPECT_TRUE(CallbackLog::events().empty());

    // While it waits: another mount is busy, an unmount finds nothing mounted.
    EXPECT_EQ(mount(0), BUSY);
    EXPECT_EQ(MICUnmount(0), NOCARD);
    EXPECT_EQ(MICGetResultCode(0), BUSY);

    CallTrace trace(m);
    EXPECT_EQ(EXI_Unlock(0), 1);

    // By the time the release returns the slot is mounted; the callback ran masked, inside it.
    ASSERT_EQ(CallbackLog::events().size(), 1u);
    EXPECT_EQ(CallbackLog::events()[0], (mictest::CallbackEvent{'A', 0, READY, BUSY, false}));
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_EQ(m.exi().exiCallback(0), &__MICExiHandler);
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_EQ(__MICBlock[0].mount_callback, nullptr);
    EXPECT_EQ(trace.all().front().call, Call::EXI_Unlock);
    EXPECT_GE(trace.indexOf(Call::EXI_GetID), 0);
    EXPECT_TRUE(trace.maskedBetween(1, static_cast<int>(trace.all().size()) - 1));
}

TEST_F(Mount, MountContinuationThatFindsTheLockTakenAgainGoesOnWaiting)
{
    insertMicrophone(0);
    MICInit();
    ASSERT_EQ(EXI_Lock(0, 1, nullptr), 1);  // the test is another device of the channel
    EXPECT_EQ(mount(0), READY);

    // Between the release and the continuation's own request, the other device takes the
    // lock back.
    m.breakIn({.call = Call::EXI_Lock, .chan = 0}, [] { ASSERT_EQ(EXI_Lock(0, 1, nullptr), 1); });
    EXPECT_EQ(EXI_Unlock(0), 1);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
    EXPECT_EQ(MICGetResultCode(0), BUSY);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(m.exi().lockHolder(0), 1);
    EXPECT_EQ(__MICBlock[0].mount_callback, &__MICMountCallback);
    EXPECT_TRUE(CallbackLog::events().empty());

    // The next release finishes the mount.
    EXPECT_EQ(EXI_Unlock(0), 1);
    EXPECT_EQ(CallbackLog::summary(), "A0");
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().locked(0));
}

TEST_F(Mount, MountWaitingForABenchHoldCompletesWhenTheHoldEnds)
{
    insertMicrophone(0);
    MICInit();
    m.exi().holdLock(0, shortHold());
    const sim::Tick release = m.now() + shortHold();

    EXPECT_EQ(mount(0), READY);
    ASSERT_TRUE(m.runUntil([] { return !CallbackLog::events().empty(); }, m.seconds(0.01)));
    EXPECT_EQ(m.now(), release);
    EXPECT_EQ(CallbackLog::summary(), "A0");
    EXPECT_FALSE(CallbackLog::events()[0].irqEnabled);
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_TRUE(MICIsAttached(0));
}

TEST_F(Mount, MountWaitingForTheLockEndsNocardWhenTheMicrophoneIsGoneAtTheRelease)
{
    insertMicrophone(0);
    MICInit();
    m.exi().holdLock(0, shortHold());
    EXPECT_EQ(mount(0), READY);

    // Pulled out while waiting: nothing happens until the lock comes free.
    m.exi().remove(0);
    m.runFor(shortHold() / 2);
    EXPECT_TRUE(CallbackLog::events().empty());
    EXPECT_EQ(MICGetResultCode(0), BUSY);

    m.runFor(shortHold());
    EXPECT_EQ(CallbackLog::summary(), "A-3");
    EXPECT_EQ(CallbackLog::events()[0].codeInside, NOCARD);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_EQ(__MICBlock[0].mount_callback, nullptr);

    // A fresh microphone mounts again.
    CallbackLog::clear();
    insertMicrophone(0);
    EXPECT_EQ(mount(0), READY);
    EXPECT_EQ(CallbackLog::summary(), "A0");
}

TEST_F(Mount, MountWaitingForTheLockFailsLikeAnyMountForAWrongDevice)
{
    sim::insertDevice(m.exi(), 0, 0x12345678);
    settle();
    MICInit();
    m.exi().holdLock(0, shortHold());
    EXPECT_EQ(mount(0), READY);
    m.runFor(2 * shortHold());
    EXPECT_EQ(CallbackLog::summary(), "A-2");
    EXPECT_EQ(CallbackLog::events()[0].codeInside, WRONGDEVICE);
    EXPECT_EQ(MICGetResultCode(0), WRONGDEVICE);
    EXPECT_FALSE(m.exi().attached(0));
}

// ---- removal --------------------------------------------------------------------------------

struct RemovalCase {
    const char *name;
    std::function<void(Mount &)> arrange;  // from a mounted, idle slot
    const char *callbacks;                  // in order, each with its result
};

void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.name; }

class Removal : public Mount, public ::testing::WithParamInterface<RemovalCase> {
public:
    using Mount::startSampling;
};

TEST_P(Removal, DetachesTheSlotAndTellsThePendingOperationThenTheOwner)
{
    mounted(0);
    GetParam().arrange(*this);
    CallbackLog::clear();

    m.exi().remove(0);
    m.runSeconds(0.001);  // past a transfer in flight, whose deselect lets the removal in

    EXPECT_EQ(CallbackLog::summary(), GetParam().callbacks);
    for (const mictest::CallbackEvent &e : CallbackLog::events()) {
        EXPECT_EQ(e.codeInside, NOCARD);
        EXPECT_FALSE(e.irqEnabled);
    }
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_EQ(MICGetErrorCount(0), 0u);
    EXPECT_EQ(m.exi().exiCallback(0), nullptr);
    EXPECT_EQ(__MICBlock[0].attach_callback, nullptr);
    EXPECT_EQ(__MICBlock[0].detach_callback, nullptr);

    // Nothing more, ever: the pending write is never carried out, the poll skips the slot.
    m.runSeconds(0.05);
    EXPECT_EQ(CallbackLog::summary(), GetParam().callbacks);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_EQ(MICUnmount(0), NOCARD);
}

INSTANTIATE_TEST_SUITE_P(
    States, Removal,
    ::testing::Values(
        RemovalCase{"MountedIdle", [](Mount &) { __MICBlock[0].error_count = 5; }, "D-3"},
        RemovalCase{"SetPending",
                    [](Mount &) { ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, CallbackLog::attach), READY); },
                    "A-3 D-3"},
        RemovalCase{"StartPending", [](Mount &) { ASSERT_EQ(MICStartAsync(0, CallbackLog::attach), READY); },
                    "A-3 D-3"},
        RemovalCase{"PendingWithoutCompletionCallback",
                    [](Mount &) { ASSERT_EQ(MICSetParamsAsync(0, 64, 11025, 0, nullptr), READY); }, "D-3"},
        RemovalCase{"Active",
                    [](Mount &t) {
                        MICSetTxCallback(0, nullptr);
                        static_cast<Removal &>(t).startSampling(0);
                        __MICBlock[0].error_count = 3;
                    },
                    "D-3"}),
    [](const auto &info) { return std::string(info.param.name); });

// A slot pulled out in the middle of something and mounted again with a fresh microphone:
// nothing of the earlier life reaches the new one.
struct EarlierLifeCase {
    const char *name;
    std::function<void()> arrange;  // on the first microphone, mounted and idle
};

void PrintTo(const EarlierLifeCase &c, std::ostream *os) { *os << c.name; }

class RemountAfterARemoval : public Mount, public ::testing::WithParamInterface<EarlierLifeCase> {};

TEST_P(RemountAfterARemoval, LeavesNothingOfTheEarlierLife)
{
    mounted(0);
    GetParam().arrange();
    m.exi().remove(0);  // before any poll could carry out what was queued
    sim::Microphone &second = insertMicrophone(0);
    ASSERT_EQ(mount(0), READY);
    CallbackLog::clear();

    // No poll writes a word the new microphone was never given.
    m.runSeconds(0.02);
    EXPECT_EQ(second.statusRegister(), 0x0000);
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_TRUE(CallbackLog::events().empty());

    // Started without a per-buffer callback of its own, it captures and calls none.
    ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, nullptr), READY);
    m.runSeconds(0.006);
    ASSERT_EQ(second.statusRegister(), 0x1400);
    startSampling(0);
    m.runSeconds(0.01);
    EXPECT_GT(second.buffersRead(), 20u);
    EXPECT_TRUE(CallbackLog::events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pending, RemountAfterARemoval,
    ::testing::Values(
        EarlierLifeCase{"PerBufferCallback", [] { MICSetTxCallback(0, CallbackLog::tx); }},
        EarlierLifeCase{"ParameterWrite",
                        [] { ASSERT_EQ(MICSetParamsAsync(0, 64, 22050, 15, CallbackLog::attach), READY); }},
        EarlierLifeCase{"StartWrite", [] { ASSERT_EQ(MICStartAsync(0, CallbackLog::attach), READY); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Mount, RemovalOfADetachedSlotDoesNothing)
{
    insertMicrophone(0);
    MICInit();
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(CallbackLog::events().empty());
    EXPECT_EQ(MICGetResultCode(0), NOCARD);

    // Unmounted first: the detach callback is not called either.
    mounted(0);
    ASSERT_EQ(MICUnmount(0), READY);
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(CallbackLog::events().empty());
}

TEST_F(Mount, RemovalOfOneSlotLeavesTheOtherMounted)
{
    mounted(0);
    CallbackLog::clear();
    ASSERT_EQ(mount(1), NOCARD);
    insertMicrophone(1);
    ASSERT_EQ(mount(1), READY);
    CallbackLog::clear();
    m.exi().remove(1);
    m.runFor(100);
    EXPECT_EQ(CallbackLog::summary(), "D-3");
    EXPECT_EQ(CallbackLog::events()[0].chan, 1);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_EQ(MICGetResultCode(0), READY);
}

// ---- unmount --------------------------------------------------------------------------------

TEST_F(Mount, UnmountOfAnIdleSlotDetachesItWithoutCallbacks)
{
    mounted(0);
    __MICBlock[0].error_count = 5;  // as a watchdog reset leaves a slot whose device had errors
    CallTrace trace(m);
    EXPECT_EQ(MICUnmount(0), READY);
    EXPECT_TRUE(CallbackLog::events().empty());
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_EQ(MICGetErrorCount(0), 0u);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().attached(0));
    EXPECT_EQ(m.exi().exiCallback(0), nullptr);
    // The device-interrupt callback goes, then the attachment, both masked.
    EXPECT_EQ(mictest::callNames(trace.withoutMasking()),
              mictest::callNames({Call::EXI_RegisterEXICallback, Call::EXI_Detach}));
    EXPECT_TRUE(trace.maskedBetween(trace.indexOf(Call::EXI_RegisterEXICallback), trace.indexOf(Call::EXI_Detach)));
    EXPECT_TRUE(m.interruptsEnabled());
    EXPECT_EQ(MICUnmount(0), NOCARD);

    // Pulled out afterwards: no detach callback.
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(CallbackLog::events().empty());

    // The slot can be mounted again.
    insertMicrophone(0);
    EXPECT_EQ(mount(0), READY);
}

TEST_F(Mount, UnmountRefusalsStoreNothing)
{
    MICInit();
    EXPECT_EQ(MICUnmount(0), NOCARD);  // detached
    EXPECT_EQ(MICGetResultCode(0), NOCARD);

    mounted(0);
    ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, CallbackLog::attach), READY);
    EXPECT_EQ(MICUnmount(0), BUSY);
    EXPECT_EQ(MICGetResultCode(0), BUSY);
    EXPECT_EQ(__MICBlock[0].attach_callback, &CallbackLog::attach);
    m.runSeconds(0.006);
    EXPECT_EQ(CallbackLog::summary(), "A0");

    startSampling(0);
    const s32 code = MICGetResultCode(0);
    EXPECT_EQ(MICUnmount(0), INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), code);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_TRUE(MICIsActive(0));
}

TEST_F(Mount, RemovalBetweenTheTakeAndTheDetachOfAnUnmount)
{
    mounted(0);
    // The unmount's second masked section: the removal comes in just before it.
    m.breakIn({.call = Call::IRQ_Disable, .skip = 1}, [this] { m.exi().remove(0); });
    EXPECT_EQ(MICUnmount(0), READY);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
    EXPECT_EQ(CallbackLog::summary(), "D-3");
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
}

// ---- the capture ring ------------------------------------------------------------------------

struct RingCase {
    std::size_t offset;  // bytes past a 32-byte boundary
    s32 size;
    u32 status;          // buffer-size code decoded after the mount
    std::size_t base;    // ring start, bytes into the caller's buffer
    u32 usable;
    s32 ring;
};

TEST_F(Mount, RingStartsAlignedAndHoldsWholeHardwareBuffersWithinTheCallersBuffer)
{
    insertMicrophone(0);
    MICInit();
    const RingCase cases[] = {
        {8, 300, 0x0000, 24, 276, 256},        {8, 300, 0x2000, 24, 276, 256},
        {8, 300, 0x4000, 24, 276, 256},        {0, 300, 0x0000, 0, 300, 288},
        {0, 12288, 0x0000, 0, 12288, 12288},   {0, 12288, 0x4000, 0, 12288, 12288},
        {8, 12288, 0x0000, 24, 12264, 12256},  {16, 12288, 0x0000, 16, 12272, 12256},
        {24, 12288, 0x0000, 8, 12280, 12256},  {30, 12288, 0x4000, 2, 12286, 12160},
        {8, 20, 0x0000, 24, 0, 0},             {8, 24, 0x0000, 24, 0, 0},
        {8, -5, 0x0000, 24, 0, 0},
    };
    for (const RingCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", size " << c.size << std::hex << ", word 0x"
                                        << c.status);
        s16 *buffer = memory.at(0, c.offset);
        ASSERT_EQ(MICMountAsync(0, buffer, c.size, nullptr, nullptr), READY);
        __MICUpdateStatus(0, c.status, FALSE);
        const MICControlBlock &cb = __MICBlock[0];
        EXPECT_EQ(reinterpret_cast<u8 *>(cb.buff_ring_base), reinterpret_cast<u8 *>(buffer) + c.base);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cb.buff_ring_base) % 32, 0u);
        EXPECT_EQ(cb.buff_size, c.usable);
        EXPECT_EQ(cb.buff_ring_cur, 0u);
        s32 ring = -1;
        ASSERT_EQ(MICGetRingbuffsize(0, &ring), READY);
        EXPECT_EQ(ring, c.ring);
        if (ring > 0) {
            EXPECT_LE(c.base + static_cast<std::size_t>(ring), static_cast<std::size_t>(c.size));
        }
        ASSERT_EQ(MICUnmount(0), READY);
    }
}

// ---- the completion callback of a successful mount against a removal ------------------------

// The removal comes in somewhere between the end of the mount's masked section and the
// store of READY. Whichever of the mount and the removal handler finds the completion
// callback calls it; it never runs twice, and the slot ends NOCARD.
struct RaceCase {
    const char *name;
    int restoresAfterUnlock;  // the removal is raised at this IRQ_Restore (1st: the mount's own)
    bool atDisable;           // or at the IRQ_Disable that follows it
    const char *callbacks;
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class MountRace : public Mount, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(MountRace, EachCallbackRunsAtMostOnce)
{
    const RaceCase &c = GetParam();
    insertMicrophone(0);
    MICInit();
    m.breakIn({.call = Call::EXI_Unlock, .chan = 0}, [this, &c] {
        if (c.atDisable)
            m.breakIn({.call = Call::IRQ_Disable, .skip = static_cast<std::uint64_t>(c.restoresAfterUnlock - 1)},
                      [this] { m.exi().remove(0); });
        else
            m.breakIn({.call = Call::IRQ_Restore, .skip = static_cast<std::uint64_t>(c.restoresAfterUnlock - 1)},
                      [this] { m.exi().remove(0); });
    });

    EXPECT_EQ(mount(0), READY);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
    m.runSeconds(0.01);

    EXPECT_EQ(CallbackLog::summary(), c.callbacks);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(m.exi().exiCallback(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, MountRace,
    ::testing::Values(
        // Delivered at the restore that ends the mount's masked section: the removal
        // handler finds the callback first.
        RaceCase{"AtTheMountsRestore", 1, false, "A-3 D-3"},
        // Delivered just before the callback is taken.
        RaceCase{"BeforeTheCallbackIsTaken", 1, true, "A-3 D-3"},
        // Delivered once the callback is taken: the mount calls it, the handler only the
        // detach callback; READY is not stored over the removal's NOCARD.
        RaceCase{"AfterTheCallbackIsTaken", 2, false, "D-3 A0"},
        // After the callback has run: the result code alone is left to settle.
        RaceCase{"BeforeReadyIsStored", 2, true, "A0 D-3"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the state tables -----------------------------------------------------------------------

// One slot through its life: each call answers as its state says, and lands in the next.
TEST_F(Mount, ASlotThroughItsStates)
{
    MICInit();
    // detached: unmount answers NOCARD, mount refused for want of a device
    EXPECT_EQ(MICUnmount(0), NOCARD);
    EXPECT_EQ(mount(0), NOCARD);

    // detached -> mounted idle
    insertMicrophone(0);
    EXPECT_EQ(MICProbeEx(0), READY);
    EXPECT_EQ(mount(0), READY);
    EXPECT_EQ(MICGetResultCode(0), READY);

    // mounted idle -> mounted idle (refused mount)
    EXPECT_EQ(mount(0), INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), INVALID_STATE);

    // mounted idle -> set pending -> mounted idle
    ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, nullptr), READY);
    EXPECT_EQ(mount(0), BUSY);
    EXPECT_EQ(MICUnmount(0), BUSY);
    m.runSeconds(0.006);
    EXPECT_EQ(MICGetResultCode(0), READY);

    // mounted idle -> active
    startSampling(0);
    EXPECT_EQ(mount(0), INVALID_STATE);
    EXPECT_EQ(MICGetResultCode(0), INVALID_STATE);
    EXPECT_EQ(MICUnmount(0), INVALID_STATE);
    EXPECT_EQ(MICProbeEx(0), READY);

    // active -> detached by removal
    CallbackLog::clear();
    m.exi().remove(0);
    m.runFor(100);
    EXPECT_EQ(CallbackLog::summary(), "D-3");
    EXPECT_EQ(MICProbeEx(0), NOCARD);
    EXPECT_EQ(MICUnmount(0), NOCARD);

    // detached -> waiting for the lock -> mounted idle -> detached by unmount
    insertMicrophone(0);
    m.exi().holdLock(0, shortHold());
    EXPECT_EQ(mount(0), READY);
    EXPECT_EQ(MICGetResultCode(0), BUSY);
    m.runFor(2 * shortHold());
    EXPECT_EQ(MICGetResultCode(0), READY);
    EXPECT_EQ(MICUnmount(0), READY);
    EXPECT_EQ(MICGetResultCode(0), NOCARD);
    EXPECT_EQ(MICProbeEx(0), READY);
}

} // namespace
