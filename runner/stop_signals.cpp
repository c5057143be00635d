#include "stop_signals.h"

#include <csignal>

#include "terminal_view.h"

namespace runner {

namespace {
// A signal handler can only leave a mark where the run will look for it.
volatile std::sig_atomic_t g_requested = 0;

void onSignal(int signal)
{
    if (g_requested) {
        restoreTerminalFromSignal();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_requested = 1;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
} // namespace

StopSignals::StopSignals()
{
    for (const int s : kSignals)
        std::signal(s, onSignal);
}

StopSignals::~StopSignals()
{
    for (const int s : kSignals)
        std::signal(s, SIG_DFL);
}

bool StopSignals::requested() const { return g_requested != 0; }

} // namespace runner
