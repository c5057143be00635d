// MIC driver: the microphone accessory on EXI channel 0 (slot A) or 1 (slot B).
//
// Every call but MICInit takes the channel first. Asynchronous operations return at
// once with READY (accepted), BUSY (the slot's control block is taken) or an error,
// and complete later through the slot's result code and their completion callback.
#ifndef MIC_H
#define MIC_H

#include "korvel.h"

#define MIC_RESULT_UNLOCKED 1
#define MIC_RESULT_READY 0
#define MIC_RESULT_BUSY -1
#define MIC_RESULT_WRONGDEVICE -2
#define MIC_RESULT_NOCARD -3
#define MIC_RESULT_INVALID_STATE -4
#define MIC_RESULT_FATAL_ERROR -128

typedef void (*MICCallback)(s32 chan, s32 result);

void MICInit(void);

s32 MICProbeEx(s32 chan);
s32 MICMountAsync(s32 chan, s16 *buffer, s32 size, MICCallback detachCallback, MICCallback attachCallback);
s32 MICUnmount(s32 chan);

s32 MICSetParamsAsync(s32 chan, s32 size, s32 rate, s32 gain, MICCallback setCallback);
s32 MICStartAsync(s32 chan, MICCallback startCallback);

s32 MICGetResultCode(s32 chan);
u32 MICGetErrorCount(s32 chan);
BOOL MICIsActive(s32 chan);
BOOL MICIsAttached(s32 chan);

s32 MICGetRingbuffsize(s32 chan, s32 *size);
s32 MICGetStatus(s32 chan, u32 *status);
s32 MICGetParams(s32 chan, s32 *size, s32 *rate, s32 *gain);
s32 MICGetBuffsize(s32 chan, s32 *size);
s32 MICGetRate(s32 chan, s32 *rate);
s32 MICGetButton(s32 chan, u32 *button);
s32 MICGetDeviceID(s32 chan, u32 *id);
s32 MICGetOut(s32 chan, u32 *pattern);

MICCallback MICSetTxCallback(s32 chan, MICCallback txCallback);
s32 MICUpdateIndex(s32 chan, s32 index, s32 samples);
s32 MICGetSamplesLeft(s32 chan, s32 index);
s32 MICGetSamples(s32 chan, s16 *buffer, s32 index, s32 samples);

#endif // MIC_H
