// The simulated console: one processor with one interrupt-enable flag, one clock, one
// queue of events, and the devices and services that hang off them.
//
// Time advances only at known points: while the main thread waits (VIDEO_WaitVSync),
// by a small cost per platform call the main thread makes with interrupts enabled, and
// when the bench runs the machine. Everything that happens later is an event; an event
// runs in interrupt context (interrupts masked), so handlers never nest and never run
// inside a masked section of the main thread. An event that comes due while interrupts
// are masked waits for the IRQ_Restore that re-enables them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "alarms.h"
#include "audio_mixer.h"
#include "calls.h"
#include "console_heap.h"
#include "data_cache.h"
#include "event_queue.h"
#include "exi_bus.h"
#include "main_memory.h"
#include "pads.h"
#include "text_console.h"
#include "video.h"

namespace sim {

// Tick rate of the console this build simulates (60,750,000 Wii, 40,500,000 GameCube).
extern const Tick kBuildTicksPerSecond;

struct MachineConfig {
    Tick ticksPerSecond = kBuildTicksPerSecond;
    Tick callCost = 20;            // ticks each main-thread platform call costs
    std::uint32_t tickOffset = 0;  // added to the time base that gettick reports
    ExiConfig exi;
    VideoConfig video;
    // Main memory, which the frame buffer and the program's heap share.
    std::size_t memoryBytes = MainMemory::kDefaultBytes;
};

// Thrown by the default exit handler when the program leaves through the loader stub
// or the bench ends the run: it unwinds out of the program's main.
struct ProgramExit {
    int status;
};

struct CallInfo {
    Call call;
    int chan;           // channel or port the call names, -1 when it names none
    bool inInterrupt;
    std::uint64_t index;  // 0 for the first platform call of the run
    Tick time;
};

// Which platform call a break-in waits for. Unset fields match anything.
struct CallMatch {
    std::optional<Call> call;
    std::optional<int> chan;
    std::optional<bool> inInterrupt;
    std::optional<std::uint64_t> index;  // absolute call index
    std::uint64_t skip = 0;              // matching calls to let pass first

    bool matches(const CallInfo &info) const;
};

class Machine {
public:
    explicit Machine(const MachineConfig &config = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // The machine the platform API talks to; there is exactly one at a time.
    static Machine &current()
    {
        if (!current_) [[unlikely]]
            noMachine();
        return *current_;
    }
    static bool exists() { return current_ != nullptr; }

    // ---- time ------------------------------------------------------------------------
    Tick now() const { return now_; }
    Tick ticksPerSecond() const { return config_.ticksPerSecond; }
    Tick seconds(double s) const;                 // seconds to ticks, rounded down
    Tick nanoseconds(std::uint64_t ns) const;     // nanoseconds to ticks, rounded down
    double secondsNow() const { return double(now_) / double(config_.ticksPerSecond); }
    std::uint32_t tickOffset() const { return config_.tickOffset; }
    void setCallCost(Tick ticks) { config_.callCost = ticks; }
    Tick callCost() const { return config_.callCost; }

    // ---- events ----------------------------------------------------------------------
    // `action` is any callable taking nothing; it is kept in the queue's own storage.
    template <typename F>
    EventQueue::Id schedule(Tick when, F &&action)
    {
        return queue_.schedule(when < now_ ? now_ : when, std::forward<F>(action));
    }
    template <typename F>
    EventQueue::Id scheduleIn(Tick delay, F &&action)
    {
        return schedule(now_ + delay, std::forward<F>(action));
    }
    bool cancel(EventQueue::Id id) { return queue_.cancel(id); }
    bool queued(EventQueue::Id id) const { return queue_.queued(id); }
    const EventQueue &queue() const { return queue_; }

    // Runs the machine as a waiting main thread would: every event up to `until` is
    // delivered in time order, then the clock stands at `until`.
    void runUntil(Tick until);
    void runFor(Tick ticks) { runUntil(now_ + ticks); }
    void runSeconds(double s) { runFor(seconds(s)); }
    // Runs until `done` holds (tested after each event) or `limit` ticks have passed.
    // Returns whether `done` held.
    bool runUntil(const std::function<bool()> &done, Tick limit);

    // ---- the processor ---------------------------------------------------------------
    bool interruptsEnabled() const { return irqEnabled_; }
    bool inInterrupt() const { return inInterrupt_; }
    // Inline: a driver masks and restores around nearly every step it takes.
    std::uint32_t irqDisable()
    {
        const bool was = irqEnabled_;
        irqEnabled_ = false;
        return was ? 1u : 0u;
    }
    void irqRestore(std::uint32_t level)
    {
        if (level == 0)
            return;
        irqEnabled_ = true;
        deliverDue();
    }
    // Depth of interrupt handlers currently running; never more than 1.
    int handlerDepth() const { return handlerDepth_; }
    int maxHandlerDepth() const { return maxHandlerDepth_; }

    // ---- platform calls --------------------------------------------------------------
    // Every platform entry point starts with this: break-ins and observers see the call,
    // then a main-thread call with interrupts enabled costs its time and lets due
    // interrupts in.
    void enterCall(Call call, int chan = -1)
    {
        // Nearly every call of a run meets no break-in and no observer, and lands where no
        // event is due: that case costs a few instructions, the rest goes the long way.
        if (watched_) [[unlikely]] {
            enterCallWatched(call, chan);
            return;
        }
        ++callIndex_;
        if (!inInterrupt_ && irqEnabled_)
            advanceTo(now_ + config_.callCost);
    }
    std::uint64_t callCount() const { return callIndex_; }

    // At the next platform call that matches, run `action` (before the call does its
    // work). An interrupt the action raises is delivered as soon as interrupts allow.
    void breakIn(CallMatch match, std::function<void()> action);
    std::size_t pendingBreakIns() const { return breakIns_.size(); }
    // Sees every platform call; returns a handle for removeObserver. An observer may remove
    // itself or another one while it runs.
    int addObserver(std::function<void(const CallInfo &)> observer);
    void removeObserver(int handle);
    std::size_t observers() const;

    // ---- leaving the program ---------------------------------------------------------
    // The loader stub and the bench's end of run come here. The handler may return, in
    // which case ProgramExit is thrown.
    [[noreturn]] void exitProgram(int status);
    void setExitHandler(std::function<void(int)> handler) { exitHandler_ = std::move(handler); }

    // ---- devices and services --------------------------------------------------------
    AlarmService &alarms() { return alarms_; }
    DataCache &cache() { return cache_; }
    ExiBus &exi() { return exi_; }
    Video &video() { return video_; }
    TextConsole &console() { return console_; }
    Pads &pads() { return pads_; }
    AudioMixer &audio() { return audio_; }
    MainMemory &memory() { return memory_; }
    ConsoleHeap &heap() { return heap_; }

private:
    [[noreturn]] static void noMachine();
    static inline Machine *current_ = nullptr;

    void deliverDue();
    void runEvent(EventQueue::Action &action);
    void enterCallWatched(Call call, int chan);
    void advanceTo(Tick until)
    {
        if (queue_.empty() || queue_.nextTimeUnchecked() > until || !irqEnabled_ || inInterrupt_) {
            // With interrupts masked the clock still runs; what came due waits for the restore.
            if (until > now_)
                now_ = until;
            return;
        }
        deliverUntil(until);
    }
    void deliverUntil(Tick until);
    void dropRemovedObservers();
    // One flag for the gate to test instead of two vectors' bounds, kept by every change
    // to either.
    void updateWatched() { watched_ = !breakIns_.empty() || !observers_.empty(); }

    MachineConfig config_;
    Tick now_ = 0;
    EventQueue queue_;
    bool irqEnabled_ = true;
    bool inInterrupt_ = false;
    int handlerDepth_ = 0;
    int maxHandlerDepth_ = 0;

    std::uint64_t callIndex_ = 0;
    bool watched_ = false;  // a break-in or an observer is installed
    struct BreakIn {
        CallMatch match;
        std::function<void()> action;
        std::uint64_t seen = 0;
    };
    std::vector<BreakIn> breakIns_;
    std::vector<std::pair<int, std::function<void(const CallInfo &)>>> observers_;
    int nextObserver_ = 0;
    // Observers removed while observers run stay in place, marked with handle -1, until
    // the outermost run is over.
    int observing_ = 0;
    bool observersRemoved_ = false;
    std::function<void(int)> exitHandler_;

    MainMemory memory_;
    ConsoleHeap heap_;
    AlarmService alarms_;
    DataCache cache_;
    ExiBus exi_;
    Video video_;
    TextConsole console_;
    Pads pads_;
    AudioMixer audio_;
};

} // namespace sim
