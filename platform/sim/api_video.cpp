// System library entry points: video, frame buffer, text console, controllers, and the
// loader's return stub.
#include "korvel.h"
#include "machine.h"

using sim::Call;
using sim::Machine;

extern "C" {

// The video, console and controller calls share one order: find the current machine, report the
// call to enterCall, then pass the arguments on unchanged. Keep enterCall first, so that it sees
// the machine before the call has changed anything.
void VIDEO_Init(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_Init);
    m.video().init();
}

// The returned pointer is whatever the video model gives back, so callers should use it and not
// assume that it equals mode.
GXRModeObj *VIDEO_GetPreferredMode(GXRModeObj *mode)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_GetPreferredMode);
    return m.video().preferredMode(mode);
}

void VIDEO_Configure(GXRModeObj *rmode)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_Configure);
    m.video().configure(rmode);
}

void VIDEO_SetNextFramebuffer(void *fb)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_SetNextFramebuffer);
    m.video().setNextFramebuffer(fb);
}

void VIDEO_SetBlack(bool black)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_SetBlack);
    m.video().setBlack(black);
}

void VIDEO_Flush(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_Flush);
    m.video().flush();
}

void VIDEO_WaitVSync(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::VIDEO_WaitVSync);
    m.video().waitVSync();
}

void *SYS_AllocateFramebuffer(GXRModeObj *rmode)
{
    Machine &m = Machine::current();
    m.enterCall(Call::SYS_AllocateFramebuffer);
    return m.video().allocateFramebuffer(rmode);
}

void CON_Init(void *framebuffer, int xstart, int ystart, int xres, int yres, int stride)
{
    Machine &m = Machine::current();
    m.enterCall(Call::CON_Init);
    m.console().init(framebuffer, xstart, ystart, xres, yres, stride);
}

// Both results come back through the pointers, which are passed on as given with no null test
// here.
void CON_GetMetrics(int *cols, int *rows)
{
    Machine &m = Machine::current();
    m.enterCall(Call::CON_GetMetrics);
    m.console().metrics(cols, rows);
}

u32 PAD_Init(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::PAD_Init);
    return m.pads().init();
}

u32 PAD_ScanPads(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::PAD_ScanPads);
    return m.pads().scan();
}

// The pad number also goes to enterCall, as the channel does in the EXI calls; PAD_ScanPads covers
// no single pad and passes none.
u16 PAD_ButtonsDown(int pad)
{
    Machine &m = Machine::current();
    m.enterCall(Call::PAD_ButtonsDown, pad);
    return m.pads().buttonsDown(pad);
}

// Returning to the loader ends the simulated program with status 0. The call is reported first,
// because exitProgram is the last thing done here.
void korvel_loader_stub(void)
{
    Machine &m = Machine::current();
    m.enterCall(Call::LoaderStub);
    m.exitProgram(0);
}

} // extern "C"
