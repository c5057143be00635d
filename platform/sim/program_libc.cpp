#include "program_libc.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "machine.h"

namespace {
class OutputCall {
public:
    explicit OutputCall(sim::TextConsole &console) : console_(console) { console_.beginOutputCall(); }
    ~OutputCall() { console_.endOutputCall(); }
    OutputCall(const OutputCall &) = delete;
    OutputCall &operator=(const OutputCall &) = delete;

private:
    sim::TextConsole &console_;
};

// Nearly every printf of the program is a cursor sequence and a text, plain %d and %s:
// written here they come out as the C library writes them, at a fraction of its cost.
// Anything else in the format, a null text or a text longer than `room` leaves it to
// the library (-1).
int formatPlain(char *out, std::size_t room, const char *format, va_list args)
{
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= room)
            return false;
        out[n++] = c;
        return true;
    };
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            if (!put(*p))
                return -1;
            continue;
        }
        ++p;
        if (*p == 'd') {
            const int value = va_arg(args, int);
            unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
            char digits[10];
            int k = 0;
            do {
                digits[k++] = char('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0 && !put('-'))
                return -1;
            while (k > 0) {
                if (!put(digits[--k]))
                    return -1;
            }
        } else if (*p == 's') {
            const char *text = va_arg(args, const char *);
            if (!text)
                return -1;
            for (; *text; ++text) {
                if (!put(*text))
                    return -1;
            }
        } else if (*p == '%') {
            if (!put('%'))
                return -1;
        } else {
            return -1;
        }
    }
    return int(n);
}
} // namespace

extern "C" {

void *korvel_program_malloc(size_t size) { return sim::Machine::current().heap().allocate(size); }

void *korvel_program_calloc(size_t count, size_t size)
{
    return sim::Machine::current().heap().allocateZeroed(count, size);
}

void korvel_program_free(void *block) { sim::Machine::current().heap().release(block); }

int korvel_program_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = korvel_program_vprintf(format, args);
    va_end(args);
    return written;
}

int korvel_program_vprintf(const char *format, va_list args)
{
    sim::TextConsole &console = sim::Machine::current().console();
    OutputCall call(console);
    // The call has been charged as one whatever the writes, so a text that fits is
    // formatted here and drawn whole, past the C library's unbuffered stream.
    if (console.ownsStandardOutput()) {
        char text[1024];
        va_list copy;
        va_copy(copy, args);
        int length = formatPlain(text, sizeof text, format, copy);
        va_end(copy);
        if (length < 0) {
            va_copy(copy, args);
            length = std::vsnprintf(text, sizeof text, format, copy);
            va_end(copy);
        }
        if (length >= 0 && length < int(sizeof text)) {
            console.write(std::string_view(text, std::size_t(length)));
            return length;
        }
    }
    return std::vfprintf(stdout, format, args);
}

int korvel_program_puts(const char *text)
{
    OutputCall call(sim::Machine::current().console());
    return std::puts(text);
}

int korvel_program_putchar(int c)
{
    OutputCall call(sim::Machine::current().console());
    return std::putchar(c);
}

} // extern "C"
