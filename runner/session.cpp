#include "session.h"

#include <cstdlib>
#include <unistd.h>

#include "exi_bus.h"
#include "microphone.h"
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

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Status bits 8-5 show the microphone's button while it is held.
bool buttonHeld(const sim::Microphone &mic) { return (mic.statusRegister() & 0x01E0) != 0; }

constexpr char kKeyLine[] = " a/b: mic in/out   A/B: other device in/out   1/2: mic button   s: START   q: quit ";

} // namespace

Session::Session(const Options &options, std::vector<script::Event> events, bool interactive)
    : options_(options), messages_(stderr), machine_(machineConfig(options)), sources_(options.sources)
{
    machine_.setExitHandler([this](int status) { finish(status); });
    if (!options_.wav.empty()) {
        std::string error;
        wav_ = sim::WavWriter::open(options_.wav, sim::AudioMixer::kOutputRate, 2, &error);
        if (!wav_)
            throw UsageError("--wav: " + error);
        machine_.audio().setOutput([this](const s16 *stereo, std::size_t frames) { wav_->write(stereo, frames); });
    }
    for (int chan = 0; chan < 2; ++chan)
        insert(chan, options_.slots[std::size_t(chan)]);
    for (script::Event &event : events)
        machine_.schedule(machine_.seconds(event.time), [this, event = std::move(event)] { apply(event); });
    if (options_.seconds)
        machine_.schedule(machine_.seconds(*options_.seconds), [this] { endRun("--seconds"); });
    if (interactive) {
        view_ = std::make_unique<TerminalView>(STDIN_FILENO, STDOUT_FILENO);
        pacer_.emplace(machine_.ticksPerSecond());
    }
    machine_.video().setRetraceHook([this] { onRetrace(); });
}

Session::~Session() = default;

void Session::finish(int status)
{
    if (finishing_)
        std::_Exit(status);
    finishing_ = true;
    if (view_)
        view_->restore();
    if (!options_.screen.empty()) {
        std::string error;
        if (!writeScreenFile(options_.screen, machine_.console().lines(), &error)) {
            std::fprintf(messages_, "mic: --screen: cannot write '%s': %s\n", options_.screen.c_str(), error.c_str());
            status = 1;
        }
    }
    if (wav_ && !wav_->close()) {
        std::fprintf(messages_, "mic: --wav: %s\n", wav_->error().c_str());
        status = 1;
    }
    if (options_.verbose)
        std::fprintf(messages_, "mic: end of run at %.3f s (%s)\n", machine_.secondsNow(), endReason_);
    if (!lastNote_.empty() && view_)
        std::fprintf(messages_, "mic: %s\n", lastNote_.c_str());
    std::fflush(nullptr);
    std::exit(status);
}

void Session::endRun(const char *reason)
{
    endReason_ = reason;
    machine_.exitProgram(0);
}

void Session::note(const std::string &message)
{
    char when[32];
    std::snprintf(when, sizeof when, "%.3f s: ", machine_.secondsNow());
    if (view_)
        lastNote_ = when + message;
    else
        std::fprintf(messages_, "mic: %s%s\n", when, message.c_str());
}

void Session::insert(int chan, const SlotDevice &device)
{
    switch (device.kind) {
    case SlotDevice::Kind::Empty:
        machine_.exi().remove(chan);
        break;
    case SlotDevice::Kind::Microphone:
        machine_.exi().insertMicrophone(chan);
        if (!sources_[std::size_t(chan)].empty())
            setSource(chan, sources_[std::size_t(chan)]);
        break;
    case SlotDevice::Kind::Other:
        machine_.exi().insertDevice(chan, device.id);
        break;
    }
}

void Session::setSource(int chan, const std::string &spec)
{
    sources_[std::size_t(chan)] = spec;
    sim::Microphone *mic = machine_.exi().microphone(chan);
    if (!mic)
        return;
    std::string error;
    auto source = sim::SoundSource::parse(spec, options_.seed + unsigned(chan), &error);
    if (source)
        mic->setSource(std::move(source));
    else
        note(error);
}

sim::Microphone *Session::microphoneFor(int chan, const char *action)
{
    sim::Microphone *mic = machine_.exi().microphone(chan);
    if (!mic)
        note(std::string(action) + " " + slotName(chan) + ": no microphone in slot " + slotName(chan));
    return mic;
}

void Session::apply(const script::Event &event)
{
    if (options_.verbose)
        std::fprintf(messages_, "mic: %.3f s: %s (line %d)\n", machine_.secondsNow(), event.text.c_str(), event.line);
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
                   [this](const script::End &) { endRun("end"); },
               },
               event.action);
}

void Session::onRetrace()
{
    if (stopSignals_.requested())
        endRun("signal");
    if (!view_)
        return;
    for (const char key : view_->keysTyped())
        onKey(key);
    const std::string status = statusLine();
    if (machine_.console().changes() != drawnChanges_ || status != drawnStatus_) {
        drawnChanges_ = machine_.console().changes();
        drawnStatus_ = status;
        view_->draw(machine_.console().lines(), status, kKeyLine);
    }
    pacer_->atRetrace(machine_.now());
}

void Session::onKey(char key)
{
    sim::ExiBus &exi = machine_.exi();
    switch (key) {
    case 'a':
    case 'b': {
        const int chan = key - 'a';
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
            exi.insertDevice(chan, kOtherDeviceId);
        break;
    }
    case '1':
    case '2': {
        const int chan = key - '1';
        if (sim::Microphone *mic = microphoneFor(chan, "button")) {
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
        endRun("quit");
    default:
        break;
    }
}

std::string Session::slotText(int chan)
{
    sim::ExiBus &exi = machine_.exi();
    const sim::ExiDevice *device = exi.device(chan);
    if (!device)
        return "empty";
    if (const sim::Microphone *mic = exi.microphone(chan))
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
    if (!lastNote_.empty())
        line += "   " + lastNote_;
    return line;
}

} // namespace runner
