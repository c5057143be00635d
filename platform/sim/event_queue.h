// The machine's one queue of future happenings, ordered by time and then by the
// order in which they were scheduled.
//
// Events live in a pool of slots that is reused, and the order is a binary heap of slot
// numbers in which every slot knows its place, so scheduling allocates nothing once the
// pool has grown to the run's needs, and a cancelled event leaves the heap at once
// instead of waiting there for its time (a watchdog re-armed at every buffer would
// otherwise pile up thousands of dead entries a second).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "event_action.h"

namespace sim {

using Tick = std::uint64_t;

class EventQueue {
public:
    using Action = EventAction;

    struct Id {
        Tick time = 0;
        std::uint64_t seq = 0;
        std::uint32_t slot = 0;  // where the event waits; seq tells it from a later tenant
        auto operator<=>(const Id &) const = default;
    };

    Id schedule(Tick when, Action action)
    {
        const std::uint32_t slot = takeSlot();
        Slot &s = slots_[slot];
        s.action = std::move(action);
        s.seq = nextSeq_++;
        s.heapIndex = std::uint32_t(heap_.size());
        heap_.push_back(Entry{when, s.seq, slot});
        siftUp(s.heapIndex);
        return Id{when, s.seq, slot};
    }

    // True when the event was still queued.
    bool cancel(Id id)
    {
        if (!queued(id))
            return false;
        Slot &s = slots_[id.slot];
        const std::uint32_t at = s.heapIndex;
        s.action.reset();
        releaseSlot(id.slot);
        removeAt(at);
        return true;
    }

    bool queued(Id id) const
    {
        if (id.slot >= slots_.size())
            return false;
        const Slot &s = slots_[id.slot];
        return s.heapIndex != kFree && s.seq == id.seq;
    }

    bool empty() const { return heap_.empty(); }
    // The earliest event's time; the queue must not be empty.
    Tick nextTimeUnchecked() const { return heap_.front().time; }

    std::optional<Tick> nextTime() const
    {
        if (heap_.empty())
            return std::nullopt;
        return heap_.front().time;
    }

    // Takes the earliest event out if it is due at or before `now`.
    std::optional<std::pair<Id, Action>> popDue(Tick now)
    {
        if (heap_.empty() || heap_.front().time > now)
            return std::nullopt;
        const Entry first = heap_.front();
        Slot &s = slots_[first.slot];
        std::optional<std::pair<Id, Action>> event{std::in_place, Id{first.time, first.seq, first.slot},
                                                   std::move(s.action)};
        releaseSlot(first.slot);
        removeAt(0);
        return event;
    }

    std::size_t size() const { return heap_.size(); }

private:
    static constexpr std::uint32_t kFree = ~std::uint32_t(0);

    struct Slot {
        Action action;
        std::uint64_t seq = 0;
        std::uint32_t heapIndex = kFree;  // kFree while the slot holds no event
    };

    struct Entry {
        Tick time;
        std::uint64_t seq;
        std::uint32_t slot;
        bool before(const Entry &other) const { return time != other.time ? time < other.time : seq < other.seq; }
    };

    std::uint32_t takeSlot()
    {
        if (!freeSlots_.empty()) {
            const std::uint32_t slot = freeSlots_.back();
            freeSlots_.pop_back();
            return slot;
        }
        slots_.emplace_back();
        return std::uint32_t(slots_.size() - 1);
    }

    void releaseSlot(std::uint32_t slot)
    {
        slots_[slot].heapIndex = kFree;
        freeSlots_.push_back(slot);
    }

    void place(std::uint32_t at, const Entry &entry)
    {
        heap_[at] = entry;
        slots_[entry.slot].heapIndex = at;
    }

    // Takes the entry at `at` out of the heap; its slot has been released already.
    void removeAt(std::uint32_t at)
    {
        const Entry last = heap_.back();
        heap_.pop_back();
        if (at == heap_.size())
            return;
        place(at, last);
        if (at > 0 && last.before(heap_[(at - 1) / 2]))
            siftUp(at);
        else
            siftDown(at);
    }

    void siftUp(std::uint32_t at)
    {
        const Entry entry = heap_[at];
        while (at > 0) {
            const std::uint32_t parent = (at - 1) / 2;
            if (!entry.before(heap_[parent]))
                break;
            place(at, heap_[parent]);
            at = parent;
        }
        place(at, entry);
    }

    void siftDown(std::uint32_t at)
    {
        const Entry entry = heap_[at];
        const std::uint32_t n = std::uint32_t(heap_.size());
        for (;;) {
            std::uint32_t child = 2 * at + 1;
            if (child >= n)
                break;
            if (child + 1 < n && heap_[child + 1].before(heap_[child]))
                ++child;
            if (!heap_[child].before(entry))
                break;
            place(at, heap_[child]);
            at = child;
        }
        place(at, entry);
    }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    std::vector<Entry> heap_;
    std::uint64_t nextSeq_ = 0;
};

} // namespace sim
