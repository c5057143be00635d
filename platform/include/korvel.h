// korvel.h: the console system library as the program sees it.
//
// This is the simulated console's edition of the header: the same names, types and
// behaviour the program relies on, backed by a deterministic machine model. Program
// code includes only this header, zenso.h and the standard library.
#ifndef KORVEL_H
#define KORVEL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u32 BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef u32 syswd_t;
typedef u32 lwpq_t;

#ifdef __cplusplus
extern "C" {
#endif

// ---- interrupts -------------------------------------------------------------------
// IRQ_Disable masks interrupts and returns 1 if they were enabled; IRQ_Restore
// re-enables them only for a nonzero level, so nested pairs keep the outer state.
u32 IRQ_Disable(void);
void IRQ_Restore(u32 level);

// ---- alarms and time base ---------------------------------------------------------
typedef void (*alarmcallback)(syswd_t alarm, void *cb_arg);

s32 SYS_CreateAlarm(syswd_t *thealarm);
s32 SYS_SetAlarm(syswd_t thealarm, const struct timespec *tp, alarmcallback cb, void *cbarg);
s32 SYS_SetPeriodicAlarm(syswd_t thealarm, const struct timespec *tp_start,
                         const struct timespec *tp_period, alarmcallback cb, void *cbarg);
s32 SYS_CancelAlarm(syswd_t thealarm);

// Low 32 bits of the time base.
u32 gettick(void);

// ---- cache and threads ------------------------------------------------------------
void DCInvalidateRange(void *startaddress, u32 len);
s32 LWP_InitQueue(lwpq_t *thequeue);

// ---- EXI bus ----------------------------------------------------------------------
typedef s32 (*EXICallback)(s32 chan, s32 dev);

#define EXI_CHANNEL_0 0
#define EXI_CHANNEL_1 1
#define EXI_CHANNEL_2 2
#define EXI_DEVICE_0 0
#define EXI_DEVICE_1 1
#define EXI_DEVICE_2 2

#define EXI_SPEED1MHZ 0
#define EXI_SPEED2MHZ 1
#define EXI_SPEED4MHZ 2
#define EXI_SPEED8MHZ 3
#define EXI_SPEED16MHZ 4
#define EXI_SPEED32MHZ 5

#define EXI_READ 0
#define EXI_WRITE 1
#define EXI_READWRITE 2

// Flag bits of EXI_GetState.
#define EXI_FLAG_DMA 0x0001
#define EXI_FLAG_IMM 0x0002
#define EXI_FLAG_SELECT 0x0004
#define EXI_FLAG_ATTACH 0x0008
#define EXI_FLAG_LOCKED 0x0010

s32 EXI_Lock(s32 chan, s32 dev, EXICallback unlockCB);
s32 EXI_Unlock(s32 chan);
s32 EXI_Select(s32 chan, s32 dev, s32 freq);
s32 EXI_Deselect(s32 chan);
s32 EXI_Imm(s32 chan, void *data, u32 len, u32 mode, EXICallback tc_cb);
s32 EXI_Sync(s32 chan);
s32 EXI_Dma(s32 chan, void *data, u32 len, u32 mode, EXICallback tc_cb);
s32 EXI_GetState(s32 chan);
s32 EXI_GetID(s32 chan, s32 dev, u32 *id);
s32 EXI_Attach(s32 chan, EXICallback ext_cb);
s32 EXI_Detach(s32 chan);
EXICallback EXI_RegisterEXICallback(s32 chan, EXICallback exi_cb);
s32 EXI_Probe(s32 chan);
s32 EXI_ProbeEx(s32 chan);

// ---- video ------------------------------------------------------------------------
typedef struct GXRModeObj {
    u32 viTVMode;  // bit 0 set: non-interlaced scan
    u16 fbWidth;   // frame buffer width in pixels
    u16 efbHeight; // embedded frame buffer height in lines
    u16 xfbHeight; // external frame buffer height in lines
    u16 viXOrigin;
    u16 viYOrigin;
    u16 viWidth;
    u16 viHeight;
} GXRModeObj;

void VIDEO_Init(void);
GXRModeObj *VIDEO_GetPreferredMode(GXRModeObj *mode);
void VIDEO_Configure(GXRModeObj *rmode);
void VIDEO_SetNextFramebuffer(void *fb);
void VIDEO_SetBlack(bool black);
void VIDEO_Flush(void);
void VIDEO_WaitVSync(void);

// 32-byte aligned frame buffer at a cached address; the same memory is reachable at
// the returned address + 0x40000000, the uncached alias.
void *SYS_AllocateFramebuffer(GXRModeObj *rmode);

// ---- text console -----------------------------------------------------------------
void CON_Init(void *framebuffer, int xstart, int ystart, int xres, int yres, int stride);
void CON_GetMetrics(int *cols, int *rows);

// ---- controllers ------------------------------------------------------------------
#define PAD_CHAN0 0
#define PAD_CHAN1 1
#define PAD_CHAN2 2
#define PAD_CHAN3 3

#define PAD_BUTTON_LEFT 0x0001
#define PAD_BUTTON_RIGHT 0x0002
#define PAD_BUTTON_DOWN 0x0004
#define PAD_BUTTON_UP 0x0008
#define PAD_TRIGGER_Z 0x0010
#define PAD_TRIGGER_R 0x0020
#define PAD_TRIGGER_L 0x0040
#define PAD_BUTTON_A 0x0100
#define PAD_BUTTON_B 0x0200
#define PAD_BUTTON_X 0x0400
#define PAD_BUTTON_Y 0x0800
#define PAD_BUTTON_START 0x1000

u32 PAD_Init(void);
u32 PAD_ScanPads(void);
u16 PAD_ButtonsDown(int pad);

// ---- return to the loader -----------------------------------------------------------
// On the console the loader leaves its return stub at 0x80001800; the simulated
// console's stub ends the run cleanly.
void korvel_loader_stub(void);
#define LOADER_RETURN_STUB (&korvel_loader_stub)

#ifdef __cplusplus
}
#endif

#endif // KORVEL_H
