// The soak: the whole program on its simulated console under a seeded storm of
// insertions, removals, lock holds, foreign attaches, device faults, buttons and pads,
// with the invariants checked after every action, between every two passes of the main
// loop and at the end. A run ends with START on the first controller.
//
//   mic_soak [--seed N] [--seconds S | --hours H] [--jobs N] [--full-log] [--trace-from S]
//            [--hostile]
//
// With --jobs the length is shared out among that many processes, each with a seed of
// its own drawn from the given one and printed with its result. Without --seed the seed
// comes from the host's random device, and is printed: any run can be had again.
// --trace-from prints every platform call from that simulated second on, to see what
// led up to a failure. --hostile also puts in devices that identify as a microphone but
// answer none of its commands.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_actions.h"
#include "guarded_heap.h"
#include "invariants.h"
#include "machine.h"
#include "monitor_program.h"
#include "report.h"
#include "scenario.h"

namespace {

struct Options {
    std::optional<std::uint64_t> seed;
    double seconds = 60.0;
    int jobs = 1;
    bool fullLog = false;
    bool hostile = false;
    std::optional<double> traceFrom;
};

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "mic_soak: %s\nusage: mic_soak [--seed N] [--seconds S | --hours H] [--jobs N] [--full-log] [--trace-from S] [--hostile]\n",
                 problem.c_str());
    std::exit(2);
}

double positive(const char *option, const char *text)
{
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno || end == text || *end || !(value > 0))
        usage(std::string(option) + ": not a positive number: '" + text + "'");
    return value;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(arg + ": needs a value");
            return argv[++i];
        };
        if (arg == "--seed") {
            const char *text = value();
            char *end = nullptr;
            errno = 0;
            const unsigned long long seed = std::strtoull(text, &end, 0);
            if (errno || end == text || *end || text[0] == '-')
                usage("--seed: not a seed (an unsigned number): '" + std::string(text) + "'");
            o.seed = seed;
        } else if (arg == "--seconds") {
            o.seconds = positive("--seconds", value());
        } else if (arg == "--hours") {
            o.seconds = 3600.0 * positive("--hours", value());
        } else if (arg == "--jobs") {
            const double jobs = positive("--jobs", value());
            if (jobs != double(int(jobs)) || jobs > 256)
                usage("--jobs: not a whole number of processes from 1 to 256");
            o.jobs = int(jobs);
        } else if (arg == "--trace-from") {
            o.traceFrom = positive("--trace-from", value());
        } else if (arg == "--hostile") {
            o.hostile = true;
        } else if (arg == "--full-log") {
            o.fullLog = true;
        } else {
            usage("unknown option '" + arg + "'");
        }
    }
    return o;
}

// Seeds of the processes of one run, each far from the others.
std::uint64_t workerSeed(std::uint64_t seed, int worker)
{
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * std::uint64_t(worker + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string reproduceCommand(const char *self, std::uint64_t seed, double seconds, bool hostile)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s --seed %llu --seconds %.17g%s", self, static_cast<unsigned long long>(seed),
                  seconds, hostile ? " --hostile" : "");
    return text;
}

// The machine's own timing, drawn from the seed too, so that seeds differ in how the
// program's calls and the interrupts fall against each other, not only in what happens.
sim::MachineConfig machineFor(std::uint64_t seed, std::string &text)
{
    std::mt19937_64 rng(seed ^ 0x6d616368696e6500ull);
    auto pick = [&rng](std::initializer_list<double> values) {
        return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
    };
    sim::MachineConfig config;
    config.callCost = sim::Tick(pick({1, 5, 20, 20, 60, 200}));
    config.tickOffset = static_cast<std::uint32_t>(rng());
    config.exi.settleSeconds = pick({0.001, 0.010, 0.010, 0.030});
    config.video.lines = int(pick({480, 528}));
    char line[160];
    std::snprintf(line, sizeof line, "call cost %llu ticks, time base from %08X, settling %.0f ms, %d-line video",
                  static_cast<unsigned long long>(config.callCost), config.tickOffset,
                  config.exi.settleSeconds * 1000.0, config.video.lines);
    text = line;
    return config;
}

int runOne(const char *self, std::uint64_t seed, double seconds, const Options &o)
{
    const bool fullLog = o.fullLog;
    const std::optional<double> traceFrom = o.traceFrom;
    std::FILE *out = soak::openRealOutput();
    soak::Report report(out, seed, reproduceCommand(self, seed, seconds, o.hostile));

    std::string machineText;
    sim::Machine m(machineFor(seed, machineText));
    soak::GuardedHeap heap(seed, m.heap());
    soak::EventLog log;
    report.setLog(&log, fullLog ? 0 : 200);
    soak::BenchActions bench(m, log);
    soak::Invariants invariants(m, heap, bench, report);
    bench.setAfterAction([&m, &invariants](bool insideCall) {
        // Inside a platform call the program may be halfway through a masked section;
        // the check waits for the first moment an interrupt could be taken.
        if (insideCall)
            m.scheduleIn(0, [&invariants] { invariants.anytime(); });
        else
            invariants.anytime();
    });
    if (traceFrom)
        m.addObserver([&m, &bench, out, from = m.seconds(*traceFrom)](const sim::CallInfo &call) {
            if (call.time >= from && call.call != sim::Call::CON_Write)
                std::fprintf(out, "  %12.6f s  %s\n", m.secondsNow(), bench.describe(call).c_str());
        });
    bench.note("machine: " + machineText);
    soak::Scenario scenario(m, bench, seed, o.hostile);
    scenario.start(seconds);
    // START leaves at the next pass; four passes is plenty.
    m.schedule(m.seconds(seconds) + 8 * m.video().retracePeriod(), [&] {
        report.fail("START on the first controller leaves the program", "still running");
    });

    int status = 0;
    try {
        soak::program::runMain();
        report.fail("the program runs until START", "its main returned");
    } catch (const sim::ProgramExit &exit) {
        status = exit.status;
    }
    if (!scenario.startPressed())
        report.fail("only START on the first controller leaves the program", "it left before START was pressed");
    if (status != 0)
        report.fail("the program leaves through the loader stub", "exit status " + std::to_string(status));
    invariants.atEnd();

    const soak::InvariantStats &s = invariants.stats();
    std::fprintf(out, "soak %s: seed %llu, %.1f simulated s, %llu passes: passed\n", SOAK_CONSOLE,
                 static_cast<unsigned long long>(seed), m.secondsNow(), static_cast<unsigned long long>(bench.passes()));
    std::fprintf(out, "  machine: %s\n", machineText.c_str());
    std::fprintf(out, "  actions: %s; break-ins fired %llu, expired %llu\n", scenario.summary().c_str(),
                 static_cast<unsigned long long>(bench.breakInsFired()),
                 static_cast<unsigned long long>(bench.breakInsExpired()));
    std::fprintf(out,
                 "  checks: %llu after actions, %llu between passes; %llu removals back to probing in time, %llu "
                 "insertions capturing in time, %llu entries into MIC_AVAILABLE\n",
                 static_cast<unsigned long long>(s.anytimeChecks), static_cast<unsigned long long>(s.passChecks),
                 static_cast<unsigned long long>(s.backToProbe), static_cast<unsigned long long>(s.capturingInTime),
                 static_cast<unsigned long long>(s.reachedAvailable));
    std::fprintf(out,
                 "  capture: %llu hardware buffers read; quiet stretches without an overrun: A %.1f s, B %.1f s; "
                 "%llu overruns under faults and holds; %llu stalls reset by the watchdog in time\n",
                 static_cast<unsigned long long>(s.buffersCaptured), s.quietSeconds[0], s.quietSeconds[1],
                 static_cast<unsigned long long>(s.overrunsOutsideQuiet), static_cast<unsigned long long>(s.stallsReset));
    std::fflush(out);
    return 0;
}

// Runs `jobs` processes side by side and prints each one's report as it finishes.
int runParallel(const char *self, std::uint64_t seed, double seconds, const Options &o)
{
    const int jobs = o.jobs;
    const double each = seconds / jobs;
    std::printf("soak %s: seed %llu, %d processes of %.1f simulated s (%.2f h in all)\n", SOAK_CONSOLE,
                static_cast<unsigned long long>(seed), jobs, each, seconds / 3600.0);
    std::fflush(stdout);

    struct Worker {
        pid_t pid;
        std::uint64_t seed;
        std::FILE *output;
    };
    std::vector<Worker> workers;
    for (int i = 0; i < jobs; ++i) {
        std::FILE *output = std::tmpfile();
        if (!output) {
            std::perror("mic_soak: tmpfile");
            return 2;
        }
        const std::uint64_t s = workerSeed(seed, i);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("mic_soak: fork");
            return 2;
        }
        if (pid == 0) {
            dup2(fileno(output), STDOUT_FILENO);
            dup2(fileno(output), STDERR_FILENO);
            Options worker = o;
            worker.traceFrom.reset();
            std::_Exit(runOne(self, s, each, worker));
        }
        workers.push_back({pid, s, output});
    }

    int failed = 0;
    for (std::size_t done = 0; done < workers.size(); ++done) {
        int status = 0;
        const pid_t pid = wait(&status);
        for (Worker &w : workers) {
            if (w.pid != pid)
                continue;
            const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            failed += !ok;
            std::rewind(w.output);
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, w.output)) > 0)
                std::fwrite(buffer, 1, n, stdout);
            if (WIFSIGNALED(status))
                std::printf("soak %s: seed %llu: killed by signal %d\nreproduce: %s\n", SOAK_CONSOLE,
                            static_cast<unsigned long long>(w.seed), WTERMSIG(status),
                            reproduceCommand(self, w.seed, each, o.hostile).c_str());
            std::fclose(w.output);
            std::fflush(stdout);
        }
    }
    std::printf("soak %s: seed %llu: %s (%d of %d processes failed)\n", SOAK_CONSOLE,
                static_cast<unsigned long long>(seed), failed ? "FAILED" : "passed", failed, jobs);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    const std::uint64_t seed = o.seed ? *o.seed : (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    if (o.jobs > 1)
        return runParallel(argv[0], seed, o.seconds, o);
    return runOne(argv[0], seed, o.seconds, o);
}
