// The removal sweep: a microphone goes into slot A of the running program, and for every
// platform call from the start of its mount through its first captured buffers, and
// through the first buffers after the application has seen it available, the same run is
// made again with the microphone pulled out at that very call. Each such run must keep
// every invariant of the soak, bring the slot back to probing, and, once a microphone is
// put in again, capture with it.
//
//   mic_sweep [--jobs N] [--all] [--list] [--only INDEX]
//
// The driver's state cannot be reset inside a process, so each removal gets a process of
// its own, forked from the one run at the moment the mount is about to start. --all
// sweeps the status screen's calls too; --list prints the calls of the range; --only runs
// the removal at one call index in this process, as a failure's report says.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_actions.h"
#include "guarded_heap.h"
#include "invariants.h"
#include "machine.h"
#include "mic.h"
#include "monitor_program.h"
#include "report.h"

namespace {

using sim::Call;

constexpr double kInsertAt = 0.1;         // seconds into the run
constexpr int kDmasInRange = 4;           // each window ends at the DMA after the fourth
constexpr double kReinsertAfter = 1.0;    // past any watchdog left from the pulled microphone
constexpr std::uint64_t kBuffersAgain = 8;
constexpr double kRunsAgainWithin = 3.0;
constexpr std::uint64_t kHeapSeed = 1;

struct Options {
    std::optional<std::uint64_t> only;
    bool all = false;
    bool list = false;
    int jobs = 0;
};

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "mic_sweep: %s\nusage: mic_sweep [--jobs N] [--all] [--list] [--only INDEX]\n",
                 problem.c_str());
    std::exit(2);
}

std::uint64_t number(const std::string &option, const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-')
        usage(option + ": not a whole number: '" + text + "'");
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
        if (arg == "--only")
            o.only = number(arg, value());
        else if (arg == "--jobs")
            o.jobs = int(number(arg, value()));
        else if (arg == "--all")
            o.all = true;
        else if (arg == "--list")
            o.list = true;
        else
            usage("unknown option '" + arg + "'");
    }
    if (o.jobs <= 0)
        o.jobs = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (o.jobs <= 0)
        o.jobs = 1;
    return o;
}

// Where the main thread is in its pass: the stage machine's step, or the status screen.
enum class Part { StageMachine, StatusScreen };

struct RecordedCall {
    std::uint64_t index;
    Call call;
    int chan;
    bool inInterrupt;
    Part part;
    int window;  // 1: from the mount on; 2: from the application's available stage on
};

// The recorder's progress through the two windows.
enum class Recording { Off, MountWindow, Between, AvailableWindow };

class Sweep {
public:
    Sweep(const Options &options, const char *self)
        : options_(options), self_(self), out_(soak::openRealOutput()),
          report_(out_, kHeapSeed, std::string(self) + " --list"), heap_(kHeapSeed, m_.heap()), bench_(m_, log_),
          invariants_(m_, heap_, bench_, report_)
    {
        report_.setLog(&log_, 0);
        bench_.setAfterAction([this](bool insideCall) {
            if (insideCall)
                m_.scheduleIn(0, [this] { invariants_.anytime(); });
            else
                invariants_.anytime();
        });
        observer_ = m_.addObserver([this](const sim::CallInfo &call) { onCall(call); });
    }

    int run()
    {
        m_.schedule(m_.seconds(kInsertAt), [this] { bench_.insertMicrophone(0); });
        if (options_.only) {
            armRemoval(*options_.only);
        } else {
            watchForMount_ = true;
            m_.schedule(m_.seconds(kInsertAt + 5.0), [this] {
                if (!serverStarted_)
                    report_.fail("the inserted microphone is mounted", "no mount 5 s after the insertion");
            });
        }

        try {
            soak::program::runMain();
            report_.fail("the program runs until START", "its main returned");
        } catch (const sim::ProgramExit &exit) {
            if (exit.status != 0)
                report_.fail("the program leaves through the loader stub", "status " + std::to_string(exit.status));
        }
        invariants_.atEnd();
        if (!removing_)
            report_.fail("the sweep runs", "the program left before the mount began");
        if (!removed_)
            report_.fail("the removal happens", "call #" + std::to_string(removeAt_) + " never came");
        if (!sawProbe_)
            report_.fail("the slot is back in the probe stage after the removal", "");
        if (!capturedAgain_)
            report_.fail("the slot captures again after a reinsertion", "");
        if (options_.only) {
            log_.print(out_);
            std::fprintf(out_, "removal at #%llu: passed\n", static_cast<unsigned long long>(removeAt_));
        }
        return 0;
    }

private:
    // ---- the one run, watched --------------------------------------------------------------

    void onCall(const sim::CallInfo &call)
    {
        if (!call.inInterrupt) {
            if (call.call == Call::PAD_ScanPads)
                atPass();
            else if (call.call == Call::PAD_ButtonsDown)
                part_ = Part::StageMachine;
            else if (call.call == Call::CON_GetMetrics)
                part_ = Part::StatusScreen;
        }
        if (mountNext_ && call.call == Call::PAD_ButtonsDown) {
            // The stage machine's step for slot A is next: the mount.
            mountNext_ = false;
            sim::CallMatch match;
            match.index = call.index + 1;
            m_.breakIn(match, [this] { forkServer(); });
        }
        if (recording_ == Recording::Between && call.call == Call::PAD_ScanPads &&
            soak::program::slot(0).stage == soak::kAvailable) {
            recording_ = Recording::AvailableWindow;
            dmas_ = 0;
        }
        if (recording_ == Recording::MountWindow || recording_ == Recording::AvailableWindow) {
            const int window = recording_ == Recording::MountWindow ? 1 : 2;
            const bool last = call.call == Call::EXI_Dma && call.chan == 0 && ++dmas_ > kDmasInRange;
            if (!last)
                records_.push_back({call.index, call.call, call.chan, call.inInterrupt, part_, window});
            else if (window == 1)
                recording_ = Recording::Between;
            else
                finishRecording();
        }
    }

    void atPass()
    {
        const soak::SlotView slot = soak::program::slot(0);
        if (watchForMount_ && slot.stage == soak::kMount) {
            watchForMount_ = false;
            mountNext_ = true;
        }
        if (removed_ && !reinserted_ && slot.stage == soak::kProbe && !slot.buffer && !slot.voice &&
            !MICIsAttached(0))
            sawProbe_ = true;
        if (reinserted_ && !capturedAgain_ && invariants_.capturing(0)) {
            sim::Microphone *mic = bench_.microphone(0);
            if (mic && mic->buffersRead() >= kBuffersAgain) {
                capturedAgain_ = true;
                bench_.tapPad(0, PAD_BUTTON_START);
            }
        }
    }

    void armRemoval(std::uint64_t index)
    {
        removing_ = true;
        removeAt_ = index;
        report_.setReproduce(std::string(self_) + " --only " + std::to_string(index));
        sim::CallMatch match;
        match.index = index;
        bench_.breakIn(0, match, "remove at call #" + std::to_string(index), [this] {
            bench_.remove(0);
            removed_ = true;
            m_.scheduleIn(m_.seconds(kReinsertAfter), [this] {
                bench_.insertMicrophone(0);
                reinserted_ = true;
                m_.scheduleIn(m_.seconds(kRunsAgainWithin), [this] {
                    if (!capturedAgain_)
                        report_.fail("the slot captures again after a reinsertion",
                                     "not capturing " + std::to_string(kRunsAgainWithin) + " s after it");
                });
            });
        });
        // However the run goes, it comes to an end.
        m_.scheduleIn(m_.seconds(10.0), [this] {
            report_.fail(removed_ ? "the slot captures again after a reinsertion" : "the removal happens",
                         "the run has not ended 10 s after the removal was armed");
        });
    }

    // ---- the range and the processes ---------------------------------------------------------

    // Runs at the first call of the mount's pass, in every process of the sweep: the
    // recorder and each removal's process go on from here, this one only waits for them.
    void forkServer()
    {
        serverStarted_ = true;
        std::FILE *trace = std::tmpfile();
        const pid_t recorder = spawn(trace);
        if (recorder == 0) {
            traceFile_ = trace;
            recording_ = Recording::MountWindow;
            // This call is the range's first; its observers have run already.
            const sim::CallInfo &first = bench_.lastCall();
            records_.push_back({first.index, first.call, first.chan, first.inInterrupt, part_, 1});
            m_.scheduleIn(m_.seconds(5.0), [this] {
                report_.fail("the mounted microphone comes to capture",
                             "no " + std::to_string(kDmasInRange + 1) +
                                 " capture DMAs after the available stage, 5 s after the mount began");
            });
            return;
        }
        int status = 0;
        waitpid(recorder, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            dump(trace);
            finish(1, "the run without a removal failed");
        }
        std::rewind(trace);
        RecordedCall call;
        std::vector<RecordedCall> range;
        while (std::fread(&call, sizeof call, 1, trace) == 1)
            range.push_back(call);
        std::fclose(trace);

        std::vector<RecordedCall> swept;
        for (const RecordedCall &c : range)
            if (options_.all || onPaths(c))
                swept.push_back(c);
        if (options_.list) {
            for (const RecordedCall &c : range)
                std::fprintf(out_, "%c %d #%llu %s%s%s\n", options_.all || onPaths(c) ? '*' : ' ', c.window,
                             static_cast<unsigned long long>(c.index), sim::callName(c.call),
                             c.chan >= 0 ? ("(" + std::to_string(c.chan) + ")").c_str() : "",
                             c.inInterrupt ? " interrupt" : c.part == Part::StageMachine ? " stage machine" : " screen");
            finish(0, "");
        }

        int failed = 0;
        std::map<pid_t, std::pair<RecordedCall, std::FILE *>> running;
        auto reap = [&] {
            int st = 0;
            const pid_t pid = wait(&st);
            if (pid < 0) {
                std::perror("mic_sweep: wait");
                std::_Exit(2);
            }
            auto it = running.find(pid);
            if (it == running.end())
                return;
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                ++failed;
                const RecordedCall &c = it->second.first;
                std::fprintf(out_, "\nremoval at #%llu (%s%s) failed%s:\n", static_cast<unsigned long long>(c.index),
                             sim::callName(c.call), c.inInterrupt ? ", interrupt" : "",
                             WIFSIGNALED(st) ? (" with signal " + std::to_string(WTERMSIG(st))).c_str() : "");
                dump(it->second.second);
            }
            std::fclose(it->second.second);
            running.erase(it);
        };
        for (const RecordedCall &c : swept) {
            while (int(running.size()) >= options_.jobs)
                reap();
            std::FILE *output = std::tmpfile();
            const pid_t pid = spawn(output);
            if (pid == 0) {
                armRemoval(c.index);
                return;
            }
            running[pid] = {c, output};
        }
        while (!running.empty())
            reap();

        std::map<std::string, int> kinds;
        for (const RecordedCall &c : swept)
            ++kinds[std::string(sim::callName(c.call)) + (c.inInterrupt ? " in an interrupt" : "")];
        std::string byKind;
        for (const auto &[name, n] : kinds)
            byKind += "\n    " + std::to_string(n) + " x " + name;
        auto bounds = [&](int window) {
            std::uint64_t first = 0, last = 0;
            std::size_t n = 0;
            for (const RecordedCall &c : range)
                if (c.window == window) {
                    first = n++ ? first : c.index;
                    last = c.index;
                }
            return "#" + std::to_string(first) + " to #" + std::to_string(last);
        };
        std::fprintf(out_,
                     "removal sweep %s: %zu platform calls of the mount, parameter, start and capture paths "
                     "(from the mount through %d buffers: %s; from the available stage through %d buffers: %s; "
                     "%zu calls in all in these windows), a removal at each:%s\n",
                     SOAK_CONSOLE, swept.size(), kDmasInRange, bounds(1).c_str(), kDmasInRange, bounds(2).c_str(),
                     range.size(), byKind.c_str());
        finish(failed ? 1 : 0, failed ? std::to_string(failed) + " removals failed" : "every removal passed");
    }

    // The driver's own work: its handlers and alarms, and the stage machine's step; not
    // the status screen, and not the audio library's voice callback.
    static bool onPaths(const RecordedCall &c)
    {
        if (c.inInterrupt)
            return c.call != Call::ZENSO_SetVoiceBuffer;
        return c.part == Part::StageMachine && c.call != Call::CON_Write && c.call != Call::PAD_ButtonsDown;
    }

    pid_t spawn(std::FILE *output)
    {
        std::fflush(out_);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("mic_sweep: fork");
            std::_Exit(2);
        }
        if (pid == 0) {
            dup2(fileno(output), fileno(out_));
            dup2(fileno(output), STDOUT_FILENO);
            dup2(fileno(output), STDERR_FILENO);
        }
        return pid;
    }

    void finishRecording()
    {
        recording_ = Recording::Off;
        for (const RecordedCall &c : records_)
            std::fwrite(&c, sizeof c, 1, traceFile_);
        std::fflush(traceFile_);
        std::_Exit(0);
    }

    void dump(std::FILE *file)
    {
        std::rewind(file);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            std::fwrite(buffer, 1, n, out_);
    }

    [[noreturn]] void finish(int status, const std::string &text)
    {
        if (!text.empty())
            std::fprintf(out_, "removal sweep %s: %s\n", SOAK_CONSOLE, text.c_str());
        std::fflush(out_);
        std::_Exit(status);
    }

    Options options_;
    const char *self_;
    std::FILE *out_;
    soak::Report report_;
    sim::Machine m_;
    soak::GuardedHeap heap_;
    soak::EventLog log_;
    soak::BenchActions bench_;
    soak::Invariants invariants_;
    int observer_ = -1;

    Part part_ = Part::StatusScreen;
    bool watchForMount_ = false;
    bool serverStarted_ = false;
    bool mountNext_ = false;
    Recording recording_ = Recording::Off;
    int dmas_ = 0;
    std::vector<RecordedCall> records_;
    std::FILE *traceFile_ = nullptr;

    bool removing_ = false;
    std::uint64_t removeAt_ = 0;
    bool removed_ = false;
    bool sawProbe_ = false;
    bool reinserted_ = false;
    bool capturedAgain_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    Sweep sweep(options, argv[0]);
    return sweep.run();
}
