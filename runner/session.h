// One run of the mic program: the machine with the slots, sources and script the
// options ask for, the live view or none, and the end of the run, however it comes
// (the loader stub on START, --seconds, the script's end, a key or a signal): the
// screen file written, the terminal given back, outputs flushed, exit status 0, or 1
// when an output could not be written).
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"
#include "options.h"
#include "pacer.h"
#include "script.h"
#include "stop_signals.h"
#include "terminal_view.h"
#include "wav_output.h"

namespace runner {

class Session {
public:
    // The ID the view's "other device" keys insert.
    static constexpr std::uint32_t kOtherDeviceId = 0x01010000;

    // How long a note stays in the view's status line, in simulated seconds.
    static constexpr double kNoteSeconds = 4.0;

    // `interactive`: draw the view in this terminal and pace to the wall clock (a build
    // or a terminal that cannot have the view runs headless, and says so).
    Session(const Options &options, std::vector<script::Event> events, bool interactive);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

private:
    [[noreturn]] void finish(int status);
    [[noreturn]] void endRun(const char *reason);
    void apply(const script::Event &event);
    void insert(int chan, const SlotDevice &device);
    void setSource(int chan, const std::string &spec);
    sim::Microphone *microphoneFor(int chan, const char *action);
    void onRetrace();
    void onKey(char key);
    void note(const std::string &message);
    // A line of --verbose: in the view's messages while it is up (and on standard error
    // too when that is not the terminal), else on standard error. A note (something the
    // run could not do) goes to the status line for a few seconds instead.
    void report(const std::string &line);
    bool hasEnd() const;
    std::string statusLine();
    std::string slotText(int chan);

    Options options_;
    std::FILE *messages_;  // the real standard error: the console takes over stderr
    sim::Machine machine_;
    std::unique_ptr<WavOutput> wav_;  // --wav
    std::array<std::string, 2> sources_;  // what a microphone in the slot hears; empty: its own default
    std::vector<script::Event> events_;
    std::size_t applied_ = 0;  // events carried out; those after them are the run's end away
    StopSignals stopSignals_;
    std::unique_ptr<TerminalView> view_;
    std::optional<Pacer> pacer_;
    const char *endReason_ = "loader stub";  // the program left by itself
    std::string lastNote_;
    sim::Tick noteTime_ = 0;
    bool stderrIsView_ = false;  // standard error is the terminal the view is drawn on
    bool finishing_ = false;
};

} // namespace runner
