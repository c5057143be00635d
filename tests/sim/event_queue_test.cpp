// The machine's event queue: time order and then scheduling order whatever is cancelled
// meanwhile, cancelled events gone at once, slots reused, actions of any size kept and
// released, and an action that schedules many more while it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "event_queue.h"
#include "machine.h"

namespace {

// A seeded mix of schedules (often at one time), cancellations of live and of already
// run events, and partial drains, checked step by step against an ordered map of what
// must be queued.
TEST(EventQueue, RunsInTimeThenSchedulingOrderThroughAnyMixOfCancellations)
{
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        sim::EventQueue queue;
        std::map<std::pair<sim::Tick, std::uint64_t>, int> expected;  // (time, order) -> label
        std::vector<std::pair<sim::EventQueue::Id, std::pair<sim::Tick, std::uint64_t>>> ids;
        std::vector<int> ran;
        std::uint64_t order = 0;
        sim::Tick now = 0;
        for (int step = 0; step < 4000; ++step) {
            const int what = int(rng() % 10);
            if (what < 5) {
                const sim::Tick when = now + rng() % 8;  // many events share a time
                const int label = step;
                ids.push_back({queue.schedule(when, [&ran, label] { ran.push_back(label); }), {when, order}});
                expected[{when, order++}] = label;
            } else if (what < 8 && !ids.empty()) {
                const std::size_t k = std::size_t(rng() % ids.size());
                const bool live = expected.count(ids[k].second) != 0;
                EXPECT_EQ(queue.queued(ids[k].first), live);
                EXPECT_EQ(queue.cancel(ids[k].first), live);
                EXPECT_FALSE(queue.queued(ids[k].first));
                expected.erase(ids[k].second);
            } else {
                now += rng() % 4;
                while (queue.runDue(now, [](sim::EventQueue::Action &action) { action(); })) {
                    ASSERT_FALSE(expected.empty());
                    EXPECT_EQ(ran.back(), expected.begin()->second);
                    EXPECT_LE(expected.begin()->first.first, now);
                    expected.erase(expected.begin());
                }
            }
            ASSERT_EQ(queue.size(), expected.size()) << "a cancelled event stays counted";
            if (!expected.empty()) {
                ASSERT_EQ(queue.nextTime(), expected.begin()->first.first);
            }
        }
    }
}

TEST(EventQueue, ACancelledEventsActionIsReleasedAtOnceWhateverItsSize)
{
    struct Large {
        std::shared_ptr<int> held;
        char padding[200];
        void operator()() const {}
    };
    sim::EventQueue queue;
    auto small = std::make_shared<int>(0);
    auto large = std::make_shared<int>(0);
    const auto smallId = queue.schedule(10, [small] {});
    const auto largeId = queue.schedule(10, Large{large, {}});
    EXPECT_EQ(small.use_count(), 2);
    EXPECT_EQ(large.use_count(), 2);
    EXPECT_TRUE(queue.cancel(smallId));
    EXPECT_TRUE(queue.cancel(largeId));
    EXPECT_EQ(small.use_count(), 1);
    EXPECT_EQ(large.use_count(), 1);
    EXPECT_FALSE(queue.cancel(largeId)) << "an event is cancelled once";
}

// An event's slot is reused by later events, yet an old id never names the newcomer.
TEST(EventQueue, AnOldIdDoesNotNameTheEventThatTookItsSlot)
{
    sim::EventQueue queue;
    const auto first = queue.schedule(5, [] {});
    ASSERT_TRUE(queue.cancel(first));
    const auto second = queue.schedule(5, [] {});
    EXPECT_EQ(second.slot, first.slot);
    EXPECT_FALSE(queue.queued(first));
    EXPECT_FALSE(queue.cancel(first));
    EXPECT_TRUE(queue.queued(second));
}

// An action runs in its slot while the events it schedules take new ones, more than the
// queue has made room for so far; its own id no longer counts as queued meanwhile.
TEST(EventQueue, AnActionThatSchedulesManyMoreRunsToItsEnd)
{
    sim::Machine m;
    std::vector<int> order;
    sim::EventQueue::Id self{};
    int later = 0;
    self = m.schedule(10, [&] {
        EXPECT_FALSE(m.queued(self));
        EXPECT_FALSE(m.cancel(self));
        for (int i = 0; i < 500; ++i)
            m.scheduleIn(1 + i % 3, [&later] { ++later; });
        order.push_back(1);  // the action's own state is still intact after the growth
    });
    m.runFor(100);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(later, 500);
    EXPECT_EQ(m.queue().size(), 0u);
}

// A program exit thrown from an event leaves the queue whole: the slot is freed and the
// events after it still run in order.
TEST(EventQueue, AnEventLeftByAnExceptionFreesItsSlot)
{
    sim::Machine m;
    std::vector<int> ran;
    m.schedule(1, [&m] { m.exitProgram(3); });
    m.schedule(2, [&ran] { ran.push_back(2); });
    EXPECT_THROW(m.runFor(5), sim::ProgramExit);
    EXPECT_EQ(m.queue().size(), 1u);
    m.runFor(5);
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_EQ(m.queue().size(), 0u);
}

} // namespace
