// The EXI command layer and the status word: the frame of each raw command on the bus,
// what a failed or interrupted exchange reports, the status decode with its configuration
// check and watchdog arming, and the button sampling.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "machine.h"
#include "mic_fixture.h"

#include "mic.cpp"

namespace {

using mictest::CallTrace;
using sim::Call;

// One exchange as the trace saw it: the `unmasked` calls first, made with interrupts
// enabled, then the `bus` calls in order, all of them under one mask that nothing lifts
// between the first and the last, and interrupts enabled again at the end. How the mask
// is taken and given back is the code's own business.
void expectMaskedExchange(const CallTrace &trace, const std::vector<Call> &unmasked, const std::vector<Call> &bus)
{
    std::vector<Call> all = unmasked;
    all.insert(all.end(), bus.begin(), bus.end());
    EXPECT_EQ(mictest::callNames(trace.withoutMasking()), mictest::callNames(all));
    ASSERT_FALSE(trace.all().empty());
    for (std::size_t i = 0; i < unmasked.size(); ++i)
        EXPECT_TRUE(trace.all()[trace.indexOf(unmasked[i])].irqEnabled) << sim::callName(unmasked[i]);
    // The first and last bus calls, by position among the calls that are not masking.
    int first = -1, last = -1, k = 0;
    for (std::size_t i = 0; i < trace.all().size(); ++i) {
        const Call c = trace.all()[i].call;
        if (c == Call::IRQ_Disable || c == Call::IRQ_Restore)
            continue;
        if (k == static_cast<int>(unmasked.size()))
            first = static_cast<int>(i);
        last = static_cast<int>(i);
        ++k;
    }
    EXPECT_TRUE(trace.maskedBetween(first, last));
    EXPECT_TRUE(sim::Machine::current().interruptsEnabled());
}

class CommandLayer : public mictest::MicBench {
protected:
    explicit CommandLayer(const sim::MachineConfig &config = {}) : MicBench(config) {}

    // The calling rule of every raw command: the caller holds the lock for device 0.
    sim::Microphone &lockedMicrophone(s32 chan = 0)
    {
        sim::Microphone &mic = insertMicrophone(chan);
        EXPECT_EQ(EXI_Lock(chan, 0, nullptr), 1);
        return mic;
    }

    // A slot as a mount leaves it, set up without the bus: the decode needs no device.
    MICControlBlock &attachedBlock(s32 chan, u32 buff_size = 12288)
    {
        MICInit();
        MICControlBlock &cb = __MICBlock[chan];
        cb.is_attached = TRUE;
        cb.result_code = MIC_RESULT_READY;
        cb.buff_size = buff_size;
        return cb;
    }
};

// ---- the frames on the bus ------------------------------------------------------------------

struct FrameCase {
    const char *name;
    s32 (*run)(u32 *status);
    std::vector<Call> bus;  // between the mask and its restore
    u16 registerAfter;      // the microphone's status register afterwards (it held 0x1405)
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class Frames : public CommandLayer, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, EachCommandIsOneMaskedExchangeFromSelectToDeselect)
{
    const FrameCase &c = GetParam();
    sim::Microphone &mic = lockedMicrophone();
    ASSERT_EQ(__MICRawWriteStatus(0, 0x1405), MIC_RESULT_READY);
    ASSERT_EQ(mic.statusRegister(), 0x1405);

    CallTrace trace(m);
    u32 status = 0xDEAD;
    EXPECT_EQ(c.run(&status), MIC_RESULT_READY);

    expectMaskedExchange(trace, {}, c.bus);
    EXPECT_TRUE(trace.all().front().irqEnabled);
    for (const mictest::TracedCall &call : trace.all()) {
        if (call.call != Call::IRQ_Disable && call.call != Call::IRQ_Restore) {
            EXPECT_EQ(call.chan, 0);
        }
    }

    EXPECT_EQ(mic.statusRegister(), c.registerAfter);
    EXPECT_FALSE(m.exi().selected(0));
    EXPECT_EQ(m.exi().lockHolder(0), 0);  // the layer leaves the lock to its caller
    EXPECT_TRUE(m.interruptsEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    RawCommands, Frames,
    ::testing::Values(
        FrameCase{"Reset", [](u32 *) { return __MICRawReset(0); },
                  {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Deselect}, 0x0000},
        FrameCase{"ReadStatus",
                  [](u32 *status) {
                      const s32 r = __MICRawReadStatus(0, status);
                      EXPECT_EQ(*status, 0x1405u);
                      return r;
                  },
                  {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Imm, Call::EXI_Sync,
                   Call::EXI_Deselect},
                  0x1405},
        FrameCase{"WriteStatus", [](u32 *) { return __MICRawWriteStatus(0, 0x5C0A); },
                  {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Deselect}, 0x5C0A}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandLayer, StatusReadGivesTheFirstByteAsTheHighHalf)
{
    sim::Microphone &mic = lockedMicrophone();
    mic.pressButton(0xF);  // bits 8-5: one of them in each byte of the word
    ASSERT_EQ(__MICRawWriteStatus(0, 0x4C03), MIC_RESULT_READY);
    u32 status = 0xFFFFFFFF;
    EXPECT_EQ(__MICRawReadStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x4DE3u);  // zero-extended: nothing above bit 15
    EXPECT_EQ(status, mic.statusRegister());
}

struct DmaCompletions {
    static std::vector<mictest::TracedCall> &seen()
    {
        static std::vector<mictest::TracedCall> v;
        return v;
    }
    // Stands in for the capture path's completion handler: the channel is still selected
    // and locked when it runs, and it ends the exchange.
    static s32 handler(s32 chan, s32)
    {
        sim::Machine &m = sim::Machine::current();
        seen().push_back({Call::EXI_Dma, chan, m.interruptsEnabled(), m.inInterrupt()});
        EXPECT_TRUE(m.exi().selected(chan));
        EXPECT_EQ(m.exi().lockHolder(chan), 0);
        EXI_Deselect(chan);
        EXI_Unlock(chan);
        return 0;
    }
};

TEST_F(CommandLayer, DataReadInvalidatesTheTargetFirstAndLeavesTheChannelSelected)
{
    lockedMicrophone();
    s16 *target = memory.at(0, 64);
    CallTrace trace(m);
    EXPECT_EQ(__MICRawReadDataAsync(0, target, 64, DmaCompletions::handler), MIC_RESULT_READY);

    // The invalidation comes before the mask; the exchange runs inside it.
    expectMaskedExchange(trace, {Call::DCInvalidateRange}, {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Dma});
    EXPECT_TRUE(m.cache().lastCovers(target, 64));
    EXPECT_FALSE(m.cache().lastCovers(target, 65));
    EXPECT_TRUE(m.exi().selected(0));
    EXPECT_EQ(m.exi().dmaCount(0), 1u);
    EXPECT_TRUE(DmaCompletions::seen().empty());

    m.runSeconds(0.001);
    ASSERT_EQ(DmaCompletions::seen().size(), 1u);
    EXPECT_TRUE(DmaCompletions::seen()[0].inInterrupt);
    EXPECT_FALSE(m.exi().selected(0));
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 0u);
}

TEST_F(CommandLayer, AFailedSelectSendsNothingWritesNothingAndDoesNotDeselect)
{
    sim::Microphone &mic = insertMicrophone(0);  // present, but nobody holds the lock
    mic.pressButton(1);
    CallTrace trace(m);
    u32 status = 0x1234;

    EXPECT_EQ(__MICRawReadStatus(0, &status), MIC_RESULT_NOCARD);
    EXPECT_EQ(status, 0x1234u);
    expectMaskedExchange(trace, {}, {Call::EXI_Select});

    trace.clear();
    EXPECT_EQ(__MICRawReset(0), MIC_RESULT_NOCARD);
    expectMaskedExchange(trace, {}, {Call::EXI_Select});

    trace.clear();
    EXPECT_EQ(__MICRawWriteStatus(0, 0x8000), MIC_RESULT_NOCARD);
    expectMaskedExchange(trace, {}, {Call::EXI_Select});
    EXPECT_EQ(mic.statusRegister(), 0x0020);

    trace.clear();
    EXPECT_EQ(__MICRawReadDataAsync(0, memory.at(0), 32, DmaCompletions::handler), MIC_RESULT_NOCARD);
    expectMaskedExchange(trace, {Call::DCInvalidateRange}, {Call::EXI_Select});
    EXPECT_TRUE(m.cache().lastCovers(memory.at(0), 32));
    EXPECT_EQ(m.exi().dmaCount(0), 0u);
}

// Another party drops the chip select just before the first transfer, so every transfer
// after the select fails. They are issued all the same, and the exchange still ends with a
// deselect.
class ExchangeBrokenAfterTheSelect : public CommandLayer {
protected:
    void SetUp() override
    {
        CommandLayer::SetUp();
        lockedMicrophone();
        m.breakIn({.call = Call::EXI_Imm, .chan = 0}, [this] {
            trace.pause();
            EXI_Deselect(0);
            trace.resume();
        });
    }
    CallTrace trace{m};
};

TEST_F(ExchangeBrokenAfterTheSelect, StatusReadStillStoresItsBufferWhichTheReadNeverReached)
{
    trace.clear();
    u32 status = 0x1234;
    EXPECT_EQ(__MICRawReadStatus(0, &status), MIC_RESULT_NOCARD);
    EXPECT_EQ(status, 0x4000u);
    expectMaskedExchange(trace, {},
                         {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Deselect});
}

TEST_F(ExchangeBrokenAfterTheSelect, DataReadDeselectsAndStartsNoDma)
{
    trace.clear();
    EXPECT_EQ(__MICRawReadDataAsync(0, memory.at(0), 32, DmaCompletions::handler), MIC_RESULT_NOCARD);
    expectMaskedExchange(trace, {Call::DCInvalidateRange},
                         {Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Dma, Call::EXI_Deselect});
    EXPECT_EQ(m.exi().dmaCount(0), 0u);
    m.runSeconds(0.001);
    EXPECT_TRUE(DmaCompletions::seen().empty());
}

TEST_F(ExchangeBrokenAfterTheSelect, ResetAndWriteReportTheFailure)
{
    EXPECT_EQ(__MICRawReset(0), MIC_RESULT_NOCARD);
    EXPECT_EQ(trace.count(Call::EXI_Deselect), 1u);
    m.breakIn({.call = Call::EXI_Imm, .chan = 0}, [this] {
        trace.pause();
        EXI_Deselect(0);
        trace.resume();
    });
    EXPECT_EQ(__MICRawWriteStatus(0, 0x1400), MIC_RESULT_NOCARD);
    EXPECT_EQ(trace.count(Call::EXI_Deselect), 2u);
    EXPECT_EQ(sim::microphoneIn(m.exi(), 0)->statusRegister(), 0x0000);
}

// Pulled out during the exchange: the transfers went through, and the deselect's presence
// probe is what notices.
TEST_F(CommandLayer, DevicePulledOutDuringAStatusReadIsReportedByTheDeselect)
{
    sim::Microphone &mic = lockedMicrophone();
    ASSERT_EQ(__MICRawWriteStatus(0, 0x1405), MIC_RESULT_READY);
    (void)mic;
    m.breakIn({.call = Call::EXI_Deselect, .chan = 0}, [this] { m.exi().remove(0); });
    u32 status = 0;
    EXPECT_EQ(__MICRawReadStatus(0, &status), MIC_RESULT_NOCARD);
    EXPECT_EQ(status, 0x1405u);  // what was received before it went
}

TEST_F(CommandLayer, DevicePulledOutBeforeTheReadGivesWhatTheEmptySlotAnswers)
{
    lockedMicrophone();
    m.breakIn({.call = Call::EXI_Imm, .chan = 0, .skip = 1}, [this] { m.exi().remove(0); });
    u32 status = 0;
    EXPECT_EQ(__MICRawReadStatus(0, &status), MIC_RESULT_NOCARD);
    EXPECT_EQ(status, 0xFFFFu);  // stored even though it means nothing
}

TEST_F(CommandLayer, DevicePulledOutDuringResetOrWriteFails)
{
    lockedMicrophone();
    m.breakIn({.call = Call::EXI_Deselect, .chan = 0}, [this] { m.exi().remove(0); });
    EXPECT_EQ(__MICRawWriteStatus(0, 0x1405), MIC_RESULT_NOCARD);

    sim::insertMicrophone(m.exi(), 0);
    settle();
    m.breakIn({.call = Call::EXI_Deselect, .chan = 0}, [this] { m.exi().remove(0); });
    EXPECT_EQ(__MICRawReset(0), MIC_RESULT_NOCARD);
}

// ---- the status decode ---------------------------------------------------------------------

struct DecodeCase {
    u32 word;
    s32 size, rate, gain;
};

TEST_F(CommandLayer, DecodeGivesBufferSizeRateAndGainWithCodeThreeAsCodeTwo)
{
    attachedBlock(0);
    const DecodeCase cases[] = {
        {0x0000, 32, 11025, 0},  {0x2000, 64, 11025, 0},  {0x4000, 128, 11025, 0}, {0x6000, 128, 11025, 0},
        {0x0800, 32, 22050, 0},  {0x1000, 32, 44100, 0},  {0x1800, 32, 44100, 0},  {0x7C00, 128, 44100, 15},
        {0x0400, 32, 11025, 15}, {0x2C00, 64, 22050, 15}, {0x03FF, 32, 11025, 0},  {0x5400, 128, 44100, 15},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
        EXPECT_TRUE(__MICUpdateStatus(0, c.word, FALSE));
        s32 size = 0, rate = 0, gain = -1;
        u32 status = 0;
        ASSERT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(gain, c.gain);
        ASSERT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
        EXPECT_EQ(status, c.word);
    }
}

TEST_F(CommandLayer, RingSizeIsTheUsableSizeCutToWholeHardwareBuffersAtEveryDecode)
{
    MICControlBlock &cb = attachedBlock(0);
    struct {
        u32 buff_size, word;
        s32 ring;
    } cases[] = {
        {12288, 0x0000, 12288}, {12288, 0x2000, 12288}, {12288, 0x4000, 12288}, {12288, 0x6000, 12288},
        {12280, 0x0000, 12256}, {12280, 0x2000, 12224}, {12280, 0x4000, 12160}, {12280, 0x0000, 12256},
        {100, 0x4000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "buff_size " << c.buff_size << std::hex << " word 0x" << c.word);
        cb.buff_size = c.buff_size;
        __MICUpdateStatus(0, c.word, FALSE);
        s32 ring = -1;
        ASSERT_EQ(MICGetRingbuffsize(0, &ring), MIC_RESULT_READY);
        EXPECT_EQ(ring, c.ring);
    }
}

class CheckedRead : public CommandLayer {
protected:
    // A mounted microphone configured to 0x1405, whose re-read after a reset would show
    // button bits 3 (0x0060); the test holds the lock as the capture path would.
    void SetUp() override
    {
        CommandLayer::SetUp();
        mic = &mounted(0);
        mic->pressButton(3);
        ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
        __MICBlock[0].timeout = {1, 0};  // long enough never to fire here
        ASSERT_EQ(__MICRawWriteStatus(0, 0x1405), MIC_RESULT_READY);
        ASSERT_TRUE(__MICUpdateStatus(0, 0x1405, FALSE));
    }
    sim::Microphone *mic = nullptr;
};

TEST_F(CheckedRead, ChangesOnlyInErrorButtonAndIdBitsAreAccepted)
{
    CallTrace trace(m);
    for (u32 word : {0x1605u, 0x15E5u, 0x1415u, 0x17F5u, 0x1405u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << word);
        EXPECT_TRUE(__MICUpdateStatus(0, word, TRUE));
        u32 status = 0;
        ASSERT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
        EXPECT_EQ(status, word);
    }
    EXPECT_EQ(trace.count(Call::EXI_Select), 0u);  // nothing was reset
    EXPECT_EQ(mic->statusRegister(), 0x1465);
}

TEST_F(CheckedRead, AnyChangeUnderTheConfigurationMaskResetsAndReReads)
{
    // One bit of each field that the device must keep: out pattern, gain, rate code,
    // buffer-size code, sampling flag.
    for (u32 flip : {0x0001u, 0x0008u, 0x0400u, 0x0800u, 0x1000u, 0x2000u, 0x4000u, 0x8000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "flipped 0x" << flip);
        ASSERT_EQ(__MICRawWriteStatus(0, 0x1405), MIC_RESULT_READY);
        ASSERT_TRUE(__MICUpdateStatus(0, 0x1405, FALSE));

        CallTrace trace(m);
        EXPECT_FALSE(__MICUpdateStatus(0, 0x1405 ^ flip, TRUE));
        // Reset, then one status read; a risen sampling flag arms the watchdog first.
        std::vector<Call> expected{Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Deselect,
                                   Call::EXI_Select, Call::EXI_Imm, Call::EXI_Sync, Call::EXI_Imm, Call::EXI_Sync,
                                   Call::EXI_Deselect};
        if (flip == 0x8000)
            expected.insert(expected.begin(), Call::SYS_SetAlarm);
        EXPECT_EQ(mictest::callNames(trace.withoutMasking()), mictest::callNames(expected));
        EXPECT_EQ(mic->statusRegister(), 0x0060);
        u32 status = 0;
        s32 size = 0, rate = 0, gain = 0;
        ASSERT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
        EXPECT_EQ(status, 0x0060u);  // the re-read word, never the rejected one
        ASSERT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
        EXPECT_EQ(size, 32);
        EXPECT_EQ(rate, 11025);
        EXPECT_EQ(gain, 0);
        EXPECT_FALSE(MICIsActive(0));
    }
}

TEST_F(CheckedRead, ARejectedWordWithTheSamplingFlagArmsTheWatchdogBeforeTheReset)
{
    CallTrace trace(m);
    const u32 level = IRQ_Disable();  // keep the watchdog from firing while we look
    EXPECT_FALSE(__MICUpdateStatus(0, 0x9405, TRUE));
    EXPECT_TRUE(m.alarms().pending(__timeout[0]));
    EXPECT_FALSE(MICIsActive(0));
    const int armed = trace.indexOf(Call::SYS_SetAlarm);
    const int reset = trace.indexOf(Call::EXI_Select);
    EXPECT_GE(armed, 0);
    EXPECT_LT(armed, reset);
    EXPECT_EQ(trace.count(Call::SYS_SetAlarm), 1u);
    IRQ_Restore(level);
}

// ---- watchdog arming --------------------------------------------------------------------------

class WatchdogArming : public CommandLayer {
protected:
    void SetUp() override
    {
        CommandLayer::SetUp();
        cb = &attachedBlock(0);
        m.setCallCost(0);
        level = IRQ_Disable();  // the watchdog must not fire while the test looks at it
    }
    // The block stands for a slot without a device behind it: detach it before the armed
    // watchdog can fire, or its reset would read the empty slot's 0xFFFF as sampling.
    void TearDown() override
    {
        cb->is_attached = FALSE;
        IRQ_Restore(level);
    }

    MICControlBlock *cb = nullptr;
    u32 level = 0;
};

TEST_F(WatchdogArming, ArmedOnceOnTheRiseOfTheSamplingFlagWithTheBlocksInterval)
{
    cb->timeout = {0, 1000000};
    const std::size_t armings = m.alarms().armings();

    __MICUpdateStatus(0, 0x9400, FALSE);
    EXPECT_TRUE(MICIsActive(0));
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), m.now() + m.nanoseconds(1000000));
    EXPECT_EQ(m.alarms().armings(), armings + 1);
    EXPECT_FALSE(m.alarms().pending(__timeout[1]));

    // Already active: nothing more, whatever the word.
    m.runFor(500);
    __MICUpdateStatus(0, 0x9400, FALSE);
    __MICUpdateStatus(0, 0xFC0F, FALSE);
    EXPECT_EQ(m.alarms().armings(), armings + 1);
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), m.now() - 500 + m.nanoseconds(1000000));

    // The flag drops: inactive, and the pending watchdog stays.
    __MICUpdateStatus(0, 0x1400, FALSE);
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_TRUE(m.alarms().pending(__timeout[0]));

    // The next rise arms it again, with whatever the block holds now.
    cb->timeout = {0, 549295854};
    __MICUpdateStatus(0, 0x9400, FALSE);
    EXPECT_EQ(m.alarms().armings(), armings + 2);
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), m.now() + m.nanoseconds(549295854));
}

// A never-started slot holds a zero interval; armed with it, the watchdog would fire and
// re-arm at one instant for as long as the device read as sampling.
TEST_F(WatchdogArming, NeverStartedSlotWaitsOnePollPeriod)
{
    __MICUpdateStatus(0, 0x8000, FALSE);
    ASSERT_TRUE(m.alarms().pending(__timeout[0]));
    EXPECT_EQ(*m.alarms().dueTime(__timeout[0]), m.now() + m.nanoseconds(5000000));
}

// A checked read that finds the flag risen is rejected; when the re-read never reaches the
// device the rejected word is taken as it was, so the watchdog is asked for twice in one
// decode. It stays queued once, restarted by the second request.
TEST_F(WatchdogArming, ArmedTwiceInOneDecodeItIsStillPendingOnce)
{
    cb->timeout = {0, 2000000};
    const std::size_t armings = m.alarms().armings();
    const std::size_t queued = m.queue().size();

    EXPECT_FALSE(__MICUpdateStatus(0, 0x8000, TRUE));  // no device, no lock: the re-read fails

    EXPECT_EQ(m.alarms().armings(), armings + 2);
    EXPECT_EQ(m.queue().size(), queued + 1);
    EXPECT_TRUE(MICIsActive(0));
    u32 status = 0;
    ASSERT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x8000u);
}

// ---- button sampling ---------------------------------------------------------------------------

class ButtonSampling : public CommandLayer {
protected:
    explicit ButtonSampling(const sim::MachineConfig &config = {}) : CommandLayer(config) {}

    // A slot just mounted, on a machine whose call cost is zero so that every gettick is
    // exactly the clock the test sets.
    void mountedAt(u32 last_status)
    {
        MICControlBlock &cb = attachedBlock(0);
        m.setCallCost(0);
        cb.last_status = last_status;
        cb.button = cb.last_button = cb.button_time_delta = 0;
        cb.button_time_last = gettick();
    }
    u32 button()
    {
        u32 b = 0xFFFF;
        EXPECT_EQ(MICGetButton(0, &b), MIC_RESULT_READY);
        return b;
    }
};

TEST_F(ButtonSampling, CallsFourThousandTicksApartRefreshAtEveryThirdWithTheBitsOfThatMoment)
{
    mountedAt(0x0000);
    // The word accepted before each call, and the button value after it.
    const struct {
        u32 last_status, button;
    } steps[] = {
        {0x0020, 0x00}, {0x0040, 0x00}, {0x01F0, 0x1E},  // 12,000 ticks: refresh, ID bit left out
        {0x0080, 0x1E}, {0x01E0, 0x1E}, {0x0020, 0x02},  // 24,000: the bits whole, none kept
        {0x0000, 0x02}, {0x0000, 0x02}, {0x0000, 0x00},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i + 1);
        m.runFor(4000);
        __MICBlock[0].last_status = steps[i].last_status;
        __MICUpdateButton(0);
        EXPECT_EQ(button(), steps[i].button);
        EXPECT_EQ(__MICBlock[0].last_button, steps[i].button);
    }
}

TEST_F(ButtonSampling, ACallBetweenRefreshesKeepsTheButton)
{
    mountedAt(0x01E0);
    m.runFor(10000);
    __MICUpdateButton(0);
    ASSERT_EQ(button(), 0x1Eu);
    __MICBlock[0].last_status = 0x0000;
    for (int i = 0; i < 9; ++i) {
        m.runFor(1111);  // 9,999 ticks in all
        __MICUpdateButton(0);
    }
    EXPECT_EQ(button(), 0x1Eu);
    m.runFor(1);
    __MICUpdateButton(0);
    EXPECT_EQ(button(), 0x00u);
}

// The time base reported to the driver starts at an offset, so that its 32-bit counter
// wraps between the mount and the calls, or right at the refresh.
struct WrapCase {
    const char *name;
    u32 offset;
};

void PrintTo(const WrapCase &c, std::ostream *os) { *os << c.name; }

class ButtonAcrossAWrap : public ButtonSampling, public ::testing::WithParamInterface<WrapCase> {
protected:
    ButtonAcrossAWrap() : ButtonSampling(withOffset(GetParam().offset)) {}
    static sim::MachineConfig withOffset(u32 offset)
    {
        sim::MachineConfig config;
        config.tickOffset = offset;
        return config;
    }
};

TEST_P(ButtonAcrossAWrap, RefreshesAtTenThousandTicksNotAtNineThousandNineHundredNinetyNine)
{
    mountedAt(0x0120);
    m.runFor(9999);
    __MICUpdateButton(0);
    EXPECT_EQ(button(), 0x00u);
    m.runFor(1);
    __MICUpdateButton(0);
    EXPECT_EQ(button(), 0x12u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ButtonAcrossAWrap,
                         ::testing::Values(WrapCase{"NoWrap", 0u}, WrapCase{"WrapHalfWay", 0xFFFFFFFFu - 4999u},
                                           WrapCase{"WrapAtTheFirstTick", 0xFFFFFFFFu},
                                           WrapCase{"WrapAtTheRefresh", 0xFFFFD8F0u}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
