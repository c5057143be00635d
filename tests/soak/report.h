// Where a run tells its outcome. The program's console owns standard output while it
// runs, so reports go to a stream of their own on the real output, opened before the
// machine exists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "event_log.h"

namespace soak {

class Report {
public:
    // `reproduce` is the command line that runs the same scenario again.
    Report(std::FILE *out, std::uint64_t seed, std::string reproduce);

    std::FILE *out() const { return out_; }
    std::uint64_t seed() const { return seed_; }
    void setReproduce(std::string command) { reproduce_ = std::move(command); }
    void setLog(const EventLog *log, std::size_t tail) { log_ = log, tail_ = tail; }
    void setClock(double seconds, std::uint64_t pass) { seconds_ = seconds, pass_ = pass; }

    // Prints the seed, the event log and the broken invariant, then ends the process
    // with status 1 at once: the machine may be deep inside the program.
    [[noreturn]] void fail(const std::string &invariant, const std::string &detail) const;

private:
    std::FILE *out_;
    std::uint64_t seed_;
    std::string reproduce_;
    const EventLog *log_ = nullptr;
    std::size_t tail_ = 200;
    double seconds_ = 0;
    std::uint64_t pass_ = 0;
};

// A second handle on the process's standard output as it is now.
std::FILE *openRealOutput();

} // namespace soak
