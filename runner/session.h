// One run of the mic program: the machine with the slots, sources and script the
// options ask for, the live view or none, and the end of the run, however it comes
// (the loader stub on START, --seconds, the script's end, a key or a signal): the
// screen file written, the terminal given back, outputs flushed, exit status 0.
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
#include "wav_writer.h"

namespace runner {

class Session {
public:
    // The ID the view's "other device" keys insert.
    static constexpr std::uint32_t kOtherDeviceId = 0x01010000;

    // `interactive`: draw the view in this terminal and pace to the wall clock.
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
    std::string statusLine();
    std::string slotText(int chan);

    Options options_;
    std::FILE *messages_;  // the real standard error: the console takes over stderr
    sim::Machine machine_;
    std::unique_ptr<sim::WavWriter> wav_;  // --wav: every mixing frame, finished at the end
    std::array<std::string, 2> sources_;  // what a microphone in the slot hears; empty: its own default
    StopSignals stopSignals_;
    std::unique_ptr<TerminalView> view_;
    std::optional<Pacer> pacer_;
    std::uint64_t drawnChanges_ = ~std::uint64_t(0);
    std::string drawnStatus_;
    const char *endReason_ = "loader stub";  // the program left by itself
    std::string lastNote_;
    bool finishing_ = false;
};

} // namespace runner
