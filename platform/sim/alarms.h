// Alarms of the system library: one-shot and periodic, each one event in the
// machine's queue while it is pending.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "event_queue.h"
#include "korvel.h"

namespace sim {

class Machine;

class AlarmService {
public:
    static constexpr std::size_t kMaxAlarms = 64;

    explicit AlarmService(Machine &machine) : machine_(machine) {}

    s32 create(syswd_t *handle);
    s32 set(syswd_t handle, const struct timespec *tp, alarmcallback cb, void *arg);
    s32 setPeriodic(syswd_t handle, const struct timespec *start, const struct timespec *period,
                    alarmcallback cb, void *arg);
    s32 cancel(syswd_t handle);

    // An interval at the machine's tick rate; tv_nsec counts in full, beyond a second too.
    Tick toTicks(const struct timespec &tp) const;

    // Bench view.
    std::size_t created() const { return created_; }
    bool pending(syswd_t handle) const;
    std::optional<Tick> dueTime(syswd_t handle) const;
    std::size_t armings() const { return armings_; }

private:
    struct Alarm {
        alarmcallback cb = nullptr;
        void *arg = nullptr;
        bool periodic = false;
        Tick period = 0;
        std::optional<EventQueue::Id> event;
        std::uint64_t generation = 0;  // bumped by every set and cancel
    };

    Alarm *find(syswd_t handle);
    const Alarm *find(syswd_t handle) const;
    void arm(syswd_t handle, Alarm &alarm, Tick when);
    void disarm(Alarm &alarm);
    void fire(syswd_t handle);

    Machine &machine_;
    std::array<Alarm, kMaxAlarms> alarms_{};
    std::size_t created_ = 0;
    std::size_t armings_ = 0;
};

} // namespace sim
