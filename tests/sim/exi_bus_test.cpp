// The EXI bus as the driver relies on it: the lock and its queued unlock callbacks,
// select and transfers with their results and contexts, DMA bus time, the device
// interrupt, insertion, identification, attachment and removal, and the bench's other
// parties of the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exi_exchange.h"
#include "korvel.h"
#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"

namespace {

using namespace exitest;

// A device that logs what the bus does to it, answers reads with a counting pattern,
// and raises its interrupt when the test says so.
class ScriptedDevice : public sim::ExiDevice {
public:
    explicit ScriptedDevice(u32 id = 0x12345678) : id_(id) {}
    u32 id() const override { return id_; }
    void selected() override { log.push_back("select"); }
    void deselected() override { log.push_back("deselect"); }
    void write(const u8 *data, std::size_t length) override { written.insert(written.end(), data, data + length); }
    void read(u8 *data, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i)
            data[i] = nextRead++;
    }
    void raise() { slot()->raiseInterrupt(); }

    std::vector<std::string> log;
    std::vector<u8> written;
    u8 nextRead = 0xA0;

private:
    u32 id_;
};

// What a callback saw when the bus called it.
struct Seen {
    int which;
    s32 chan;
    s32 dev;
    bool irqEnabled;
    bool inInterrupt;
    int lockHolder;
    bool selected;
    s32 state;
    sim::Tick time;
};

// EXI callbacks are plain function pointers: each N gives a distinct one, all logging
// to the same list so that their order shows.
struct Log {
    static inline std::vector<Seen> seen;
    static inline std::function<void(s32)> then;  // run inside callback 0, if set
};

template <int N>
s32 callback(s32 chan, s32 dev)
{
    sim::Machine &m = sim::Machine::current();
    Log::seen.push_back(Seen{N, chan, dev, m.interruptsEnabled(), m.inInterrupt(), m.exi().lockHolder(chan),
                             m.exi().selected(chan), m.exi().getState(chan), m.now()});
    if (N == 0 && Log::then)
        Log::then(chan);
    return 0;
}

class Bus : public ::testing::Test {
protected:
    static sim::MachineConfig config(double settle = 0.010)
    {
        sim::MachineConfig c;
        c.callCost = 0;  // times below are exact
        c.exi.settleSeconds = settle;
        return c;
    }
    Bus() : m(config()) { Log::seen.clear(); Log::then = nullptr; }

    ScriptedDevice &insertScripted(s32 chan, u32 id = 0x12345678)
    {
        auto device = std::make_unique<ScriptedDevice>(id);
        ScriptedDevice &ref = *device;
        m.exi().insert(chan, std::move(device));
        m.runSeconds(0.011);
        return ref;
    }

    sim::Machine m;
};

// ---- lock -----------------------------------------------------------------------------------

TEST_F(Bus, LockIsTakenOnceAndUnlockRunsTheFirstQueuedCallbackAtOnceMaskedWithoutTheLock)
{
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXPECT_EQ(m.exi().lockHolder(0), 0);
    EXPECT_EQ(EXI_Lock(0, 0, nullptr), 0);          // held, even for the same device
    EXPECT_EQ(EXI_Lock(0, 1, callback<1>), 0);
    EXPECT_EQ(EXI_Lock(0, 1, callback<2>), 0);      // one per device: replaces callback<1>
    EXPECT_EQ(EXI_Lock(0, 2, callback<3>), 0);
    EXPECT_EQ(EXI_Lock(1, 0, nullptr), 1);          // channels are independent
    m.runSeconds(0.1);
    EXPECT_TRUE(Log::seen.empty());

    const sim::Tick before = m.now();
    EXI_Unlock(0);
    ASSERT_EQ(Log::seen.size(), 1u);
    const Seen &first = Log::seen[0];
    EXPECT_EQ(first.which, 2);
    EXPECT_EQ(first.chan, 0);
    EXPECT_EQ(first.dev, 1);
    EXPECT_FALSE(first.irqEnabled);
    EXPECT_FALSE(first.inInterrupt);  // the caller's context
    EXPECT_EQ(first.lockHolder, -1);  // not taken for it
    EXPECT_EQ(first.time, before);
    EXPECT_TRUE(m.interruptsEnabled());
    EXPECT_FALSE(m.exi().locked(0));

    // The next queued callback waits for the next unlock.
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXI_Unlock(0);
    ASSERT_EQ(Log::seen.size(), 2u);
    EXPECT_EQ(Log::seen[1].which, 3);
    EXPECT_EQ(Log::seen[1].dev, 2);
}

// Releasing a lock the caller does not hold would hand the bus to the next waiter in the
// middle of another party's exchange; the run stops and says which call did it.
struct UnlockMisuse {
    const char *name;
    std::function<void(sim::Machine &)> arrange;
    const char *message;
};

class BusUnlockMisuse : public Bus, public ::testing::WithParamInterface<UnlockMisuse> {};

TEST_P(BusUnlockMisuse, StopsTheRunNamingTheCallAndTheChannel)
{
    GetParam().arrange(m);
    EXPECT_DEATH(EXI_Unlock(1), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, BusUnlockMisuse,
    ::testing::Values(
        UnlockMisuse{"NobodyHoldsIt", [](sim::Machine &) {}, "EXI_Unlock\\(1\\) while nobody holds"},
        UnlockMisuse{"FreedAlready",
                     [](sim::Machine &) {
                         ASSERT_EQ(EXI_Lock(1, 0, nullptr), 1);
                         EXI_Unlock(1);
                     },
                     "EXI_Unlock\\(1\\) while nobody holds"},
        UnlockMisuse{"TheBenchHoldsIt", [](sim::Machine &m) { m.exi().holdLock(1, m.seconds(1.0)); },
                     "EXI_Unlock\\(1\\) while another device of the channel holds"},
        UnlockMisuse{"TheBenchTookItOverAQueuedCallback",
                     [](sim::Machine &m) {
                         ASSERT_EQ(EXI_Lock(1, 0, nullptr), 1);
                         m.exi().holdLock(1, m.seconds(1.0));
                         EXI_Unlock(1);  // the driver's own unlock hands the lock to the hold
                     },
                     "EXI_Unlock\\(1\\) while another device of the channel holds"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bus, UnlockCallbackMayTakeAndReleaseTheLockAgainInsideTheUnlock)
{
    ASSERT_EQ(EXI_Lock(0, 1, nullptr), 1);
    EXI_Lock(0, 0, callback<0>);
    EXI_Lock(0, 2, callback<2>);
    // Callback 0 takes the lock and releases it again, which runs the next one nested.
    Log::then = [](s32 chan) {
        EXPECT_EQ(EXI_Lock(chan, 0, nullptr), 1);
        EXI_Unlock(chan);
    };
    const u32 level = IRQ_Disable();
    IRQ_Restore(level);
    EXI_Unlock(0);
    ASSERT_EQ(Log::seen.size(), 2u);
    EXPECT_EQ(Log::seen[0].which, 0);
    EXPECT_EQ(Log::seen[1].which, 2);
    EXPECT_FALSE(Log::seen[1].irqEnabled);
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_TRUE(m.interruptsEnabled());
}

TEST_F(Bus, UnlockFromInterruptContextRunsTheCallbackThere)
{
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXI_Lock(0, 1, callback<1>);
    m.scheduleIn(100, [] { EXI_Unlock(0); });
    m.runFor(100);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_TRUE(Log::seen[0].inInterrupt);
    EXPECT_FALSE(Log::seen[0].irqEnabled);
}

// ---- select, immediate transfers, sync, deselect ----------------------------------------------

TEST_F(Bus, SelectNeedsTheLockOfThatDeviceAndAFreeChipSelect)
{
    insertScripted(0);
    EXPECT_EQ(EXI_Select(0, 0, kClock16MHz), 0);  // not locked
    ASSERT_EQ(EXI_Lock(0, 1, nullptr), 1);
    EXPECT_EQ(EXI_Select(0, 0, kClock16MHz), 0);  // locked for another device
    EXI_Unlock(0);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXPECT_EQ(EXI_Select(0, 0, 6), 0);            // no such clock
    EXPECT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    EXPECT_TRUE(m.exi().selected(0));
    EXPECT_EQ(EXI_Select(0, 0, kClock16MHz), 0);  // already selected
    EXPECT_EQ(EXI_Deselect(0), 1);
    EXPECT_EQ(EXI_Deselect(0), 0);                // not selected
}

TEST_F(Bus, SelectOfAnEmptySlotSucceedsAndItsDeselectReportsNoDevice)
{
    ASSERT_EQ(EXI_Lock(1, 0, nullptr), 1);
    EXPECT_EQ(EXI_Select(1, 0, kClock16MHz), 1);
    u8 bytes[3] = {1, 2, 3};
    EXPECT_EQ(EXI_Imm(1, bytes, 3, EXI_WRITE, nullptr), 1);
    EXPECT_EQ(EXI_Sync(1), 1);
    EXPECT_EQ(EXI_Imm(1, bytes, 2, EXI_READ, nullptr), 1);
    EXPECT_EQ(EXI_Sync(1), 1);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 3);  // beyond the transfer
    EXPECT_EQ(EXI_Deselect(1), 0);
}

TEST_F(Bus, ImmediateWritesReachTheDeviceFirstByteFirstAndReadsLandAtTheSync)
{
    ScriptedDevice &dev = insertScripted(0);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    u8 buf[3] = {0x80, 0x12, 0x34};
    EXPECT_EQ(EXI_Imm(0, buf, 1, EXI_WRITE, nullptr), 0);  // not selected
    EXPECT_EQ(EXI_Sync(0), 0);                             // nothing ran
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    EXPECT_EQ(EXI_Sync(0), 0);
    EXPECT_EQ(EXI_Imm(0, buf, 3, EXI_WRITE, nullptr), 1);
    EXPECT_EQ(EXI_Imm(0, buf, 1, EXI_WRITE, nullptr), 0);  // the first has not been synced
    EXPECT_EQ(EXI_Sync(0), 1);
    EXPECT_EQ(EXI_Sync(0), 0);
    EXPECT_EQ(dev.written, (std::vector<u8>{0x80, 0x12, 0x34}));

    u8 in[2] = {0x40, 0x00};
    EXPECT_EQ(EXI_Imm(0, in, 2, EXI_READ, nullptr), 1);
    EXPECT_EQ(in[0], 0x40);  // nothing has landed yet
    EXPECT_EQ(EXI_Sync(0), 1);
    EXPECT_EQ(in[0], 0xA0);
    EXPECT_EQ(in[1], 0xA1);
    EXPECT_EQ(EXI_Deselect(0), 1);
    EXPECT_EQ(dev.log, (std::vector<std::string>{"select", "deselect"}));
}

TEST_F(Bus, DeviceThatGoesDuringAnExchangeReadsAs0xFFAndItsDeselectReportsIt)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    m.exi().remove(0);
    u8 in[2] = {0, 0};
    EXPECT_EQ(EXI_Imm(0, in, 2, EXI_READ, nullptr), 1);
    EXPECT_EQ(EXI_Sync(0), 1);
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[1], 0xFF);
    EXPECT_EQ(EXI_Deselect(0), 0);
}

// ---- DMA --------------------------------------------------------------------------------------

struct DmaCase {
    int clock;
    u32 length;
};

void PrintTo(const DmaCase &c, std::ostream *os) { *os << "clock code " << c.clock << ", " << c.length << " bytes"; }

class BusDma : public Bus, public ::testing::WithParamInterface<DmaCase> {};

TEST_P(BusDma, TakesTheBusTimeOfItsBytesAtTheClockThenCompletesSelectedAndLocked)
{
    const DmaCase c = GetParam();
    ScriptedDevice &dev = insertScripted(0);
    alignas(32) static u8 target[128];
    std::memset(target, 0, sizeof target);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, c.clock), 1);
    DCInvalidateRange(target, c.length);
    const sim::Tick start = m.now();
    ASSERT_EQ(EXI_Dma(0, target, c.length, EXI_READ, callback<1>), 1);
    EXPECT_EQ(m.now(), start);  // returns at once
    // Clock code c is 2^c MHz: one byte takes 8 / 2^c microseconds.
    const sim::Tick busTime = m.nanoseconds(std::uint64_t(c.length) * 8000u >> c.clock);
    m.runFor(busTime - 1);
    EXPECT_TRUE(Log::seen.empty());
    EXPECT_EQ(target[0], 0);  // memory is written at the end, not before
    m.runFor(1);
    ASSERT_EQ(Log::seen.size(), 1u);
    const Seen &done = Log::seen[0];
    EXPECT_EQ(done.time, start + busTime);
    EXPECT_TRUE(done.inInterrupt);
    EXPECT_FALSE(done.irqEnabled);
    EXPECT_TRUE(done.selected);
    EXPECT_EQ(done.lockHolder, 0);
    EXPECT_EQ(done.chan, 0);
    EXPECT_EQ(done.dev, 0);
    for (u32 i = 0; i < c.length; ++i)
        ASSERT_EQ(target[i], u8(0xA0 + i)) << "byte " << i;
    EXPECT_EQ(dev.nextRead, u8(0xA0 + c.length));
    EXPECT_EQ(m.exi().dmaCount(0), 1u);
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, BusDma,
                         ::testing::Values(DmaCase{4, 32}, DmaCase{4, 64}, DmaCase{4, 128}, DmaCase{0, 32},
                                           DmaCase{3, 128}, DmaCase{5, 32}),
                         [](const auto &info) {
                             return "ClockCode" + std::to_string(info.param.clock) + "_" +
                                    std::to_string(info.param.length) + "Bytes";
                         });

TEST_F(Bus, DmaAt16MHzMoves32BytesIn16Microseconds)
{
    insertScripted(0);
    alignas(32) static u8 target[32];
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    const sim::Tick start = m.now();
    ASSERT_EQ(EXI_Dma(0, target, 32, EXI_READ, callback<1>), 1);
    m.runSeconds(0.001);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_EQ(Log::seen[0].time - start, m.ticksPerSecond() * 16 / 1000000);
}

TEST_F(Bus, DmaIsRefusedUnlessSelectedIdleAlignedAndOfWholeBlocks)
{
    insertScripted(0);
    alignas(32) static u8 target[256];
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXPECT_EQ(EXI_Dma(0, target, 32, EXI_READ, nullptr), 0);  // not selected
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    EXPECT_EQ(EXI_Dma(0, target + 4, 32, EXI_READ, nullptr), 0);  // not 32-byte aligned
    EXPECT_EQ(EXI_Dma(0, target, 48, EXI_READ, nullptr), 0);
    EXPECT_EQ(EXI_Dma(0, target, 0, EXI_READ, nullptr), 0);
    u8 cmd = 0x20;
    ASSERT_EQ(EXI_Imm(0, &cmd, 1, EXI_WRITE, nullptr), 1);
    EXPECT_EQ(EXI_Dma(0, target, 32, EXI_READ, nullptr), 0);  // an immediate transfer runs
    EXI_Sync(0);
    EXPECT_EQ(EXI_Dma(0, target, 32, EXI_READ, nullptr), 1);
    EXPECT_EQ(EXI_Dma(0, target + 32, 32, EXI_READ, nullptr), 0);  // one DMA at a time
    EXPECT_EQ(EXI_Imm(0, &cmd, 1, EXI_WRITE, nullptr), 0);
    EXPECT_NE(EXI_GetState(0) & EXI_FLAG_DMA, 0);
    m.runSeconds(0.001);
    EXPECT_EQ(EXI_GetState(0) & EXI_FLAG_DMA, 0);
    EXPECT_EQ(m.exi().dmaCount(0), 1u);
}

TEST_F(Bus, CountsDmasWhoseTargetTheLatestInvalidationDidNotCover)
{
    insertScripted(0);
    alignas(32) static u8 target[128];
    auto dmaAfter = [&](void *invalidated, u32 length) {
        if (invalidated)
            DCInvalidateRange(invalidated, length);
        ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
        ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
        ASSERT_EQ(EXI_Dma(0, target + 32, 64, EXI_READ, nullptr), 1);
        m.runSeconds(0.001);
        EXI_Deselect(0);
        EXI_Unlock(0);
    };
    dmaAfter(nullptr, 0);
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 1u);
    dmaAfter(target, 128);       // covers
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 1u);
    dmaAfter(target + 32, 32);   // covers only half
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 2u);
    dmaAfter(target + 32, 64);
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 2u);
}

TEST_F(Bus, DmaInFlightWhenTheDeviceGoesCompletesWithOpenBusBytes)
{
    insertScripted(0);
    alignas(32) static u8 target[64];
    ASSERT_EQ(EXI_Attach(0, callback<9>), 1);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    ASSERT_EQ(EXI_Dma(0, target, 64, EXI_READ, callback<1>), 1);
    m.runFor(m.exi().dmaTicks(64, kClock16MHz) / 2);
    m.exi().remove(0);
    m.runSeconds(0.001);
    ASSERT_EQ(Log::seen.size(), 1u);  // the completion; the removal waits for the deselect
    EXPECT_EQ(Log::seen[0].which, 1);
    EXPECT_EQ(target[0], 0xA0);
    EXPECT_EQ(target[63], 0xFF);
    EXPECT_EQ(EXI_Deselect(0), 0);
    m.runFor(0);
    ASSERT_EQ(Log::seen.size(), 2u);
    EXPECT_EQ(Log::seen[1].which, 9);
}

// ---- the device interrupt ---------------------------------------------------------------------

TEST_F(Bus, DeviceInterruptIsDeliveredInInterruptContextWhileRegisteredAndUnlocked)
{
    ScriptedDevice &dev = insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXPECT_EQ(EXI_RegisterEXICallback(0, callback<1>), nullptr);
    EXPECT_EQ(m.exi().exiCallback(0), callback<1>);
    dev.raise();
    m.runFor(0);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_TRUE(Log::seen[0].inInterrupt);
    EXPECT_FALSE(Log::seen[0].irqEnabled);
    EXPECT_EQ(Log::seen[0].chan, 0);
    EXPECT_EQ(Log::seen[0].dev, 0);
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);  // delivering clears the latch
}

TEST_F(Bus, DeviceInterruptWaitsForACallbackForTheUnlockAndForTheUnmask)
{
    ScriptedDevice &dev = insertScripted(1);
    ASSERT_EQ(EXI_Attach(1, nullptr), 1);

    dev.raise();  // nobody registered: it stays latched
    m.runSeconds(0.01);
    EXPECT_TRUE(m.exi().interruptLatched(1));
    EXI_RegisterEXICallback(1, callback<1>);
    m.runFor(0);
    EXPECT_EQ(Log::seen.size(), 1u);

    ASSERT_EQ(EXI_Lock(1, 0, nullptr), 1);
    dev.raise();  // raised while locked: held until the unlock
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);
    const sim::Tick unlockTime = m.now();
    EXI_Unlock(1);
    ASSERT_EQ(Log::seen.size(), 2u);  // the unlock's own restore lets it in
    EXPECT_EQ(Log::seen[1].time, unlockTime);
    EXPECT_TRUE(Log::seen[1].inInterrupt);
    EXPECT_EQ(Log::seen[1].lockHolder, -1);

    const u32 level = IRQ_Disable();  // raised inside a masked section of the main thread
    dev.raise();
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 2u);
    IRQ_Restore(level);
    EXPECT_EQ(Log::seen.size(), 3u);
}

TEST_F(Bus, UnlockRunsTheQueuedUnlockCallbackBeforeALatchedInterrupt)
{
    ScriptedDevice &dev = insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXI_RegisterEXICallback(0, callback<1>);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXI_Lock(0, 2, callback<0>);
    // The unlock callback takes the lock: the interrupt must go on waiting.
    Log::then = [](s32 chan) { EXPECT_EQ(EXI_Lock(chan, 2, nullptr), 1); };
    dev.raise();
    EXI_Unlock(0);
    m.runSeconds(0.01);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_EQ(Log::seen[0].which, 0);
    Log::then = nullptr;
    EXI_Unlock(0);
    ASSERT_EQ(Log::seen.size(), 2u);
    EXPECT_EQ(Log::seen[1].which, 1);
}

TEST_F(Bus, DetachAndRemovalClearTheLatchAndDetachMasksTheChannel)
{
    ScriptedDevice &dev = insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    EXI_RegisterEXICallback(0, callback<1>);
    dev.raise();
    EXPECT_EQ(EXI_Detach(0), 1);
    EXI_Unlock(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());
    dev.raise();  // masked while detached
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    m.runFor(0);
    EXPECT_EQ(Log::seen.size(), 1u);

    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    dev.raise();
    m.exi().remove(0);
    EXI_Unlock(0);
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);
}

// ---- insertion, identity, attachment, removal -----------------------------------------------

TEST(BusSettle, ProbeExAnswersNothingThenNotYetForTheSettleTimeThenPresent)
{
    sim::MachineConfig config;
    config.callCost = 0;
    config.exi.settleSeconds = 0.025;
    sim::Machine m(config);
    u32 id = 0;
    EXPECT_EQ(EXI_ProbeEx(0), -1);
    EXPECT_EQ(EXI_Probe(0), 0);
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);

    m.runSeconds(1.0);
    sim::insertMicrophone(m.exi(), 0);
    const sim::Tick settle = m.seconds(0.025);
    m.runFor(settle - 1);
    EXPECT_EQ(EXI_ProbeEx(0), 0);
    EXPECT_EQ(EXI_Probe(0), 0);
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(EXI_Attach(0, nullptr), 0);
    EXPECT_EQ(EXI_ProbeEx(1), -1);  // the other slot saw nothing

    m.runFor(1);
    EXPECT_EQ(EXI_ProbeEx(0), 1);
    EXPECT_EQ(EXI_Probe(0), 1);
    EXPECT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x0A000000u);

    m.exi().remove(0);
    EXPECT_EQ(EXI_ProbeEx(0), -1);
    EXPECT_EQ(EXI_Probe(0), 0);
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);
}

TEST_F(Bus, ThereAreNoSlotsBeyondChannels0And1)
{
    EXPECT_THROW(sim::insertMicrophone(m.exi(), 2), std::out_of_range);
    EXPECT_THROW(sim::insertDevice(m.exi(), -1, 0x1), std::out_of_range);
    m.exi().remove(2);
    EXPECT_EQ(m.exi().device(2), nullptr);
    EXPECT_EQ(EXI_ProbeEx(2), -1);
    EXPECT_EQ(EXI_Lock(2, 0, nullptr), 0);
    EXPECT_EQ(EXI_Attach(2, nullptr), 0);
}

TEST_F(Bus, GetIdGivesEachInsertionsIdAlsoWhileAttachedAndLockedByAnother)
{
    u32 id = 0;
    insertScripted(0, 0x05070000);
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x05070000u);
    EXPECT_EQ(EXI_GetID(0, 1, &id), 0);  // nothing on device 1

    m.exi().remove(0);
    sim::insertMicrophone(m.exi(), 0);
    m.runSeconds(0.011);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    m.exi().holdLock(0, m.seconds(1.0));
    ASSERT_EQ(m.exi().lockHolder(0), 1);
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x0A000000u);

    sim::insertDevice(m.exi(), 0, 0x00000000);  // pulls the microphone out first
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);
    m.runSeconds(0.011);
    id = 0xDEAD;
    EXPECT_NE(EXI_GetID(0, 0, &id), 0);  // identified, with an ID that reads 0
    EXPECT_EQ(id, 0u);
}

// The driver reads the ID once it has attached; a device whose ID goes busy afterwards
// is still the one it attached for.
TEST_F(Bus, GetIdOfAnAttachedChannelIsTheAttachedInsertionsId)
{
    sim::Microphone &mic = sim::insertMicrophone(m.exi(), 0);
    m.runSeconds(0.011);
    u32 id = 0;
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    mic.setFault(sim::Microphone::Fault::IdBusy, true);
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x0A000000u);

    EXI_Detach(0);  // unattached, the live ID shows
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0u);

    m.exi().foreignAttach(0);  // another driver's attachment keeps its insertion's ID too
    mic.setFault(sim::Microphone::Fault::IdBusy, false);
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0u);
}

// A present, settled device whose ID the bus cannot read: present to both probes, no ID.
TEST_F(Bus, UnreadableIdAnswersNoIdWhilePresentAndSettled)
{
    insertScripted(0);
    m.exi().setIdUnreadable(0, true);
    u32 id = 0xDEAD;
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0xDEADu);
    EXPECT_EQ(EXI_Probe(0), 1);
    EXPECT_EQ(EXI_ProbeEx(0), 1);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);  // attached or not
    EXPECT_EQ(EXI_GetID(1, 0, &id), 0);  // the other slot is empty anyway

    insertScripted(0);  // it stays with the slot, not with the device
    EXPECT_EQ(EXI_GetID(0, 0, &id), 0);
    m.exi().setIdUnreadable(0, false);
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x12345678u);
}

// Both probes give one answer about whether a device is usable: after a removal that
// ended the driver's attachment, a new device is usable only once the driver is through
// with the old attachment.
struct ProbeAgreement {
    const char *name;
    std::function<void(sim::Machine &)> beforePull;  // with the channel attached
    std::function<void(sim::Machine &)> through;     // what ends the old attachment's business
};

class BusProbeAgreement : public Bus, public ::testing::WithParamInterface<ProbeAgreement> {};

TEST_P(BusProbeAgreement, ProbeExIsOneExactlyWhenProbeIs)
{
    auto agree = [](const char *when) {
        const s32 probe = EXI_Probe(0);
        const s32 probeEx = EXI_ProbeEx(0);
        EXPECT_EQ(probeEx == 1, probe == 1) << when << ": EXI_Probe " << probe << ", EXI_ProbeEx " << probeEx;
        return probe;
    };
    insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    GetParam().beforePull(m);
    m.exi().remove(0);
    insertScripted(0);  // settled
    EXPECT_EQ(agree("before the driver is through"), 0);
    GetParam().through(m);
    m.runFor(0);
    EXPECT_EQ(agree("once it is through"), 1);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    EXPECT_EQ(agree("attached again"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, BusProbeAgreement,
    ::testing::Values(
        ProbeAgreement{"WhileLockedByTheDriver", [](sim::Machine &) { ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1); },
                       [](sim::Machine &) { EXI_Unlock(0); }},
        ProbeAgreement{"WhileTheDriverWaitsForTheLock",
                       [](sim::Machine &m) {
                           m.exi().holdLock(0, m.seconds(0.5));
                           ASSERT_EQ(EXI_Lock(0, 0, callback<2>), 0);
                       },
                       [](sim::Machine &m) {
                           m.runSeconds(0.5);  // the hold ends, the queued callback runs
                           ASSERT_EQ(Log::seen.back().which, 2);
                       }},
        ProbeAgreement{"WhileSelected",
                       [](sim::Machine &) {
                           ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
                           ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
                       },
                       [](sim::Machine &m) {
                           EXPECT_EQ(EXI_Deselect(0), 0);
                           m.runFor(0);
                           EXI_Unlock(0);
                       }},
        ProbeAgreement{"Detached", [](sim::Machine &) { ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1); },
                       [](sim::Machine &) { EXI_Detach(0); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bus, AttachNeedsAnIdentifiedDeviceAndAFreeChannel)
{
    EXPECT_EQ(EXI_Attach(0, callback<1>), 0);  // empty
    insertScripted(0);
    EXPECT_EQ(EXI_GetState(0) & EXI_FLAG_ATTACH, 0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    EXPECT_NE(EXI_GetState(0) & EXI_FLAG_ATTACH, 0);
    EXPECT_TRUE(m.exi().attached(0));
    EXPECT_EQ(EXI_Attach(0, callback<1>), 0);  // already attached
    EXPECT_EQ(EXI_Detach(0), 1);
    EXPECT_EQ(EXI_GetState(0) & EXI_FLAG_ATTACH, 0);
    EXPECT_EQ(EXI_Detach(0), 0);

    m.exi().foreignAttach(0);  // another driver's attachment shows, and keeps ours out
    EXPECT_NE(EXI_GetState(0) & EXI_FLAG_ATTACH, 0);
    EXPECT_EQ(EXI_Attach(0, callback<1>), 0);
    EXPECT_EQ(EXI_Detach(0), 0);               // not ours to end
    EXPECT_TRUE(m.exi().attached(0));
    m.exi().foreignDetach(0);
    EXPECT_EQ(EXI_GetState(0) & EXI_FLAG_ATTACH, 0);
    EXPECT_EQ(EXI_Attach(0, callback<1>), 1);
    m.exi().foreignDetach(0);                  // not the foreign driver's
    EXPECT_TRUE(m.exi().attached(0));
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());
}

TEST_F(Bus, RemovalEndsTheAttachmentThenRunsTheRemovalCallbackOncePerAttach)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    m.exi().remove(0);
    EXPECT_FALSE(m.exi().attached(0));  // gone at once
    EXPECT_EQ(m.exi().device(0), nullptr);
    m.runFor(0);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_TRUE(Log::seen[0].inInterrupt);
    EXPECT_EQ(Log::seen[0].state & EXI_FLAG_ATTACH, 0);  // already detached inside
    EXPECT_EQ(Log::seen[0].chan, 0);
    m.exi().remove(0);  // an empty slot: nothing
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);

    insertScripted(0);  // inserted and pulled without an attach: nobody to tell
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);

    insertScripted(0);  // attached and detached again before the pull: nobody either
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    EXI_Detach(0);
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);

    insertScripted(0);  // a new attach hears of its own removal
    ASSERT_EQ(EXI_Attach(0, callback<2>), 1);
    m.exi().remove(0);
    m.runSeconds(0.01);
    ASSERT_EQ(Log::seen.size(), 2u);
    EXPECT_EQ(Log::seen[1].which, 2);
}

TEST_F(Bus, RemovalWhileSelectedIsHeldBackUntilTheDeselectThatReportsIt)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());
    EXPECT_EQ(EXI_Deselect(0), 0);
    m.runFor(0);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_TRUE(Log::seen[0].inInterrupt);
    EXPECT_FALSE(Log::seen[0].selected);
}

// The removal's delivery looks at the channel again each time it comes round: a handler
// that deselected and selected again before it ran keeps it waiting.
TEST_F(Bus, RemovalDueWhileSelectedAgainWaitsForTheNextDeselect)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    u32 level = IRQ_Disable();
    m.exi().remove(0);  // deselected: due at once, but masked
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    IRQ_Restore(level);
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());

    level = IRQ_Disable();
    EXPECT_EQ(EXI_Deselect(0), 0);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);  // the next exchange, before it came round
    IRQ_Restore(level);
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());

    EXPECT_EQ(EXI_Deselect(0), 0);
    m.runFor(0);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_FALSE(Log::seen[0].selected);
    EXPECT_EQ(Log::seen[0].lockHolder, 0);
    EXI_Unlock(0);
    m.runSeconds(0.01);
    EXPECT_EQ(Log::seen.size(), 1u);
}

// A selection is the selected device's: one put in during it gets none of its bytes, and
// the deselect still reports the selected one gone.
TEST_F(Bus, DeviceInsertedDuringASelectionIsNotPartOfIt)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    auto second = std::make_unique<ScriptedDevice>(0x0A000000);
    ScriptedDevice &replacement = *second;
    m.exi().insert(0, std::move(second));
    m.runSeconds(0.011);  // settled: present and identified
    u8 bytes[2] = {0x40, 0x00};
    EXPECT_NE(EXI_Imm(0, bytes, 1, EXI_WRITE, nullptr), 0);
    EXPECT_NE(EXI_Sync(0), 0);
    EXPECT_NE(EXI_Imm(0, bytes, 2, EXI_READ, nullptr), 0);
    EXPECT_NE(EXI_Sync(0), 0);
    EXPECT_EQ(bytes[0], 0xFF);  // open bus
    EXPECT_EQ(EXI_Deselect(0), 0);
    EXI_Unlock(0);
    EXPECT_TRUE(replacement.written.empty());
    EXPECT_TRUE(replacement.log.empty());

    // The next selection is the new device's.
    EXPECT_TRUE(exchange(0, {0x12}).ok());
    EXPECT_EQ(replacement.written, (std::vector<u8>{0x12}));

    // A selection of an empty slot stays empty, whatever comes in meanwhile.
    m.exi().remove(0);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    insertScripted(0);
    EXPECT_EQ(EXI_Deselect(0), 0);
    EXI_Unlock(0);
}

TEST_F(Bus, RemovalInsideAMaskedSectionArrivesAtItsRestore)
{
    insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, callback<1>), 1);
    const u32 level = IRQ_Disable();
    m.exi().remove(0);
    m.runSeconds(0.01);
    EXPECT_TRUE(Log::seen.empty());
    IRQ_Restore(level);
    EXPECT_EQ(Log::seen.size(), 1u);
}

// ---- the bench's other parties ----------------------------------------------------------------

TEST_F(Bus, HeldLockRefusesTheDriverThenRunsItsQueuedUnlockCallbackAtTheRelease)
{
    insertScripted(0);
    const sim::Tick start = m.now();
    m.exi().holdLock(0, m.seconds(0.5));
    EXPECT_EQ(m.exi().lockHolder(0), 1);
    EXPECT_NE(EXI_GetState(0) & EXI_FLAG_LOCKED, 0);
    EXPECT_EQ(EXI_Lock(0, 0, callback<1>), 0);
    EXPECT_EQ(EXI_Select(0, 0, kClock16MHz), 0);
    m.runSeconds(0.4);
    EXPECT_TRUE(Log::seen.empty());
    m.runSeconds(0.2);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_EQ(Log::seen[0].time, start + m.seconds(0.5));
    EXPECT_EQ(Log::seen[0].dev, 0);
    EXPECT_EQ(Log::seen[0].lockHolder, -1);
    EXPECT_FALSE(Log::seen[0].irqEnabled);
    EXPECT_TRUE(Log::seen[0].inInterrupt);
    EXPECT_FALSE(m.exi().locked(0));
}

TEST_F(Bus, HoldOfABusyLockStartsWhenTheHolderReleasesIt)
{
    ScriptedDevice &dev = insertScripted(0);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXI_RegisterEXICallback(0, callback<1>);
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    m.exi().holdLock(0, m.seconds(0.2));
    EXPECT_EQ(m.exi().lockHolder(0), 0);
    m.runSeconds(0.1);
    dev.raise();
    const sim::Tick release = m.now();
    EXI_Unlock(0);
    EXPECT_EQ(m.exi().lockHolder(0), 1);
    m.runSeconds(0.19);
    EXPECT_TRUE(Log::seen.empty());  // the interrupt waits for the hold too
    m.runSeconds(0.02);
    ASSERT_EQ(Log::seen.size(), 1u);
    EXPECT_EQ(Log::seen[0].time, release + m.seconds(0.2));
    EXPECT_FALSE(m.exi().locked(0));
}

TEST_F(Bus, OtherDeviceIdentifiesButTakesNoCommandReadsOpenAndNeverInterrupts)
{
    sim::insertDevice(m.exi(), 0, 0x04020200);
    m.runSeconds(0.011);
    EXPECT_EQ(sim::microphoneIn(m.exi(), 0), nullptr);
    u32 id = 0;
    ASSERT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0x04020200u);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXI_RegisterEXICallback(0, callback<1>);
    writeStatus(0, kSampling | kGain);  // would start a microphone
    EXPECT_EQ(readStatus(0), 0xFFFF);
    m.runSeconds(1.0);
    EXPECT_TRUE(Log::seen.empty());

    alignas(32) static u8 target[32];
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    u8 cmd = 0x20;
    EXI_Imm(0, &cmd, 1, EXI_WRITE, nullptr);
    EXI_Sync(0);
    ASSERT_EQ(EXI_Dma(0, target, 32, EXI_READ, nullptr), 1);
    m.runSeconds(0.001);
    for (u8 b : target)
        EXPECT_EQ(b, 0xFF);
}

} // namespace
