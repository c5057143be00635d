/*
 * Keeps a fixed array of alarms and turns an armed one into a single event in the machine's queue.
 * Setting an alarm withdraws its pending event, then schedules a new one at the current time plus
 * the converted interval. When the event runs, fire calls the callback and schedules a periodic
 * alarm again. The generation counter links these paths: it tells fire whether the callback set or
 * cancelled its own alarm.
 */
#include "alarms.h"

#include "machine.h"

namespace sim {

// Handles start at 1 so that a zeroed handle never names an alarm.
AlarmService::Alarm *AlarmService::find(syswd_t handle)
{
    if (handle == 0 || handle > created_)
        return nullptr;
    return &alarms_[handle - 1];
}

const AlarmService::Alarm *AlarmService::find(syswd_t handle) const
{
    return const_cast<AlarmService *>(this)->find(handle);
}

// Negative fields count as zero, and the two fields are converted separately: 1 s with
// 1,500,000,000 ns gives the ticks of 2.5 s.
Tick AlarmService::toTicks(const struct timespec &tp) const
{
    const Tick secs = tp.tv_sec > 0 ? Tick(tp.tv_sec) * machine_.ticksPerSecond() : 0;
    const Tick nsecs = tp.tv_nsec > 0 ? machine_.nanoseconds(std::uint64_t(tp.tv_nsec)) : 0;
    return secs + nsecs;
}

// Slots are handed out in order and not given back, so the first handle is 1, in slot 0, and the
// 65th call fails.
s32 AlarmService::create(syswd_t *handle)
{
    if (!handle || created_ == kMaxAlarms)
        return -1;
    alarms_[created_] = Alarm{};
    *handle = syswd_t(++created_);
    return 0;
}

void AlarmService::disarm(Alarm &alarm)
{
    if (alarm.event)
        machine_.cancel(*alarm.event);
    alarm.event.reset();
    // Bumped even with no event pending: during a callback the event is already reset, so this is
    // how fire notices a cancel.
    ++alarm.generation;
}

void AlarmService::arm(syswd_t handle, Alarm &alarm, Tick when)
{
    ++armings_;
    alarm.event = machine_.schedule(when, [this, handle] { fire(handle); });
}

s32 AlarmService::set(syswd_t handle, const struct timespec *tp, alarmcallback cb, void *arg)
{
    Alarm *alarm = find(handle);
    if (!alarm || !tp)
        return -1;
    // Re-arming a pending alarm restarts its interval; it is never queued twice.
    disarm(*alarm);
    alarm->cb = cb;
    alarm->arg = arg;
    alarm->periodic = false;
    arm(handle, *alarm, machine_.now() + toTicks(*tp));
    return 0;
}

s32 AlarmService::setPeriodic(syswd_t handle, const struct timespec *start, const struct timespec *period,
                              alarmcallback cb, void *arg)
{
    Alarm *alarm = find(handle);
    if (!alarm || !start || !period)
        return -1;
    disarm(*alarm);
    alarm->cb = cb;
    alarm->arg = arg;
    alarm->periodic = true;
    alarm->period = toTicks(*period);
    arm(handle, *alarm, machine_.now() + toTicks(*start));
    return 0;
}

s32 AlarmService::cancel(syswd_t handle)
{
    Alarm *alarm = find(handle);
    if (!alarm)
        return -1;
    disarm(*alarm);
    alarm->periodic = false;
    return 0;
}

void AlarmService::fire(syswd_t handle)
{
    // arm is reached only with handles that find has accepted, and created_ does not shrink, so
    // the lookup succeeds.
    Alarm &alarm = *find(handle);
    // The alarm has left the queue before its callback runs, so the callback may arm
    // it again; a periodic alarm's next firing counts from the callback's return.
    alarm.event.reset();
    const std::uint64_t generation = alarm.generation;
    if (alarm.cb)
        alarm.cb(handle, alarm.arg);
    if (alarm.periodic && alarm.generation == generation && !alarm.event) {
        // A zero period becomes one tick, so that the next firing lies later than the present one.
        const Tick period = alarm.period ? alarm.period : 1;
        arm(handle, alarm, machine_.now() + period);
    }
}

bool AlarmService::pending(syswd_t handle) const
{
    const Alarm *alarm = find(handle);
    return alarm && alarm->event.has_value();
}

std::optional<Tick> AlarmService::dueTime(syswd_t handle) const
{
    const Alarm *alarm = find(handle);
    if (!alarm || !alarm->event)
        return std::nullopt;
    return alarm->event->time;
}

} // namespace sim
