// A microphone pulled out at each point of the driver's exchanges with the bus: in the
// mount, in a status operation carried out by the poll, and at every step of the capture
// path. Wherever the pull lands, the driver hears of it only with the channel deselected,
// the per-buffer callback never runs on a slot the driver has detached, and once the
// driver has said the slot is gone no transfer writes into its ring: the owner frees
// the ring as soon as it hears.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "machine.h"

#include "mic.cpp"

#include "capture_bench.h"

namespace {

using capture_bench::Bench;
using capture_bench::CallbackLog;
using capture_bench::RingMemory;
using sim::Call;

enum class Phase {
    Mount,    // MICMountAsync with the lock free: the whole mount inside the call
    Params,   // the poll's status read and write of a parameter operation
    Capture,  // counted from the device interrupt's EXI_Lock of a sampling slot
};

struct Window {
    const char *name;
    Phase phase;
    Call call;             // the pull comes at the call's `nth` occurrence on channel 0 ...
    int nth;
    bool midTransfer;      // ... or halfway through the DMA that call starts
};

void PrintTo(const Window &w, std::ostream *os) { *os << w.name; }

class RemovalWindow : public Bench, public testing::WithParamInterface<Window> {
protected:
    RingMemory ring{kRingBytes};
    bool detached = false;          // the detach callback has run: the owner let the ring go
    int detachesWhileSelected = 0;
    int transfersAfterDetach = 0;
    int perBufferOnDetachedSlot = 0;
    bool pulled = false;

    void SetUp() override
    {
        Bench::SetUp();
        log.onDetach = [this](s32 chan, s32) {
            detached = true;
            if (m.exi().selected(chan))
                ++detachesWhileSelected;
        };
        log.onTx = [this](s32 chan, s32) {
            if (!MICIsAttached(chan))
                ++perBufferOnDetachedSlot;
        };
        m.exi().setDmaWatch([this](int chan, const void *, u32) {
            if (chan == 0 && detached)
                ++transfersAfterDetach;
        });
    }

    void TearDown() override { m.exi().setDmaWatch(nullptr); }

    void pull()
    {
        pulled = true;
        m.exi().remove(0);
    }

    // The pull at the window's call, counting its occurrences from now.
    void armPull(const Window &w)
    {
        sim::CallMatch match{.call = w.call, .chan = 0};
        match.skip = std::uint64_t(w.nth);
        if (w.midTransfer) {
            m.breakIn(match, [this] {
                const sim::Tick half = m.exi().dmaTicks(__MICBlock[0].hw_buff_size, EXI_SPEED16MHZ) / 2;
                m.scheduleIn(half, [this] { pull(); });
            });
        } else {
            m.breakIn(match, [this] { pull(); });
        }
    }
};

TEST_P(RemovalWindow, DriverHearsDeselectedAndNothingLandsInARingLetGo)
{
    const Window &w = GetParam();
    std::optional<s32> mountResult;
    switch (w.phase) {
    case Phase::Mount:
        insert(0);
        ASSERT_EQ(MICProbeEx(0), MIC_RESULT_READY);
        armPull(w);
        mountResult = MICMountAsync(0, ring.buffer(), ring.size(), CallbackLog::detach, nullptr);
        break;
    case Phase::Params:
        insert(0);
        mount(0, ring);
        armPull(w);
        ASSERT_EQ(MICSetParamsAsync(0, 32, 44100, 15, nullptr), MIC_RESULT_READY);
        break;
    case Phase::Capture:
        sampling(0, ring);
        ASSERT_TRUE(runBuffers(0, 4));
        // From the start of the next device interrupt's handler.
        m.breakIn({.call = Call::EXI_Lock, .chan = 0, .inInterrupt = true}, [this, w] { armPull(w); });
        break;
    }
    m.runSeconds(0.2);
    ASSERT_TRUE(pulled) << "the window was never reached";

    EXPECT_EQ(detachesWhileSelected, 0) << "the removal reached the driver with the channel selected";
    EXPECT_EQ(perBufferOnDetachedSlot, 0) << "the per-buffer callback ran on a detached slot";
    EXPECT_EQ(transfersAfterDetach, 0) << "a DMA completed into a ring the driver had given up";
    EXPECT_TRUE(ring.guardsIntact());
    // The slot ends detached: through the detach callback, or, for a mount that had not
    // finished, through the mount's own result.
    const bool mountFailed = mountResult && *mountResult == MIC_RESULT_NOCARD;
    EXPECT_EQ(log.detaches.size() + (mountFailed ? 1u : 0u), 1u);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
    EXPECT_FALSE(m.exi().locked(0));
    EXPECT_FALSE(m.exi().selected(0));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RemovalWindow,
    testing::Values(
        Window{"MountBeforeTheId", Phase::Mount, Call::EXI_GetID, 0, false},
        Window{"MountInTheReset", Phase::Mount, Call::EXI_Imm, 0, false},
        Window{"MountBetweenResetAndStatusRead", Phase::Mount, Call::EXI_Select, 1, false},
        Window{"MountInTheStatusRead", Phase::Mount, Call::EXI_Imm, 2, false},
        Window{"MountAfterTheStatusRead", Phase::Mount, Call::EXI_Probe, 0, false},
        Window{"MountAtItsUnlock", Phase::Mount, Call::EXI_Unlock, 0, false},
        Window{"PollStatusRead", Phase::Params, Call::EXI_Imm, 0, false},
        Window{"PollBetweenReadAndWrite", Phase::Params, Call::EXI_Select, 1, false},
        Window{"PollStatusWrite", Phase::Params, Call::EXI_Imm, 2, false},
        Window{"PollAtItsUnlock", Phase::Params, Call::EXI_Unlock, 0, false},
        Window{"InterruptStatusRead", Phase::Capture, Call::EXI_Imm, 0, false},
        Window{"InterruptBetweenStatusReadAndDataCommand", Phase::Capture, Call::EXI_Select, 1, false},
        Window{"InterruptDataCommand", Phase::Capture, Call::EXI_Imm, 2, false},
        Window{"InterruptDmaStart", Phase::Capture, Call::EXI_Dma, 0, false},
        Window{"DuringTheDma", Phase::Capture, Call::EXI_Dma, 0, true},
        Window{"CompletionDeselect", Phase::Capture, Call::EXI_Deselect, 1, false},
        Window{"CompletionStatusRead", Phase::Capture, Call::EXI_Imm, 3, false},
        Window{"CompletionBetweenDeselectAndUnlock", Phase::Capture, Call::EXI_Probe, 0, false},
        Window{"CompletionAtItsUnlock", Phase::Capture, Call::EXI_Unlock, 0, false}),
    [](const testing::TestParamInfo<Window> &info) { return std::string(info.param.name); });

} // namespace
