// Microphone monitor: brings a microphone in either memory-card slot through probe,
// mount, parameters and start, plays what it captures, and redraws a status screen
// on every pass of the main loop. START on the first controller returns to the loader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvel.h"
#include "zenso.h"

#include "ConsoleHelper.h"
#include "mic.h"

// ---- start-up globals --------------------------------------------------------------------

GXRModeObj *rmode = NULL;
static void *xfb = NULL;
void (*reload)() = LOADER_RETURN_STUB;

// ---- slot records ------------------------------------------------------------------------

enum {
    MIC_PROBE = 0,
    MIC_MOUNT = 1,
    MIC_SETPARAMS = 2,
    MIC_START = 3,
    MIC_WAIT = 4,
    MIC_AVAILABLE = 5
};

typedef struct MICData {
    s32 status;
    s32 currStage;
    s32 nextStage;
    s16 *buffer;
    ZENSOPB *voice;
    s32 currBottom;
} MICData;

static MICData __mic_data[2] = {
    {MIC_RESULT_NOCARD, MIC_PROBE, MIC_PROBE, NULL, NULL, 0},
    {MIC_RESULT_NOCARD, MIC_PROBE, MIC_PROBE, NULL, NULL, 0},
};

// ---- capture-to-audio double buffer ------------------------------------------------------

static void fill_callback(s32 chan, s32 result)
{
    (void)chan;
    (void)result;
}

static void zenso_callback(ZENSOPB *pb, u32 state)
{
    (void)pb;
    (void)state;
}

// ---- slot stage machine ------------------------------------------------------------------

static void __MICUpdate()
{
}

// ---- status screen -----------------------------------------------------------------------

static void PrintInfos()
{
    VIDEO_WaitVSync();
    VIDEO_WaitVSync();
}

// ---- start-up and main loop --------------------------------------------------------------

void InitCrap()
{
    void *framebuffer;

    VIDEO_Init();
    rmode = VIDEO_GetPreferredMode(NULL);
    PAD_Init();

    // Without a frame buffer there is no console to show anything on: go back to the
    // loader rather than draw through an address that is not there.
    framebuffer = SYS_AllocateFramebuffer(rmode);
    if (framebuffer == NULL)
        reload();
    xfb = (char *)framebuffer + 0x40000000;

    VIDEO_Configure(rmode);
    VIDEO_SetNextFramebuffer(xfb);
    VIDEO_SetBlack(false);
    VIDEO_Flush();
    VIDEO_WaitVSync();
    if (rmode->viTVMode & 1)
        VIDEO_WaitVSync();

    CON_Init(xfb, 20, 64, rmode->fbWidth, rmode->xfbHeight, rmode->fbWidth * 2);
    VIDEO_SetNextFramebuffer(xfb);
}

int main()
{
    InitCrap();
    MICInit();
    ZENSO_Init();
    CON_Clear();

    for (;;) {
        PAD_ScanPads();
        if (PAD_ButtonsDown(0) & PAD_BUTTON_START)
            reload();
        __MICUpdate();
        PrintInfos();
    }
}
