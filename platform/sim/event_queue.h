// The machine's one queue of future happenings, ordered by time and then by the
// order in which they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

using Tick = std::uint64_t;

class EventQueue {
public:
    using Action = std::function<void()>;

    struct Id {
        Tick time = 0;
        std::uint64_t seq = 0;
        auto operator<=>(const Id &) const = default;
    };

    Id schedule(Tick when, Action action)
    {
        Id id{when, nextSeq_++};
        events_.emplace(id, std::move(action));
        return id;
    }

    // True when the event was still queued.
    bool cancel(Id id) { return events_.erase(id) != 0; }
    bool queued(Id id) const { return events_.count(id) != 0; }

    std::optional<Tick> nextTime() const
    {
        if (events_.empty())
            return std::nullopt;
        return events_.begin()->first.time;
    }

    // Takes the earliest event out if it is due at or before `now`.
    std::optional<std::pair<Id, Action>> popDue(Tick now)
    {
        if (events_.empty() || events_.begin()->first.time > now)
            return std::nullopt;
        auto node = events_.extract(events_.begin());
        return std::pair<Id, Action>{node.key(), std::move(node.mapped())};
    }

    std::size_t size() const { return events_.size(); }

private:
    std::map<Id, Action> events_;
    std::uint64_t nextSeq_ = 0;
};

} // namespace sim
