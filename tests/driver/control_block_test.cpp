// Control blocks, the take/release discipline and the read-only MIC API, driven on a
// bare machine (no devices): the control block is set up directly where a test needs
// a mounted slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "machine.h"

#include "mic.cpp"

namespace {

class ControlBlocks : public ::testing::Test {
protected:
    sim::Machine m;

    // A slot as a completed mount leaves it, without the bus: attached, READY, and its
    // status word through the driver's own decode (a word without the sampling flag needs
    // no device).
    MICControlBlock &mounted(s32 chan, u32 last_status = 0)
    {
        // The reference points into the driver's own array, so a test that changes it later
        // changes what the next MIC call sees. No attachment is made on the bus, and is_active and
        // the callbacks are not assigned here.
        MICControlBlock &cb = __MICBlock[chan];
        cb.is_attached = TRUE;
        cb.result_code = MIC_RESULT_READY;
        // 12288 is a whole multiple of 32, 64 and 128, so the usable ring is 12288 bytes whichever
        // hardware buffer size the status word selects.
        cb.buff_size = 12288;
        __MICUpdateStatus(chan, last_status, FALSE);
        // Cleared after the decode so that button bits in last_status stay hidden until
        // __MICUpdateButton samples them; the interval is counted from the tick stored next.
        cb.button = cb.last_button = cb.button_time_delta = 0;
        cb.button_time_last = gettick();
        return cb;
    }
};

TEST_F(ControlBlocks, BeforeInitEveryCallFails)
{
    // A recognisable start value: if the failing call wrote to its output, the last check would
    // see it change.
    u32 status = 0xABCD;
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetErrorCount(0), 0u);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(MICIsActive(0));
    EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(status, 0xABCDu);
}

TEST_F(ControlBlocks, InitSetsBothSlotsToNocardAndArmsThePollOnce)
{
    MICInit();
    for (s32 chan = 0; chan < 2; ++chan) {
        EXPECT_EQ(MICGetResultCode(chan), MIC_RESULT_NOCARD);
        EXPECT_FALSE(MICIsAttached(chan));
        EXPECT_FALSE(MICIsActive(chan));
        EXPECT_EQ(MICGetErrorCount(chan), 0u);
    }
    // One alarm is the poll, __alarm, and the other two are the __timeout entries, one for each
    // slot. Only the poll is armed by MICInit.
    EXPECT_EQ(m.alarms().created(), 3u);
    EXPECT_TRUE(m.alarms().pending(__alarm));
    // First firing 5 ms after the arming call, a few call costs before MICInit returned.
    const sim::Tick due = *m.alarms().dueTime(__alarm);
    EXPECT_LE(due - m.now(), m.nanoseconds(5000000));
    EXPECT_GE(due - m.now(), m.nanoseconds(5000000) - 4 * m.callCost());
    EXPECT_FALSE(m.alarms().pending(__timeout[0]));
    EXPECT_FALSE(m.alarms().pending(__timeout[1]));
    // Slots must not share a timeout alarm or a thread queue, or work on one would disturb the
    // other.
    EXPECT_NE(__timeout[0], __timeout[1]);
    EXPECT_NE(__MICBlock[0].thread_queue, __MICBlock[1].thread_queue);
}

TEST_F(ControlBlocks, SecondInitChangesNothing)
{
    MICInit();
    // The slot is put in a state MICInit would not leave behind, attached with INVALID_STATE, so a
    // second initialisation that reset the blocks would show.
    mounted(0).result_code = MIC_RESULT_INVALID_STATE;
    const std::size_t armings = m.alarms().armings();
    MICInit();
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_INVALID_STATE);
    EXPECT_EQ(m.alarms().created(), 3u);
    EXPECT_EQ(m.alarms().armings(), armings);
}

TEST_F(ControlBlocks, BadChannelsFailEveryCall)
{
    MICInit();
    // These are the neighbours of the valid range 0 to 1. The error count has no error code to
    // return and answers 0, and both outputs keep their 7 through all the calls.
    for (s32 chan : {-1, 2}) {
        s32 v = 7;
        u32 u = 7;
        EXPECT_EQ(MICGetResultCode(chan), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetErrorCount(chan), 0u);
        EXPECT_FALSE(MICIsActive(chan));
        EXPECT_FALSE(MICIsAttached(chan));
        EXPECT_EQ(MICGetRingbuffsize(chan, &v), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetStatus(chan, &u), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetParams(chan, &v, &v, &v), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetBuffsize(chan, &v), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetRate(chan, &v), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetButton(chan, &u), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetDeviceID(chan, &u), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(MICGetOut(chan, &u), MIC_RESULT_FATAL_ERROR);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(u, 7u);
    }
}

TEST_F(ControlBlocks, NullOutPointersFailBeforeAnythingIsWritten)
{
    MICInit();
    mounted(0);
    s32 size = 1, gain = 2;
    // The null pointer sits in the middle: a getter that stored each value as it checked the
    // pointers would already have overwritten size with 32 before failing.
    EXPECT_EQ(MICGetParams(0, &size, nullptr, &gain), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(gain, 2);
    EXPECT_EQ(MICGetParams(0, nullptr, &size, &gain), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetParams(0, &size, &gain, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetRingbuffsize(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetStatus(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetBuffsize(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetRate(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetButton(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetDeviceID(0, nullptr), MIC_RESULT_FATAL_ERROR);
    EXPECT_EQ(MICGetOut(0, nullptr), MIC_RESULT_FATAL_ERROR);
}

TEST_F(ControlBlocks, GettersOnADetachedSlotAnswerNocardAndWriteNothing)
{
    MICInit();
    // A detached slot whose fields still hold the values of an earlier mount.
    MICControlBlock &cb = mounted(1, 0x0013);
    // Only the flag is cleared. The decoded word, READY and the buffer size stay, so NOCARD has to
    // come from is_attached and not from empty fields.
    cb.is_attached = FALSE;
    s32 v = 7, r = 7, g = 7;
    u32 u = 7;
    EXPECT_EQ(MICGetRingbuffsize(1, &v), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetStatus(1, &u), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetParams(1, &v, &r, &g), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetBuffsize(1, &v), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetRate(1, &v), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetButton(1, &u), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetDeviceID(1, &u), MIC_RESULT_NOCARD);
    EXPECT_EQ(MICGetOut(1, &u), MIC_RESULT_NOCARD);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(g, 7);
    EXPECT_EQ(u, 7u);
    EXPECT_FALSE(MICIsAttached(1));
}

TEST_F(ControlBlocks, GettersOfAMountedSlotReportTheLastStatusDecode)
{
    MICInit();
    // A status word with the values the getters must derive from it.
    struct Row {
        u32 word;
        u32 id, out;
        s32 size, rate, gain;
    };
    // The low four bits are the out value and bit 4 is the device ID. Bit 10 selects gain 15, bits
    // 11 and 12 the rate, and bits 13 and 14 the buffer size. For 0x2BFF the size code is 1,
    // giving 64, the rate code is 1, giving 22050, and the gain bit is clear. Code 3 means the
    // same as code 2 for size and rate, as 0x7C1F shows.
    const Row rows[] = {
        {0x0013, 1, 3, 32, 11025, 0},
        {0x0000, 0, 0, 32, 11025, 0},
        {0x5C0A, 0, 0xA, 128, 44100, 15},
        {0x2BFF, 1, 0xF, 64, 22050, 0},
        {0x7C1F, 1, 0xF, 128, 44100, 15},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << r.word);
        mounted(0, r.word);
        s32 size = 0, rate = 0, gain = 0, ring = 0, buffsize = 0, alone = 0;
        // Rows expect 0 for the ID and the out value, so these start at 9 and 99 to catch a getter
        // that returns READY without writing.
        u32 status = 0, id = 9, out = 99;
        EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
        EXPECT_EQ(status, r.word);
        EXPECT_EQ(MICGetDeviceID(0, &id), MIC_RESULT_READY);
        EXPECT_EQ(id, r.id);
        EXPECT_EQ(MICGetOut(0, &out), MIC_RESULT_READY);
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(rate, r.rate);
        EXPECT_EQ(gain, r.gain);
        EXPECT_EQ(MICGetBuffsize(0, &buffsize), MIC_RESULT_READY);
        EXPECT_EQ(buffsize, r.size);
        EXPECT_EQ(MICGetRate(0, &alone), MIC_RESULT_READY);
        EXPECT_EQ(alone, r.rate);
        EXPECT_EQ(MICGetRingbuffsize(0, &ring), MIC_RESULT_READY);
        EXPECT_EQ(ring, 12288);
    }
}

TEST_F(ControlBlocks, ButtonGetterShowsTheBitsOnceTheSamplingHasRefreshedThem)
{
    MICInit();
    // Sets status bits 5 to 8, which the getter reports shifted right by four: 0x01E0 becomes
    // 0x1E.
    mounted(0, 0x01E0);
    u32 button = 0xFF;
    EXPECT_EQ(MICGetButton(0, &button), MIC_RESULT_READY);
    EXPECT_EQ(button, 0x00u);  // not sampled yet
    // A sampling takes effect only once 10000 ticks have passed since button_time_last, which
    // mounted() set to the current tick.
    m.runFor(10000);
    __MICUpdateButton(0);
    EXPECT_EQ(MICGetButton(0, &button), MIC_RESULT_READY);
    EXPECT_EQ(button, 0x1Eu);
}

TEST_F(ControlBlocks, TakingAFreeIdleBlockMarksItBusyAndClearsTheCompletionCallback)
{
    MICInit();
    MICControlBlock &cb = mounted(0);
    cb.attach_callback = [](s32, s32) {};
    MICControlBlock *taken = nullptr;
    EXPECT_EQ(__MICGetControlBlock(0, FALSE, &taken), MIC_RESULT_READY);
    EXPECT_EQ(taken, &cb);
    EXPECT_EQ(cb.result_code, MIC_RESULT_BUSY);
    EXPECT_EQ(cb.attach_callback, nullptr);
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_BUSY);

    // A refused take must leave both the caller's pointer and the block alone; clearing the
    // callback here would lose the completion of the operation that holds the block.
    MICControlBlock *second = nullptr;
    cb.attach_callback = [](s32, s32) {};
    EXPECT_EQ(__MICGetControlBlock(0, FALSE, &second), MIC_RESULT_BUSY);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(cb.attach_callback, nullptr);
}

// The order is detached first, then active, then busy. Passing TRUE as the second argument skips
// the active check alone, so a sampling slot can be taken if it is otherwise free.
TEST_F(ControlBlocks, TakingRefusalsComeInOrder)
{
    MICInit();
    MICControlBlock &cb = mounted(0);
    MICControlBlock *taken = nullptr;

    cb.is_active = TRUE;
    cb.result_code = MIC_RESULT_BUSY;
    EXPECT_EQ(__MICGetControlBlock(0, FALSE, &taken), MIC_RESULT_INVALID_STATE);  // active, even while taken
    EXPECT_EQ(__MICGetControlBlock(0, TRUE, &taken), MIC_RESULT_BUSY);
    cb.result_code = MIC_RESULT_READY;
    EXPECT_EQ(__MICGetControlBlock(0, TRUE, &taken), MIC_RESULT_READY);
    EXPECT_EQ(taken, &cb);

    taken = nullptr;
    // The block is still active and BUSY from the successful take above, yet both calls answer
    // NOCARD, and the BUSY code survives the refusals.
    cb.is_attached = FALSE;  // whatever else the block holds
    EXPECT_EQ(__MICGetControlBlock(0, FALSE, &taken), MIC_RESULT_NOCARD);
    EXPECT_EQ(__MICGetControlBlock(0, TRUE, &taken), MIC_RESULT_NOCARD);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(cb.result_code, MIC_RESULT_BUSY);
}

TEST_F(ControlBlocks, ReleasingStoresUnlessARemovalStoredNocardFirst)
{
    MICInit();
    MICControlBlock &cb = mounted(0);

    cb.result_code = MIC_RESULT_INVALID_STATE;  // attached: stored whatever it held
    __MICPutControlBlock(&cb, MIC_RESULT_READY);
    EXPECT_EQ(cb.result_code, MIC_RESULT_READY);

    cb.is_attached = FALSE;  // a removal came first and stored NOCARD
    cb.result_code = MIC_RESULT_NOCARD;
    __MICPutControlBlock(&cb, MIC_RESULT_READY);
    EXPECT_EQ(cb.result_code, MIC_RESULT_NOCARD);

    // With the slot detached, the stored code decides: NOCARD above was kept, while BUSY means
    // nobody has recorded an outcome yet, so the releasing operation's result is stored.
    cb.result_code = MIC_RESULT_BUSY;  // detached but still taken: the result lands
    __MICPutControlBlock(&cb, MIC_RESULT_WRONGDEVICE);
    EXPECT_EQ(cb.result_code, MIC_RESULT_WRONGDEVICE);
}

TEST_F(ControlBlocks, WhileAParameterWriteIsPendingTheGettersShowTheLastDecode)
{
    MICInit();
    mounted(0, 0x1400);  // 32 bytes, 44,100 Hz, gain 15
    // READY means only that the write was queued. The clock is not run on afterwards, so the poll
    // does not carry it out, and the getters must keep answering from 0x1400 instead of the
    // requested 128, 22050 and 0.
    ASSERT_EQ(MICSetParamsAsync(0, 128, 22050, 0, nullptr), MIC_RESULT_READY);
    s32 size = 0, rate = 0, gain = 0, alone = 0;
    u32 status = 0;
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_BUSY);
    EXPECT_EQ(MICGetRate(0, &alone), MIC_RESULT_READY);
    EXPECT_EQ(alone, 44100);
    EXPECT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(gain, 15);
    EXPECT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status, 0x1400u);
}

TEST_F(ControlBlocks, GettersMaskInterruptsAndDirectReadsDoNot)
{
    MICInit();
    mounted(0);
    std::vector<sim::Call> calls;
    // Registered after the set-up, so the calls made by MICInit and mounted() are not recorded.
    m.addObserver([&](const sim::CallInfo &c) { calls.push_back(c.call); });
    s32 size;
    MICGetBuffsize(0, &size);
    EXPECT_NE(std::find(calls.begin(), calls.end(), sim::Call::IRQ_Disable), calls.end());
    // Counts everything other than masking and unmasking: the getter answers from the control
    // block without touching the bus or the clock.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](sim::Call c) { return c != sim::Call::IRQ_Disable && c != sim::Call::IRQ_Restore; }),
              0);
    EXPECT_TRUE(m.interruptsEnabled());
    calls.clear();
    MICGetResultCode(0);
    MICGetErrorCount(0);
    MICIsActive(0);
    MICIsAttached(0);
    // A null pointer is refused before interrupts are masked, so even this getter leaves no call
    // behind.
    MICGetBuffsize(0, nullptr);
    EXPECT_TRUE(calls.empty());
}

} // namespace
