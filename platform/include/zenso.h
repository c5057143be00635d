// zenso.h: the DSP voice mixer as the program sees it (simulated console edition).
//
// ZENSO_Init starts the mixer: 32 voices mixed to 16-bit stereo at 48,000 Hz, one mixing
// frame (96 output frames) every 2 ms, each frame an interrupt. A voice plays 16-bit mono
// samples in the processor's byte order straight from the caller's buffer, resampled from
// its own frequency, scaled by its left and right volume (255 is unity) and mixed with
// saturation. A voice at 0 Hz stands still and is silent; above 384,000 Hz a voice plays
// as at 384,000 Hz.
//
// Voice callbacks run in the mixing interrupt. Each frame, a running voice's callback gets
// ZENSO_VOICE_STATE_RUNNING just before the voice is mixed. A streaming voice whose buffer
// is used up gets ZENSO_VOICE_STATE_STREAM, in that frame and in every later one until a
// new buffer is set, and plays zeros meanwhile. A stopped voice's callback is not called.
// The callback works on a copy of the voice record, which is copied back when it returns:
// changes go through the pointer it is given, never through the voice's handle.
//
// Every voice call masks interrupts itself while it changes the voice. A call made with a
// NULL voice, or with a voice that has been freed, does nothing.
#ifndef ZENSO_H
#define ZENSO_H

#include "korvel.h"

#define ZENSO_MAX_VOICES 32
#define ZENSO_OUTPUT_RATE 48000

// Voice sample formats: signed 8-bit or signed 16-bit mono.
#define ZENSO_VOICE_FORMAT_8BIT 1
#define ZENSO_VOICE_FORMAT_16BIT 2

// States passed to a voice callback.
#define ZENSO_VOICE_STATE_STOPPED 0
#define ZENSO_VOICE_STATE_RUNNING 1
#define ZENSO_VOICE_STATE_STREAM 2

typedef struct ZENSOPB ZENSOPB;
typedef void (*ZENSOVoiceCallback)(ZENSOPB *pb, u32 state);

// One voice record.
struct ZENSOPB {
    u32 index;          // voice number, 0 to ZENSO_MAX_VOICES - 1
    u32 flags;          // ZENSO_PB_* bits
    u32 format;         // ZENSO_VOICE_FORMAT_*
    u32 frequency;      // source rate in Hz
    u16 volume_left;    // 0 to 255
    u16 volume_right;   // 0 to 255
    const u8 *buf_start;
    const u8 *buf_curr;  // next sample the mixer reads
    const u8 *buf_end;
    ZENSOVoiceCallback callback;
};

#define ZENSO_PB_ALLOCATED 0x0001
#define ZENSO_PB_RUNNING 0x0002
#define ZENSO_PB_STREAM 0x0004

#ifdef __cplusplus
extern "C" {
#endif

void ZENSO_Init(void);
// A free voice, stopped, 16-bit, 48,000 Hz, volume 255/255, no buffer, with `callback`
// installed (NULL for none); NULL when every voice is taken or the mixer is not running.
ZENSOPB *ZENSO_AllocateVoice(ZENSOVoiceCallback callback);
// The voice falls silent and its callback is never called again.
void ZENSO_FreeVoice(ZENSOPB *pb);
void ZENSO_SetVoiceFormat(ZENSOPB *pb, u32 format);
void ZENSO_SetVoiceFrequency(ZENSOPB *pb, u32 frequency);
void ZENSO_SetVoiceVolume(ZENSOPB *pb, u16 left, u16 right);
void ZENSO_SetVoiceStream(ZENSOPB *pb, bool stream);
void ZENSO_SetVoiceStop(ZENSOPB *pb, bool stop);
// Records `buffer` as the voice's current buffer (`length` bytes) and copies nothing: the
// mixer reads it while the voice plays, so it must stay unchanged until it has been read.
void ZENSO_SetVoiceBuffer(ZENSOPB *pb, void *buffer, u32 length);

#ifdef __cplusplus
}
#endif

#endif // ZENSO_H
