// Bench of the monitor application: includes the application source itself (its main
// renamed), with every MIC API call and every malloc and free it makes routed through
// this file. The routing records each call and passes it on to the real driver, unless
// a test has scripted the answer; hooks run right after a call, so a test can put an
// interrupt exactly behind it.
//
// Include this header once, from a test source, and nothing of the application besides.
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel.h"
#include "zenso.h"
#include "mic.h"

#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "program.h"

// The application's heap and console output are the console's, as in the mic program;
// what follows calls them too.
#include "route_program_libc.h"
#include "ConsoleHelper.h"

namespace apptest {

// ---- MIC API calls ----------------------------------------------------------------------

enum class Api {
    ProbeEx,
    MountAsync,
    Unmount,
    SetParamsAsync,
    StartAsync,
    GetResultCode,
    GetErrorCount,
    IsActive,
    IsAttached,
    GetRingbuffsize,
    GetStatus,
    GetParams,
    GetBuffsize,
    GetRate,
    GetButton,
    GetDeviceID,
    GetOut,
    SetTxCallback,
    UpdateIndex,
    GetSamplesLeft,
    GetSamples,
    VSync,  // not a MIC call: a VIDEO_WaitVSync, logged among them by the screen tests
};

inline const char *apiName(Api api)
{
    static const char *const names[] = {
        "ProbeEx",     "MountAsync",  "Unmount",      "SetParamsAsync", "StartAsync",
        "GetResultCode", "GetErrorCount", "IsActive", "IsAttached",     "GetRingbuffsize",
        "GetStatus",   "GetParams",   "GetBuffsize",  "GetRate",        "GetButton",
        "GetDeviceID", "GetOut",      "SetTxCallback", "UpdateIndex",   "GetSamplesLeft",
        "GetSamples",  "VSync",
    };
    return names[static_cast<int>(api)];
}

inline std::ostream &operator<<(std::ostream &os, Api api) { return os << apiName(api); }

// One call as the application made it, with the arguments the tests look at.
struct ApiCall {
    Api api;
    s32 chan;
    s32 result;              // the answer the application got (predicates and counts as s32)
    const void *buffer;      // MountAsync: the buffer handed over
    s32 arg;                 // MountAsync: size; GetSamples: index; SetParamsAsync: rate
    const void *callback;    // MountAsync: detach callback; SetTxCallback: the callback
    bool scripted;           // the answer came from the script, not from the driver
};

inline std::ostream &operator<<(std::ostream &os, const ApiCall &c)
{
    return os << c.api << "(" << c.chan << ") = " << c.result << (c.scripted ? " [scripted]" : "");
}

// What the application's MIC calls answer and what the tests see of them. Static state:
// the application reaches it through plain functions, and each test runs in a process of
// its own.
class Mic {
public:
    static std::vector<ApiCall> &log()
    {
        static std::vector<ApiCall> calls;
        return calls;
    }

    // The answer of `api` on `chan`: the queued one-shot answers first, then the standing
    // one, then the driver's. A scripted getter writes nothing to its outputs.
    static void once(Api api, s32 chan, s32 result) { script()[{api, chan}].once.push_back(result); }
    static void always(Api api, s32 chan, s32 result) { script()[{api, chan}].always = result; }
    static void real(Api api, s32 chan) { script().erase({api, chan}); }

    // Runs after every call, before the application sees its answer.
    static std::function<void(const ApiCall &)> &after()
    {
        static std::function<void(const ApiCall &)> hook;
        return hook;
    }

    static void reset()
    {
        log().clear();
        script().clear();
        after() = nullptr;
    }

    // The calls of one kind, or of one slot.
    static std::vector<ApiCall> calls(Api api, std::optional<s32> chan = std::nullopt)
    {
        std::vector<ApiCall> out;
        for (const ApiCall &c : log())
            if (c.api == api && (!chan || c.chan == *chan))
                out.push_back(c);
        return out;
    }
    static std::size_t count(Api api, std::optional<s32> chan = std::nullopt) { return calls(api, chan).size(); }

    // The kinds of the calls in order, e.g. for a call-order test.
    static std::vector<Api> sequence(std::optional<s32> chan = std::nullopt)
    {
        std::vector<Api> out;
        for (const ApiCall &c : log())
            if (!chan || c.chan == *chan)
                out.push_back(c.api);
        return out;
    }

    // Logs the call, then answers it from the script or through `driver`.
    template <typename Driver>
    static s32 call(ApiCall c, Driver &&driver)
    {
        auto it = script().find({c.api, c.chan});
        std::optional<s32> answer;
        if (it != script().end()) {
            if (!it->second.once.empty()) {
                answer = it->second.once.front();
                it->second.once.pop_front();
            } else if (it->second.always) {
                answer = it->second.always;
            }
        }
        c.scripted = answer.has_value();
        c.result = answer ? *answer : driver();
        log().push_back(c);
        if (after())
            after()(c);
        return c.result;
    }

private:
    struct Answers {
        std::deque<s32> once;
        std::optional<s32> always;
    };
    static std::map<std::pair<Api, s32>, Answers> &script()
    {
        static std::map<std::pair<Api, s32>, Answers> answers;
        return answers;
    }
};

// ---- the application's heap ------------------------------------------------------------

class Heap {
public:
    struct State {
        int failures = 0;                // the next this many mallocs give NULL
        std::size_t mallocs = 0;         // that succeeded
        std::size_t failedMallocs = 0;
        std::size_t frees = 0;
        std::set<const void *> live;
        std::vector<const void *> freed;  // in order
        std::size_t nullFrees = 0;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static void failNext(int count) { state().failures = count; }
};

// Memory from malloc holds whatever it held; this stands for it.
constexpr unsigned char kUndefinedByte = 0xA5;

} // namespace apptest

// ---- the routing, in the names the application will call --------------------------------

inline void *apptest_malloc(size_t size)
{
    apptest::Heap::State &h = apptest::Heap::state();
    if (h.failures > 0) {
        --h.failures;
        ++h.failedMallocs;
        return NULL;
    }
    void *p = malloc(size);
    if (p != NULL) {
        memset(p, apptest::kUndefinedByte, size);
        ++h.mallocs;
        h.live.insert(p);
    }
    return p;
}

inline void apptest_free(void *p)
{
    apptest::Heap::State &h = apptest::Heap::state();
    if (p == NULL) {
        ++h.nullFrees;
    } else {
        EXPECT_EQ(h.live.erase(p), 1u) << "free of a block the application does not hold";
        h.freed.push_back(p);
        ++h.frees;
    }
    free(p);
}

#define APPTEST_CALL(API, CHAN, ...) apptest::Mic::call({apptest::Api::API, (CHAN), 0, __VA_ARGS__}, [&]() -> s32

inline s32 apptest_MICProbeEx(s32 chan)
{
    return APPTEST_CALL(ProbeEx, chan, nullptr, 0, nullptr, false) { return MICProbeEx(chan); });
}

inline s32 apptest_MICMountAsync(s32 chan, s16 *buffer, s32 size, MICCallback detach, MICCallback attach)
{
    return APPTEST_CALL(MountAsync, chan, buffer, size, reinterpret_cast<const void *>(detach), false) {
        return MICMountAsync(chan, buffer, size, detach, attach);
    });
}

inline s32 apptest_MICUnmount(s32 chan)
{
    return APPTEST_CALL(Unmount, chan, nullptr, 0, nullptr, false) { return MICUnmount(chan); });
}

inline s32 apptest_MICSetParamsAsync(s32 chan, s32 size, s32 rate, s32 gain, MICCallback cb)
{
    return APPTEST_CALL(SetParamsAsync, chan, nullptr, rate, nullptr, false) {
        return MICSetParamsAsync(chan, size, rate, gain, cb);
    });
}

inline s32 apptest_MICStartAsync(s32 chan, MICCallback cb)
{
    return APPTEST_CALL(StartAsync, chan, nullptr, 0, nullptr, false) { return MICStartAsync(chan, cb); });
}

inline s32 apptest_MICGetResultCode(s32 chan)
{
    return APPTEST_CALL(GetResultCode, chan, nullptr, 0, nullptr, false) { return MICGetResultCode(chan); });
}

inline u32 apptest_MICGetErrorCount(s32 chan)
{
    return (u32)APPTEST_CALL(GetErrorCount, chan, nullptr, 0, nullptr, false) {
        return (s32)MICGetErrorCount(chan);
    });
}

inline BOOL apptest_MICIsActive(s32 chan)
{
    return (BOOL)APPTEST_CALL(IsActive, chan, nullptr, 0, nullptr, false) { return (s32)MICIsActive(chan); });
}

inline BOOL apptest_MICIsAttached(s32 chan)
{
    return (BOOL)APPTEST_CALL(IsAttached, chan, nullptr, 0, nullptr, false) {
        return (s32)MICIsAttached(chan);
    });
}

// The value getters: a scripted answer leaves the outputs alone, as a failing getter does.
#define APPTEST_GETTER(API, NAME, PARAMS, ARGS)                                                \
    inline s32 apptest_##NAME PARAMS                                                           \
    {                                                                                          \
        return APPTEST_CALL(API, chan, nullptr, 0, nullptr, false) { return NAME ARGS; });     \
    }

APPTEST_GETTER(GetRingbuffsize, MICGetRingbuffsize, (s32 chan, s32 *size), (chan, size))
APPTEST_GETTER(GetStatus, MICGetStatus, (s32 chan, u32 *status), (chan, status))
APPTEST_GETTER(GetParams, MICGetParams, (s32 chan, s32 *size, s32 *rate, s32 *gain), (chan, size, rate, gain))
APPTEST_GETTER(GetBuffsize, MICGetBuffsize, (s32 chan, s32 *size), (chan, size))
APPTEST_GETTER(GetRate, MICGetRate, (s32 chan, s32 *rate), (chan, rate))
APPTEST_GETTER(GetButton, MICGetButton, (s32 chan, u32 *button), (chan, button))
APPTEST_GETTER(GetDeviceID, MICGetDeviceID, (s32 chan, u32 *id), (chan, id))
APPTEST_GETTER(GetOut, MICGetOut, (s32 chan, u32 *pattern), (chan, pattern))
#undef APPTEST_GETTER

inline MICCallback apptest_MICSetTxCallback(s32 chan, MICCallback cb)
{
    MICCallback previous = NULL;
    APPTEST_CALL(SetTxCallback, chan, nullptr, 0, reinterpret_cast<const void *>(cb), false) {
        previous = MICSetTxCallback(chan, cb);
        return 0;
    });
    return previous;
}

inline s32 apptest_MICUpdateIndex(s32 chan, s32 index, s32 samples)
{
    return APPTEST_CALL(UpdateIndex, chan, nullptr, index, nullptr, false) {
        return MICUpdateIndex(chan, index, samples);
    });
}

inline s32 apptest_MICGetSamplesLeft(s32 chan, s32 index)
{
    return APPTEST_CALL(GetSamplesLeft, chan, nullptr, index, nullptr, false) {
        return MICGetSamplesLeft(chan, index);
    });
}

inline s32 apptest_MICGetSamples(s32 chan, s16 *buffer, s32 index, s32 samples)
{
    return APPTEST_CALL(GetSamples, chan, nullptr, index, nullptr, false) {
        return MICGetSamples(chan, buffer, index, samples);
    });
}

#undef APPTEST_CALL

// ---- the application ---------------------------------------------------------------------

#undef malloc
#undef free
#define malloc apptest_malloc
#define free apptest_free
#define MICProbeEx apptest_MICProbeEx
#define MICMountAsync apptest_MICMountAsync
#define MICUnmount apptest_MICUnmount
#define MICSetParamsAsync apptest_MICSetParamsAsync
#define MICStartAsync apptest_MICStartAsync
#define MICGetResultCode apptest_MICGetResultCode
#define MICGetErrorCount apptest_MICGetErrorCount
#define MICIsActive apptest_MICIsActive
#define MICIsAttached apptest_MICIsAttached
#define MICGetRingbuffsize apptest_MICGetRingbuffsize
#define MICGetStatus apptest_MICGetStatus
#define MICGetParams apptest_MICGetParams
#define MICGetBuffsize apptest_MICGetBuffsize
#define MICGetRate apptest_MICGetRate
#define MICGetButton apptest_MICGetButton
#define MICGetDeviceID apptest_MICGetDeviceID
#define MICGetOut apptest_MICGetOut
#define MICSetTxCallback apptest_MICSetTxCallback
#define MICUpdateIndex apptest_MICUpdateIndex
#define MICGetSamplesLeft apptest_MICGetSamplesLeft
#define MICGetSamples apptest_MICGetSamples
#define main monitor_main

#include "main.cpp"

#undef main
#include "route_program_libc_end.h"
#undef MICProbeEx
#undef MICMountAsync
#undef MICUnmount
#undef MICSetParamsAsync
#undef MICStartAsync
#undef MICGetResultCode
#undef MICGetErrorCount
#undef MICIsActive
#undef MICIsAttached
#undef MICGetRingbuffsize
#undef MICGetStatus
#undef MICGetParams
#undef MICGetBuffsize
#undef MICGetRate
#undef MICGetButton
#undef MICGetDeviceID
#undef MICGetOut
#undef MICSetTxCallback
#undef MICUpdateIndex
#undef MICGetSamplesLeft
#undef MICGetSamples

namespace apptest {

// ---- fixtures -----------------------------------------------------------------------------

// A machine with the application's start-up done (video, console, driver, audio), one
// pass of the main loop at a time. The retrace waits of the status screen are what pace
// the loop, so a pass without the screen still lets two retrace periods go by.
class Monitor : public ::testing::Test {
protected:
    explicit Monitor(sim::MachineConfig config = {}) : m(config)
    {
        Mic::reset();
        Heap::state() = {};
    }

    void SetUp() override
    {
        InitCrap();
        MICInit();
        ZENSO_Init();
        CON_Clear();
    }

    void TearDown() override
    {
        // Whatever a test did, no audio call was ever made without a voice or with a
        // voice the application had given back.
        EXPECT_EQ(m.audio().nullVoiceCalls(), 0u);
        EXPECT_EQ(m.audio().staleVoiceCalls(), 0u);
    }

    MICData &slot(s32 chan) { return __mic_data[chan]; }

    // One step of the stage machine, with no time passing.
    void step() { __MICUpdate(); }

    // What one pass of the main loop takes: the step, then two retrace periods.
    void pass()
    {
        __MICUpdate();
        m.runFor(2 * m.video().retracePeriod());
    }

    // Passes until `done` holds after one, at most `limit` of them; true when it held.
    bool passUntil(const std::function<bool()> &done, int limit = 200)
    {
        for (int i = 0; i < limit; ++i) {
            pass();
            if (done())
                return true;
        }
        return false;
    }

    // Steps with two retrace periods before each, stopping right after the step that
    // brings the slot into `stage` (waiting for `next`), before any time passes.
    bool stepInto(s32 chan, s32 stage, std::optional<s32> next = std::nullopt, int limit = 200)
    {
        for (int i = 0; i < limit; ++i) {
            if (i > 0)
                m.runFor(2 * m.video().retracePeriod());
            step();
            if (slot(chan).currStage == stage && (!next || slot(chan).nextStage == *next))
                return true;
        }
        return false;
    }

    bool available(s32 chan) { return slot(chan).currStage == MIC_AVAILABLE; }
    bool tornDown(s32 chan)
    {
        const MICData &d = slot(chan);
        return d.currStage == MIC_PROBE && d.buffer == NULL && d.voice == NULL && d.currBottom == 0;
    }

    sim::Machine m;
};

} // namespace apptest
