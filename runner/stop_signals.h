// SIGINT, SIGTERM and SIGHUP end the run the way its other ends do (the screen file
// written, the terminal given back), at the next retrace, instead of killing it.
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
