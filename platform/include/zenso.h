// zenso.h: the DSP voice mixer as the program sees it (simulated console edition).
#ifndef ZENSO_H
#define ZENSO_H

#include "korvel.h"

#define ZENSO_MAX_VOICES 32
#define ZENSO_OUTPUT_RATE 48000

// Voice sample formats.
#define ZENSO_VOICE_FORMAT_8BIT 1
#define ZENSO_VOICE_FORMAT_16BIT 2

// States passed to a voice callback.
#define ZENSO_VOICE_STATE_STOPPED 0
#define ZENSO_VOICE_STATE_RUNNING 1
#define ZENSO_VOICE_STATE_STREAM 2

typedef struct ZENSOPB ZENSOPB;
typedef void (*ZENSOVoiceCallback)(ZENSOPB *pb, u32 state);

// One voice record. The mixer hands its callback a copy of the record and copies it
// back afterwards, so a callback changes the voice through the pointer it is given.
struct ZENSOPB {
    u32 index;          // voice number, 0 to ZENSO_MAX_VOICES - 1
    u32 flags;          // ZENSO_PB_* bits
    u32 format;         // ZENSO_VOICE_FORMAT_*
    u32 frequency;      // source rate in Hz
    u16 volume_left;    // 0 to 255
    u16 volume_right;   // 0 to 255
    const u8 *buf_start;
    const u8 *buf_curr;
    const u8 *buf_end;
    u32 phase;          // resampler position between source samples, 16.16 fixed point
    ZENSOVoiceCallback callback;
};

#define ZENSO_PB_ALLOCATED 0x0001
#define ZENSO_PB_RUNNING 0x0002
#define ZENSO_PB_STREAM 0x0004

#ifdef __cplusplus
extern "C" {
#endif

void ZENSO_Init(void);
ZENSOPB *ZENSO_AllocateVoice(ZENSOVoiceCallback callback);
void ZENSO_FreeVoice(ZENSOPB *pb);
void ZENSO_SetVoiceFormat(ZENSOPB *pb, u32 format);
void ZENSO_SetVoiceFrequency(ZENSOPB *pb, u32 frequency);
void ZENSO_SetVoiceVolume(ZENSOPB *pb, u16 left, u16 right);
void ZENSO_SetVoiceStream(ZENSOPB *pb, bool stream);
void ZENSO_SetVoiceStop(ZENSOPB *pb, bool stop);
void ZENSO_SetVoiceBuffer(ZENSOPB *pb, void *buffer, u32 length);

#ifdef __cplusplus
}
#endif

#endif // ZENSO_H
