// The one translation unit that holds the monitor application. The standard headers it
// uses come first, so that the renaming below touches only the application's own code.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "korvel.h"
#include "zenso.h"
#include "mic.h"

#include "guarded_heap.h"
#include "monitor_program.h"

// The console's C library for the program, with malloc and free on the guarded heap.
#include "route_program_libc.h"
#undef malloc
#undef free
#define main monitor_main
#define malloc(size) ::soak::GuardedHeap::programMalloc(size)
#define free(block) ::soak::GuardedHeap::programFree(block)

#include "main.cpp"

#undef main
#include "route_program_libc_end.h"

static_assert(int(MIC_PROBE) == soak::kProbe && int(MIC_MOUNT) == soak::kMount &&
              int(MIC_SETPARAMS) == soak::kSetParams && int(MIC_START) == soak::kStart &&
              int(MIC_WAIT) == soak::kWait && int(MIC_AVAILABLE) == soak::kAvailable);

namespace soak {

const char *stageName(int stage)
{
    switch (stage) {
    case kProbe:
        return "MIC_PROBE";
    case kMount:
        return "MIC_MOUNT";
    case kSetParams:
        return "MIC_SETPARAMS";
    case kStart:
        return "MIC_START";
    case kWait:
        return "MIC_WAIT";
    case kAvailable:
        return "MIC_AVAILABLE";
    default:
        return "(no stage)";
    }
}

namespace program {

int runMain() { return monitor_main(); }

SlotView slot(int chan)
{
    const MICData &d = __mic_data[chan];
    SlotView view;
    view.stage = d.currStage;
    view.nextStage = d.nextStage;
    view.status = d.status;
    view.buffer = d.buffer;
    view.voice = d.voice;
    view.currBottom = d.currBottom;
    return view;
}

} // namespace program
} // namespace soak
