/*
 * Reports a broken invariant with what is needed to run it again, then ends the process. The
 * output stream must be opened while descriptor 1 still leads to the real output, because dup
 * copies whatever it refers to then.
 */
#include "report.h"

#include <cstdlib>
#include <unistd.h>

#include "machine.h"

namespace soak {

Report::Report(std::FILE *out, std::uint64_t seed, std::string reproduce)
    : out_(out), seed_(seed), reproduce_(std::move(reproduce))
{
}

void Report::fail(const std::string &invariant, const std::string &detail) const
{
    // Without a machine, the time last given to setClock stands in.
    double seconds = seconds_;
    if (sim::Machine::exists())
        seconds = sim::Machine::current().secondsNow();
    std::fprintf(out_, "\nFAILED: %s\n", invariant.c_str());
    if (!detail.empty())
        std::fprintf(out_, "  %s\n", detail.c_str());
    std::fprintf(out_, "  at %.6f simulated seconds, pass %llu\n", seconds, static_cast<unsigned long long>(pass_));
    std::fprintf(out_, "  seed %llu\n", static_cast<unsigned long long>(seed_));
    if (log_) {
        std::fprintf(out_, "event log (%zu events):\n", log_->size());
        log_->print(out_, tail_);
    }
    std::fprintf(out_, "reproduce: %s\n", reproduce_.c_str());
    // _Exit need not flush open streams, so the report is pushed out first.
    std::fflush(out_);
    std::_Exit(1);
}

std::FILE *openRealOutput()
{
    std::fflush(stdout);
    std::FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out)
        out = stderr;
    std::setvbuf(out, nullptr, _IOLBF, 0);
    return out;
}

} // namespace soak
