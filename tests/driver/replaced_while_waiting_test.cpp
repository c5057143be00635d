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
