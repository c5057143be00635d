// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run the way its other ends do (the screen
// file written, the terminal given back), at the next retrace, instead of killing it. A
// second one before that retrace (a run that no longer reaches one) gives the terminal
// back and lets the signal take the process down.
#pragma once

namespace runner {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    bool requested() const;
};

} // namespace runner
