/*
 * Drives the simulated machine's clock, its interrupts and the hooks on platform calls.
 * deliverUntil steps the clock from one queued event to the next, and deliverDue runs what is due
 * there through runEvent, which puts the processor in interrupt context for the handler. While
 * interrupts are masked or a handler runs, due events stay queued. A watched platform call first
 * tells the observers, then fires matching break-ins, then charges its cost in time.
 */
#include "machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Runs one handler the way the processor takes an interrupt: masked, flagged as
// interrupt context, and restored however the handler leaves.
class InterruptScope {
public:
    // The old flags are saved in the initializer list, before the body overwrites them, so nested
    // scopes each unwind to the state they found.
    InterruptScope(bool &enabled, bool &inInterrupt, int &depth, int &maxDepth)
        : enabled_(enabled), inInterrupt_(inInterrupt), depth_(depth), savedEnabled_(enabled),
          savedInInterrupt_(inInterrupt)
    {
        enabled_ = false;
        inInterrupt_ = true;
        if (++depth_ > maxDepth)
            maxDepth = depth_;
    }
    ~InterruptScope()
    {
        --depth_;
        enabled_ = savedEnabled_;
        inInterrupt_ = savedInInterrupt_;
    }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    bool &enabled_;
    bool &inInterrupt_;
    int &depth_;
    bool savedEnabled_;
    bool savedInInterrupt_;
};
} // namespace

const char *callName(Call call)
{
    switch (call) {
#define SIM_CALL_NAME(name)                                                                    \
    case Call::name:                                                                           \
        return #name;
        SIM_PLATFORM_CALLS(SIM_CALL_NAME)
#undef SIM_CALL_NAME
    }
    return "?";
}

bool CallMatch::matches(const CallInfo &info) const
{
    // An unset field matches anything, and the set ones must all agree; with none set, every call
    // matches.
    return (!call || *call == info.call) && (!chan || *chan == info.chan) &&
           (!inInterrupt || *inInterrupt == info.inInterrupt) && (!index || *index == info.index);
}

Machine::Machine(const MachineConfig &config)
    : config_(config), memory_(config.memoryBytes), heap_(memory_), alarms_(*this), cache_(),
      exi_(*this, config.exi), video_(*this, config.video), console_(*this), pads_(*this), audio_(*this)
{
    if (current_) {
        std::fprintf(stderr, "sim: only one machine may exist at a time\n");
        std::abort();
    }
    current_ = this;
}

Machine::~Machine()
{
    if (current_ == this)
        current_ = nullptr;
}

void Machine::noMachine()
{
    std::fprintf(stderr, "sim: a platform call was made with no machine set up\n");
    std::abort();
}

Tick Machine::seconds(double s) const
{
    // Written as a negated test so that NaN gives 0 too.
    if (!(s > 0))
        return 0;
    // The small addend saves a tick that rounding left just short: a product of 2.9999999 gives 3,
    // while 2.5 still gives 2.
    return static_cast<Tick>(std::floor(s * double(config_.ticksPerSecond) + 1e-6));
}

Tick Machine::nanoseconds(std::uint64_t ns) const
{
    // Split so the product stays within 64 bits on every host.
    const std::uint64_t perSecond = 1000000000u;
    // Rounds down: 2,500,000,000 ns gives two full seconds of ticks plus 500,000,000 *
    // ticksPerSecond / 1,000,000,000.
    return (ns / perSecond) * config_.ticksPerSecond + (ns % perSecond) * config_.ticksPerSecond / perSecond;
}

void Machine::runEvent(EventQueue::Action &action)
{
    InterruptScope scope(irqEnabled_, inInterrupt_, handlerDepth_, maxHandlerDepth_);
    action();
}

void Machine::deliverDue()
{
    if (!irqEnabled_ || inInterrupt_)
        return;
    // Interrupts that keep re-raising themselves at one instant would hold the processor
    // for ever; say so instead of hanging.
    constexpr std::uint64_t kStorm = 10'000'000;
    std::uint64_t atThisInstant = 0;
    while (queue_.runDue(now_, [this](EventQueue::Action &action) { runEvent(action); })) {
        if (++atThisInstant == kStorm) {
            std::fprintf(stderr, "sim: interrupt storm: %llu events at tick %llu without time passing\n",
                         static_cast<unsigned long long>(kStorm), static_cast<unsigned long long>(now_));
            std::abort();
        }
    }
}

void Machine::deliverUntil(Tick until)
{
    if (irqEnabled_ && !inInterrupt_) {
        for (;;) {
            // Asked afresh each turn, as a handler may queue another event before `until`. Going
            // from tick 100 to 200, events at 150 and 200 run at their own ticks, and one at 201
            // stays queued.
            auto next = queue_.nextTime();
            if (!next || *next > until)
                break;
            // An overdue event runs at the present time; the clock never goes back.
            if (*next > now_)
                now_ = *next;
            deliverDue();
        }
    }
    if (until > now_)
        now_ = until;
}

void Machine::runUntil(Tick until)
{
    if (inInterrupt_) {
        std::fprintf(stderr, "sim: the machine cannot be run from interrupt context\n");
        std::abort();
    }
    advanceTo(until);
}

bool Machine::runUntil(const std::function<bool()> &done, Tick limit)
{
    const Tick end = now_ + limit;
    while (!done()) {
        auto next = queue_.nextTime();
        // With no event to run before the limit, the remaining time passes in one step and the
        // condition is asked a last time. From tick 1000 with a limit of 500, an event at 1200 is
        // followed by a check, one at 1800 is not waited for.
        if (!irqEnabled_ || !next || *next > end) {
            advanceTo(end);
            return done();
        }
        advanceTo(*next);
    }
    return true;
}

void Machine::enterCallWatched(Call call, int chan)
{
    const CallInfo info{call, chan, inInterrupt_, callIndex_++, now_};
    if (!observers_.empty()) {
        // However an observer leaves (a deferred exit leaves by throwing), the ones removed
        // meanwhile go once the outermost run is over.
        struct Observing {
            Machine &m;
            explicit Observing(Machine &machine) : m(machine) { ++m.observing_; }
            ~Observing()
            {
                // An observer that makes a platform call itself enters here again, so only the
                // outermost run may erase entries.
                if (--m.observing_ == 0 && m.observersRemoved_)
                    m.dropRemovedObservers();
            }
        } observing(*this);
        for (std::size_t i = 0; i < observers_.size(); ++i) {
            if (observers_[i].first >= 0)
                observers_[i].second(info);
        }
    }
    for (std::size_t i = 0; i < breakIns_.size();) {
        BreakIn &b = breakIns_[i];
        // `seen` counts matching calls only: a skip of 2 lets two matches pass and fires at the
        // third.
        if (b.match.matches(info) && b.seen++ >= b.match.skip) {
            // Taken out of the list before it runs, so a break-in fires once even if its action
            // makes a matching call or leaves by throwing.
            auto action = std::move(b.action);
            breakIns_.erase(breakIns_.begin() + static_cast<std::ptrdiff_t>(i));
            updateWatched();
            action();
            // The erase moved the next entry to index i, so i stays.
            continue;
        }
        ++i;
    }
    // Calls made in a handler or with interrupts masked take no time.
    if (!inInterrupt_ && irqEnabled_)
        advanceTo(now_ + config_.callCost);
}

void Machine::breakIn(CallMatch match, std::function<void()> action)
{
    breakIns_.push_back(BreakIn{std::move(match), std::move(action), 0});
    updateWatched();
}

int Machine::addObserver(std::function<void(const CallInfo &)> observer)
{
    observers_.emplace_back(nextObserver_, std::move(observer));
    updateWatched();
    return nextObserver_++;
}

void Machine::removeObserver(int handle)
{
    if (handle < 0)
        return;
    if (observing_ == 0) {
        std::erase_if(observers_, [handle](const auto &entry) { return entry.first == handle; });
        updateWatched();
        return;
    }
    // A run over the observers is under way, and erasing would shift entries under its index; a
    // negative handle makes it skip this one until the list is cleaned.
    for (auto &entry : observers_) {
        if (entry.first == handle) {
            entry.first = -1;
            observersRemoved_ = true;
        }
    }
}

void Machine::dropRemovedObservers()
{
    observersRemoved_ = false;
    std::erase_if(observers_, [](const auto &entry) { return entry.first < 0; });
    updateWatched();
}

std::size_t Machine::observers() const
{
    return std::size_t(std::count_if(observers_.begin(), observers_.end(), [](const auto &e) { return e.first >= 0; }));
}

void Machine::exitProgram(int status)
{
    if (exitHandler_)
        exitHandler_(status);
    // Reached when there is no handler or it returned, so control never goes back to the caller.
    throw ProgramExit{status};
}

} // namespace sim
