// Timed events for a run: one per line, "TIME ACTION ARGS", TIME in simulated seconds
// from the start; '#' starts a comment. Events are kept in time order, lines of one
// time in the order of the file.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "values.h"

namespace runner::script {

struct Insert {
    int chan;
    SlotDevice device;  // a microphone or another device
};
struct Remove {
    int chan;
};
struct Source {
    int chan;
    std::string spec;
};
struct Button {
    int chan;
    std::optional<unsigned> bits;  // down with these bits; up when empty
};
struct Pad {
    int port;
    bool down;
    std::uint16_t buttons;
};
struct Start {};
struct HoldLock {
    int chan;
    double seconds;
};
struct Foreign {
    int chan;
    bool attach;
};
struct Fault {
    int chan;
    sim::Microphone::Fault fault;
    bool on;
};
struct IdBit {  // the microphone's status ID bit
    int chan;
    bool on;
};
struct NoId {  // EXI_GetID answers no ID for whatever is in the slot
    int chan;
    bool on;
};
struct End {};

using Action = std::variant<Insert, Remove, Source, Button, Pad, Start, HoldLock, Foreign, Fault, IdBit, NoId, End>;

struct Event {
    double time;
    int line;          // in the script file, from 1
    std::string text;  // the line as written, for messages
    Action action;
};

// Throws UsageError naming the file, the line number and the line. Sound sources are
// tried out with the given seed, so an unreadable WAV file is caught here.
std::vector<Event> parse(std::istream &in, const std::string &fileName, std::uint64_t seed);
std::vector<Event> load(const std::string &path, std::uint64_t seed);

} // namespace runner::script
