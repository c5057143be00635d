// The processor model: masked sections, delivery order, handlers that never nest, and
// time that passes only at the known points.
#include <gtest/gtest.h>

#include <vector>

#include "korvel.h"
#include "machine.h"

namespace {

TEST(Interrupts, DisableReturnsPreviousStateAndNestedRestoreKeepsOuterMask)
{
    sim::Machine m;
    const u32 outer = IRQ_Disable();
    EXPECT_EQ(outer, 1u);
    const u32 inner = IRQ_Disable();
    EXPECT_EQ(inner, 0u);
    IRQ_Restore(inner);
    EXPECT_FALSE(m.interruptsEnabled());
    IRQ_Restore(outer);
    EXPECT_TRUE(m.interruptsEnabled());
}

TEST(Interrupts, EventsDueWhileMaskedWaitForTheRestoreAndArriveInTimeOrder)
{
    sim::Machine m;
    std::vector<int> order;
    const u32 level = IRQ_Disable();
    m.scheduleIn(300, [&] { order.push_back(3); });
    m.scheduleIn(100, [&] { order.push_back(1); });
    m.scheduleIn(200, [&] { order.push_back(2); });
    m.runFor(1000);  // the main thread spins with interrupts masked
    EXPECT_TRUE(order.empty());
    IRQ_Disable();   // a nested pair inside the section delivers nothing either
    IRQ_Restore(0);
    EXPECT_TRUE(order.empty());
    IRQ_Restore(level);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Interrupts, EventsOfOneTimeRunInSchedulingOrder)
{
    sim::Machine m;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        m.scheduleIn(50, [&order, i] { order.push_back(i); });
    m.runFor(50);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Interrupts, HandlersRunMaskedAndNeverNest)
{
    sim::Machine m;
    int seen = 0;
    m.scheduleIn(10, [&] {
        ++seen;
        EXPECT_TRUE(m.inInterrupt());
        EXPECT_FALSE(m.interruptsEnabled());
        // An event that comes due inside a handler, and a restore of the handler's own
        // (zero) level, must not run another handler inside this one.
        m.scheduleIn(0, [&] { ++seen; EXPECT_EQ(m.handlerDepth(), 1); });
        const u32 level = IRQ_Disable();
        EXPECT_EQ(level, 0u);
        IRQ_Restore(level);
        EXPECT_EQ(seen, 1);
    });
    m.runFor(100);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(m.maxHandlerDepth(), 1);
    EXPECT_FALSE(m.inInterrupt());
    EXPECT_TRUE(m.interruptsEnabled());
}

TEST(Interrupts, MainThreadCallsCostTimeOnlyWithInterruptsEnabled)
{
    sim::MachineConfig config;
    config.callCost = 7;
    sim::Machine m(config);
    gettick();
    EXPECT_EQ(m.now(), 7u);
    const u32 level = IRQ_Disable();  // costs its time before it masks
    EXPECT_EQ(m.now(), 14u);
    gettick();
    gettick();
    EXPECT_EQ(m.now(), 14u);
    IRQ_Restore(level);
    EXPECT_EQ(m.now(), 14u);
    gettick();
    EXPECT_EQ(m.now(), 21u);
}

TEST(Interrupts, AnInterruptLandsBetweenTwoMainThreadCalls)
{
    sim::MachineConfig config;
    config.callCost = 10;
    sim::Machine m(config);
    bool fired = false;
    m.scheduleIn(15, [&] { fired = true; });
    gettick();
    EXPECT_FALSE(fired);
    gettick();
    EXPECT_TRUE(fired);
}

TEST(Interrupts, HandlerCallsCostNoTime)
{
    sim::MachineConfig config;
    config.callCost = 10;
    sim::Machine m(config);
    sim::Tick inside = 0;
    m.scheduleIn(100, [&] {
        for (int i = 0; i < 5; ++i)
            gettick();
        inside = m.now();
    });
    m.runFor(100);
    EXPECT_EQ(inside, 100u);
}

TEST(BreakIn, RaisesAtTheMatchingCallAndOnlyOnce)
{
    sim::Machine m;
    int raised = 0;
    syswd_t alarm;
    SYS_CreateAlarm(&alarm);
    m.breakIn({.call = sim::Call::SYS_CancelAlarm, .skip = 1}, [&] { ++raised; });
    SYS_CancelAlarm(alarm);
    EXPECT_EQ(raised, 0);
    SYS_CancelAlarm(alarm);
    EXPECT_EQ(raised, 1);
    SYS_CancelAlarm(alarm);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(m.pendingBreakIns(), 0u);
}

TEST(BreakIn, AnInterruptRaisedInsideAMaskedSectionWaitsForItsRestore)
{
    sim::Machine m;
    std::vector<std::string> trace;
    m.breakIn({.call = sim::Call::gettick}, [&] { m.scheduleIn(0, [&] { trace.push_back("irq"); }); });
    const u32 level = IRQ_Disable();
    gettick();
    trace.push_back("masked work");
    IRQ_Restore(level);
    trace.push_back("after restore");
    EXPECT_EQ(trace, (std::vector<std::string>{"masked work", "irq", "after restore"}));
}

TEST(BreakIn, ObserversSeeEveryCallWithItsIndexAndContext)
{
    sim::Machine m;
    std::vector<sim::CallInfo> calls;
    m.addObserver([&](const sim::CallInfo &c) { calls.push_back(c); });
    gettick();
    m.scheduleIn(0, [] { gettick(); });
    IRQ_Disable();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].call, sim::Call::gettick);
    EXPECT_FALSE(calls[0].inInterrupt);
    EXPECT_EQ(calls[1].call, sim::Call::IRQ_Disable);
    EXPECT_EQ(calls[2].call, sim::Call::gettick);
    EXPECT_TRUE(calls[2].inInterrupt);
    EXPECT_EQ(calls[2].index, 2u);
}

// Observers may come and go while calls are observed, the one running included; a call
// still costs its time and counts whether observers are installed or not.
TEST(BreakIn, ObserversRemovedWhileObservingMissNoCallOfTheOthers)
{
    sim::Machine m;
    m.setCallCost(7);
    std::vector<char> seen;
    int second = -1;
    const int first = m.addObserver([&](const sim::CallInfo &) {
        seen.push_back('1');
        m.removeObserver(second);  // the one after it in line, never to run again
    });
    second = m.addObserver([&](const sim::CallInfo &) { seen.push_back('2'); });
    int self = -1;
    self = m.addObserver([&](const sim::CallInfo &) {
        seen.push_back('3');
        m.removeObserver(self);
    });
    EXPECT_EQ(m.observers(), 3u);
    const sim::Tick start = m.now();
    gettick();
    gettick();
    EXPECT_EQ(seen, (std::vector<char>{'1', '3', '1'}));
    EXPECT_EQ(m.observers(), 1u);
    m.removeObserver(first);
    EXPECT_EQ(m.observers(), 0u);
    gettick();
    EXPECT_EQ(m.callCount(), 3u);
    EXPECT_EQ(m.now() - start, 21u);
}

} // namespace
