// Audio voice library entry points.
#include "machine.h"
#include "zenso.h"

using sim::Call;
using sim::Machine;

extern "C" {

// The voice calls pass -1 where the EXI calls pass their channel, so enterCall is not told which
// voice is meant.
void ZENSO_Init(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_Init, -1);
    m.audio().init();
}

// Gives null before ZENSO_Init has run or when each voice is taken. The record belongs to the
// mixer; hand it back with ZENSO_FreeVoice.
ZENSOPB *ZENSO_AllocateVoice(ZENSOVoiceCallback callback)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_AllocateVoice, -1);
    return m.audio().allocate(callback);
}

void ZENSO_FreeVoice(ZENSOPB *pb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_FreeVoice, -1);
    m.audio().free(pb);
}

void ZENSO_SetVoiceFormat(ZENSOPB *pb, u32 format)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceFormat, -1);
    m.audio().setFormat(pb, format);
}

void ZENSO_SetVoiceFrequency(ZENSOPB *pb, u32 frequency)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceFrequency, -1);
    m.audio().setFrequency(pb, frequency);
}

void ZENSO_SetVoiceVolume(ZENSOPB *pb, u16 left, u16 right)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceVolume, -1);
    m.audio().setVolume(pb, left, right);
}

void ZENSO_SetVoiceStream(ZENSOPB *pb, bool stream)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceStream, -1);
    m.audio().setStream(pb, stream);
}

// A newly allocated voice is stopped, so a call with stop false is what starts it.
void ZENSO_SetVoiceStop(ZENSOPB *pb, bool stop)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceStop, -1);
    m.audio().setStop(pb, stop);
}

// length is in bytes. The mixer keeps the pointer and reads the samples later, so the memory must
// outlive this call.
void ZENSO_SetVoiceBuffer(ZENSOPB *pb, void *buffer, u32 length)
{
    Machine &m = Machine::current();
    m.enterCall(Call::ZENSO_SetVoiceBuffer, -1);
    m.audio().setBuffer(pb, buffer, length);
}

} // extern "C"
