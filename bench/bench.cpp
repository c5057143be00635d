// Figures of the program on its simulated console, each with its unit:
//
//   (a) simulated seconds per second of host processor time of the whole program,
//       headless, with both microphones running and the status screen drawn on every
//       pass: the best of several runs, with their spread;
//   (b) host instructions per captured hardware buffer in the driver's capture path (the
//       device-interrupt and DMA-completion handlers), from a run that captures against
//       one in which the microphone samples just the same with nobody serving it, counted
//       under valgrind's callgrind when valgrind is installed (host nanoseconds otherwise,
//       and marked as such);
//   (c) the delay from a sample entering a microphone to its appearance in the audio
//       output, in milliseconds of simulated time: the microphone hears silence broken by
//       steps, and each step is found again in the mixer's output;
//   (d) the audio output's continuity while one microphone plays a tone: the gaps of
//       silence in it, how many and the longest, in milliseconds.
//
//   mic_bench [--only a|b|c|d]
//
// Host time and instruction counts only measure; every run is the same deterministic
// simulation. Each measurement runs in a process of its own, as the driver's state
// belongs to the process. Processor time rather than wall-clock time, since a shared
// host lends a process its processor for only part of the wall-clock time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "korvel.h"
#include "machine.h"
#include "mic.h"
#include "microphone.h"
#include "slot_devices.h"
#include "monitor_program.h"
#include "sound_source.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `measure` in a child process and hands back the doubles it returned.
std::vector<double> inChild(const std::function<std::vector<double>()> &measure)
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("mic_bench: pipe");
        std::exit(2);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("mic_bench: fork");
        std::exit(2);
    }
    if (pid == 0) {
        close(fds[0]);
        const std::vector<double> values = measure();
        const std::size_t n = values.size();
        if (write(fds[1], &n, sizeof n) != ssize_t(sizeof n) ||
            write(fds[1], values.data(), n * sizeof(double)) != ssize_t(n * sizeof(double)))
            std::_Exit(3);
        std::_Exit(0);
    }
    close(fds[1]);
    std::size_t n = 0;
    std::vector<double> values;
    if (read(fds[0], &n, sizeof n) == ssize_t(sizeof n)) {
        values.resize(n);
        std::size_t got = 0;
        while (got < n * sizeof(double)) {
            const ssize_t r = read(fds[0], reinterpret_cast<char *>(values.data()) + got, n * sizeof(double) - got);
            if (r <= 0)
                break;
            got += std::size_t(r);
        }
        if (got != n * sizeof(double))
            values.clear();
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || values.empty()) {
        std::fprintf(stderr, "mic_bench: a measurement failed (status %d)\n", status);
        std::exit(1);
    }
    return values;
}

[[noreturn]] void childFails(const char *what)
{
    std::fprintf(stderr, "mic_bench: %s\n", what);
    std::_Exit(4);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- (a) the whole program, headless ------------------------------------------------------

constexpr double kProgramSeconds = 120.0;
constexpr int kProgramRuns = 5;

double processorSeconds(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
           (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) * 1e-6;
}

// One run of the program: simulated seconds per second of its processor time.
double programRun()
{
    const std::string seconds = std::to_string(kProgramSeconds);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(MIC_PROGRAM, MIC_PROGRAM, "--headless", "--seconds", seconds.c_str(), "--slot-a", "mic", "--slot-b",
              "mic", static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mic_bench: %s failed (status %d)\n", MIC_PROGRAM, status);
        std::exit(1);
    }
    return kProgramSeconds / processorSeconds(usage);
}

void figureA()
{
    std::vector<double> rates;
    for (int i = 0; i < kProgramRuns; ++i)
        rates.push_back(programRun());
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    std::printf("(a) whole program, headless, both microphones, status screen every pass:\n"
                "    %.1f simulated s per host processor s (best of %d runs of %.0f simulated s; median %.1f, "
                "slowest %.1f)\n",
                *high, kProgramRuns, kProgramSeconds, median(rates), *low);
}

// ---- (b) the capture path ---------------------------------------------------------------

constexpr double kCaptureSeconds = 60.0;
constexpr double kCountedCaptureSeconds = 10.0;  // under callgrind: every run counts the same
constexpr int kCaptureRounds = 5;

std::uint64_t g_buffersCaptured = 0;
void countBuffer(s32, s32) { ++g_buffersCaptured; }

bool waitForCompletion(sim::Machine &m, s32 chan)
{
    return m.runUntil([chan] { return MICGetResultCode(chan) != MIC_RESULT_BUSY; }, m.seconds(0.1)) &&
           MICGetResultCode(chan) == MIC_RESULT_READY;
}

} // namespace

// The measured stretch, by a name of its own, so that callgrind counts this and nothing
// else (--toggle-collect).
extern "C" [[gnu::noinline]] void mic_bench_measured_span(sim::Machine *m, double seconds)
{
    m->runSeconds(seconds);
}

namespace {

// One microphone sampling at 44,100 Hz in 32-byte buffers for `seconds`, served by the
// driver or by nobody: {wall-clock seconds, buffers the microphone produced}.
std::vector<double> captureRun(bool capture, double seconds)
{
    sim::Machine m;
    MICInit();
    sim::Microphone &mic = sim::insertMicrophone(m.exi(), 0);
    m.runSeconds(0.02);
    alignas(32) static s16 ring[12288 / 2];
    if (capture) {
        if (MICMountAsync(0, ring, sizeof ring, nullptr, nullptr) != MIC_RESULT_READY)
            childFails("the mount failed");
        if (MICSetParamsAsync(0, 32, 44100, 15, nullptr) != MIC_RESULT_READY || !waitForCompletion(m, 0))
            childFails("the parameters were not set");
        MICSetTxCallback(0, countBuffer);
        if (MICStartAsync(0, nullptr) != MIC_RESULT_READY || !waitForCompletion(m, 0) || !MICIsActive(0))
            childFails("sampling did not start");
    } else {
        // The same status word the driver writes, written by hand: sampling, 44,100 Hz,
        // 32-byte buffers, full gain. Nobody has registered for its interrupts.
        u8 command[3] = {0x80, 0x94, 0x00};
        EXI_Lock(0, 0, nullptr);
        EXI_Select(0, 0, EXI_SPEED16MHZ);
        EXI_Imm(0, command, 3, EXI_WRITE, nullptr);
        EXI_Sync(0);
        EXI_Deselect(0);
        EXI_Unlock(0);
    }
    m.runSeconds(0.1);
    if (!mic.sampling())
        childFails("the microphone is not sampling");
    const std::uint64_t filled = mic.buffersFilled();
    const std::uint64_t captured = g_buffersCaptured;
    const Clock::time_point start = Clock::now();
    mic_bench_measured_span(&m, seconds);
    const double wall = secondsSince(start);
    const std::uint64_t buffers = mic.buffersFilled() - filled;
    if (capture && (g_buffersCaptured - captured != buffers || mic.overruns() != 0))
        childFails("the driver did not capture every buffer");
    return {wall, double(buffers)};
}

// valgrind's path when it is installed, found as the shell would.
std::string findValgrind()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, colon - from) + "/valgrind";
        if (colon > from && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = colon + 1;
    }
    return {};
}

// This program's own file, for running it again under valgrind.
std::string ownPath(const char *argv0)
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return argv0;
    return std::string(path, std::size_t(n));
}

struct Counted {
    double instructions;
    double buffers;
};

// One capture run of this program under callgrind, counting the measured stretch only.
Counted countedCaptureRun(const std::string &valgrind, const char *self, bool capture)
{
    char outFile[] = "/tmp/mic_bench_callgrind_XXXXXX";
    const int fd = mkstemp(outFile);
    if (fd < 0) {
        std::perror("mic_bench: mkstemp");
        std::exit(2);
    }
    close(fd);
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("mic_bench: pipe");
        std::exit(2);
    }
    const std::string outOption = std::string("--callgrind-out-file=") + outFile;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        execl(valgrind.c_str(), valgrind.c_str(), "--tool=callgrind", outOption.c_str(),
              "--toggle-collect=mic_bench_measured_span", self, "--counted-capture", capture ? "served" : "unserved",
              static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    close(fds[1]);
    std::string printed;
    char chunk[256];
    for (ssize_t r; (r = read(fds[0], chunk, sizeof chunk)) > 0;)
        printed.append(chunk, std::size_t(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    double instructions = -1;
    if (std::FILE *f = std::fopen(outFile, "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long total = 0;
            if (std::sscanf(line, "totals: %llu", &total) == 1 || std::sscanf(line, "summary: %llu", &total) == 1)
                instructions = double(total);
        }
        std::fclose(f);
    }
    std::remove(outFile);
    const double buffers = std::strtod(printed.c_str(), nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || instructions < 0 || !(buffers > 0)) {
        std::fprintf(stderr, "mic_bench: the capture run under %s failed (status %d)\n", valgrind.c_str(), status);
        std::exit(1);
    }
    return {instructions, buffers};
}

void figureB(const char *self)
{
    const std::string valgrind = findValgrind();
    if (!valgrind.empty()) {
        const Counted served = countedCaptureRun(valgrind, self, true);
        const Counted unserved = countedCaptureRun(valgrind, self, false);
        std::printf("(b) capture path per hardware buffer (device interrupt + DMA completion, bus model included):\n"
                    "    %.0f host instructions per buffer (callgrind; %.0f buffers in %.0f simulated s: capturing "
                    "%.0f instructions, sampling unserved %.0f)\n",
                    (served.instructions - unserved.instructions) / served.buffers, served.buffers,
                    kCountedCaptureSeconds, served.instructions, unserved.instructions);
        return;
    }
    std::vector<double> with, without;
    double buffers = 0;
    for (int i = 0; i < kCaptureRounds; ++i) {
        const std::vector<double> c = inChild([] { return captureRun(true, kCaptureSeconds); });
        const std::vector<double> s = inChild([] { return captureRun(false, kCaptureSeconds); });
        with.push_back(c[0]);
        without.push_back(s[0]);
        buffers = c[1];
    }
    const double best = *std::min_element(with.begin(), with.end());
    const double baseline = *std::min_element(without.begin(), without.end());
    std::printf("(b) capture path per hardware buffer (device interrupt + DMA completion, bus model included):\n"
                "    %.0f host ns per buffer, wall-clock (no valgrind to count instructions; %.0f buffers in %.0f "
                "simulated s: capturing %.3f s, sampling unserved %.3f s; best of %d each)\n",
                (best - baseline) / buffers * 1e9, buffers, kCaptureSeconds, best, baseline, kCaptureRounds);
}

// ---- the whole program in-process, for (c) and (d) -----------------------------------------

// Runs the program for `seconds` with a microphone in slot A hearing `source`; `tap` sees
// every buffer the microphone fills, `sink` every mixing frame of the output.
void runProgram(sim::Machine &m, std::unique_ptr<sim::SoundSource> source, double seconds,
                std::function<void(const s16 *, std::size_t)> tap, sim::AudioMixer::Sink sink)
{
    sim::Microphone &mic = sim::insertMicrophone(m.exi(), 0);
    mic.setSource(std::move(source));
    mic.setSampleTap(std::move(tap));
    m.audio().setOutput(std::move(sink));
    m.schedule(m.seconds(seconds), [&m] { m.exitProgram(0); });
    try {
        soak::program::runMain();
        childFails("the program's main returned");
    } catch (const sim::ProgramExit &) {
    }
}

// Silence broken by steps of a constant level, at seeded random sample counts.
class StepSource : public sim::SoundSource {
public:
    explicit StepSource(std::uint64_t seed) : rng_(seed) { plan(); }
    s16 next(unsigned) override
    {
        if (--left_ == 0) {
            loud_ = !loud_;
            plan();
        }
        return loud_ ? kLevel : 0;
    }

private:
    static constexpr s16 kLevel = 12000;
    void plan()
    {
        // Silence of 0.3 to 0.6 s, steps of 0.1 to 0.2 s, at 44,100 Hz.
        left_ = loud_ ? std::uniform_int_distribution<long>(4410, 8820)(rng_)
                      : std::uniform_int_distribution<long>(13230, 26460)(rng_);
    }
    std::mt19937_64 rng_;
    bool loud_ = false;
    long left_ = 0;
};

constexpr double kDelaySeconds = 20.0;

std::vector<double> delayRun()
{
    sim::Machine m;
    const double tick = 1.0 / double(m.ticksPerSecond());
    std::vector<double> in, out;
    bool lastIn = false;
    std::uint64_t outputZeros = 0;
    auto tap = [&](const s16 *samples, std::size_t count) {
        // At a buffer's completion its sample i was taken (count - i) sample periods ago.
        const double rate = double(sim::microphoneIn(m.exi(), 0)->rateHz());
        for (std::size_t i = 0; i < count; ++i) {
            const bool loud = samples[i] != 0;
            if (loud && !lastIn)
                in.push_back(double(m.now()) * tick - double(count - i) / rate);
            lastIn = loud;
        }
    };
    auto sink = [&](const s16 *stereo, std::size_t frames) {
        // A mixing frame's output begins at its interrupt, one stereo frame every 1/48,000 s.
        for (std::size_t j = 0; j < frames; ++j) {
            const bool loud = stereo[2 * j] != 0 || stereo[2 * j + 1] != 0;
            if (loud && outputZeros >= 480)  // after 10 ms of silence
                out.push_back(double(m.now()) * tick + double(j) / 48000.0);
            outputZeros = loud ? 0 : outputZeros + 1;
        }
    };
    runProgram(m, std::make_unique<StepSource>(1), kDelaySeconds, tap, sink);

    std::vector<double> delays;
    std::size_t k = 0;
    for (double o : out) {
        while (k + 1 < in.size() && in[k + 1] < o)
            ++k;
        if (k < in.size() && in[k] < o)
            delays.push_back((o - in[k]) * 1000.0);
    }
    if (delays.size() + 1 < in.size())
        childFails("steps went missing between the microphone and the output");
    return delays;
}

void figureC()
{
    const std::vector<double> delays = inChild(delayRun);
    const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / double(delays.size());
    const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
    std::printf("(c) end-to-end delay, a sample entering the microphone to the audio output:\n"
                "    %.1f ms mean, %.1f ms shortest, %.1f ms longest (%zu steps over %.0f simulated s)\n",
                mean, *low, *high, delays.size(), kDelaySeconds);
}

// ---- (d) continuity ------------------------------------------------------------------------

constexpr double kContinuitySeconds = 60.0;
constexpr double kSettleSeconds = 1.0;  // from the first sound out

std::vector<double> continuityRun()
{
    sim::Machine m;
    const double tick = 1.0 / double(m.ticksPerSecond());
    double firstSound = -1;
    double measuredUntil = 0;
    std::uint64_t zeros = 0;
    std::vector<double> gaps;  // lengths in ms
    auto sink = [&](const s16 *stereo, std::size_t frames) {
        const double t = double(m.now()) * tick;
        for (std::size_t j = 0; j < frames; ++j) {
            const bool silent = stereo[2 * j] == 0 && stereo[2 * j + 1] == 0;
            if (firstSound < 0) {
                if (!silent)
                    firstSound = t;
                continue;
            }
            if (t < firstSound + kSettleSeconds)
                continue;
            measuredUntil = t;
            if (silent) {
                ++zeros;
                continue;
            }
            // A tone has lone zero samples; two or more in a row are a gap.
            if (zeros >= 2)
                gaps.push_back(double(zeros) * 1000.0 / 48000.0);
            zeros = 0;
        }
    };
    runProgram(m, std::make_unique<sim::ToneSource>(997.0, 0.5), kContinuitySeconds + 3.0, nullptr, sink);
    if (firstSound < 0)
        childFails("the output stayed silent");
    if (zeros >= 2)
        gaps.push_back(double(zeros) * 1000.0 / 48000.0);
    std::vector<double> result{measuredUntil - firstSound - kSettleSeconds};
    result.insert(result.end(), gaps.begin(), gaps.end());
    return result;
}

void figureD()
{
    const std::vector<double> r = inChild(continuityRun);
    const double span = r[0];
    const std::vector<double> gaps(r.begin() + 1, r.end());
    const double longest = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
    const double total = std::accumulate(gaps.begin(), gaps.end(), 0.0);
    std::printf("(d) audio continuity, one microphone playing a 997 Hz tone:\n"
                "    %zu gaps of silence in %.1f simulated s (%.2f a second), longest %.2f ms, %.1f ms in all\n",
                gaps.size(), span, double(gaps.size()) / span, longest, total);
}

} // namespace

int main(int argc, char **argv)
{
    // The capture run that figure (b) starts under callgrind: prints its buffer count.
    if (argc == 3 && std::strcmp(argv[1], "--counted-capture") == 0) {
        const std::vector<double> r = captureRun(std::strcmp(argv[2], "served") == 0, kCountedCaptureSeconds);
        std::printf("%.0f\n", r[1]);
        return 0;
    }
    char only = 0;
    for (int i = 1; i < argc; ++i) {
        const bool figure = i + 1 < argc && std::strlen(argv[i + 1]) == 1 && std::strchr("abcd", argv[i + 1][0]);
        if (std::strcmp(argv[i], "--only") == 0 && figure) {
            only = argv[++i][0];
        } else {
            std::fprintf(stderr, "mic_bench: bad option '%s'\nusage: mic_bench [--only a|b|c|d]\n", argv[i]);
            return 2;
        }
    }
    std::printf("mic bench, %s build (%s), one host core per measurement\n", SOAK_CONSOLE, BENCH_BUILD_TYPE);
    std::fflush(stdout);
    if (!only || only == 'a')
        figureA();
    if (!only || only == 'b')
        figureB(ownPath(argv[0]).c_str());
    if (!only || only == 'c')
        figureC();
    if (!only || only == 'd')
        figureD();
    return 0;
}
