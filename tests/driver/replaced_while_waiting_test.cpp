// A microphone swapped for another while its mount waits for the EXI lock. The removal
// ends the channel's attachment; the mount must not then go on with the new microphone
// on the old attachment, which no longer reports removals: it ends NOCARD, and the new
// microphone is mounted afresh, with an attachment of its own.
#include <gtest/gtest.h>

#include "machine.h"
#include "mic_fixture.h"

#include "mic.cpp"

namespace {

using mictest::CallbackLog;

class ReplacedWhileWaiting : public mictest::MicBench {
protected:
    sim::Tick hold() const { return m.seconds(0.050); }

    // A mount waiting behind a bench hold, its microphone replaced by another and settled.
    void replacedWhileWaiting()
    {
        insertMicrophone(0);
        MICInit();
        m.exi().holdLock(0, hold());
        ASSERT_EQ(mount(0), MIC_RESULT_READY);
        ASSERT_EQ(MICGetResultCode(0), MIC_RESULT_BUSY);
        m.exi().remove(0);
        insertMicrophone(0);
        // Nothing usable until the waiting mount is through with the ended attachment.
        ASSERT_EQ(EXI_ProbeEx(0), 0);
        ASSERT_EQ(EXI_Probe(0), 0);
    }
};

TEST_F(ReplacedWhileWaiting, TheMountEndsNocardAtTheRelease)
{
    replacedWhileWaiting();
    m.runFor(hold());

    EXPECT_EQ(CallbackLog::summary(), "A-3");
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().attached(0));
}

// Swapped after the attach but before the mount asks for the lock: the removal reaches
// the driver before it is mounted and is passed over, and the mount that then waits for
// the lock still belongs to the ended attachment.
TEST_F(ReplacedWhileWaiting, SwappedBeforeTheLockIsAskedForTheMountStillEndsNocard)
{
    insertMicrophone(0);
    MICInit();
    m.exi().holdLock(0, hold());
    m.breakIn({.call = sim::Call::EXI_Lock, .chan = 0}, [this] {
        m.exi().remove(0);
        sim::insertMicrophone(m.exi(), 0);
    });
    ASSERT_EQ(mount(0), MIC_RESULT_READY);
    m.runFor(hold());

    EXPECT_EQ(CallbackLog::summary(), "A-3");
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(EXI_ProbeEx(0), 1);  // through with it: the new microphone can be mounted
    EXPECT_EQ(EXI_Probe(0), 1);
}

TEST_F(ReplacedWhileWaiting, TheNewMicrophoneMountsAgainAndItsRemovalIsReported)
{
    replacedWhileWaiting();
    m.runFor(hold());
    CallbackLog::clear();

    ASSERT_EQ(mount(0), MIC_RESULT_READY);
    EXPECT_TRUE(MICIsAttached(0));
    EXPECT_TRUE(m.exi().attached(0));

    m.exi().remove(0);
    m.runFor(m.seconds(0.001));
    EXPECT_EQ(CallbackLog::summary(), "A0 D-3");
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_EQ(MICGetResultCode(0), MIC_RESULT_NOCARD);
}

} // namespace
