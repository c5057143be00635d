// System library entry points: interrupts, alarms, time base, cache, thread queues.
#include "korvel.h"
#include "machine.h"

using sim::Call;
using sim::Machine;

// The rate is compiled in from the build's macro, so a new value takes effect once this definition
// is rebuilt.
const sim::Tick sim::kBuildTicksPerSecond = SIM_TICKS_PER_SECOND;

extern "C" {

u32 IRQ_Disable(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::IRQ_Disable);
    return m.irqDisable();
}

// enterCall runs before the level is put back, so still under the caller's masking; in IRQ_Disable
// it likewise runs before the masking starts.
void IRQ_Restore(u32 level)
{
    Machine &m = Machine::current();
    m.enterCall(Call::IRQ_Restore);
    m.irqRestore(level);
}

s32 SYS_CreateAlarm(syswd_t *thealarm)
{
    Machine &m = Machine::current();
    m.enterCall(Call::SYS_CreateAlarm);
    return m.alarms().create(thealarm);
}

// tp is an interval, not a point in time: the alarm service adds it to the machine's current time.
s32 SYS_SetAlarm(syswd_t thealarm, const struct timespec *tp, alarmcallback cb, void *cbarg)
{
    Machine &m = Machine::current();
    m.enterCall(Call::SYS_SetAlarm);
    return m.alarms().set(thealarm, tp, cb, cbarg);
}

s32 SYS_SetPeriodicAlarm(syswd_t thealarm, const struct timespec *tp_start, const struct timespec *tp_period,
                         alarmcallback cb, void *cbarg)
{
    Machine &m = Machine::current();
    m.enterCall(Call::SYS_SetPeriodicAlarm);
    return m.alarms().setPeriodic(thealarm, tp_start, tp_period, cb, cbarg);
}

s32 SYS_CancelAlarm(syswd_t thealarm)
{
    Machine &m = Machine::current();
    m.enterCall(Call::SYS_CancelAlarm);
    return m.alarms().cancel(thealarm);
}

u32 gettick(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::gettick);
    // Only the low 32 bits are returned, so the value wraps: a sum of 0x100000005 gives 5. Elapsed
    // time has to be taken as an unsigned 32-bit difference.
    return static_cast<u32>(m.now() + m.tickOffset());
}

void DCInvalidateRange(void *startaddress, u32 len)
{
    Machine &m = Machine::current();
    m.enterCall(Call::DCInvalidateRange);
    if (len != 0)
        m.cache().invalidate(startaddress, len, m.now());
}

s32 LWP_InitQueue(lwpq_t *thequeue)
{
    // The counter belongs to the process, not to a machine, so numbering goes on when another
    // machine becomes current. The first queue gets 1.
    static lwpq_t next = 1;
    Machine::current().enterCall(Call::LWP_InitQueue);
    if (!thequeue)
        return -1;
    *thequeue = next++;
    return 0;
}

} // extern "C"
