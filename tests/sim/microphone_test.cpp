// The microphone as a device on the bus: its commands, its status register, the cadence
// of its hardware buffers, overrun, faults, button, gain, what reaches memory, and the
// sound sources it hears.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exi_exchange.h"
#include "korvel.h"
#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "sound_source.h"

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using namespace exitest;
using sim::Microphone;

// A minimal capture driver: each device interrupt fetches one hardware buffer by DMA
// into a fixed area, and the completion appends it to `captured`. Plain functions,
// because EXI callbacks carry no context.
struct Capture {
    // Both callbacks dereference this without a check, so reset() has to run before the driver is
    // attached.
    static inline sim::Machine *machine = nullptr;
    // Has to agree with the size code written to the device, since it sets the DMA length and the
    // number of samples appended.
    static inline unsigned bufferBytes = 32;
    static inline std::vector<s16> captured;
    static inline std::vector<sim::Tick> interruptTimes;
    static inline std::vector<sim::Tick> completionTimes;
    // Accumulated with &=, so one completion that finds the channel deselected or unlocked keeps
    // it false until the next reset().
    static inline bool completionSawSelectedAndLocked = true;
    // Counted by countInterrupt() alone; reset() leaves it as it is, so the test that uses it
    // zeroes it first.
    static inline int interruptCount = 0;
    // Room for the largest hardware buffer, aligned to the 32 bytes that DMA and cache operations
    // work in. One area is enough because the channel stays locked from the interrupt to the
    // completion.
    alignas(32) static inline u8 area[128];

    // These members are static and outlive a test, so without this call a test would see the
    // samples and times of the one before it.
    static void reset(sim::Machine &m, unsigned bytes)
    {
        machine = &m;
        bufferBytes = bytes;
        captured.clear();
        interruptTimes.clear();
        completionTimes.clear();
        completionSawSelectedAndLocked = true;
    }

    // Starts the transfer and returns with the channel still locked and selected; onComplete()
    // releases it once the data has landed. The time is recorded before the lock is tried, so an
    // interrupt that finds the channel busy is listed too.
    static s32 onInterrupt(s32 chan, s32)
    {
        interruptTimes.push_back(machine->now());
        // With the channel taken, nothing is fetched and the buffer stays in the device.
        if (!EXI_Lock(chan, 0, nullptr))
            return 0;
        EXI_Select(chan, 0, kClock16MHz);
        u8 cmd = 0x20;
        EXI_Imm(chan, &cmd, 1, EXI_WRITE, nullptr);
        EXI_Sync(chan);
        // Comes before the DMA, so that the processor later reads what the transfer wrote and not
        // old cache lines. The machine counts transfers that lack this, and the first capture test
        // expects that count to be zero.
        DCInvalidateRange(area, bufferBytes);
        EXI_Dma(chan, area, bufferBytes, EXI_READ, onComplete);
        return 0;
    }

    // Second half of the fetch: copies the samples out of `area` before giving up the channel,
    // because the next interrupt may start a transfer into the same memory.
    static s32 onComplete(s32 chan, s32)
    {
        completionTimes.push_back(machine->now());
        // Has to be looked at before the deselect and unlock below, which would make both
        // conditions false.
        completionSawSelectedAndLocked &= machine->exi().selected(chan) && machine->exi().lockHolder(chan) == 0;
        const s16 *samples = reinterpret_cast<const s16 *>(area);
        // Two bytes make one sample, so a 32-byte buffer appends 16.
        captured.insert(captured.end(), samples, samples + bufferBytes / 2);
        EXI_Deselect(chan);
        EXI_Unlock(chan);
        return 0;
    }
};

// Every sample the same value, to see gain and byte order.
class ConstantSource : public sim::SoundSource {
public:
    explicit ConstantSource(s16 value) : value_(value) {}
    s16 next(unsigned) override { return value_; }

private:
    s16 value_;
};

// 1, 2, 3, ...: each sample tells which it is.
class CountingSource : public sim::SoundSource {
public:
    // Increments first, so the first sample is 1 and, with 16-sample buffers, the second buffer
    // opens with 17. A test can thus tell from the first sample which buffer it got.
    s16 next(unsigned) override { return ++n_; }

private:
    s16 n_ = 0;
};

// Gives each test its own machine with an empty bus; a test inserts the microphone itself. Samples
// can be observed by the interrupt-driven Capture, by single calls to dataRead(), or by the tap,
// which needs no reader at all.
class MicrophoneDevice : public ::testing::Test {
protected:
    static sim::MachineConfig config()
    {
        sim::MachineConfig c;
        c.callCost = 0;  // times below are exact
        return c;
    }
    MicrophoneDevice() : m(config()) {}

    // Puts a microphone into the slot and lets 11 ms pass before the test goes on. The clock is
    // therefore not at zero afterwards, and tests that check exact times measure from a `start`
    // taken later.
    Microphone &insert(s32 chan = 0)
    {
        Microphone &mic = sim::insertMicrophone(m.exi(), chan);
        m.runSeconds(0.011);
        return mic;
    }

    // Samples with the capture driver attached, from now on.
    void startCapture(s32 chan, u16 word)
    {
        // Bits 14-13 give the buffer size: 0 is 32 bytes, 1 is 64, and both 2 and 3 are 128. The
        // status word goes out last, so the handler and its state are in place before the first
        // buffer can fill.
        Capture::reset(m, (word & 0x6000) == 0 ? 32 : (word & 0x6000) == 0x2000 ? 64 : 128);
        ASSERT_EQ(EXI_Attach(chan, nullptr), 1);
        EXI_RegisterEXICallback(chan, Capture::onInterrupt);
        writeStatus(chan, word);
    }

    // One data read as a driver makes it, outside any interrupt: the bytes of the DMA.
    std::vector<u8> dataRead(s32 chan, u32 length)
    {
        // Reused by each call, which is why the result is returned as a copy. `length` may be at
        // most 128.
        alignas(32) static u8 target[128];
        // A filler that is neither silence (0x00) nor open bus (0xFF), so bytes the DMA did not
        // write can be told from both.
        std::memset(target, 0xEE, sizeof target);
        EXPECT_EQ(EXI_Lock(chan, 0, nullptr), 1);
        EXPECT_EQ(EXI_Select(chan, 0, kClock16MHz), 1);
        u8 cmd = 0x20;
        EXI_Imm(chan, &cmd, 1, EXI_WRITE, nullptr);
        EXI_Sync(chan);
        DCInvalidateRange(target, length);
        EXPECT_EQ(EXI_Dma(chan, target, length, EXI_READ, nullptr), 1);
        // No completion callback is given, so the time of the transfer has to pass here before the
        // deselect. Buffers may fill meanwhile; an interrupt raised while the channel is locked is
        // delivered at the unlock.
        m.runFor(m.exi().dmaTicks(length, kClock16MHz));
        EXI_Deselect(chan);
        EXI_Unlock(chan);
        return std::vector<u8>(target, target + length);
    }

    // Copies the bytes unchanged, so the samples come out in the processor's own byte order,
    // whatever the alignment of the vector.
    static std::vector<s16> samplesOf(const std::vector<u8> &bytes)
    {
        std::vector<s16> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    // Collects what the tap sees.
    std::vector<s16> &tap(Microphone &mic)
    {
        // The returned reference is to the fixture's own vector, so it keeps growing as the
        // machine runs; a test can take it before sampling starts.
        mic.setSampleTap([this](const s16 *samples, std::size_t count) {
            tapped.insert(tapped.end(), samples, samples + count);
        });
        return tapped;
    }

    // Time from the start of sampling until the given number of buffers is complete. It multiplies
    // before it divides and so rounds once for the whole span. Adding up rounded single buffers
    // would fall behind the sample clock.
    sim::Tick bufferTicks(unsigned bytes, unsigned rate, std::uint64_t buffers) const
    {
        return buffers * (bytes / 2) * m.ticksPerSecond() / rate;
    }

    sim::Machine m;
    std::vector<s16> tapped;
};

// 44100 / 16 is 2756 with a quarter of a buffer left over. That remainder leaves time for the last
// DMA to finish within the second, so the filled and read counts can be equal.
TEST_F(MicrophoneDevice, CapturesOneBufferPerInterruptWhileSampling)
{
    Microphone &mic = insert();
    startCapture(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    m.runSeconds(1.0);
    EXPECT_EQ(mic.buffersFilled(), 44100u / 16u);
    EXPECT_EQ(mic.buffersRead(), mic.buffersFilled());
    EXPECT_EQ(mic.overruns(), 0u);
    EXPECT_EQ(Capture::captured.size(), mic.buffersRead() * 16);
    EXPECT_TRUE(Capture::completionSawSelectedAndLocked);
    EXPECT_EQ(m.exi().dmaWithoutInvalidate(), 0u);
}

// ---- commands and the status register ----------------------------------------------------

TEST_F(MicrophoneDevice, StartsAtTheResetValueAndStatusReadGivesHighByteFirst)
{
    Microphone &mic = insert();
    EXPECT_EQ(readStatus(0), 0x0000);
    mic.pressButton(0x9);
    // 0x5C00 has both rate bits set; rate code 3 means 44100 Hz just as code 2 does.
    writeStatus(0, 0x5C0A);  // 128 bytes, 44100 Hz, gain, out pattern 0xA
    u8 bytes[2] = {0, 0};
    ASSERT_TRUE(exchange(0, {0x40}, bytes, 2).ok());
    EXPECT_EQ(bytes[0], 0x5D);  // 0x5C00 | button 9 << 5 = 0x5D2A
    EXPECT_EQ(bytes[1], 0x2A);
    EXPECT_EQ(mic.statusRegister(), 0x5D2A);
}

TEST_F(MicrophoneDevice, StatusWriteTakesOnlyTheHostBitsAndKeepsTheDevicesOwn)
{
    Microphone &mic = insert();
    mic.pressButton(0x3);
    writeStatus(0, 0x7FFF);  // every bit but sampling: error, button and ID bits are not the host's
    // The host's bits here are 14-10 and 3-0, together 0x7C0F. The write had ones in all four
    // button bits, yet they still show the held 3 (0x60), which gives 0x7C6F.
    EXPECT_EQ(readStatus(0), 0x7C0F | (0x3 << 5));
    writeStatus(0, 0x0000);
    EXPECT_EQ(readStatus(0), 0x3 << 5);
    mic.releaseButton();
    EXPECT_EQ(readStatus(0), 0x0000);
}

TEST_F(MicrophoneDevice, ButtonShowsItsFourBitValueInBits8To5WhileHeld)
{
    Microphone &mic = insert();
    // All non-zero four-bit values: the largest, 15, gives 0x1E0 and stays just below the error
    // flag in bit 9.
    for (unsigned bits = 1; bits <= 15; ++bits) {
        mic.pressButton(bits);
        EXPECT_EQ(readStatus(0), bits << 5) << "button bits " << bits;
    }
    mic.releaseButton();
    EXPECT_EQ(readStatus(0), 0);
    // Without an argument the button value is 1.
    mic.pressButton();
    EXPECT_EQ(readStatus(0), 1u << 5);
}

TEST_F(MicrophoneDevice, ResetStopsSamplingDropsBuffersAndClearsTheInterrupt)
{
    Microphone &mic = insert();
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);  // nobody registered: buffers pile up, the line stays up
    writeStatus(0, kSampling | sizeCode(32) | rateCode(44100) | kGain | 0x5);
    // Three buffers stay within the four the device can hold, so no overrun takes part in this
    // test.
    m.runFor(bufferTicks(32, 44100, 3));
    ASSERT_EQ(mic.buffersWaiting(), 3u);
    ASSERT_TRUE(m.exi().interruptLatched(0));

    resetDevice(0);
    EXPECT_EQ(mic.statusRegister(), 0x0000);
    EXPECT_EQ(mic.buffersWaiting(), 0u);
    EXPECT_FALSE(m.exi().interruptLatched(0));
    // The running total is compared with itself, so the check does not depend on whether a reset
    // clears it.
    const auto filled = mic.buffersFilled();
    m.runSeconds(0.1);
    EXPECT_EQ(mic.buffersFilled(), filled);
    EXPECT_EQ(samplesOf(dataRead(0, 32)), std::vector<s16>(16, 0));  // nothing left: silence
}

TEST_F(MicrophoneDevice, DataReadDeliversTheOldestBufferAndSilenceWhenNoneIsComplete)
{
    Microphone &mic = insert();
    mic.setSource(std::make_unique<CountingSource>());
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXPECT_EQ(samplesOf(dataRead(0, 32)), std::vector<s16>(16, 0));

    writeStatus(0, kSampling | sizeCode(32) | rateCode(22050) | kGain);
    m.runFor(bufferTicks(32, 22050, 2));
    ASSERT_EQ(mic.buffersWaiting(), 2u);
    const std::vector<s16> first = samplesOf(dataRead(0, 32));
    EXPECT_EQ(first.front(), 1);
    EXPECT_EQ(first.back(), 16);
    EXPECT_EQ(samplesOf(dataRead(0, 32)).front(), 17);
    // The read of silence at the top is not counted: only reads that delivered a complete buffer
    // are.
    EXPECT_EQ(mic.buffersRead(), 2u);
    EXPECT_EQ(mic.buffersWaiting(), 0u);
}

TEST_F(MicrophoneDevice, DmaWithoutTheDataCommandReadsAsOpenBus)
{
    insert();
    // Size and rate codes are zero: 32 bytes at 11025 Hz, a buffer about every 1.45 ms. After 10
    // ms several are waiting, so the 0xFF below cannot come from a lack of data.
    writeStatus(0, kSampling | kGain);
    m.runSeconds(0.01);
    alignas(32) static u8 target[32];
    ASSERT_EQ(EXI_Lock(0, 0, nullptr), 1);
    ASSERT_EQ(EXI_Select(0, 0, kClock16MHz), 1);
    // Goes out without the 0x20 command that the other reads send first, so the device has not
    // been asked for samples.
    ASSERT_EQ(EXI_Dma(0, target, 32, EXI_READ, nullptr), 1);
    m.runSeconds(0.001);
    for (u8 b : target)
        EXPECT_EQ(b, 0xFF);
}

// Only counts and leaves the buffers in the device, so the test decides when each one is read.
s32 countInterrupt(s32, s32)
{
    ++Capture::interruptCount;
    return 0;
}

TEST_F(MicrophoneDevice, MoreCompleteBuffersAfterADataReadRaiseTheInterruptAgain)
{
    Microphone &mic = insert();
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    EXI_RegisterEXICallback(0, countInterrupt);
    // Static and shared between tests, so it is zeroed before sampling can raise anything.
    Capture::interruptCount = 0;
    writeStatus(0, kSampling | sizeCode(64) | rateCode(44100) | kGain);
    m.runFor(bufferTicks(64, 44100, 2));
    ASSERT_EQ(mic.buffersWaiting(), 2u);
    EXPECT_EQ(Capture::interruptCount, 2);  // one per full buffer
    dataRead(0, 64);
    EXPECT_EQ(Capture::interruptCount, 3);  // one left: raised again, delivered at the unlock
    dataRead(0, 64);
    EXPECT_EQ(Capture::interruptCount, 3);  // none left
}

// ---- cadence ---------------------------------------------------------------------------------

struct CadenceCase {
    unsigned sizeBits;  // buffer-size code
    unsigned rateBits;  // rate code
    unsigned bytes;
    unsigned rate;
};

// Found by googletest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const CadenceCase &c, std::ostream *os)
{
    *os << "size code " << c.sizeBits << ", rate code " << c.rateBits << ": " << c.bytes << " bytes, " << c.rate << " Hz";
}

class MicrophoneCadence : public MicrophoneDevice, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(MicrophoneCadence, OneInterruptPerBufferAtTheSampleClockWithoutDrift)
{
    const CadenceCase c = GetParam();
    Microphone &mic = insert();
    const sim::Tick start = m.now();
    // The codes are shifted into place directly, because sizeCode() and rateCode() cannot produce
    // the value 3.
    startCapture(0, u16(kSampling | (c.sizeBits << 13) | (c.rateBits << 11) | kGain));
    // Ties the table's byte count to the size startCapture() decoded from the status word.
    ASSERT_EQ(Capture::bufferBytes, c.bytes);
    m.runSeconds(10.0);

    // Rounds down to complete buffers: 128 bytes at 11025 Hz give 110250 / 64 = 1722, and the
    // partly filled buffer does not count.
    const std::uint64_t expected = 10ull * c.rate / (c.bytes / 2);
    EXPECT_EQ(mic.buffersFilled(), expected);
    EXPECT_EQ(mic.buffersRead(), expected);
    EXPECT_EQ(mic.overruns(), 0u);
    EXPECT_EQ(Capture::captured.size(), expected * c.bytes / 2);
    // Fatal on a mismatch, since the loop below indexes up to the last expected interrupt.
    ASSERT_EQ(Capture::interruptTimes.size(), expected);
    // Buffer k is complete when sample (k+1) S is due: start + floor((k+1) S tickRate / rate).
    for (std::uint64_t k : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(2), expected / 2, expected - 1})
        EXPECT_EQ(Capture::interruptTimes[k], start + bufferTicks(c.bytes, c.rate, k + 1)) << "buffer " << k;
    // Each completion comes one DMA of the buffer after its interrupt.
    EXPECT_EQ(Capture::completionTimes.back() - Capture::interruptTimes.back(),
              m.exi().dmaTicks(c.bytes, kClock16MHz));
}

// The nine pairs of size and rate, then three cases with a code of 3, which selects 128 bytes as a
// size and 44100 Hz as a rate.
INSTANTIATE_TEST_SUITE_P(RatesAndSizes, MicrophoneCadence,
                         ::testing::Values(CadenceCase{0, 0, 32, 11025}, CadenceCase{1, 0, 64, 11025},
                                           CadenceCase{2, 0, 128, 11025}, CadenceCase{0, 1, 32, 22050},
                                           CadenceCase{1, 1, 64, 22050}, CadenceCase{2, 1, 128, 22050},
                                           CadenceCase{0, 2, 32, 44100}, CadenceCase{1, 2, 64, 44100},
                                           CadenceCase{2, 2, 128, 44100}, CadenceCase{3, 3, 128, 44100},
                                           CadenceCase{0, 3, 32, 44100}, CadenceCase{3, 0, 128, 11025}),
                         [](const auto &info) {
                             // Named by the codes, because bytes and rate would give {2, 2} and
                             // {3, 3} the same name, and test names must be unique.
                             const CadenceCase &c = info.param;
                             return "SizeCode" + std::to_string(c.sizeBits) + "RateCode" + std::to_string(c.rateBits);
                         });

TEST_F(MicrophoneDevice, LongRunsKeepTheExactSampleCount)
{
    Microphone &mic = insert();
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    writeStatus(0, kSampling | sizeCode(32) | rateCode(44100));
    // A quarter of an hour, unread: the count of buffers follows the sample clock to the
    // last one (a per-buffer rounding would lose one buffer every ten seconds).
    m.runSeconds(900.0);
    // 900 * 44100 / 16 is exactly 2480625, so the last buffer is due on the final tick of the run
    // and there is no slack to hide a rounding error. Buffers lost to overrun are still counted as
    // filled.
    EXPECT_EQ(mic.buffersFilled(), 900ull * 44100 / 16);
}

TEST_F(MicrophoneDevice, ChangingRateOrSizeWhileSamplingRestartsTheCadenceFromTheWrite)
{
    Microphone &mic = insert();
    startCapture(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    // The extra DMA time lets the fifth transfer finish and unlock the channel, which the status
    // write below needs to lock.
    m.runFor(bufferTicks(32, 44100, 5) + m.exi().dmaTicks(32, kClock16MHz));
    ASSERT_EQ(Capture::interruptTimes.size(), 5u);
    const sim::Tick change = m.now();
    writeStatus(0, kSampling | sizeCode(32) | rateCode(11025) | kGain);
    m.runUntil(change + bufferTicks(32, 11025, 2) + m.exi().dmaTicks(32, kClock16MHz));
    ASSERT_EQ(Capture::interruptTimes.size(), 7u);
    // A full buffer at the new rate after the write: the time already spent on the sixth buffer at
    // the old rate is dropped.
    EXPECT_EQ(Capture::interruptTimes[5], change + bufferTicks(32, 11025, 1));
    EXPECT_EQ(Capture::interruptTimes[6], change + bufferTicks(32, 11025, 2));

    // A gain or out-pattern change keeps the cadence.
    writeStatus(0, kSampling | sizeCode(32) | rateCode(11025) | 0x3);
    m.runUntil(change + bufferTicks(32, 11025, 3) + m.exi().dmaTicks(32, kClock16MHz));
    ASSERT_EQ(Capture::interruptTimes.size(), 8u);
    EXPECT_EQ(Capture::interruptTimes[7], change + bufferTicks(32, 11025, 3));

    writeStatus(0, sizeCode(32) | rateCode(11025));  // sampling off
    const auto filled = mic.buffersFilled();
    m.runSeconds(1.0);
    EXPECT_EQ(mic.buffersFilled(), filled);
}

// ---- overrun -----------------------------------------------------------------------------------

TEST_F(MicrophoneDevice, FullBufferWithoutRoomLosesTheOldestAndSetsTheErrorFlagUntilReported)
{
    Microphone &mic = insert();
    mic.setSource(std::make_unique<CountingSource>());
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);  // nobody reads
    writeStatus(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    const sim::Tick start = m.now();

    // Four full buffers are as many as the device holds; the fifth is the first to push one out.
    m.runUntil(start + bufferTicks(32, 44100, 4));
    EXPECT_EQ(mic.buffersWaiting(), 4u);
    EXPECT_EQ(mic.overruns(), 0u);
    EXPECT_EQ(readStatus(0) & 0x0200, 0);

    m.runUntil(start + bufferTicks(32, 44100, 5));
    EXPECT_EQ(mic.buffersWaiting(), 4u);
    EXPECT_EQ(mic.overruns(), 1u);
    // Looks at the register directly, which does not clear the flag. It comes before readStatus(),
    // because a read over the bus reports the flag and clears it.
    EXPECT_EQ(mic.statusRegister() & 0x0200, 0x0200);
    EXPECT_EQ(readStatus(0), kSampling | rateCode(44100) | kGain | 0x0200);
    EXPECT_EQ(readStatus(0) & 0x0200, 0);  // reported once, then clear

    // The first buffer (samples 1-16) is the one lost.
    EXPECT_EQ(samplesOf(dataRead(0, 32)).front(), 17);

    m.runUntil(start + bufferTicks(32, 44100, 8));
    // The read above left three waiting. Buffer 6 fills the free place, and 7 and 8 each push one
    // out: 1 + 2 = 3.
    EXPECT_EQ(mic.overruns(), 3u);
    EXPECT_EQ(mic.buffersFilled(), 8u);
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(MicrophoneDevice, StallKeepsTheSamplingFlagButFillsAndInterruptsNothing)
{
    Microphone &mic = insert();
    startCapture(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    m.runSeconds(0.1);
    mic.setFault(Microphone::Fault::Stall, true);
    EXPECT_TRUE(mic.fault(Microphone::Fault::Stall));
    const auto filled = mic.buffersFilled();
    const auto interrupts = Capture::interruptTimes.size();
    m.runSeconds(2.0);
    EXPECT_EQ(mic.buffersFilled(), filled);
    EXPECT_EQ(Capture::interruptTimes.size(), interrupts);
    // A driver that looks only at the status register cannot notice the stall.
    EXPECT_EQ(readStatus(0) & kSampling, kSampling);

    mic.setFault(Microphone::Fault::Stall, false);
    const sim::Tick resumed = m.now();
    m.runFor(bufferTicks(32, 44100, 1));
    ASSERT_EQ(Capture::interruptTimes.size(), interrupts + 1);
    // The cadence starts afresh when the fault ends: a whole buffer is due from that moment, not
    // the remainder of the one that was interrupted.
    EXPECT_EQ(Capture::interruptTimes.back(), resumed + bufferTicks(32, 44100, 1));
}

TEST_F(MicrophoneDevice, StallFromBeforeTheStartNeverFillsABuffer)
{
    Microphone &mic = insert();
    mic.setFault(Microphone::Fault::Stall, true);
    startCapture(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    m.runSeconds(1.0);
    EXPECT_EQ(mic.buffersFilled(), 0u);
    EXPECT_TRUE(Capture::interruptTimes.empty());
    // The write was accepted although nothing fills, so a stall differs from ignored writes, where
    // the flag would stay clear.
    EXPECT_TRUE(mic.sampling());
}

TEST_F(MicrophoneDevice, IgnoreWritesLeavesTheRegisterAsItWas)
{
    Microphone &mic = insert();
    writeStatus(0, 0x0C05);
    mic.setFault(Microphone::Fault::IgnoreWrites, true);
    // writeStatus() also expects the transfer to succeed: the device answers on the bus as usual
    // and only drops the value.
    writeStatus(0, kSampling | sizeCode(64) | rateCode(44100) | kGain);
    EXPECT_EQ(readStatus(0), 0x0C05);
    m.runSeconds(0.1);
    EXPECT_EQ(mic.buffersFilled(), 0u);
    mic.setFault(Microphone::Fault::IgnoreWrites, false);
    writeStatus(0, 0x0000);
    EXPECT_EQ(readStatus(0), 0x0000);
}

TEST_F(MicrophoneDevice, ErrorFlagFaultKeepsBit9SetThroughReadsAndResets)
{
    Microphone &mic = insert();
    mic.setFault(Microphone::Fault::ErrorFlag, true);
    EXPECT_EQ(readStatus(0), 0x0200);
    // The second read matters: a flag set by an overrun would be gone after the first.
    EXPECT_EQ(readStatus(0), 0x0200);
    resetDevice(0);
    EXPECT_EQ(readStatus(0), 0x0200);
    writeStatus(0, 0x1400);
    EXPECT_EQ(readStatus(0), 0x1600);
    mic.setFault(Microphone::Fault::ErrorFlag, false);
    // The host's bits were kept beneath the forced flag, so they show unchanged once it goes.
    EXPECT_EQ(readStatus(0), 0x1400);
}

TEST_F(MicrophoneDevice, DriftFlipsOutPatternBit0AtSwitchOnAndEvery100Milliseconds)
{
    Microphone &mic = insert();
    writeStatus(0, 0x1406);
    mic.setFault(Microphone::Fault::Drift, true);
    EXPECT_EQ(readStatus(0), 0x1407);
    const sim::Tick period = m.seconds(0.100);
    // Stops one tick short of the period, and the single tick further down completes it, which
    // pins the flip to its exact time.
    m.runFor(period - 1);
    EXPECT_EQ(readStatus(0), 0x1407);
    m.runFor(1);
    EXPECT_EQ(readStatus(0), 0x1406);
    m.runFor(period);
    EXPECT_EQ(readStatus(0), 0x1407);
    resetDevice(0);  // a reset takes the drifted bit back; the drift goes on
    EXPECT_EQ(readStatus(0), 0x0000);
    // The reset did not move the schedule: the flip comes 300 ms after switch-on and turns the
    // cleared bit 0 into 1.
    m.runFor(period);
    EXPECT_EQ(readStatus(0), 0x0001);
    mic.setFault(Microphone::Fault::Drift, false);
    m.runSeconds(1.0);
    // Switching the drift off stops further flips but leaves the bit as the last one set it.
    EXPECT_EQ(readStatus(0), 0x0001);
}

TEST_F(MicrophoneDevice, IdBusyIdentifiesAsZeroWhileOn)
{
    Microphone &mic = insert();
    // Starts as all ones, so the zero expected below must have been written by the call.
    u32 id = 0xFFFFFFFF;
    mic.setFault(Microphone::Fault::IdBusy, true);
    // The call reports success even with the zero ID, and the probe still finds a device, so only
    // the ID value gives the state away.
    EXPECT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(EXI_ProbeEx(0), 1);
    mic.setFault(Microphone::Fault::IdBusy, false);
    EXPECT_NE(EXI_GetID(0, 0, &id), 0);
    EXPECT_EQ(id, Microphone::kId);
}

// ---- samples ------------------------------------------------------------------------------------

struct GainCase {
    s16 heard;
    bool gainBit;
    s16 delivered;
};

void PrintTo(const GainCase &c, std::ostream *os)
{
    *os << c.heard << " heard, gain bit " << (c.gainBit ? "set" : "clear") << ": " << c.delivered;
}

class MicrophoneGain : public MicrophoneDevice, public ::testing::WithParamInterface<GainCase> {};

TEST_P(MicrophoneGain, GainBitClearGivesAQuarterByArithmeticShift)
{
    const GainCase c = GetParam();
    Microphone &mic = insert();
    mic.setSource(std::make_unique<ConstantSource>(c.heard));
    startCapture(0, u16(kSampling | sizeCode(32) | rateCode(44100) | (c.gainBit ? kGain : 0)));
    // One buffer and its DMA, so exactly one transfer of 16 samples has landed.
    m.runFor(bufferTicks(32, 44100, 1) + m.exi().dmaTicks(32, kClock16MHz));
    ASSERT_EQ(Capture::captured.size(), 16u);
    EXPECT_EQ(Capture::captured, std::vector<s16>(16, c.delivered));
}

// Negative values tell a shift from a division: -1001 becomes -251, where division would give
// -250, and -1 stays -1 instead of becoming 0. The extremes show that the set gain bit passes
// samples through unchanged.
INSTANTIATE_TEST_SUITE_P(Values, MicrophoneGain,
                         ::testing::Values(GainCase{12345, true, 12345}, GainCase{12345, false, 3086},
                                           GainCase{-1000, false, -250}, GainCase{-1001, false, -251},
                                           GainCase{-32768, false, -8192}, GainCase{32767, false, 8191},
                                           GainCase{-32768, true, -32768}, GainCase{-1, false, -1}),
                         [](const auto &info) {
                             const GainCase &c = info.param;
                             // Test names cannot hold a minus sign, so it is spelled out. The
                             // suffix keeps values that appear with both gain settings apart.
                             return (c.heard < 0 ? "Minus" + std::to_string(-int(c.heard)) : std::to_string(c.heard)) +
                                    (c.gainBit ? "GainSet" : "GainClear");
                         });

TEST_F(MicrophoneDevice, SampleTapSeesExactlyWhatDmaDelivered)
{
    Microphone &mic = insert();
    std::string error;
    mic.setSource(sim::SoundSource::parse("noise:0.9", 1234, &error));
    std::vector<s16> &seen = tap(mic);
    startCapture(0, kSampling | sizeCode(64) | rateCode(22050) | kGain);
    m.runSeconds(0.5);
    // Half a second is 11025 samples, or 344 buffers of 32 and about half of another. The stop
    // thus falls between transfers, and the unfinished buffer must appear in neither list.
    writeStatus(0, 0);  // stop, then let the last transfer land
    m.runSeconds(0.01);
    // Two empty vectors would compare equal, so the comparison needs some samples to mean
    // anything.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(Capture::captured, seen);
}

TEST_F(MicrophoneDevice, SamplesLandInMemoryAsTheProcessorsOwnS16)
{
    Microphone &mic = insert();
    // The two bytes differ, so a swap would show as 0x3412. The gain bit is set below to keep the
    // value from being quartered.
    mic.setSource(std::make_unique<ConstantSource>(0x1234));
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    writeStatus(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    m.runFor(bufferTicks(32, 44100, 1));
    const std::vector<u8> bytes = dataRead(0, 32);
    // The expected bytes are taken from a native s16, so the check holds for either byte order of
    // the host.
    s16 native = 0x1234;
    u8 expected[2];
    std::memcpy(expected, &native, 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i], expected[0]) << "byte " << i;
        EXPECT_EQ(bytes[i + 1], expected[1]) << "byte " << i + 1;
    }
    EXPECT_EQ(samplesOf(bytes), std::vector<s16>(16, 0x1234));
}

TEST_F(MicrophoneDevice, DefaultSourceIsA440HzToneAtHalfScale)
{
    Microphone &mic = insert();
    std::vector<s16> &seen = tap(mic);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    writeStatus(0, kSampling | sizeCode(128) | rateCode(44100) | kGain);
    m.runSeconds(1.0);
    // Nothing reads the device here, so the tap has to see buffers as they fill. One second gives
    // 689 buffers of 64 samples, 44096 in all.
    ASSERT_GE(seen.size(), 44000u);
    int crossings = 0;
    int peak = 0;
    for (std::size_t i = 1; i < 44100 && i < seen.size(); ++i) {
        // A tone changes sign twice per cycle, so 440 Hz gives about 880 crossings in a second;
        // the tolerance covers the ends of the range.
        crossings += (seen[i - 1] < 0) != (seen[i] < 0);
        peak = std::max(peak, std::abs(int(seen[i])));
    }
    EXPECT_NEAR(crossings, 880, 2);
    // Half of the 32768 full scale; the samples need not fall exactly on the crest.
    EXPECT_NEAR(peak, 16384, 40);
}

// ---- in and out of the slot -------------------------------------------------------------------

TEST_F(MicrophoneDevice, PullingOutStopsSamplingAndReinsertionStartsFromReset)
{
    Microphone &mic = insert();
    startCapture(0, kSampling | sizeCode(32) | rateCode(44100) | kGain);
    m.runSeconds(0.1);
    m.exi().remove(0);
    const auto filled = mic.buffersFilled();
    m.runSeconds(1.0);
    EXPECT_EQ(mic.buffersFilled(), filled);  // the pulled device is still readable

    Microphone &again = insert();
    EXPECT_EQ(readStatus(0), 0x0000);
    m.runSeconds(0.1);
    EXPECT_EQ(again.buffersFilled(), 0u);
    // The slot now answers with the new device, not with the one that was pulled out.
    EXPECT_EQ(sim::microphoneIn(m.exi(), 0), &again);
}

TEST_F(MicrophoneDevice, TwoSlotsSampleIndependently)
{
    Microphone &a = insert(0);
    Microphone &b = insert(1);
    ASSERT_EQ(EXI_Attach(0, nullptr), 1);
    ASSERT_EQ(EXI_Attach(1, nullptr), 1);
    writeStatus(0, kSampling | sizeCode(32) | rateCode(44100));
    // Differs from slot 0 in both size and rate, so settings shared between the devices would
    // spoil at least one count: 2756 buffers are expected in slot 0 and 172 in slot 1.
    writeStatus(1, kSampling | sizeCode(128) | rateCode(11025));
    m.runSeconds(1.0);
    EXPECT_EQ(a.buffersFilled(), 44100u / 16);
    EXPECT_EQ(b.buffersFilled(), 11025u / 64);
}

} // namespace
