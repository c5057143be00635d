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

// One per slot. The main thread owns every field but two: the removal interrupt stores
// NOCARD in `status`, and the per-buffer callback advances `currBottom` while the slot
// samples.
typedef struct MICData {
    s32 status;      // READY once a wait has read it; NOCARD before and after a removal
    s32 currStage;   // the stage whose step runs on the next pass
    s32 nextStage;   // where the wait goes when the pending operation ends READY
    s16 *buffer;     // the capture buffer, NULL while the slot holds none
    ZENSOPB *voice;  // the slot's voice, NULL while it holds none
    s32 currBottom;  // read index into the driver's ring, in samples
} MICData;

static MICData __mic_data[2] = {
    {MIC_RESULT_NOCARD, MIC_PROBE, MIC_PROBE, NULL, NULL, 0},
    {MIC_RESULT_NOCARD, MIC_PROBE, MIC_PROBE, NULL, NULL, 0},
};

// ---- capture-to-audio double buffer ------------------------------------------------------

// Both slots append their blocks to the fill half; a full half becomes the play half and
// is handed to whichever voice asks next. Both callbacks run in interrupt context, which
// never overlaps itself, so the five globals need no lock.
#define AUDIO_BUFF_SIZE 4608
#define AUDIO_BLOCK_MAX 64

static s16 zenso_buffers[2][AUDIO_BUFF_SIZE / 2];
static int zenso_buff_fill = 0;
static int zenso_buff_play = 0;
static u32 zenso_buff_off = 0;
static bool zenso_ready = false;

// Called by the driver once per hardware buffer that has landed in the slot's ring.
static void fill_callback(s32 chan, s32 result)
{
    s32 *bottom;
    s32 num_bytes = 0;
    s32 num_samples;
    s32 end;
    u32 first;
    s16 samples[AUDIO_BLOCK_MAX];

    (void)result;

    // A size the local block cannot hold is never copied into it.
    if (MICGetBuffsize(chan, &num_bytes) != MIC_RESULT_READY)
        return;
    num_samples = (s32)((u32)num_bytes / 2);
    if (num_samples <= 0 || num_samples > AUDIO_BLOCK_MAX)
        return;
    num_bytes = num_samples * 2;
    bottom = &__mic_data[chan].currBottom;

    // When the reported size has changed under a sampling slot the ring may hold less
    // than a block: the missing part is silence, and the read index moves only over what
    // was there, so it stays level with the writer instead of running ahead of it into
    // samples a lap old.
    memset(samples, 0, sizeof(samples));
    end = MICGetSamples(chan, samples, *bottom, num_samples);
    if (end < 0)
        return;

    // A block longer than what is left of the fill half is split: its head completes the
    // half and its tail starts the next one.
    first = (u32)num_bytes;
    if (first > AUDIO_BUFF_SIZE - zenso_buff_off)
        first = AUDIO_BUFF_SIZE - zenso_buff_off;
    memcpy(&zenso_buffers[zenso_buff_fill][zenso_buff_off / 2], samples, first);
    if (end == *bottom + num_samples)
        *bottom = MICUpdateIndex(chan, *bottom, num_samples);
    else
        *bottom = MICUpdateIndex(chan, end, 0);
    zenso_buff_off += first;
    if (zenso_buff_off >= AUDIO_BUFF_SIZE) {
        zenso_buff_off = 0;
        zenso_ready = true;
        zenso_buff_play = zenso_buff_fill;
        zenso_buff_fill = (zenso_buff_fill + 1) % 2;
        memset(zenso_buffers[zenso_buff_fill], 0, AUDIO_BUFF_SIZE);
    }
    if (first < (u32)num_bytes) {
        memcpy(&zenso_buffers[zenso_buff_fill][0], &samples[first / 2], (u32)num_bytes - first);
        zenso_buff_off = (u32)num_bytes - first;
    }
}

// Called by the audio library for a streaming voice; with state 2 the voice has used up
// its buffer and takes the completed half, if one waits. The half goes to the voice
// through `pb`, the library's copy of the voice record.
static void zenso_callback(ZENSOPB *pb, u32 state)
{
    if (state == ZENSO_VOICE_STATE_STREAM && zenso_ready) {
        zenso_ready = false;
        ZENSO_SetVoiceBuffer(pb, zenso_buffers[zenso_buff_play], AUDIO_BUFF_SIZE);
    }
}

// ---- slot stage machine ------------------------------------------------------------------

#define MIC_BUFFER_SIZE 12288
#define MIC_DEFAULT_RATE 44100

// Called by the driver from its removal interrupt, once per removal of a mounted
// microphone. The slot's next step sees it, in whatever stage the slot stands.
static void __MICDetachCB(s32 chan, s32 result)
{
    (void)result;
    __mic_data[chan].status = MIC_RESULT_NOCARD;
}

// Takes the slot back to probing with its voice and capture buffer released. Called
// only where the slot is detached already or mounted, idle and without a pending
// operation, so once MICUnmount returns the driver writes no more into the buffer.
static void MICDeinit(s32 chan)
{
    MICData *data = &__mic_data[chan];

    MICUnmount(chan);
    if (data->voice != NULL) {
        ZENSO_SetVoiceStop(data->voice, true);
        ZENSO_FreeVoice(data->voice);
        data->voice = NULL;
    }
    if (data->buffer != NULL) {
        free(data->buffer);
        data->buffer = NULL;
    }
    data->currBottom = 0;
    data->currStage = MIC_PROBE;
}

// A wrong device or a vanished microphone ends the slot; any other failure leaves the
// stage as it is, to be tried or read again on the next pass.
static void ERROR(s32 chan, s32 result)
{
    if (result == MIC_RESULT_WRONGDEVICE || result == MIC_RESULT_NOCARD)
        MICDeinit(chan);
}

static void __MICWait(s32 chan)
{
    MICData *data = &__mic_data[chan];
    s32 result;
    u32 level;

    // The read and the store of READY stand in one masked section: a removal that came
    // in between would have its NOCARD overwritten, and the slot would go on as though
    // its microphone were still there. Masked, the removal lands either before the read
    // (which then answers NOCARD) or after the store (and the stage after it sees it).
    level = IRQ_Disable();
    result = MICGetResultCode(chan);
    if (result == MIC_RESULT_READY) {
        data->status = MIC_RESULT_READY;
        data->currStage = data->nextStage;
    }
    IRQ_Restore(level);

    if (result != MIC_RESULT_READY && result != MIC_RESULT_BUSY)
        ERROR(chan, result);
}

static void __MICMount(s32 chan)
{
    MICData *data = &__mic_data[chan];
    s32 result;

    // A buffer that cannot be had now is asked for again on the next pass; the driver
    // never gets a null ring. It is cleared so that the dump never shows memory that
    // nothing wrote.
    if (data->buffer == NULL) {
        data->buffer = (s16 *)malloc(MIC_BUFFER_SIZE);
        if (data->buffer == NULL)
            return;
        memset(data->buffer, 0, MIC_BUFFER_SIZE);
    }

    result = MICMountAsync(chan, data->buffer, MIC_BUFFER_SIZE, __MICDetachCB, NULL);
    if (result == MIC_RESULT_READY) {
        data->currStage = MIC_WAIT;
        data->nextStage = MIC_SETPARAMS;
    } else if (result != MIC_RESULT_BUSY) {
        ERROR(chan, result);
    }
}

static void __MICSetParams(s32 chan)
{
    MICData *data = &__mic_data[chan];
    s32 result;

    result = MICSetParamsAsync(chan, 32, MIC_DEFAULT_RATE, 15, NULL);
    if (result == MIC_RESULT_READY) {
        data->currStage = MIC_WAIT;
        data->nextStage = MIC_START;
    } else if (result != MIC_RESULT_BUSY) {
        ERROR(chan, result);
    }
}

// Gives the slot its voice, set up and still stopped; FALSE when the library has none
// free. A slot that holds a voice keeps it: there is never a second one.
static BOOL __MICSetUpVoice(s32 chan)
{
    MICData *data = &__mic_data[chan];
    s32 rate;

    if (data->voice != NULL)
        return TRUE;

    // The getter writes only when it answers READY; a slot detached just now would
    // otherwise hand the voice an undefined rate. The parameter stage set this one.
    rate = MIC_DEFAULT_RATE;
    MICGetRate(chan, &rate);

    data->voice = ZENSO_AllocateVoice(zenso_callback);
    if (data->voice == NULL)
        return FALSE;
    ZENSO_SetVoiceFormat(data->voice, ZENSO_VOICE_FORMAT_16BIT);
    ZENSO_SetVoiceFrequency(data->voice, (u32)rate);
    ZENSO_SetVoiceVolume(data->voice, 255, 255);
    ZENSO_SetVoiceStream(data->voice, true);
    return TRUE;
}

// The start stage. The voice is allocated and started only once the driver has
// accepted the start, so a refused start holds no voice and a repeated one makes no
// second. Accepting the start sets nextStage to MIC_AVAILABLE, which the parameter
// stage's wait never leaves there: a slot found in this stage with that nextStage has
// its start accepted already and only lacks a voice, which it asks for again on every
// pass without a second MICStartAsync (the driver would refuse it anyway).
static void __MICStart(s32 chan)
{
    MICData *data = &__mic_data[chan];
    s32 result;

    if (data->nextStage != MIC_AVAILABLE) {
        MICSetTxCallback(chan, fill_callback);
        result = MICStartAsync(chan, NULL);
        if (result == MIC_RESULT_BUSY) {
            __MICWait(chan);
            return;
        }
        if (result != MIC_RESULT_READY) {
            ERROR(chan, result);
            return;
        }
        data->nextStage = MIC_AVAILABLE;
    }

    if (!__MICSetUpVoice(chan)) {
        // Still waiting for a voice: stay, but let a removal or a wrong device end the
        // slot as it would from the wait.
        ERROR(chan, MICGetResultCode(chan));
        return;
    }

    data->currStage = MIC_WAIT;
    ZENSO_SetVoiceStop(data->voice, false);
    __MICWait(chan);
}

static void __MICUpdate()
{
    s32 chan;

    for (chan = 0; chan < 2; chan++) {
        MICData *data = &__mic_data[chan];

        switch (data->currStage) {
        case MIC_PROBE:
            // No teardown here: nothing is mounted or allocated yet.
            if (MICProbeEx(chan) == MIC_RESULT_READY)
                data->currStage = MIC_MOUNT;
            break;
        case MIC_MOUNT:
            __MICMount(chan);
            break;
        case MIC_SETPARAMS:
            __MICSetParams(chan);
            break;
        case MIC_START:
            __MICStart(chan);
            break;
        case MIC_WAIT:
            __MICWait(chan);
            break;
        case MIC_AVAILABLE:
            // status is written by the removal interrupt: one load of it per pass.
            if (*(volatile s32 *)&data->status != MIC_RESULT_READY)
                MICDeinit(chan);
            break;
        }
    }
}

// ---- status screen -----------------------------------------------------------------------

#define MIC_SEPARATOR "------------------------------------"

static const char *GetResultString(s32 result)
{
    switch (result) {
    case MIC_RESULT_READY:
        return "READY";
    case MIC_RESULT_BUSY:
        return "BUSY";
    case MIC_RESULT_WRONGDEVICE:
        return "WRONGDEVICE";
    case MIC_RESULT_NOCARD:
        return "NOCARD";
    case MIC_RESULT_INVALID_STATE:
        return "INVALID_STATE";
    case MIC_RESULT_FATAL_ERROR:
        return "FATAL_ERROR";
    case MIC_RESULT_UNLOCKED:
        return "UNLOCKED";
    default:
        return "UNKNOWN";
    }
}

// Redraws both slot blocks and dumps. Every row is blanked and drawn again at its
// fixed place on every call, so whatever scrolling the last dump row causes on a
// console that it fills is put right by the next call.
static void PrintInfos()
{
    const int y_off = 5;
    const int buff_y_off = 11;
    int columns = 0;
    int rows = 0;
    int buff_rows;
    s32 chan;

    CON_GetMetrics(&columns, &rows);
    buff_rows = (rows - buff_y_off) / 2;

    for (chan = 0; chan < 2; chan++) {
        u32 pattern = 0;
        s32 buffsize = 0;
        s32 rate = 0;
        s32 gain = 0;
        u32 button = 0;
        u32 id = 0;
        u32 status = 0;
        s32 ringsize = 0;
        const int top = chan * y_off;
        const int dump_top = buff_y_off + chan * (buff_rows + 1);
        const int dump_rows = buff_rows - chan;
        s16 *buffer;
        int i;
        int j;

        MICGetOut(chan, &pattern);
        MICGetParams(chan, &buffsize, &rate, &gain);
        MICGetButton(chan, &button);
        MICGetDeviceID(chan, &id);
        MICGetStatus(chan, &status);
        MICGetRingbuffsize(chan, &ringsize);

        VIDEO_WaitVSync();

        CON_BlankRow(top + 1);
        {
            const char *probe = GetResultString(MICProbeEx(chan));
            const char *code = GetResultString(MICGetResultCode(chan));
            const char *attached = MICIsAttached(chan) ? "attached" : "";
            const char *active = MICIsActive(chan) ? "active" : "";
            CON_Printf(2, top + 1, "MIC %i probe: %s status: %s %s %s", (int)chan, probe, code,
                       attached, active);
        }

        CON_BlankRow(top + 2);
        {
            const s32 left = MICGetSamplesLeft(chan, 0);
            const u32 errors = MICGetErrorCount(chan);
            CON_Printf(2, top + 2, "samples left: %4i errors: %i", (int)left, (int)errors);
        }

        CON_BlankRow(top + 3);
        CON_Printf(2, top + 3, "out: %x ringsize: %i buffsize: %i rate: %i gain: %i",
                   (unsigned int)pattern, (int)ringsize, (int)buffsize, (int)rate, (int)gain);

        CON_BlankRow(top + 4);
        CON_Printf(2, top + 4, "id: %x button: %02x status: %04x", (unsigned int)id,
                   (unsigned int)button, (unsigned int)status);

        CON_BlankRow(top + 5);
        CON_Printf(2, top + 5, MIC_SEPARATOR);

        buffer = __mic_data[chan].buffer;
        if (buffer == NULL) {
            CON_BlankRow(top + 2);
            CON_BlankRow(top + 3);
            for (i = 0; i < dump_rows; i++)
                CON_BlankRow(dump_top + i);
            continue;
        }

        for (i = 0; i < dump_rows; i++)
            for (j = 0; j < 16; j++)
                CON_Printf(5 * j, dump_top + i, "%04x ", (unsigned int)(u16)buffer[i * 16 + j]);

        if (chan == 0) {
            CON_BlankRow(buff_rows + buff_y_off);
            CON_Printf(2, buff_rows + buff_y_off, MIC_SEPARATOR);
        }
    }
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
