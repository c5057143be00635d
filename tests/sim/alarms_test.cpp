// Alarm and time-base services at the build's tick rate.
#include <gtest/gtest.h>

#include <vector>

#include "korvel.h"
#include "machine.h"

namespace {

// Exercises the alarm services, then the tick counter, the cache records and thread queue handles,
// on a simulated machine whose time the tests advance themselves. Alarm callbacks are plain
// functions, so they reach the machine and the log of firings through globals, which the fixture's
// constructor sets afresh for each test. An alarm test creates a handle, arms it, runs the machine
// and compares the logged ticks with ones worked out from the tick rate. The tests outside the
// fixture build a machine of their own, and the C calls then act on that one.
struct Fired {
    std::vector<sim::Tick> times;
    std::vector<syswd_t> handles;
};

sim::Machine *g_machine;
Fired g_fired;

// Both vectors grow by one per call, so the same index in each is the same firing. A non-null arg
// must point to an int, which counts the calls.
void record(syswd_t alarm, void *arg)
{
    g_fired.times.push_back(g_machine->now());
    g_fired.handles.push_back(alarm);
    if (arg)
        ++*static_cast<int *>(arg);
}

class Alarms : public ::testing::Test {
protected:
    // The member m is built before this body runs, so callbacks get a finished machine, and the
    // log is emptied of an earlier test's firings.
    Alarms() : m(config()) { g_machine = &m; g_fired = {}; }
    static sim::MachineConfig config()
    {
        sim::MachineConfig c;
        c.callCost = 0;  // alarm times below are exact
        return c;
    }
    sim::Machine m;
};

TEST_F(Alarms, CreateGivesDistinctHandles)
{
    syswd_t a = 0, b = 0, c = 0;
    EXPECT_EQ(SYS_CreateAlarm(&a), 0);
    EXPECT_EQ(SYS_CreateAlarm(&b), 0);
    EXPECT_EQ(SYS_CreateAlarm(&c), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
}

TEST_F(Alarms, HandlesRunOut)
{
    syswd_t h;
    // The loop can take the full kMaxAlarms only because the fixture's machine is new and has
    // handed out no handle yet.
    for (std::size_t i = 0; i < sim::AlarmService::kMaxAlarms; ++i)
        ASSERT_EQ(SYS_CreateAlarm(&h), 0);
    EXPECT_EQ(SYS_CreateAlarm(&h), -1);
}

TEST_F(Alarms, BadHandleIsRefused)
{
    const struct timespec t = {0, 1000};
    EXPECT_EQ(SYS_SetAlarm(0, &t, record, nullptr), -1);
    EXPECT_EQ(SYS_SetAlarm(77, &t, record, nullptr), -1);
    EXPECT_EQ(SYS_CancelAlarm(77), -1);
}

TEST_F(Alarms, OneShotFiresOnceAtItsTime)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    const struct timespec t = {1, 500000000};
    SYS_SetAlarm(h, &t, record, nullptr);
    // One and a half seconds: at 60,750,000 ticks a second this is tick 91,125,000. Stopping one
    // tick short first shows that the alarm is not early.
    const sim::Tick due = m.ticksPerSecond() * 3 / 2;
    m.runUntil(due - 1);
    EXPECT_TRUE(g_fired.times.empty());
    // Running on to four times the due time would show a repeat.
    m.runUntil(due * 4);
    ASSERT_EQ(g_fired.times.size(), 1u);
    EXPECT_EQ(g_fired.times[0], due);
    EXPECT_EQ(g_fired.handles[0], h);
}

// The watchdog passes whole intervals in tv_nsec, beyond a second.
TEST_F(Alarms, NanosecondsAboveOneSecondCountInFull)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    const struct timespec t = {0, 1647889833};
    SYS_SetAlarm(h, &t, record, nullptr);
    // The whole second and the rest are converted apart, rounding down. At 60,750,000 ticks a
    // second the rest is 39,359,307 ticks, so the alarm is due at tick 100,109,307.
    const sim::Tick due = m.ticksPerSecond() + m.ticksPerSecond() * 647889833ull / 1000000000ull;
    m.runUntil(due - 1);
    EXPECT_TRUE(g_fired.times.empty());
    m.runUntil(due);
    ASSERT_EQ(g_fired.times.size(), 1u);
    EXPECT_EQ(g_fired.times[0], due);
}

TEST_F(Alarms, ArmingAPendingAlarmKeepsItQueuedOnce)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    const struct timespec t = {0, 1000000};
    SYS_SetAlarm(h, &t, record, nullptr);
    // The size after the first arming is the reference, so the test need not know what else the
    // queue holds.
    const std::size_t queued = m.queue().size();
    m.runFor(m.nanoseconds(500000));
    SYS_SetAlarm(h, &t, record, nullptr);  // restarts the interval
    EXPECT_EQ(m.queue().size(), queued);
    m.runSeconds(1);
    ASSERT_EQ(g_fired.times.size(), 1u);
    // Armed again at 0.5 ms, the alarm fires at 1.5 ms; the first due time of 1 ms must pass
    // without a firing.
    EXPECT_EQ(g_fired.times[0], m.nanoseconds(500000) + m.nanoseconds(1000000));
}

TEST_F(Alarms, CancelTakesAPendingAlarmOutAndLeavesAnIdleOneDisarmed)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    EXPECT_EQ(SYS_CancelAlarm(h), 0);
    const struct timespec t = {0, 1000000};
    SYS_SetAlarm(h, &t, record, nullptr);
    EXPECT_EQ(SYS_CancelAlarm(h), 0);
    m.runSeconds(1);
    EXPECT_TRUE(g_fired.times.empty());
    EXPECT_FALSE(m.alarms().pending(h));
}

TEST_F(Alarms, PeriodicFiresFirstAfterStartThenEveryPeriod)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    const struct timespec start = {0, 2000000}, period = {0, 5000000};
    SYS_SetPeriodicAlarm(h, &start, &period, record, nullptr);
    // Runs up to and including the fourth firing: 2, 7, 12 and 17 ms.
    m.runUntil(m.nanoseconds(17000000));
    const sim::Tick s = m.nanoseconds(2000000), p = m.nanoseconds(5000000);
    EXPECT_EQ(g_fired.times, (std::vector<sim::Tick>{s, s + p, s + 2 * p, s + 3 * p}));
    SYS_CancelAlarm(h);
    m.runSeconds(1);
    EXPECT_EQ(g_fired.times.size(), 4u);
}

syswd_t g_rearm;
int g_rearms;
void rearmOnce(syswd_t alarm, void *)
{
    record(alarm, nullptr);
    // The fired alarm has left the queue: arming it here queues it again.
    EXPECT_FALSE(g_machine->alarms().pending(alarm));
    // Only the first call arms the alarm again, so the chain ends after two firings, at 1 and 2
    // ms.
    if (g_rearms++ == 0) {
        const struct timespec t = {0, 1000000};
        SYS_SetAlarm(g_rearm, &t, rearmOnce, nullptr);
        EXPECT_TRUE(g_machine->alarms().pending(alarm));
    }
}

TEST_F(Alarms, CallbackMayArmItsOwnAlarmAgain)
{
    SYS_CreateAlarm(&g_rearm);
    g_rearms = 0;
    const struct timespec t = {0, 1000000};
    SYS_SetAlarm(g_rearm, &t, rearmOnce, nullptr);
    m.runSeconds(1);
    EXPECT_EQ(g_fired.times, (std::vector<sim::Tick>{m.nanoseconds(1000000), 2 * m.nanoseconds(1000000)}));
}

// Cancels from inside the callback, where a periodic alarm must not be queued for its next period
// afterwards. With a period of 1 ms, a lost cancel would show as many firings within the second.
void cancelSelf(syswd_t alarm, void *arg)
{
    record(alarm, arg);
    SYS_CancelAlarm(alarm);
}

TEST_F(Alarms, PeriodicCallbackCancellingItselfStopsIt)
{
    syswd_t h;
    SYS_CreateAlarm(&h);
    const struct timespec t = {0, 1000000};
    SYS_SetPeriodicAlarm(h, &t, &t, cancelSelf, nullptr);
    m.runSeconds(1);
    EXPECT_EQ(g_fired.times.size(), 1u);
}

TEST(TimeBase, GettickIsTheLowWordOfTheClockPlusTheOffsetAndWraps)
{
    sim::MachineConfig config;
    config.callCost = 0;
    config.tickOffset = 0xFFFFFF00u;
    sim::Machine m(config);
    EXPECT_EQ(gettick(), 0xFFFFFF00u);
    // 0xFFFFFF00 plus 0x100 is 0x100000000, whose low 32 bits are 0.
    m.runFor(0x100);
    EXPECT_EQ(gettick(), 0u);
    m.runFor(0x10);
    const u32 later = gettick();
    EXPECT_EQ(later, 0x10u);
    EXPECT_EQ(u32(later - 0xFFFFFF00u), 0x110u);  // u32 differences cross the wrap
}

TEST(TimeBase, TickRateIsTheBuildsConsole)
{
    sim::Machine m;
    EXPECT_TRUE(m.ticksPerSecond() == 60750000u || m.ticksPerSecond() == 40500000u);
    EXPECT_EQ(m.ticksPerSecond(), sim::kBuildTicksPerSecond);
}

TEST(Cache, InvalidationsAreRecorded)
{
    sim::Machine m;
    alignas(32) static char buffer[64];
    // An empty range leaves no record, so the count below goes from 0 to 1.
    DCInvalidateRange(buffer, 0);
    EXPECT_EQ(m.cache().count(), 0u);
    DCInvalidateRange(buffer, 64);
    EXPECT_EQ(m.cache().count(), 1u);
    // Bytes 32 to 63 lie inside the recorded 64; the second query would run to byte 95 and is only
    // partly covered.
    EXPECT_TRUE(m.cache().lastCovers(buffer + 32, 32));
    EXPECT_FALSE(m.cache().lastCovers(buffer + 32, 64));
}

TEST(ThreadQueues, InitGivesAHandle)
{
    sim::Machine m;
    lwpq_t a = 0, b = 0;
    EXPECT_EQ(LWP_InitQueue(&a), 0);
    EXPECT_EQ(LWP_InitQueue(&b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(LWP_InitQueue(nullptr), -1);
}

} // namespace
