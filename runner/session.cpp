/*
 * Carries one run from its options to process exit. The constructor fills the slots, schedules the
 * script and hooks itself into the machine; after that the machine drives everything, calling
 * apply at event times and onRetrace at each retrace. Keys and script events act on the same
 * simulated devices through shared helpers. Script ends, quit keys, signals and --seconds pass
 * through endRun, and the machine's exit handler leads to finish, which writes the outputs and
 * exits.
 */
#include "session.h"

#include <cstdlib>
#include <variant>
#include <unistd.h>

#include "exi_bus.h"
#include "microphone.h"
#include "slot_devices.h"
#include "screen_file.h"
#include "sound_source.h"

namespace runner {

namespace {

sim::MachineConfig machineConfig(const Options &options)
{
    sim::MachineConfig config;
    config.video.lines = options.videoLines;
    config.memoryBytes = options.memoryBytes;
    return config;
}

// Merges the call operators of several lambdas into one object for std::visit. An Action
// alternative without a matching lambda fails to compile, so a new action cannot be forgotten in
// apply.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the bases from the lambdas in the braces, whose types cannot be written out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Status bits 8-5 show the microphone's button while it is held.
bool buttonHeld(const sim::Microphone &mic) { return (mic.statusRegister() & 0x01E0) != 0; }

// Longest first; the view shows the first that fits its width, so "q" is always seen.
const std::vector<std::string> kKeyLines = {
    " a/b: mic in/out   A/B: other device in/out   1/2: mic button   s: START   q: quit ",
    " a/b: mic  A/B: device  1/2: button  s: START  q: quit ",
    " a b A B 1 2 s  q: quit ",
    " q: quit ",
};
// Shown when the view has no key input. The order is longest first here too, since draw takes the
// first line that fits and falls back to the last.
const std::vector<std::string> kNoKeyLines = {
    " no keys: standard input is not a terminal   Ctrl-C: quit ",
    " no keys   Ctrl-C: quit ",
};

} // namespace

// The callbacks set up here capture this, and the scheduled ones an index into events_, so the
// session must stay at one address and events_ must not be reordered or resized afterwards.
Session::Session(const Options &options, std::vector<script::Event> events, bool interactive)
    : options_(options), messages_(stderr), machine_(machineConfig(options)), sources_(options.sources),
      events_(std::move(events))
{
    machine_.setExitHandler([this](int status) { finish(status); });
    if (!options_.wav.empty()) {
        std::string error;
        wav_ = WavOutput::open(options_.wav, machine_.ticksPerSecond(), &error);
        if (!wav_)
            throw UsageError("--wav: " + printable(error, 300));
        // Installed only once wav_ is open, so the callback can use it without a null test.
        machine_.audio().setOutput([this](const s16 *stereo, std::size_t frames) {
            wav_->mixed(stereo, frames, machine_.audio().startTime() + machine_.audio().frameTicks());
        });
    }
    // sources_ is already filled by now, so a microphone inserted here gets its source at once. A
    // note raised at this point goes to messages_, as there is no view yet.
    for (int chan = 0; chan < 2; ++chan)
        insert(chan, options_.slots[std::size_t(chan)]);
    for (std::size_t i = 0; i < events_.size(); ++i)
        machine_.schedule(machine_.seconds(events_[i].time), [this, i] {
            // Set before apply, which does not return from an end event. If the third of five
            // events ends the run, applied_ is 3 and finish reports the two that remain, starting
            // with events_[3].
            applied_ = i + 1;
            apply(events_[i]);
        });
    if (options_.seconds)
        machine_.schedule(machine_.seconds(*options_.seconds), [this] { endRun("--seconds"); });
    if (interactive) {
        std::string error;
        view_ = TerminalView::open(&error);
        // A view that cannot open is no error; the run goes on headless. pacer_ is filled exactly
        // when view_ is, which onRetrace relies on.
        if (view_) {
            pacer_.emplace(machine_.ticksPerSecond());
            stderrIsView_ = isatty(STDERR_FILENO) != 0;
        } else {
            std::fprintf(messages_, "mic: no live view (%s); running headless\n", error.c_str());
        }
    }
    // With a view the user is shown how to quit, so only a headless run gets this warning.
    if (!view_ && !hasEnd())
        std::fprintf(messages_, "mic: this run has no end (no --seconds, no end or start in a script) and goes on "
                                "until it is interrupted; --seconds S or a script line \"TIME end\" ends it\n");
    machine_.video().setRetraceHook([this] { onRetrace(); });
}

Session::~Session() = default;

// Looks for what can end the run unattended. START counts through the pad action too, but only
// pressed on port 0: "pad 0 down 1100" contains the START bit 1000 and counts, "pad 1 down 1000"
// does not.
bool Session::hasEnd() const
{
    if (options_.seconds)
        return true;
    for (const script::Event &event : events_) {
        if (std::holds_alternative<script::End>(event.action) || std::holds_alternative<script::Start>(event.action))
            return true;
        if (const auto *pad = std::get_if<script::Pad>(&event.action))
            if (pad->port == 0 && pad->down && (pad->buttons & PAD_BUTTON_START))
                return true;
    }
    return false;
}

// The terminal is given back first, so that the messages below land on the normal screen. A failed
// output sets status 1 but does not stop the later steps, so a bad --screen path still leaves the
// WAV file finished.
void Session::finish(int status)
{
    // Reached when the program exits again while the first finish is under way. _Exit runs no
    // atexit handlers, so the outputs are not written twice and std::exit is not entered a second
    // time.
    if (finishing_)
        std::_Exit(status);
    finishing_ = true;
    if (view_)
        view_->restore();
    if (!options_.screen.empty()) {
        // A run that ends before the program sets up its console still shows its screen:
        // the preferred mode's cells, all empty.
        const sim::TextConsole &console = machine_.console();
        const GXRModeObj &mode = machine_.video().mode();
        // A character cell is 8 by 16 pixels, so a 640 by 480 mode gives 80 columns and 30 rows.
        const std::vector<std::string> lines =
            console.initialised() ? console.lines() : blankScreen(mode.fbWidth / 8, mode.xfbHeight / 16);
        std::string error;
        if (!writeScreenFile(options_.screen, lines, &error)) {
            std::fprintf(messages_, "mic: --screen: cannot write '%s': %s\n", printable(options_.screen).c_str(),
                         error.c_str());
            status = 1;
        }
    }
    if (wav_ && !wav_->finish(machine_.now())) {
        std::fprintf(messages_, "mic: --wav: %s\n", printable(wav_->error(), 300).c_str());
        status = 1;
    }
    if (options_.verbose) {
        std::fprintf(messages_, "mic: end of run at %.3f s (%s)\n", machine_.secondsNow(), endReason_);
        // This test also guards the index: once every event is applied, applied_ equals the size
        // and events_[applied_] would lie past the end.
        if (applied_ < events_.size()) {
            const script::Event &first = events_[applied_];
            std::fprintf(messages_, "mic: %zu script event%s after the end not carried out, from line %d (%.3f s)\n",
                         events_.size() - applied_, events_.size() - applied_ == 1 ? "" : "s", first.line, first.time);
        }
    }
    std::fflush(nullptr);
    // Runs the atexit handlers, among them the one from startUp that deletes this session, so no
    // member may be used after this call.
    std::exit(status);
}

// Keeps the pointer, not a copy, so reason must outlive the run; the callers pass string literals.
// The status starts at 0 and finish may raise it to 1.
void Session::endRun(const char *reason)
{
    endReason_ = reason;
    machine_.exitProgram(0);
}

// Only the latest note is kept for the view, and statusLine drops it by its age. It is printed as
// well when the view does not occupy standard error.
void Session::note(const std::string &message)
{
    char when[32];
    std::snprintf(when, sizeof when, "%.3f s: ", machine_.secondsNow());
    if (view_) {
        lastNote_ = when + message;
        noteTime_ = machine_.now();
    }
    if (!view_ || !stderrIsView_)
        std::fprintf(messages_, "mic: %s%s\n", when, message.c_str());
}

// Adds no time of its own, unlike note, because apply has already put one in front.
void Session::report(const std::string &line)
{
    if (view_)
        view_->message(line);
    if (!view_ || !stderrIsView_)
        std::fprintf(messages_, "mic: %s\n", line.c_str());
}

void Session::insert(int chan, const SlotDevice &device)
{
    switch (device.kind) {
    case SlotDevice::Kind::Empty:
        machine_.exi().remove(chan);
        break;
    case SlotDevice::Kind::Microphone:
        sim::insertMicrophone(machine_.exi(), chan);
        // The slot's spec outlives the microphone, so one taken out and put back hears the same
        // source again. setSource assigns this string to itself here, which std::string allows.
        if (!sources_[std::size_t(chan)].empty())
            setSource(chan, sources_[std::size_t(chan)]);
        break;
    case SlotDevice::Kind::Other:
        sim::insertDevice(machine_.exi(), chan, device.id);
        break;
    }
}

void Session::setSource(int chan, const std::string &spec)
{
    // Stored before the microphone is looked up, so a source set on an empty slot takes effect
    // when a microphone is inserted later.
    sources_[std::size_t(chan)] = spec;
    sim::Microphone *mic = sim::microphoneIn(machine_.exi(), chan);
    if (!mic)
        return;
    std::string error;
    // The slot number is added to the seed, so seed 7 gives 7 for A and 8 for B. Parsing can still
    // fail here, for instance if a WAV file has gone since the script was loaded; then the
    // microphone is left as it was.
    auto source = sim::SoundSource::parse(spec, options_.seed + unsigned(chan), &error);
    if (source)
        mic->setSource(std::move(source));
    else
        note(printable(error, 300));
}

// Null both for an empty slot and for one holding another device, so callers must test the result.
// The note is already made here; action only names the culprit in it.
sim::Microphone *Session::microphoneFor(int chan, const char *action)
{
    sim::Microphone *mic = sim::microphoneIn(machine_.exi(), chan);
    if (!mic)
        note(std::string(action) + " " + slotName(chan) + ": no microphone in slot " + slotName(chan));
    return mic;
}

void Session::apply(const script::Event &event)
{
    // Reported before the action is carried out, because an end event never comes back.
    if (options_.verbose) {
        char when[32];
        std::snprintf(when, sizeof when, "%.3f s: ", machine_.secondsNow());
        report(when + printable(event.text) + " (line " + std::to_string(event.line) + ")");
    }
    std::visit(Overloaded{
                   [this](const script::Insert &a) { insert(a.chan, a.device); },
                   [this](const script::Remove &a) { machine_.exi().remove(a.chan); },
                   [this](const script::Source &a) { setSource(a.chan, a.spec); },
                   [this](const script::Button &a) {
                       if (sim::Microphone *mic = microphoneFor(a.chan, "button")) {
                           if (a.bits)
                               mic->pressButton(*a.bits);
                           else
                               mic->releaseButton();
                       }
                   },
                   [this](const script::Pad &a) {
                       if (a.down)
                           machine_.pads().press(a.port, a.buttons);
                       else
                           machine_.pads().release(a.port, a.buttons);
                   },
                   [this](const script::Start &) {
                       machine_.pads().tap(0, PAD_BUTTON_START);
                       // The tap only asks the program to leave, so the reason is recorded ahead
                       // for finish. If another end comes first, endRun overwrites it.
                       endReason_ = "START";
                   },
                   [this](const script::HoldLock &a) { machine_.exi().holdLock(a.chan, machine_.seconds(a.seconds)); },
                   [this](const script::Foreign &a) {
                       if (a.attach)
                           machine_.exi().foreignAttach(a.chan);
                       else
                           machine_.exi().foreignDetach(a.chan);
                   },
                   [this](const script::Fault &a) {
                       if (sim::Microphone *mic = microphoneFor(a.chan, "fault"))
                           mic->setFault(a.fault, a.on);
                   },
                   [this](const script::IdBit &a) {
                       if (sim::Microphone *mic = microphoneFor(a.chan, "id-bit"))
                           mic->setIdBit(a.on);
                   },
                   [this](const script::NoId &a) { machine_.exi().setIdUnreadable(a.chan, a.on); },
                   [this](const script::End &) { endRun("end"); },
               },
               event.action);
}

void Session::onRetrace()
{
    // Tested before the view, so that signals end headless runs too. The signal handler only sets
    // a flag, and this is where it is acted on.
    if (stopSignals_.requested())
        endRun("signal");
    if (!view_)
        return;
    // Keys are handled before drawing, so their effect shows in this same frame.
    for (const char key : view_->keysTyped())
        onKey(key);
    view_->draw(machine_.console().lines(), statusLine(), view_->keys() ? kKeyLines : kNoKeyLines);
    pacer_->atRetrace(machine_.now());
}

void Session::onKey(char key)
{
    sim::ExiBus &exi = machine_.exi();
    switch (key) {
    case 'a':
    case 'b': {
        const int chan = key - 'a';
        // Any device counts, so 'a' takes out the other device as well; a second press is needed
        // to put a microphone in its place.
        if (exi.device(chan))
            exi.remove(chan);
        else
            insert(chan, SlotDevice{SlotDevice::Kind::Microphone, 0});
        break;
    }
    case 'A':
    case 'B': {
        const int chan = key - 'A';
        if (exi.device(chan))
            exi.remove(chan);
        else
            sim::insertDevice(exi, chan, kOtherDeviceId);
        break;
    }
    case '1':
    case '2': {
        const int chan = key - '1';
        if (sim::Microphone *mic = microphoneFor(chan, "button")) {
            // A terminal reports no key releases, so each press toggles. The state is read from
            // the microphone itself, so the key also lets go of a button that the script pressed.
            if (buttonHeld(*mic))
                mic->releaseButton();
            else
                mic->pressButton(1);
        }
        break;
    }
    case 's':
    case 'S':
        machine_.pads().tap(0, PAD_BUTTON_START);
        endReason_ = "START";
        break;
    case 'q':
    case 'Q':
    case '\x03':  // Ctrl-C
    case '\x04':  // Ctrl-D
        // endRun does not return, so nothing falls through to the default.
        endRun("quit");
    default:
        break;
    }
}

// The microphone test must come before the ID, or a microphone would be shown as a plain device.
// The view's other device reads "device 01010000".
std::string Session::slotText(int chan)
{
    sim::ExiBus &exi = machine_.exi();
    const sim::ExiDevice *device = exi.device(chan);
    if (!device)
        return "empty";
    if (const sim::Microphone *mic = sim::microphoneIn(exi, chan))
        return buttonHeld(*mic) ? "mic, button held" : "mic";
    char text[32];
    std::snprintf(text, sizeof text, "device %08X", unsigned(device->id()));
    return text;
}

std::string Session::statusLine()
{
    char text[64];
    std::snprintf(text, sizeof text, " %.1f s", machine_.secondsNow());
    std::string line = std::string(text) + "   A: " + slotText(0) + "   B: " + slotText(1);
    // Age is measured in simulated time: a note made at 10.0 s is gone from 14.0 s on. lastNote_
    // itself is not cleared, only hidden.
    if (!lastNote_.empty() && machine_.now() - noteTime_ < machine_.seconds(kNoteSeconds))
        line += "   " + lastNote_;
    return line;
}

} // namespace runner
