// Values that options and script lines share: times, slots, devices, hex numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "microphone.h"

namespace runner {

// A mistake on the command line or in a script: reported before the program starts,
// exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a slot holds.
struct SlotDevice {
    enum class Kind { Empty, Microphone, Other };
    Kind kind = Kind::Empty;
    std::uint32_t id = 0;  // for Other
};

// Seconds of simulated time: a decimal number (digits, a point, an exponent; no sign,
// no hexadecimal, no inf or nan), not negative.
std::optional<double> parseSeconds(std::string_view text);
// The last whole second the simulated clock reaches: 64-bit ticks at this build's rate.
// A later time cannot be converted to ticks, so it is refused where it is read.
std::uint64_t clockLimitSeconds();
// Throws std::invalid_argument naming `text` and the limit when `seconds` lies beyond it.
void checkWithinClock(double seconds, std::string_view text);
// Hexadecimal, with or without 0x, no more than `max`.
std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max = 0xFFFFFFFFu);
// Decimal digits only; `overflow`, when given, is set when the digits are a number
// beyond 2^64 - 1.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, bool *overflow = nullptr);
std::optional<unsigned> parseDecimal(std::string_view text, unsigned min, unsigned max);
// A or B (either case): channel 0 or 1.
std::optional<int> parseSlot(std::string_view text);
// mic, empty or device:HEXID.
std::optional<SlotDevice> parseSlotDevice(std::string_view text);
// stall, ignore-writes, error-flag, drift, id-busy.
std::optional<sim::Microphone::Fault> parseFault(std::string_view text);

char slotName(int chan);

// Text the user wrote, made fit to quote in a message: control and other non-printable
// bytes as \xNN (a NUL or an escape sequence must neither cut the message short nor
// reach the terminal raw), a backslash doubled, and more than `limit` bytes cut with a
// mark saying how long the text was.
std::string printable(std::string_view text, std::size_t limit = 120);

} // namespace runner
