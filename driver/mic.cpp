// MIC driver.
//
// One control block per EXI channel holds everything the driver knows about a slot.
// Control blocks change only with interrupts masked: inside the driver's own critical
// sections on the caller's thread, or in interrupt context where they are masked
// already. The EXI channel lock serialises the bus between the mount, the 5 ms poll,
// the watchdog, the capture path and any other user of the channel.
#include "mic.h"

#include <string.h>

// The one constant in which the two console builds differ: the watchdog interval is
// this many hardware-buffer durations.
#ifndef MIC_WATCHDOG_FACTOR
#error "MIC_WATCHDOG_FACTOR must be defined by the build (1514 Wii, 2271 GameCube)"
#endif

typedef struct MICControlBlock {
    s32 result_code;
    BOOL is_attached;
    BOOL is_active;
    lwpq_t thread_queue;
    MICCallback exi_callback;
    MICCallback tx_callback;
    MICCallback detach_callback;
    MICCallback attach_callback;
    MICCallback mount_callback;
    MICCallback set_callback;
    u32 last_status;
    u32 status;
    u32 error_count;
    u32 hw_buff_size;
    u32 sample_rate;
    u32 gain;
    s16 *buff_ring_base;
    u32 buff_size;
    u32 buff_ring_size;
    u32 buff_ring_cur;
    u32 button;
    u32 last_button;
    u32 button_time_delta;
    u32 button_time_last;
    struct timespec timeout;
} MICControlBlock;

static MICControlBlock __MICBlock[2];
static BOOL __init;
static syswd_t __alarm;
static syswd_t __timeout[2];

// The poll serves both slots every 5 ms.
static const struct timespec __MICPollPeriod = {0, 5000000};
static const struct timespec __MICNow = {0, 0};

// Internal functions, shared between the layers below.
s32 __MICRawReset(s32 chan);
s32 __MICRawReadStatus(s32 chan, u32 *status);
s32 __MICRawWriteStatus(s32 chan, u32 status);
s32 __MICRawReadDataAsync(s32 chan, s16 *data, u32 len, EXICallback DMACompletion);
BOOL __MICUpdateStatus(s32 chan, u32 status, BOOL dunno);
void __MICUpdateButton(s32 chan);
s32 __MICDoMount(s32 chan);
void __MICDoUnmount(s32 chan, s32 result);
void __MICMountCallback(s32 chan, s32 result);
s32 __MICUnlockedCallback(s32 chan, s32 dev);
s32 __MICExtHandler(s32 chan, s32 dev);
void __MICSetCallback(s32 chan, s32 result);
void __MICAlarmCallback(syswd_t alarm, void *cb_arg);
void __MICTimeoutCallback(syswd_t alarm, void *cb_arg);
s32 __MICExiHandler(s32 chan, s32 dev);
s32 __MICTxHandler(s32 chan, s32 dev);

// Arms the slot's watchdog one interval ahead. A slot that was never started holds a zero
// interval; armed with that, a device that still reads as sampling after the watchdog's
// reset, or a lock that stays busy, would have the watchdog fire and arm itself again at
// the same instant for ever, and the processor would never leave the timer interrupt.
// Such a slot waits one poll period instead.
static void __MICArmWatchdog(s32 chan)
{
    const struct timespec *interval = &__MICBlock[chan].timeout;

    if (interval->tv_sec == 0 && interval->tv_nsec == 0)
        interval = &__MICPollPeriod;
    SYS_SetAlarm(__timeout[chan], interval, __MICTimeoutCallback, NULL);
}

// ---- taking and releasing a control block --------------------------------------------

s32 __MICGetControlBlock(s32 chan, BOOL skip_active_check, MICControlBlock **micblock)
{
    MICControlBlock *cb = &__MICBlock[chan];
    s32 result;
    u32 level = IRQ_Disable();

    if (!cb->is_attached) {
        result = MIC_RESULT_NOCARD;
    } else if (!skip_active_check && cb->is_active) {
        result = MIC_RESULT_INVALID_STATE;
    } else if (cb->result_code == MIC_RESULT_BUSY) {
        result = MIC_RESULT_BUSY;
    } else {
        cb->result_code = MIC_RESULT_BUSY;
        cb->attach_callback = NULL;
        *micblock = cb;
        result = MIC_RESULT_READY;
    }

    IRQ_Restore(level);
    return result;
}

// A removal that has already stored NOCARD in a detached block is never overwritten by
// the late result of the operation it interrupted.
void __MICPutControlBlock(MICControlBlock *micblock, s32 result)
{
    u32 level = IRQ_Disable();
    if (micblock->is_attached || micblock->result_code == MIC_RESULT_BUSY)
        micblock->result_code = result;
    IRQ_Restore(level);
}

// ---- initialisation ------------------------------------------------------------------

void MICInit(void)
{
    s32 chan;

    if (__init)
        return;

    // Nothing else can reach the blocks yet: no EXI callback is registered and the poll
    // is armed only after both are set up.
    for (chan = 0; chan < 2; chan++) {
        MICControlBlock *cb = &__MICBlock[chan];
        cb->result_code = MIC_RESULT_NOCARD;
        cb->is_attached = FALSE;
        cb->is_active = FALSE;
        cb->exi_callback = NULL;
        cb->tx_callback = NULL;
        cb->detach_callback = NULL;
        cb->attach_callback = NULL;
        cb->mount_callback = NULL;
        cb->set_callback = NULL;
        cb->error_count = 0;
        LWP_InitQueue(&cb->thread_queue);
    }

    SYS_CreateAlarm(&__alarm);
    SYS_SetPeriodicAlarm(__alarm, &__MICPollPeriod, &__MICPollPeriod, __MICAlarmCallback, NULL);
    SYS_CreateAlarm(&__timeout[0]);
    SYS_CreateAlarm(&__timeout[1]);

    __init = TRUE;
}

// ---- direct reads --------------------------------------------------------------------

static BOOL __MICUsable(s32 chan)
{
    return __init && chan >= 0 && chan <= 1;
}

s32 MICGetResultCode(s32 chan)
{
    if (!__MICUsable(chan))
        return MIC_RESULT_FATAL_ERROR;
    return __MICBlock[chan].result_code;
}

u32 MICGetErrorCount(s32 chan)
{
    if (!__MICUsable(chan))
        return 0;
    return __MICBlock[chan].error_count;
}

BOOL MICIsActive(s32 chan)
{
    if (!__MICUsable(chan))
        return FALSE;
    return __MICBlock[chan].is_active;
}

BOOL MICIsAttached(s32 chan)
{
    if (!__MICUsable(chan))
        return FALSE;
    return __MICBlock[chan].is_attached;
}

// ---- value getters -------------------------------------------------------------------

typedef u32 (*__MICField)(const MICControlBlock *cb);

// The frame every single-value getter shares: argument tests first, then the attached
// test and the write under one mask. The output is written only on READY.
static s32 __MICGetValue(s32 chan, u32 *out, __MICField field)
{
    s32 result = MIC_RESULT_NOCARD;
    u32 level;

    if (!__MICUsable(chan) || out == NULL)
        return MIC_RESULT_FATAL_ERROR;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        *out = field(&__MICBlock[chan]);
        result = MIC_RESULT_READY;
    }
    IRQ_Restore(level);
    return result;
}

static u32 __MICFieldRingSize(const MICControlBlock *cb) { return cb->buff_ring_size; }
static u32 __MICFieldStatus(const MICControlBlock *cb) { return cb->last_status; }
static u32 __MICFieldBuffSize(const MICControlBlock *cb) { return cb->hw_buff_size; }
static u32 __MICFieldRate(const MICControlBlock *cb) { return cb->sample_rate; }
static u32 __MICFieldButton(const MICControlBlock *cb) { return cb->button; }
static u32 __MICFieldDeviceID(const MICControlBlock *cb) { return (cb->last_status >> 4) & 1; }
static u32 __MICFieldOut(const MICControlBlock *cb) { return cb->last_status & 0xF; }

s32 MICGetRingbuffsize(s32 chan, s32 *size)
{
    return __MICGetValue(chan, (u32 *)size, __MICFieldRingSize);
}

s32 MICGetStatus(s32 chan, u32 *status)
{
    return __MICGetValue(chan, status, __MICFieldStatus);
}

s32 MICGetBuffsize(s32 chan, s32 *size)
{
    return __MICGetValue(chan, (u32 *)size, __MICFieldBuffSize);
}

s32 MICGetRate(s32 chan, s32 *rate)
{
    return __MICGetValue(chan, (u32 *)rate, __MICFieldRate);
}

s32 MICGetButton(s32 chan, u32 *button)
{
    return __MICGetValue(chan, button, __MICFieldButton);
}

s32 MICGetDeviceID(s32 chan, u32 *id)
{
    return __MICGetValue(chan, id, __MICFieldDeviceID);
}

s32 MICGetOut(s32 chan, u32 *pattern)
{
    return __MICGetValue(chan, pattern, __MICFieldOut);
}

// The three values of one status decode, read under one mask.
s32 MICGetParams(s32 chan, s32 *size, s32 *rate, s32 *gain)
{
    s32 result = MIC_RESULT_NOCARD;
    u32 level;

    if (!__MICUsable(chan) || size == NULL || rate == NULL || gain == NULL)
        return MIC_RESULT_FATAL_ERROR;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        *size = (s32)__MICBlock[chan].hw_buff_size;
        *rate = (s32)__MICBlock[chan].sample_rate;
        *gain = (s32)__MICBlock[chan].gain;
        result = MIC_RESULT_READY;
    }
    IRQ_Restore(level);
    return result;
}

// ---- EXI command layer and status word -------------------------------------------------

// Status word bits as the driver uses them.
#define MIC_STATUS_SAMPLING 0x8000
#define MIC_STATUS_GAIN 0x0400
#define MIC_STATUS_ERROR 0x0200
// Sampling flag, buffer-size code, rate code, gain bit and out pattern: what the device must
// keep between two reads. The error flag, button bits and ID bit are the device's own.
#define MIC_STATUS_CONFIG_MASK 0xFC0F

#define MIC_CMD_RESET 0xFF
#define MIC_CMD_READ_STATUS 0x40
#define MIC_CMD_WRITE_STATUS 0x80
#define MIC_CMD_READ_DATA 0x20

// Each exchange runs masked from the select to the deselect, so no handler of the driver
// (the removal callback included) sees the bus half way through a command. Every transfer
// is issued even after one failed: the deselect's presence probe is what tells a pulled
// device, and the frame must end deselected either way.

// Selects device 0 of the channel at 16 MHz and sends the command bytes, then, when
// rx_len is not 0, reads that many bytes into rx; each transfer is waited for by polling.
// Answers -1 when the select fails (nothing is sent), 1 when every transfer succeeded and
// 0 when one failed. The caller holds the mask from before this until after its deselect.
static s32 __MICRawSend(s32 chan, u8 *cmd, u32 cmd_len, u8 *rx, u32 rx_len)
{
    s32 ok = 1;

    if (!EXI_Select(chan, EXI_DEVICE_0, EXI_SPEED16MHZ))
        return -1;
    if (!EXI_Imm(chan, cmd, cmd_len, EXI_WRITE, NULL))
        ok = 0;
    if (!EXI_Sync(chan))
        ok = 0;
    if (rx_len != 0) {
        if (!EXI_Imm(chan, rx, rx_len, EXI_READ, NULL))
            ok = 0;
        if (!EXI_Sync(chan))
            ok = 0;
    }
    return ok;
}

// A command that ends deselected; the deselect's presence probe fails the exchange when
// the device was pulled out during it.
static s32 __MICRawCommand(s32 chan, u8 *cmd, u32 cmd_len)
{
    u32 level = IRQ_Disable();
    s32 ok = __MICRawSend(chan, cmd, cmd_len, NULL, 0);

    if (ok >= 0 && !EXI_Deselect(chan))
        ok = 0;
    IRQ_Restore(level);
    return ok > 0 ? MIC_RESULT_READY : MIC_RESULT_NOCARD;
}

s32 __MICRawReset(s32 chan)
{
    u8 cmd[1] = {MIC_CMD_RESET};

    return __MICRawCommand(chan, cmd, 1);
}

s32 __MICRawReadStatus(s32 chan, u32 *status)
{
    // The command byte and the received word share one buffer, first byte first, so the
    // word reads the same on either byte order; a read that never ran leaves 0x4000.
    u8 buf[2] = {MIC_CMD_READ_STATUS, 0x00};
    u32 level = IRQ_Disable();
    s32 ok = __MICRawSend(chan, buf, 1, buf, 2);

    if (ok >= 0) {
        if (!EXI_Deselect(chan))
            ok = 0;
        // Stored even from a failed exchange; only a failed select writes nothing.
        *status = ((u32)buf[0] << 8) | (u32)buf[1];
    }
    IRQ_Restore(level);
    return ok > 0 ? MIC_RESULT_READY : MIC_RESULT_NOCARD;
}

s32 __MICRawWriteStatus(s32 chan, u32 status)
{
    u8 cmd[3];

    cmd[0] = MIC_CMD_WRITE_STATUS;
    cmd[1] = (u8)((status >> 8) & 0xFF);
    cmd[2] = (u8)(status & 0xFF);
    return __MICRawCommand(chan, cmd, 3);
}

// On success the channel stays selected and locked: DMACompletion deselects and unlocks.
s32 __MICRawReadDataAsync(s32 chan, s16 *data, u32 len, EXICallback DMACompletion)
{
    u8 cmd[1] = {MIC_CMD_READ_DATA};
    u32 level;
    s32 ok;

    // Stale lines over the target would hide the samples the DMA writes to memory.
    DCInvalidateRange(data, len);

    level = IRQ_Disable();
    ok = __MICRawSend(chan, cmd, 1, NULL, 0);
    if (ok >= 0) {
        if (!EXI_Dma(chan, data, len, EXI_READ, DMACompletion))
            ok = 0;
        if (ok == 0)
            EXI_Deselect(chan);
    }
    IRQ_Restore(level);
    return ok > 0 ? MIC_RESULT_READY : MIC_RESULT_NOCARD;
}

// Decoding of the buffer-size and rate codes; code 3 decodes like code 2.
static const u32 __MICBuffSizeTable[4] = {32, 64, 128, 128};
static const u32 __MICRateTable[4] = {11025, 22050, 44100, 44100};

// dunno TRUE marks a checked read: the word must agree with the configuration last
// accepted, or the device is reset and re-read. FALSE accepts the word as the device's new
// state. The decode comes before the check, so even a rejected word with the sampling flag
// arms the watchdog before the reset.
BOOL __MICUpdateStatus(s32 chan, u32 status, BOOL dunno)
{
    MICControlBlock *cb = &__MICBlock[chan];
    u32 level = IRQ_Disable();

    cb->hw_buff_size = __MICBuffSizeTable[(status >> 13) & 3];
    cb->sample_rate = __MICRateTable[(status >> 11) & 3];
    cb->gain = (status & MIC_STATUS_GAIN) ? 15 : 0;

    // Recomputed at every decode so that it follows every change of the buffer size.
    cb->buff_ring_size = (cb->buff_size / cb->hw_buff_size) * cb->hw_buff_size;

    if (status & MIC_STATUS_SAMPLING) {
        if (!cb->is_active)
            __MICArmWatchdog(chan);
        cb->is_active = TRUE;
    } else {
        cb->is_active = FALSE;
    }

    if (dunno && ((status ^ cb->last_status) & MIC_STATUS_CONFIG_MASK) != 0) {
        // The device no longer holds the configuration: start it over from its reset
        // state. The nested call is unchecked, so this recurses one level at most.
        cb->is_active = FALSE;
        __MICRawReset(chan);
        __MICRawReadStatus(chan, &status);
        __MICUpdateStatus(chan, status, FALSE);
        IRQ_Restore(level);
        return FALSE;
    }

    cb->last_status = status;
    IRQ_Restore(level);
    return TRUE;
}

// Samples the button bits at most once per 10000 ticks. The delta gathers the time of
// every call, so it is the time since the last refresh; unsigned differences make a wrap
// of the tick counter harmless.
void __MICUpdateButton(s32 chan)
{
    MICControlBlock *cb = &__MICBlock[chan];
    u32 level = IRQ_Disable();
    u32 ticks = gettick();
    u32 delta = cb->button_time_delta + (ticks - cb->button_time_last);

    if (delta > 9999) {
        u32 button_bits = (cb->last_status >> 4) & 0x1E;
        cb->button = button_bits;
        cb->last_button = button_bits;
        delta = 0;
    }
    cb->button_time_last = ticks;
    cb->button_time_delta = delta;
    IRQ_Restore(level);
}

// ---- probe, mount, unmount and removal -------------------------------------------------

#define MIC_DEVICE_ID 0x0A000000
#define MIC_RING_ALIGN 32

// A query: it changes nothing, and works before MICInit (a slot then reads as not
// mounted). A slot this driver has mounted answers READY before the attached flag is
// looked at, since that flag is the driver's own attachment.
s32 MICProbeEx(s32 chan)
{
    u32 exiID = 0;
    s32 probe;
    s32 result;
    u32 level;

    if (chan < 0 || chan > 1)
        return MIC_RESULT_FATAL_ERROR;

    level = IRQ_Disable();
    probe = EXI_ProbeEx(chan);
    if (probe < 0) {
        result = MIC_RESULT_NOCARD;
    } else if (probe == 0) {
        result = MIC_RESULT_BUSY;
    } else if (__MICBlock[chan].is_attached) {
        result = MIC_RESULT_READY;
    } else if (EXI_GetState(chan) & EXI_FLAG_ATTACH) {
        result = MIC_RESULT_WRONGDEVICE;
    } else if (!EXI_GetID(chan, EXI_DEVICE_0, &exiID) || exiID == 0) {
        // The device's ID is not available yet; the caller probes again.
        result = MIC_RESULT_BUSY;
    } else if (exiID == MIC_DEVICE_ID) {
        result = MIC_RESULT_READY;
    } else {
        result = MIC_RESULT_WRONGDEVICE;
    }
    IRQ_Restore(level);
    return result;
}

// With the lock free the whole mount runs inside this call, so READY means mounted and the
// mount's own failures are the return value. With the lock busy READY means accepted: the
// mount finishes inside the EXI_Unlock of whoever holds the lock.
s32 MICMountAsync(s32 chan, s16 *buffer, s32 size, MICCallback detachCallback, MICCallback attachCallback)
{
    MICControlBlock *cb;
    s32 result;
    u32 skip;
    u32 level;

    if (!__MICUsable(chan))
        return MIC_RESULT_FATAL_ERROR;
    cb = &__MICBlock[chan];

    level = IRQ_Disable();
    if (cb->result_code == MIC_RESULT_BUSY) {
        // The pending operation keeps its callbacks.
        IRQ_Restore(level);
        return MIC_RESULT_BUSY;
    }
    if (cb->is_attached)
        result = MIC_RESULT_INVALID_STATE;
    else if (EXI_GetState(chan) & EXI_FLAG_ATTACH)
        result = MIC_RESULT_WRONGDEVICE;  // another driver owns the channel
    else if (!EXI_Attach(chan, __MICExtHandler))
        result = MIC_RESULT_NOCARD;
    else
        result = MIC_RESULT_READY;
    if (result != MIC_RESULT_READY) {
        cb->result_code = result;
        IRQ_Restore(level);
        return result;
    }

    cb->result_code = MIC_RESULT_BUSY;
    cb->is_active = FALSE;
    cb->exi_callback = NULL;
    cb->tx_callback = NULL;
    cb->detach_callback = detachCallback;
    cb->attach_callback = attachCallback;
    cb->mount_callback = NULL;
    cb->set_callback = NULL;

    // The ring starts 32-byte aligned, where every DMA target must lie. A size that does not
    // even cover the alignment skip leaves no usable bytes rather than a size that wrapped
    // round, which would let the ring run far past the caller's buffer.
    skip = (u32)((MIC_RING_ALIGN - ((uintptr_t)buffer & (MIC_RING_ALIGN - 1))) & (MIC_RING_ALIGN - 1));
    cb->buff_ring_base = (s16 *)((u8 *)buffer + skip);
    cb->buff_size = (size > 0 && (u32)size > skip) ? (u32)size - skip : 0;
    cb->buff_ring_cur = 0;

    EXI_RegisterEXICallback(chan, NULL);
    IRQ_Restore(level);

    cb->mount_callback = __MICMountCallback;
    if (EXI_Lock(chan, EXI_DEVICE_0, __MICUnlockedCallback)) {
        cb->mount_callback = NULL;
        return __MICDoMount(chan);
    }
    return MIC_RESULT_READY;
}

s32 MICUnmount(s32 chan)
{
    MICControlBlock *cb = NULL;
    s32 result;

    if (!__MICUsable(chan))
        return MIC_RESULT_FATAL_ERROR;

    result = __MICGetControlBlock(chan, FALSE, &cb);
    if (result != MIC_RESULT_READY)
        return result;

    // The take cleared the completion callback, so an unmount calls none. A removal between
    // the take and this leaves the slot detached, and the unmount just stores NOCARD.
    __MICDoUnmount(chan, MIC_RESULT_NOCARD);
    return MIC_RESULT_READY;
}

// Entered with the channel's EXI lock held; releases it on every path.
s32 __MICDoMount(s32 chan)
{
    MICControlBlock *cb = &__MICBlock[chan];
    MICCallback attachCallback;
    u32 exiID = 0;
    u32 status = 0;
    s32 result;
    u32 level = IRQ_Disable();

    cb->is_attached = TRUE;

    if (!EXI_GetID(chan, EXI_DEVICE_0, &exiID)) {
        result = MIC_RESULT_NOCARD;
    } else if (exiID != MIC_DEVICE_ID) {
        result = MIC_RESULT_WRONGDEVICE;
    } else if (__MICRawReset(chan) < 0) {
        result = MIC_RESULT_NOCARD;
    } else if (__MICRawReadStatus(chan, &status) < 0) {
        result = MIC_RESULT_NOCARD;
    } else {
        __MICUpdateStatus(chan, status, FALSE);

        cb->button = 0;
        cb->last_button = 0;
        cb->button_time_delta = 0;
        cb->button_time_last = gettick();

        if (!EXI_Probe(chan)) {
            result = MIC_RESULT_NOCARD;
        } else {
            EXI_RegisterEXICallback(chan, __MICExiHandler);
            EXI_Unlock(chan);
            IRQ_Restore(level);

            // Taken and cleared in one masked step: a removal can come in as soon as the
            // mask is restored, and its handler calls the completion callback it finds.
            // Whichever of the two gets it first is the only one to call it.
            level = IRQ_Disable();
            attachCallback = cb->attach_callback;
            cb->attach_callback = NULL;
            IRQ_Restore(level);
            if (attachCallback)
                attachCallback(chan, MIC_RESULT_READY);

            // Leaves the NOCARD of a removal that came first in place.
            __MICPutControlBlock(cb, MIC_RESULT_READY);
            return MIC_RESULT_READY;
        }
    }

    EXI_Unlock(chan);
    __MICDoUnmount(chan, result);
    IRQ_Restore(level);
    return result;
}

// The common end of a slot. The result is stored before the completion callback runs.
// Everything else (the active flag, a pending watchdog, the ring and the decoded values)
// stays until the next mount sets it; a watchdog firing on a detached slot does nothing.
void __MICDoUnmount(s32 chan, s32 result)
{
    MICControlBlock *cb = &__MICBlock[chan];
    MICCallback attachCallback;
    u32 level = IRQ_Disable();

    if (cb->is_attached) {
        EXI_RegisterEXICallback(chan, NULL);
        EXI_Detach(chan);
        cb->result_code = result;
        cb->is_attached = FALSE;
        cb->error_count = 0;
    } else {
        // The microphone went before the mount proper began, or a removal came between the
        // take and the unmount.
        cb->result_code = MIC_RESULT_NOCARD;
    }
    attachCallback = cb->attach_callback;
    cb->attach_callback = NULL;
    IRQ_Restore(level);

    if (attachCallback)
        attachCallback(chan, result);
}

// The continuation of a mount that found the lock busy. It runs inside the releasing
// party's EXI_Unlock, with interrupts masked and the lock free but not taken for us.
void __MICMountCallback(s32 chan, s32 result)
{
    MICControlBlock *cb = &__MICBlock[chan];

    if (result == MIC_RESULT_UNLOCKED) {
        cb->mount_callback = __MICMountCallback;
        if (EXI_Lock(chan, EXI_DEVICE_0, __MICUnlockedCallback)) {
            cb->mount_callback = NULL;
            // Its result reaches the caller through the completion callback and the result
            // code.
            __MICDoMount(chan);
        }
        // Lock taken by someone else again: the slot goes on waiting.
    } else if (result == MIC_RESULT_NOCARD) {
        __MICDoUnmount(chan, MIC_RESULT_NOCARD);
    }
}

s32 __MICUnlockedCallback(s32 chan, s32 dev)
{
    MICControlBlock *cb = &__MICBlock[chan];
    MICCallback cont = cb->mount_callback;

    (void)dev;
    if (cont) {
        cb->mount_callback = NULL;
        cont(chan, EXI_Probe(chan) ? MIC_RESULT_UNLOCKED : MIC_RESULT_NOCARD);
    }
    return 0;
}

// The removal callback: the platform has already ended the channel's attachment and masked
// its removal interrupt. A mount still waiting for the lock is not attached yet and is
// answered when the lock is released.
s32 __MICExtHandler(s32 chan, s32 dev)
{
    MICControlBlock *cb = &__MICBlock[chan];
    MICCallback callback;

    (void)dev;
    if (!cb->is_attached)
        return 0;

    EXI_RegisterEXICallback(chan, NULL);
    cb->result_code = MIC_RESULT_NOCARD;
    cb->is_attached = FALSE;
    cb->is_active = FALSE;
    cb->error_count = 0;

    // The pending operation learns first, then the owner of the slot; both see NOCARD in
    // the result code already.
    callback = cb->attach_callback;
    if (callback) {
        cb->attach_callback = NULL;
        callback(chan, MIC_RESULT_NOCARD);
    }
    callback = cb->detach_callback;
    if (callback) {
        cb->detach_callback = NULL;
        callback(chan, MIC_RESULT_NOCARD);
    }
    return 0;
}

// ---- parameter and start operations, poll and watchdog ---------------------------------

// Nanoseconds of one hardware buffer (16, 32 or 64 samples at the rate), truncated;
// index = rate code x 4 + buffer-size code. Code 3 of either field repeats code 2, as
// the status decode treats it.
const u32 __MICTimeoutTable[16] = {
    1451247, 2902494, 5804988, 5804988, // 11,025 Hz
    725623,  1451247, 2902494, 2902494, // 22,050 Hz
    362811,  725623,  1451247, 1451247, // 44,100 Hz
    362811,  725623,  1451247, 1451247, // rate code 3
};

// The watchdog interval: MIC_WATCHDOG_FACTOR hardware-buffer durations. Where the
// product fits a signed 32-bit count of nanoseconds it stands whole in tv_nsec, as it
// always has; the longer settings would overflow that count, so they are formed in
// 64 bits and split into whole seconds and nanoseconds.
static void __MICSetTimeout(struct timespec *timeout, u32 table_index)
{
    const u64 ns = (u64)__MICTimeoutTable[table_index] * (u64)MIC_WATCHDOG_FACTOR;

    if (ns <= 0x7FFFFFFFu) {
        timeout->tv_sec = 0;
        timeout->tv_nsec = (long)ns;
    } else {
        timeout->tv_sec = (time_t)(ns / 1000000000u);
        timeout->tv_nsec = (long)(ns % 1000000000u);
    }
}

// The end of a pending status operation, shared by the poll and the device interrupt:
// the caller's callback still sees BUSY, and only then does the result land.
static void __MICCompleteOperation(s32 chan, s32 result)
{
    MICControlBlock *cb = &__MICBlock[chan];
    MICCallback callback = cb->attach_callback;

    cb->set_callback = NULL;
    if (callback != NULL) {
        callback(chan, result);
        cb->attach_callback = NULL;
    }
    __MICPutControlBlock(cb, result);
}

s32 MICSetParamsAsync(s32 chan, s32 size, s32 rate, s32 gain, MICCallback setCallback)
{
    MICControlBlock *cb = NULL;
    u32 status;
    u32 level;
    s32 result;

    if (!__init)
        return MIC_RESULT_FATAL_ERROR;
    if (chan < 0 || chan > 1)
        return MIC_RESULT_FATAL_ERROR;
    if (size != 32 && size != 64 && size != 128)
        return MIC_RESULT_FATAL_ERROR;
    if (rate != 11025 && rate != 22050 && rate != 44100)
        return MIC_RESULT_FATAL_ERROR;
    if (gain != 0 && gain != 15)
        return MIC_RESULT_FATAL_ERROR;

    level = IRQ_Disable();
    result = __MICGetControlBlock(chan, FALSE, &cb);
    if (result != MIC_RESULT_READY) {
        IRQ_Restore(level);
        return result;
    }

    // Only the configuration bits change; the rest of the word stays as last read.
    status = cb->last_status & ~0x6000u;
    if (size == 64)
        status |= 0x2000;
    else if (size == 128)
        status |= 0x4000;
    status &= ~0x1800u;
    if (rate == 22050)
        status |= 0x0800;
    else if (rate == 44100)
        status |= 0x1000;
    status &= ~0x0400u;
    if (gain == 15)
        status |= 0x0400;

    cb->status = status;
    cb->attach_callback = setCallback;
    cb->set_callback = __MICSetCallback;

    IRQ_Restore(level);
    return MIC_RESULT_READY;
}

s32 MICStartAsync(s32 chan, MICCallback startCallback)
{
    MICControlBlock *cb = NULL;
    u32 level;
    s32 result;

    if (!__init || chan < 0 || chan > 1)
        return MIC_RESULT_FATAL_ERROR;

    level = IRQ_Disable();
    result = __MICGetControlBlock(chan, FALSE, &cb);
    if (result != MIC_RESULT_READY) {
        IRQ_Restore(level);
        return result;
    }

    cb->status = cb->last_status | MIC_STATUS_SAMPLING;
    cb->attach_callback = startCallback;
    cb->set_callback = __MICSetCallback;
    cb->error_count = 0;
    cb->buff_ring_cur = 0;

    // The interval follows the configuration in force when the start is accepted.
    __MICSetTimeout(&cb->timeout, ((cb->last_status >> 11) & 3) * 4 + ((cb->last_status >> 13) & 3));

    // Samples that are never written read as silence.
    memset(cb->buff_ring_base, 0, cb->buff_ring_size);

    IRQ_Restore(level);
    return MIC_RESULT_READY;
}

void __MICSetCallback(s32 chan, s32 result)
{
    MICControlBlock *cb = &__MICBlock[chan];
    (void)result;

    // A failed write leaves the device's last accepted word in force; the operation
    // still completes, with the result of the bus work that led to it.
    if (__MICRawWriteStatus(chan, cb->status) >= 0)
        __MICUpdateStatus(chan, cb->status, FALSE);
}

// The 5 ms poll. Sampling slots are left to the capture path, which checks the status
// on every buffer; a busy lock just waits for the next firing.
void __MICAlarmCallback(syswd_t alarm, void *cb_arg)
{
    s32 chan;
    (void)alarm;
    (void)cb_arg;

    for (chan = 0; chan < 2; chan++) {
        MICControlBlock *cb = &__MICBlock[chan];
        u32 status = 0;
        s32 r;

        if (!cb->is_attached || cb->is_active)
            continue;
        if (!EXI_Lock(chan, 0, NULL))
            continue;

        r = __MICRawReadStatus(chan, &status);
        if (r == MIC_RESULT_READY && __MICUpdateStatus(chan, status, TRUE)) {
            __MICUpdateButton(chan);
            if (cb->set_callback != NULL)
                cb->set_callback(chan, r);
        }

        EXI_Unlock(chan);

        if (cb->set_callback != NULL)
            __MICCompleteOperation(chan, r);
    }
}

// A sampling slot whose device stopped interrupting: reset it and take it back to idle,
// quietly; the poll serves it again from its next firing.
void __MICTimeoutCallback(syswd_t alarm, void *cb_arg)
{
    s32 chan = (alarm == __timeout[0]) ? 0 : 1;
    MICControlBlock *cb = &__MICBlock[chan];
    // What the device reads after a reset, should the read not run.
    u32 status = 0;
    (void)cb_arg;

    if (!cb->is_attached)
        return;

    if (!EXI_Lock(chan, 0, NULL)) {
        __MICArmWatchdog(chan);
        return;
    }

    cb->is_active = FALSE;
    __MICRawReset(chan);
    __MICRawReadStatus(chan, &status);
    __MICUpdateStatus(chan, status, FALSE);
    EXI_Unlock(chan);
}

// ---- capture path and sample ring ------------------------------------------------------

// The checked status read of both capture handlers. FALSE when the read failed (result
// NOCARD) or found the configuration changed (result READY, the device reset and re-read);
// TRUE, result READY, when the word is in order, its error flag counted and the buttons
// sampled.
static BOOL __MICCheckCaptureStatus(s32 chan, s32 *result)
{
    MICControlBlock *cb = &__MICBlock[chan];
    u32 status = 0;

    *result = __MICRawReadStatus(chan, &status);
    if (*result != MIC_RESULT_READY)
        return FALSE;
    if (!__MICUpdateStatus(chan, status, TRUE))
        return FALSE;
    if (status & MIC_STATUS_ERROR)
        cb->error_count++;
    __MICUpdateButton(chan);
    return TRUE;
}

// Where the buffer in flight lands: at the write offset, or back at the ring's start when
// there is no room for a whole one there. The ring is a whole number of hardware buffers
// only while the buffer size stays what it was when the offset last moved, and a
// configuration reset that leaves the slot sampling may change it; no DMA may run past
// the end of the caller's ring. Both handlers ask, so the write offset moves only when
// the buffer has landed.
static u32 __MICDmaOffset(const MICControlBlock *cb)
{
    if (cb->buff_ring_cur + cb->hw_buff_size > cb->buff_ring_size)
        return 0;
    return cb->buff_ring_cur;
}

// The device holds a full hardware buffer. Takes the lock and leaves it held across the
// DMA into the ring; __MICTxHandler gives it back.
s32 __MICExiHandler(s32 chan, s32 dev)
{
    MICControlBlock *cb = &__MICBlock[chan];
    s32 result;
    (void)dev;

    // Every interrupt proves the device alive; the end of the transfer re-arms it.
    SYS_CancelAlarm(__timeout[chan]);

    if (!cb->is_attached || !cb->is_active)
        return 0;

    result = MIC_RESULT_FATAL_ERROR;
    if (!EXI_Lock(chan, 0, NULL))
        goto callbacks;

    if (!__MICCheckCaptureStatus(chan, &result))
        goto unlock;
    if (cb->set_callback != NULL)
        cb->set_callback(chan, MIC_RESULT_READY);

    // The pending write may have stopped sampling.
    if (cb->is_active) {
        if (cb->hw_buff_size > cb->buff_ring_size) {
            // Not even one buffer fits the caller's ring: leave it in the device, and
            // have the watchdog reset the device at once. The device goes on
            // interrupting, and each interrupt cancels the watchdog, so one armed for a
            // whole interval would never fire and the slot would sample for good.
            SYS_SetAlarm(__timeout[chan], &__MICNow, __MICTimeoutCallback, NULL);
            result = MIC_RESULT_FATAL_ERROR;
            goto unlock;
        }
        result = __MICRawReadDataAsync(chan, &cb->buff_ring_base[__MICDmaOffset(cb) / 2], cb->hw_buff_size,
                                       __MICTxHandler);
        if (result == MIC_RESULT_READY)
            goto callbacks;
    } else if (!EXI_Probe(chan)) {
        result = MIC_RESULT_NOCARD;
    }

unlock:
    EXI_Unlock(chan);

callbacks:
    if (cb->exi_callback != NULL)
        cb->exi_callback(chan, result);
    if (cb->set_callback != NULL)
        __MICCompleteOperation(chan, result);
    return 0;
}

// A hardware buffer has landed in the ring. The offset moves on first, whatever the
// rest of the completion finds, so readers see the buffer as complete.
s32 __MICTxHandler(s32 chan, s32 dev)
{
    MICControlBlock *cb = &__MICBlock[chan];
    s32 result;
    (void)dev;

    cb->buff_ring_cur = __MICDmaOffset(cb) + cb->hw_buff_size;
    if (cb->buff_ring_cur >= cb->buff_ring_size)
        cb->buff_ring_cur = 0;

    result = MIC_RESULT_NOCARD;
    if (!EXI_Deselect(chan))
        goto unlock;

    if (!__MICCheckCaptureStatus(chan, &result))
        goto unlock;
    if (EXI_Probe(chan))
        __MICArmWatchdog(chan);

unlock:
    EXI_Unlock(chan);

    if (cb->tx_callback != NULL)
        cb->tx_callback(chan, result);
    return 0;
}

MICCallback MICSetTxCallback(s32 chan, MICCallback txCallback)
{
    MICCallback previous = NULL;
    u32 level;

    if (!__MICUsable(chan))
        return NULL;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        previous = __MICBlock[chan].tx_callback;
        __MICBlock[chan].tx_callback = txCallback;
    }
    IRQ_Restore(level);
    return previous;
}

s32 MICUpdateIndex(s32 chan, s32 index, s32 samples)
{
    s32 result = -1;
    u32 level;

    if (!__init || chan < 0 || chan > 1 || index < 0 || samples < 0)
        return -1;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        const s32 samples_in_ring = (s32)(__MICBlock[chan].buff_ring_size / 2);
        // Two's-complement wrap, as the console's adder gives it, for absurd arguments.
        const s32 sum = (s32)((u32)index + (u32)samples);
        result = (sum >= samples_in_ring) ? sum - samples_in_ring : sum;
    }
    IRQ_Restore(level);
    return result;
}

s32 MICGetSamplesLeft(s32 chan, s32 index)
{
    s32 result = -1;
    u32 level;

    if (!__init || chan < 0 || chan > 1 || index < 0)
        return -1;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        const s32 samples_in_ring = (s32)(__MICBlock[chan].buff_ring_size / 2);
        const s32 index_cur = (s32)(__MICBlock[chan].buff_ring_cur / 2);
        if (index_cur >= index)
            result = index_cur - index;
        else
            result = index_cur - index + samples_in_ring;
    }
    IRQ_Restore(level);
    return result;
}

// Copies from the reader's index up to the write position, at most `samples` of them,
// wrapping at the ring's end. Masked throughout, so the writer cannot move under it.
s32 MICGetSamples(s32 chan, s16 *buffer, s32 index, s32 samples)
{
    s32 result = -1;
    u32 level;

    if (!__init || chan < 0 || chan > 1 || buffer == NULL || index < 0 || samples < 0)
        return -1;

    level = IRQ_Disable();
    if (__MICBlock[chan].is_attached) {
        const MICControlBlock *cb = &__MICBlock[chan];
        const s32 samples_in_ring = (s32)(cb->buff_ring_size / 2);
        const s32 top = (s32)(cb->buff_ring_cur / 2);
        s32 pos = index;
        s32 i;

        for (i = 0; i < samples; i++) {
            if (pos >= samples_in_ring)
                pos = 0;
            if (pos == top)
                break;
            *buffer++ = cb->buff_ring_base[pos];
            pos++;
        }
        result = pos;
    }
    IRQ_Restore(level);
    return result;
}
