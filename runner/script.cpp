/*
 * Turns script text into events sorted by time. load opens the path and passes the stream to
 * parse, which strips each line, splits it into a Line of words and lets parseAction choose by the
 * second word. Failed checks on the words throw std::invalid_argument with the bare complaint, and
 * parse adds the file, line number and text in a UsageError. The first bad line stops the parse,
 * so a caller gets the whole script or nothing.
 */
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sound_source.h"

namespace runner::script {

namespace {

// Carriage returns count as blanks, because getline removes only the newline and a file with CRLF
// endings leaves one on each line.
std::string trim(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The words of one line and the checks on them; a failed check names what was wrong.
class Line {
public:
    explicit Line(const std::string &text)
    {
        std::istringstream in(text);
        for (std::string word; in >> word;)
            words_.push_back(word);
    }

    std::size_t size() const { return words_.size(); }
    // Not range-checked, so parseAction calls expectWords before it reads past the action word.
    const std::string &operator[](std::size_t i) const { return words_[i]; }

    // The counts include the time and the action: "2 remove A" is three words.
    void expectWords(std::size_t min, std::size_t max, const char *form) const
    {
        if (words_.size() < min || words_.size() > max)
            throw std::invalid_argument(std::string("expected: TIME ") + form);
    }

    int slot(std::size_t i) const
    {
        const auto chan = parseSlot(words_[i]);
        if (!chan)
            throw std::invalid_argument("'" + printable(words_[i]) + "' is not a slot (A or B)");
        return *chan;
    }

    // Collects the names while it compares, so a word that matches none is answered with the full
    // list, such as "is not down or up".
    template <typename T>
    T choose(std::size_t i, std::initializer_list<std::pair<const char *, T>> choices) const
    {
        std::string names;
        for (const auto &[name, value] : choices) {
            if (words_[i] == name)
                return value;
            names += names.empty() ? name : std::string(" or ") + name;
        }
        throw std::invalid_argument("'" + printable(words_[i]) + "' is not " + names);
    }

private:
    std::vector<std::string> words_;
};

// Needs at least two words, which parse checks first.
Action parseAction(const Line &w, std::uint64_t seed)
{
    const std::string &action = w[1];
    if (action == "insert") {
        w.expectWords(4, 5, "insert A|B mic, or TIME insert A|B device HEXID");
        const int chan = w.slot(2);
        // The count is tested again because four to five words also admits "mic" with a word too
        // many or "device" without its ID; both reach the throw below.
        if (w[3] == "mic" && w.size() == 4)
            return Insert{chan, SlotDevice{SlotDevice::Kind::Microphone, 0}};
        if (w[3] == "device" && w.size() == 5) {
            const auto id = parseHex(w[4]);
            if (!id)
                throw std::invalid_argument("'" + printable(w[4]) + "' is not a hexadecimal device ID");
            return Insert{chan, SlotDevice{SlotDevice::Kind::Other, *id}};
        }
        throw std::invalid_argument("expected: TIME insert A|B mic, or TIME insert A|B device HEXID");
    }
    if (action == "remove") {
        w.expectWords(3, 3, "remove A|B");
        return Remove{w.slot(2)};
    }
    if (action == "source") {
        w.expectWords(4, 4, "source A|B SRC");
        const int chan = w.slot(2);
        std::string error;
        // Only a trial: the parsed source is dropped and the event keeps the text, which
        // Session::setSource parses again, with the same seed sum, when the event is due.
        if (!sim::SoundSource::parse(w[3], seed + unsigned(chan), &error))
            throw std::invalid_argument(printable(error, 300));
        return Source{chan, w[3]};
    }
    if (action == "button") {
        w.expectWords(4, 5, "button A|B down [BITS], or TIME button A|B up");
        const int chan = w.slot(2);
        const bool down = w.choose<bool>(3, {{"down", true}, {"up", false}});
        // The range above allows a fifth word for "down"; "up" takes no bits, so its count is
        // checked again.
        if (!down) {
            w.expectWords(4, 4, "button A|B up");
            return Button{chan, std::nullopt};
        }
        unsigned bits = 1;
        if (w.size() == 5) {
            const auto value = parseDecimal(w[4], 1, 15);
            if (!value)
                throw std::invalid_argument("'" + printable(w[4]) + "' is not button bits from 1 to 15");
            bits = *value;
        }
        return Button{chan, bits};
    }
    if (action == "pad") {
        w.expectWords(5, 5, "pad PORT down|up HEX");
        const auto port = parseDecimal(w[2], 0, 3);
        if (!port)
            throw std::invalid_argument("'" + printable(w[2]) + "' is not a controller port from 0 to 3");
        const bool down = w.choose<bool>(3, {{"down", true}, {"up", false}});
        const auto buttons = parseHex(w[4], 0xFFFF);
        if (!buttons)
            throw std::invalid_argument("'" + printable(w[4]) + "' is not a hexadecimal button mask (START is 1000)");
        return Pad{int(*port), down, std::uint16_t(*buttons)};
    }
    if (action == "start") {
        w.expectWords(2, 2, "start");
        return Start{};
    }
    if (action == "hold-lock") {
        w.expectWords(4, 4, "hold-lock A|B SECONDS");
        const int chan = w.slot(2);
        const auto seconds = parseSeconds(w[3]);
        if (!seconds || *seconds <= 0)
            throw std::invalid_argument("'" + printable(w[3]) + "' is not a positive number of seconds");
        checkWithinClock(*seconds, w[3]);
        return HoldLock{chan, *seconds};
    }
    if (action == "foreign") {
        w.expectWords(4, 4, "foreign A|B attach|detach");
        // Braces evaluate left to right, so a bad slot is reported before a bad attach or detach.
        return Foreign{w.slot(2), w.choose<bool>(3, {{"attach", true}, {"detach", false}})};
    }
    if (action == "fault") {
        w.expectWords(5, 5, "fault A|B NAME on|off");
        const int chan = w.slot(2);
        const auto fault = parseFault(w[3]);
        if (!fault)
            throw std::invalid_argument("'" + printable(w[3]) + "' is not a fault (stall, ignore-writes, error-flag, drift or id-busy)");
        return Fault{chan, *fault, w.choose<bool>(4, {{"on", true}, {"off", false}})};
    }
    if (action == "id-bit") {
        w.expectWords(4, 4, "id-bit A|B on|off");
        return IdBit{w.slot(2), w.choose<bool>(3, {{"on", true}, {"off", false}})};
    }
    if (action == "no-id") {
        w.expectWords(4, 4, "no-id A|B on|off");
        return NoId{w.slot(2), w.choose<bool>(3, {{"on", true}, {"off", false}})};
    }
    if (action == "end") {
        w.expectWords(2, 2, "end");
        return End{};
    }
    throw std::invalid_argument("unknown action '" + printable(action) + "'");
}

} // namespace

std::vector<Event> parse(std::istream &in, const std::string &fileName, std::uint64_t seed)
{
    std::vector<Event> events;
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        // Counts blank and comment lines too, so the number matches what an editor shows.
        ++number;
        // Editors that save UTF-8 may put a byte order mark first.
        if (number == 1 && raw.starts_with("\xEF\xBB\xBF"))
            raw.erase(0, 3);
        // Without a '#', find gives npos and substr takes the whole line. A '#' inside a word also
        // cuts the line, so a source spec cannot contain one.
        const std::string text = trim(raw.substr(0, raw.find('#')));
        if (text.empty())
            continue;
        try {
            const Line words(text);
            const auto time = parseSeconds(words[0]);
            if (!time)
                throw std::invalid_argument("'" + printable(words[0]) + "' is not a time in seconds");
            checkWithinClock(*time, words[0]);
            if (words.size() < 2)
                throw std::invalid_argument("an action is missing");
            Action action = parseAction(words, seed);
            // The end of the hold must fit the clock as well: "5 hold-lock A 2" checks 7 and calls
            // it "5 + 2". Word 3 exists because parseAction required four words.
            if (const auto *hold = std::get_if<HoldLock>(&action))
                checkWithinClock(*time + hold->seconds, words[0] + " + " + words[3]);
            events.push_back(Event{*time, number, text, std::move(action)});
        } catch (const std::invalid_argument &e) {
            throw UsageError(printable(fileName) + ":" + std::to_string(number) + ": " + e.what() + ", in \"" +
                             printable(text) + "\"");
        }
    }
    // A read error ends the getline loop just as the end of the file does; only bad() tells them
    // apart.
    if (in.bad())
        throw UsageError(printable(fileName) + ": cannot be read");
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.time < b.time; });
    return events;
}

std::vector<Event> load(const std::string &path, std::uint64_t seed)
{
    std::error_code ec;
    // With ec given, a path that cannot be examined yields false instead of throwing, and the open
    // below reports it.
    if (std::filesystem::is_directory(path, ec))
        throw UsageError("--script: '" + printable(path) + "' is a directory");
    std::ifstream in(path);
    if (!in.is_open()) {
        // Saved before the message is built, since the calls that build it may change errno.
        const int reason = errno;
        throw UsageError("--script: cannot read '" + printable(path) + "': " + std::strerror(reason));
    }
    return parse(in, path, seed);
}

} // namespace runner::script
