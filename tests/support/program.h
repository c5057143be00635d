// Runs the program's main in-process on the current machine: for some simulated
// seconds, or until it leaves through the loader stub. Tests include the application
// source with `main` renamed and hand the renamed function in.
//
// While the program runs, standard output belongs to the simulated console, so a
// failure that GoogleTest prints then would land on the console's grid; this header
// also echoes such failures to the real standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "machine.h"

namespace simtest {

struct ProgramRun {
    bool leftThroughStub = false;  // the program called the loader's return stub
    bool timedOut = false;         // the time limit ended it
    int status = 0;                // exit status it left with
    sim::Tick endedAt = 0;         // simulated time when it ended
};

inline constexpr int kTimeLimitStatus = -1000;

// Calls `programMain` and catches the sim::ProgramExit that ends it. The time limit
// counts from now. `main` never returns; should it, the test fails.
inline ProgramRun runProgram(sim::Machine &m, int (*programMain)(), double seconds)
{
    ProgramRun run;
    class Observer {
    public:
        Observer(sim::Machine &m, ProgramRun &run)
            : m_(m), handle_(m.addObserver([&run](const sim::CallInfo &info) {
                  if (info.call == sim::Call::LoaderStub)
                      run.leftThroughStub = true;
              }))
        {
        }
        ~Observer() { m_.removeObserver(handle_); }

    private:
        sim::Machine &m_;
        int handle_;
    } observer(m, run);

    bool limitReached = false;
    const auto limit = m.scheduleIn(m.seconds(seconds), [&m, &limitReached] {
        limitReached = true;
        m.exitProgram(kTimeLimitStatus);
    });
    try {
        programMain();
        ADD_FAILURE() << "the program's main returned";
    } catch (const sim::ProgramExit &exit) {
        run.status = exit.status;
    }
    m.cancel(limit);
    run.timedOut = limitReached && !run.leftThroughStub;
    run.endedAt = m.now();
    return run;
}

namespace detail {

class FailureEcho : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed() || !sim::Machine::exists() || !sim::Machine::current().console().ownsStandardStreams())
            return;
        dprintf(2, "%s:%d: Failure (printed while the console owned standard output)\n%s\n",
                result.file_name() ? result.file_name() : "?", result.line_number(), result.message());
    }
};

inline bool installFailureEcho()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho);
    return true;
}

inline const bool failureEchoInstalled = installFailureEcho();

} // namespace detail

} // namespace simtest
