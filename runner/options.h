// The mic program's command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "main_memory.h"

#include "values.h"

namespace runner {

struct Options {
    bool headless = false;                  // --headless: no terminal view, as fast as the host allows
    std::optional<double> seconds;          // --seconds: end of run in simulated seconds
    std::string script;                     // --script FILE
    std::array<SlotDevice, 2> slots{};      // --slot-a, --slot-b: in the slots at start
    std::array<std::string, 2> sources;     // --source-a, --source-b; empty: the microphone's own
    std::string wav;                        // --wav FILE
    std::string screen;                     // --screen FILE
    int videoLines = 480;                   // --video 480|528
    std::uint64_t seed = 0;                 // --seed N
    std::size_t memoryBytes = sim::MainMemory::kDefaultBytes;  // --memory BYTES
    bool verbose = false;                   // --verbose: script events and the end of run on stderr
    bool help = false;                      // --help
};

// Throws UsageError naming the option and what is wrong with it. Source specs are
// tried out (a WAV file is read) so that a bad one stops the run before it starts.
Options parseOptions(int argc, char **argv);

const char *usage();

} // namespace runner
