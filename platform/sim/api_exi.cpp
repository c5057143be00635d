// System library entry points: the EXI bus.
#include "korvel.h"
#include "machine.h"

using sim::Call;
using sim::Machine;

extern "C" {

// Each EXI entry point here takes the current machine, names the call and its channel to
// enterCall, and only then hands its arguments to the bus model, whose result goes back unchanged.
s32 EXI_Lock(s32 chan, s32 dev, EXICallback unlockCB)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Lock, chan);
    return m.exi().lock(chan, dev, unlockCB);
}

s32 EXI_Unlock(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Unlock, chan);
    return m.exi().unlock(chan);
}

s32 EXI_Select(s32 chan, s32 dev, s32 freq)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Select, chan);
    return m.exi().select(chan, dev, freq);
}

s32 EXI_Deselect(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Deselect, chan);
    return m.exi().deselect(chan);
}

// The wrapper does not call tc_cb itself; it goes to the bus model together with the transfer.
s32 EXI_Imm(s32 chan, void *data, u32 len, u32 mode, EXICallback tc_cb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Imm, chan);
    return m.exi().imm(chan, data, len, mode, tc_cb);
}

s32 EXI_Sync(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Sync, chan);
    return m.exi().sync(chan);
}

// Takes the same arguments as EXI_Imm but has its own Call value, so enterCall can tell the two
// kinds of transfer apart.
s32 EXI_Dma(s32 chan, void *data, u32 len, u32 mode, EXICallback tc_cb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Dma, chan);
    return m.exi().dma(chan, data, len, mode, tc_cb);
}

s32 EXI_GetState(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_GetState, chan);
    return m.exi().getState(chan);
}

// id is passed on as the caller gave it, with no null test at this level.
s32 EXI_GetID(s32 chan, s32 dev, u32 *id)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_GetID, chan);
    return m.exi().getId(chan, dev, id);
}

s32 EXI_Attach(s32 chan, EXICallback ext_cb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Attach, chan);
    return m.exi().attach(chan, ext_cb);
}

s32 EXI_Detach(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Detach, chan);
    return m.exi().detach(chan);
}

// Returns a callback, not an s32 as the other entry points here do, so its result cannot be tested
// as a status.
EXICallback EXI_RegisterEXICallback(s32 chan, EXICallback exi_cb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_RegisterEXICallback, chan);
    return m.exi().registerExiCallback(chan, exi_cb);
}

s32 EXI_Probe(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_Probe, chan);
    return m.exi().probe(chan);
}

// Does not go through EXI_Probe: it has its own Call value and bus method, so changing one leaves
// the other alone.
s32 EXI_ProbeEx(s32 chan)
{
    Machine &m = Machine::current();
    m.enterCall(Call::EXI_ProbeEx, chan);
    return m.exi().probeEx(chan);
}

} // extern "C"
