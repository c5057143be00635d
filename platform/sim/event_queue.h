// The machine's one queue of future happenings, ordered by time and then by the
// order in which they were scheduled.
//
// Events live in a pool of slots that is reused, and the order is a binary heap of slot
// numbers in which every slot knows its place, so scheduling allocates nothing once the
// pool has grown to the run's needs, and a cancelled event leaves the heap at once
// instead of waiting there for its time (a watchdog re-armed at every buffer would
// otherwise pile up thousands of dead entries a second).
//
// An event due no later than the heap's first, and no earlier than the last one put
// there, joins a plain line instead of the heap: that line stays in order by itself, and
// the next event is the earlier of its head and the heap's top. A device interrupt taken
// at the instant it is raised then costs no sifting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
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

    // The action is made in its slot, whatever callable it is given.
    template <typename F>
    Id schedule(Tick when, F &&action)
    {
        const std::uint32_t slot = takeSlot();
        Slot &s = at(slot);
        if constexpr (std::is_same_v<std::decay_t<F>, Action>)
            s.action = std::move(action);
        else
            s.action.emplace(std::forward<F>(action));
        s.seq = nextSeq_++;
        if ((lineHead_ == line_.size() || when >= line_.back().time) && (heapSize_ == 0 || when <= heap_.front().time)) {
            s.heapIndex = kInLine;
            line_.push_back(Entry{when, s.seq, slot});
            return Id{when, s.seq, slot};
        }
        s.heapIndex = heapSize_;
        if (heapSize_ == heap_.size())
            heap_.resize(heap_.empty() ? kChunk : 2 * heap_.size());
        heap_[heapSize_++] = Entry{when, s.seq, slot};
        siftUp(s.heapIndex);
        return Id{when, s.seq, slot};
    }

    // True when the event was still queued.
    bool cancel(Id id)
    {
        if (!queued(id))
            return false;
        Slot &s = at(id.slot);
        const std::uint32_t index = s.heapIndex;
        s.action.reset();
        releaseSlot(id.slot);
        if (index == kInLine) {
            for (std::size_t i = lineHead_; i < line_.size(); ++i) {
                if (line_[i].slot == id.slot) {
                    line_.erase(line_.begin() + std::ptrdiff_t(i));
                    break;
                }
            }
            trimLine();
        } else {
            removeAt(index);
        }
        return true;
    }

    bool queued(Id id) const
    {
        if (id.slot >= slotCount_)
            return false;
        const Slot &s = at(id.slot);
        return s.heapIndex != kFree && s.heapIndex != kRunning && s.seq == id.seq;
    }

    bool empty() const { return heapSize_ == 0 && lineHead_ == line_.size(); }
    // The earliest event's time; the queue must not be empty.
    Tick nextTimeUnchecked() const { return first().time; }

    std::optional<Tick> nextTime() const
    {
        if (empty())
            return std::nullopt;
        return first().time;
    }

    // Takes the earliest event out if it is due at or before `now`.
    std::optional<std::pair<Id, Action>> popDue(Tick now)
    {
        if (empty() || first().time > now)
            return std::nullopt;
        const Entry next = takeFirst();
        Slot &s = at(next.slot);
        std::optional<std::pair<Id, Action>> event{std::in_place, Id{next.time, next.seq, next.slot},
                                                   std::move(s.action)};
        releaseSlot(next.slot);
        return event;
    }

    // Runs the earliest event through `run(action)` if it is due at or before `now`, in
    // its slot, which no other event takes until the action is over, however it ends.
    // False when nothing was due.
    template <typename Run>
    bool runDue(Tick now, Run &&run)
    {
        if (empty() || first().time > now)
            return false;
        const std::uint32_t slot = takeFirst().slot;
        Slot &s = at(slot);
        s.heapIndex = kRunning;
        struct Done {
            EventQueue &queue;
            std::uint32_t slot;
            ~Done()
            {
                queue.at(slot).action.reset();
                queue.releaseSlot(slot);
            }
        } done{*this, slot};
        run(s.action);
        return true;
    }

    std::size_t size() const { return heapSize_ + (line_.size() - lineHead_); }

private:
    static constexpr std::uint32_t kFree = ~std::uint32_t(0);
    static constexpr std::uint32_t kRunning = kFree - 1;
    static constexpr std::uint32_t kInLine = kFree - 2;  // waits in the line, not the heap
    // Slots come in chunks that never move, so that an action runs in place while the
    // events it schedules take new slots.
    static constexpr std::uint32_t kChunkBits = 6;
    static constexpr std::uint32_t kChunk = 1u << kChunkBits;

    struct Slot {
        Action action;
        std::uint64_t seq = 0;
        std::uint32_t heapIndex = kFree;  // kFree while the slot holds no event, kRunning while it runs
        std::uint32_t nextFree = kFree;   // the free slot after this free one
    };

    struct Entry {
        Tick time;
        std::uint64_t seq;
        std::uint32_t slot;
        bool before(const Entry &other) const { return time != other.time ? time < other.time : seq < other.seq; }
    };

    Slot &at(std::uint32_t slot) { return chunks_[slot >> kChunkBits][slot & (kChunk - 1)]; }

    // The earliest of the line's head and the heap's top; the queue must not be empty.
    const Entry &first() const
    {
        if (lineHead_ == line_.size())
            return heap_.front();
        if (heapSize_ == 0 || line_[lineHead_].before(heap_.front()))
            return line_[lineHead_];
        return heap_.front();
    }

    // Takes the earliest event out; its slot is still its own.
    Entry takeFirst()
    {
        if (lineHead_ != line_.size() && (heapSize_ == 0 || line_[lineHead_].before(heap_.front()))) {
            const Entry next = line_[lineHead_++];
            trimLine();
            return next;
        }
        const Entry next = heap_.front();
        removeAt(0);
        return next;
    }

    void trimLine()
    {
        if (lineHead_ == line_.size()) {
            line_.clear();
            lineHead_ = 0;
        }
    }
    const Slot &at(std::uint32_t slot) const { return chunks_[slot >> kChunkBits][slot & (kChunk - 1)]; }

    std::uint32_t takeSlot()
    {
        if (firstFree_ != kFree) {
            const std::uint32_t slot = firstFree_;
            firstFree_ = at(slot).nextFree;
            return slot;
        }
        if (slotCount_ % kChunk == 0)
            chunks_.push_back(std::make_unique<Slot[]>(kChunk));
        return slotCount_++;
    }

    void releaseSlot(std::uint32_t slot)
    {
        Slot &s = at(slot);
        s.heapIndex = kFree;
        s.nextFree = firstFree_;
        firstFree_ = slot;
    }

    void place(std::uint32_t index, const Entry &entry)
    {
        heap_[index] = entry;
        at(entry.slot).heapIndex = index;
    }

    // Takes the entry at `at` out of the heap; its slot has been released already.
    void removeAt(std::uint32_t at)
    {
        const Entry last = heap_[--heapSize_];
        if (at == heapSize_)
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
        const std::uint32_t n = heapSize_;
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

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::uint32_t slotCount_ = 0;
    std::uint32_t firstFree_ = kFree;
    std::vector<Entry> heap_;  // the first heapSize_ entries are the heap; the rest is room
    std::uint32_t heapSize_ = 0;
    std::uint64_t nextSeq_ = 0;
    std::vector<Entry> line_;  // from lineHead_ on, in time and scheduling order
    std::size_t lineHead_ = 0;
};

} // namespace sim
