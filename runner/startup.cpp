// The mic program's start-up object: before the program's own main runs, it reads the
// command line (the C library hands it to .init_array functions), builds the simulated
// console the options describe, and schedules the script. A mistake in the options or
// the script ends the process here, with exit status 2, before the program starts.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include "options.h"
#include "output_paths.h"
#include "script.h"
#include "session.h"

namespace {

// The run lives from here to the end of the process, which the run itself brings about.
runner::Session *g_session = nullptr;

void destroySession()
{
    delete g_session;
    g_session = nullptr;
}

void startUp(int argc, char **argv, char **)
{
    try {
        const runner::Options options = runner::parseOptions(argc, argv);
        if (options.help) {
            std::fputs(runner::usage(), stdout);
            std::exit(0);
        }
        std::vector<runner::script::Event> events;
        if (!options.script.empty())
            events = runner::script::load(options.script, options.seed);
        runner::checkOutputPaths(options, events);
        const bool interactive = !options.headless && isatty(STDOUT_FILENO);
        g_session = new runner::Session(options, std::move(events), interactive);
        std::atexit(destroySession);
    } catch (const runner::UsageError &e) {
        std::fprintf(stderr, "mic: %s\n(mic --help lists the options)\n", e.what());
        std::exit(2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mic: cannot start: %s\n", e.what());
        std::exit(1);
    }
}

} // namespace

// Run by the C library with the process's arguments, after the libraries' own
// start-up and before main.
[[gnu::used, gnu::section(".init_array")]] static void (*runnerStartUp)(int, char **, char **) = startUp;
