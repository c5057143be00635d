/*
 * Turns text into numbers, slots, devices and faults, and makes raw text fit for messages. The
 * parsers answer a refusal with an empty optional and no message, so wording the error is left to
 * the caller; checkWithinClock instead throws, quoting the text through printable. parseDecimal
 * builds on parseUnsigned, and parseSlotDevice on parseHex.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "machine.h"

namespace runner {

std::optional<double> parseSeconds(std::string_view text)
{
    // strtod alone would take hexadecimal ("0x10" is 16), inf, nan and leading spaces.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.') ||
        text.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
        return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(s.c_str(), &end);
    // The end check refuses permitted characters in a wrong order: "1.5e" stops after "1.5" and
    // "1-2" after "1". A number too large for a double, such as "1e999", fails on errno.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

std::uint64_t clockLimitSeconds() { return UINT64_MAX / sim::kBuildTicksPerSecond; }

void checkWithinClock(double seconds, std::string_view text)
{
    if (seconds > double(clockLimitSeconds()))
        throw std::invalid_argument("'" + printable(text) + "' is beyond the simulated clock, which ends at " +
                                    std::to_string(clockLimitSeconds()) + " s in this build");
}

std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight digits fill 32 bits, so the shift below never loses any. Leading zeros count too:
    // "000000001" is refused.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value << 4 | std::uint32_t(digit);
    }
    if (value > max)
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, bool *overflow)
{
    if (overflow)
        *overflow = false;
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    bool tooBig = false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tests whether value * 10 + digit would pass UINT64_MAX without computing it. The scan
        // goes on after an overflow, so a later non-digit still makes the text malformed rather
        // than too big.
        if (value > (UINT64_MAX - digit) / 10)
            tooBig = true;
        else
            value = value * 10 + digit;
    }
    if (tooBig) {
        if (overflow)
            *overflow = true;
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> parseDecimal(std::string_view text, unsigned min, unsigned max)
{
    const auto value = parseUnsigned(text);
    if (!value || *value < min || *value > max)
        return std::nullopt;
    // The cast loses nothing, since the value is at most max, itself an unsigned.
    return unsigned(*value);
}

std::optional<int> parseSlot(std::string_view text)
{
    if (text == "A" || text == "a")
        return 0;
    if (text == "B" || text == "b")
        return 1;
    return std::nullopt;
}

std::optional<SlotDevice> parseSlotDevice(std::string_view text)
{
    if (text == "mic")
        return SlotDevice{SlotDevice::Kind::Microphone, 0};
    if (text == "empty")
        return SlotDevice{SlotDevice::Kind::Empty, 0};
    constexpr std::string_view prefix = "device:";
    if (text.substr(0, prefix.size()) == prefix) {
        // An id that parseHex refuses, an empty one included, falls through to the refusal below;
        // "device:1F" gives id 31.
        if (const auto id = parseHex(text.substr(prefix.size())))
            return SlotDevice{SlotDevice::Kind::Other, *id};
    }
    return std::nullopt;
}

std::optional<sim::Microphone::Fault> parseFault(std::string_view text)
{
    using Fault = sim::Microphone::Fault;
    if (text == "stall")
        return Fault::Stall;
    if (text == "ignore-writes")
        return Fault::IgnoreWrites;
    if (text == "error-flag")
        return Fault::ErrorFlag;
    if (text == "drift")
        return Fault::Drift;
    if (text == "id-busy")
        return Fault::IdBusy;
    return std::nullopt;
}

char slotName(int chan) { return chan == 0 ? 'A' : 'B'; }

std::string printable(std::string_view text, std::size_t limit)
{
    std::string out;
    // The limit counts bytes of the source, so escapes can make the result up to four times as
    // long.
    const std::string_view shown = text.substr(0, limit);
    for (const char c : shown) {
        // Where char is signed, a byte such as 0xC3 would be negative and widen to FFFFFFC3 in the
        // escape.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(byte));
            out += hex;
        } else {
            out += c;
        }
    }
    if (text.size() > shown.size())
        out += "... (" + std::to_string(text.size()) + " bytes in all)";
    return out;
}

} // namespace runner
