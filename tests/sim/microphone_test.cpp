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
    static inline sim::Machine *machine = nullptr;
    static inline unsigned bufferBytes = 32;
    static inline std::vector<s16> captured;
    static inline std::vector<sim::Tick> interruptTimes;
    static inline std::vector<sim::Tick> completionTimes;
    static inline bool completionSawSelectedAndLocked = true;
    alignas(32) static inline u8 area[128];

    static void reset(sim::Machine &m, unsigned bytes)
    {
        machine = &m;
        bufferBytes = bytes;
        captured.clear();
        interruptTimes.clear();
        completionTimes.clear();
        completionSawSelectedAndLocked = true;
    }

    static s32 onInterrupt(s32 chan, s32)
    {
        interruptTimes.push_back(machine->now());
        if (!EXI_Lock(chan, 0, nullptr))
            return 0;
        EXI_Select(chan, 0, kClock16MHz);
        u8 cmd = 0x20;
        EXI_Imm(chan, &cmd, 1, EXI_WRITE, nullptr);
        EXI_Sync(chan);
        DCInvalidateRange(area, bufferBytes);
        EXI_Dma(chan, area, bufferBytes, EXI_READ, onComplete);
        return 0;
    }

    static s32 onComplete(s32 chan, s32)
    {
        completionTimes.push_back(machine->now());
        completionSawSelectedAndLocked &= machine->exi().selected(chan) && machine->exi().lockHolder(chan) == 0;
        const s16 *samples = reinterpret_cast<const s16 *>(area);
        captured.insert(captured.end(), samples, samples + bufferBytes / 2);
        EXI_Deselect(chan);
        EXI_Unlock(chan);
        return 0;
    }
};

class MicrophoneDevice : public ::testing::Test {
protected:
    static sim::MachineConfig config()
    {
        sim::MachineConfig c;
        c.callCost = 0;  // times below are exact
        return c;
    }
    MicrophoneDevice() : m(config()) {}

    Microphone &insert(s32 chan = 0)
    {
        Microphone &mic = m.exi().insertMicrophone(chan);
        m.runSeconds(0.011);
        return mic;
    }

    // Samples with the capture driver attached, from now on.
    void startCapture(s32 chan, u16 word)
    {
        Capture::reset(m, (word & 0x6000) == 0 ? 32 : (word & 0x6000) == 0x2000 ? 64 : 128);
        ASSERT_EQ(EXI_Attach(chan, nullptr), 1);
        EXI_RegisterEXICallback(chan, Capture::onInterrupt);
        writeStatus(chan, word);
    }

    sim::Machine m;
};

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

} // namespace
