// Every entry point of the simulated platform, so the bench can count, trace and
// break in at them.
#pragma once

#include <cstdint>

namespace sim {

// One list drives the enumeration below: the macro applies its parameter X to each name in turn,
// so a name added here becomes a Call value without a second edit. List order alone decides the
// numbering.
#define SIM_PLATFORM_CALLS(X)                                                                  \
    X(IRQ_Disable) X(IRQ_Restore)                                                              \
    X(SYS_CreateAlarm) X(SYS_SetAlarm) X(SYS_SetPeriodicAlarm) X(SYS_CancelAlarm) X(gettick)   \
    X(DCInvalidateRange) X(LWP_InitQueue)                                                      \
    X(EXI_Lock) X(EXI_Unlock) X(EXI_Select) X(EXI_Deselect) X(EXI_Imm) X(EXI_Sync) X(EXI_Dma)  \
    X(EXI_GetState) X(EXI_GetID) X(EXI_Attach) X(EXI_Detach) X(EXI_RegisterEXICallback)        \
    X(EXI_Probe) X(EXI_ProbeEx)                                                                \
    X(VIDEO_Init) X(VIDEO_GetPreferredMode) X(VIDEO_Configure) X(VIDEO_SetNextFramebuffer)     \
    X(VIDEO_SetBlack) X(VIDEO_Flush) X(VIDEO_WaitVSync) X(SYS_AllocateFramebuffer)             \
    X(CON_Init) X(CON_GetMetrics) X(CON_Write)                                                 \
    X(PAD_Init) X(PAD_ScanPads) X(PAD_ButtonsDown)                                             \
    X(ZENSO_Init) X(ZENSO_AllocateVoice) X(ZENSO_FreeVoice) X(ZENSO_SetVoiceFormat)            \
    X(ZENSO_SetVoiceFrequency) X(ZENSO_SetVoiceVolume) X(ZENSO_SetVoiceStream)                 \
    X(ZENSO_SetVoiceStop) X(ZENSO_SetVoiceBuffer)                                              \
    X(LoaderStub)

// Values run from 0 in list order: IRQ_Disable is 0, IRQ_Restore 1, SYS_CreateAlarm 2. Inserting a
// name midway renumbers those after it, and the one-byte type leaves room for 256.
enum class Call : std::uint8_t {
// Supplies the comma after each name; C++ allows the trailing one.
#define SIM_CALL_ENUM(name) name,
    SIM_PLATFORM_CALLS(SIM_CALL_ENUM)
#undef SIM_CALL_ENUM
};

const char *callName(Call call);

} // namespace sim
