/*
 * Turns the command line into an Options and throws UsageError at the first problem. Arguments
 * walks argv and splits "--name=value"; parseOptions() matches the name and then asks for a value
 * or insists that there is none, so both spellings share one branch. A repeated option overwrites
 * its earlier value. Sound sources are stored as text in the loop and tried out after it, once the
 * seed is final.
 */
#include "options.h"

#include <cstdio>
#include <string_view>

#include "sound_source.h"
#include "wav_writer.h"

namespace runner {

namespace {

// One option at a time: its name, and its value from "--name=value" or the next word.
class Arguments {
public:
    Arguments(int argc, char **argv) : argc_(argc), argv_(argv) {}

    // Splits at the first '=' only, so "--source-a=wav:x=y.wav" keeps "wav:x=y.wav" as its value.
    // Words without a leading "--" stay whole, even with an '=' in them.
    bool next()
    {
        if (++index_ >= argc_)
            return false;
        const std::string_view word = argv_[index_];
        const auto equals = word.find('=');
        if (word.substr(0, 2) == "--" && equals != std::string_view::npos) {
            name_ = std::string(word.substr(0, equals));
            inlineValue_ = std::string(word.substr(equals + 1));
        } else {
            name_ = std::string(word);
            inlineValue_.reset();
        }
        return true;
    }

    const std::string &name() const { return name_; }

    // Without an inline value this consumes the next word and moves index_ past it, so call it
    // once per option. That word is taken even if it looks like an option: "--script --verbose"
    // names a file "--verbose". "--wav=" gives an empty value and does not reach for the next
    // word.
    std::string value()
    {
        if (inlineValue_)
            return *inlineValue_;
        if (index_ + 1 >= argc_)
            throw UsageError(name_ + ": a value is missing");
        return argv_[++index_];
    }

    // Flags must call this, or "--headless=no" would silently switch headless on.
    void noValue() const
    {
        if (inlineValue_)
            throw UsageError(name_ + ": takes no value");
    }

private:
    int argc_;
    char **argv_;
    // Starts on the program's name; the first next() moves to argv[1].
    int index_ = 0;
    std::string name_;
    std::optional<std::string> inlineValue_;
};

// The expected text completes the sentence "... is not ...", so pass a phrase such as "a sound
// source".
[[noreturn]] void bad(const std::string &option, const std::string &value, const std::string &expected)
{
    throw UsageError(option + ": '" + printable(value) + "' is not " + expected);
}

} // namespace

Options parseOptions(int argc, char **argv)
{
    Options o;
    Arguments args(argc, argv);
    while (args.next()) {
        const std::string name = args.name();
        if (name == "--headless") {
            args.noValue();
            o.headless = true;
        } else if (name == "--verbose") {
            args.noValue();
            o.verbose = true;
        } else if (name == "--help" || name == "-h") {
            args.noValue();
            // Parsing goes on, so a bad option after --help still throws.
            o.help = true;
        } else if (name == "--seconds") {
            const std::string v = args.value();
            const auto seconds = parseSeconds(v);
            if (!seconds || *seconds <= 0)
                bad(name, v, "a positive number of seconds");
            // A length the clock cannot hold is reported as std::invalid_argument; rethrowing it
            // as UsageError adds the option's name.
            try {
                checkWithinClock(*seconds, v);
            } catch (const std::invalid_argument &e) {
                throw UsageError(name + ": " + e.what());
            }
            o.seconds = *seconds;
        } else if (name == "--script") {
            o.script = args.value();
            // An empty name has to be refused here, because an empty string in Options stands for
            // an option that was not given.
            if (o.script.empty())
                throw UsageError(name + ": the file name is empty");
        } else if (name == "--slot-a" || name == "--slot-b") {
            const std::string v = args.value();
            const auto device = parseSlotDevice(v);
            if (!device)
                bad(name, v, "mic, empty or device:HEXID");
            o.slots[name == "--slot-a" ? 0 : 1] = *device;
        } else if (name == "--source-a" || name == "--source-b") {
            const std::string v = args.value();
            if (v.empty())
                bad(name, v, "a sound source");
            o.sources[name == "--source-a" ? 0 : 1] = v;
        } else if (name == "--wav") {
            o.wav = args.value();
            if (o.wav.empty())
                throw UsageError(name + ": the file name is empty");
            // Refused while parsing, so that a run does not get under way without the output it
            // was asked for.
            if (!sim::WavWriter::available())
                throw UsageError("--wav: audio output is not available in this build");
        } else if (name == "--screen") {
            o.screen = args.value();
            if (o.screen.empty())
                throw UsageError(name + ": the file name is empty");
        } else if (name == "--video") {
            const std::string v = args.value();
            // Compared as text, so "0480" is refused too.
            if (v != "480" && v != "528")
                bad(name, v, "480 or 528");
            o.videoLines = v == "480" ? 480 : 528;
        } else if (name == "--seed") {
            const std::string v = args.value();
            bool overflow = false;
            const auto seed = parseUnsigned(v, &overflow);
            // Tested before the missing result, so that a number beyond 64 bits is told its range
            // and not that it is no number.
            if (overflow)
                bad(name, v, "in the range 0 to 18446744073709551615");
            if (!seed)
                bad(name, v, "an unsigned whole number");
            o.seed = *seed;
        } else if (name == "--memory") {
            const std::string v = args.value();
            const auto bytes = parseUnsigned(v);
            // The message spells out the limit, 2^30 bytes, as text; keep it in step with
            // kUncachedOffset. Overflow is not told apart here: the one message covers it as well.
            if (!bytes || *bytes > sim::MainMemory::kUncachedOffset)
                bad(name, v, "a number of bytes up to 1073741824");
            o.memoryBytes = std::size_t(*bytes);
        } else if (name.substr(0, 1) == "-") {
            // Only the part before '=' is named here. An empty word has no leading dash and falls
            // to the branch below.
            throw UsageError(printable(name) + ": no such option");
        } else {
            throw UsageError("'" + printable(name) + "': the mic program takes options only");
        }
    }

    // Waits for the whole command line because --seed may follow the source: "--source-a noise
    // --seed 7" must be tried with seed 7. The parsed source itself is dropped; only success or
    // the error text matters. An empty spec leaves the microphone its own sound and is skipped.
    for (int chan = 0; chan < 2; ++chan) {
        if (o.sources[std::size_t(chan)].empty())
            continue;
        std::string error;
        if (!sim::SoundSource::parse(o.sources[std::size_t(chan)], o.seed, &error))
            throw UsageError(std::string(chan == 0 ? "--source-a" : "--source-b") + ": " + printable(error, 300));
    }
    return o;
}

// The defaults are written out as text, so a change to those in Options needs a change here too.
const char *usage()
{
    return "usage: mic [options]\n"
           "Runs the microphone monitor on the simulated console: in a terminal, a live view of\n"
           "its screen with keys for the slots and START; otherwise (or with --headless) as fast\n"
           "as the host allows.\n"
           "\n"
           "  --headless              no terminal view, no pacing to the wall clock\n"
           "  --seconds S             end the run after S simulated seconds\n"
           "  --script FILE           timed events, one per line: TIME ACTION ARGS\n"
           "  --slot-a DEV, --slot-b DEV\n"
           "                          in the slot at start: mic, empty (default) or device:HEXID\n"
           "  --source-a SRC, --source-b SRC\n"
           "                          what a microphone hears: tone:HZ[:AMPLITUDE] (default\n"
           "                          tone:440:0.5), silence, noise[:AMPLITUDE] or wav:FILE\n"
           "  --wav FILE              write the audio output (48,000 Hz, stereo, 16-bit)\n"
           "  --screen FILE           at the end, write the console's text, one line per row\n"
           "  --video 480|528         the preferred video mode (default 480)\n"
           "  --seed N                seed of noise sources (default 0)\n"
           "  --memory BYTES          the console's main memory, which the frame buffer and the\n"
           "                          program's heap share (default 25165824)\n"
           "  --verbose               report script events and the end of the run on stderr\n"
           "  --help                  this text\n"
           "\n"
           "Script actions: insert A|B mic, insert A|B device HEXID, remove A|B, source A|B SRC,\n"
           "button A|B down [BITS], button A|B up, pad PORT down|up HEX, start,\n"
           "hold-lock A|B SECONDS, foreign A|B attach|detach,\n"
           "fault A|B stall|ignore-writes|error-flag|drift|id-busy on|off,\n"
           "id-bit A|B on|off, no-id A|B on|off, end.\n"
           "'#' starts a comment.\n";
}

} // namespace runner
