#include "console_stream.h"

#include <string_view>

#include "machine.h"
#include "text_console.h"

namespace sim {

ConsoleStream::ConsoleStream(Machine &machine, TextConsole &console) : machine_(machine), console_(console)
{
    cookie_io_functions_t functions{};
    functions.write = &ConsoleStream::writeCookie;
    stream_ = fopencookie(this, "w", functions);
    if (!stream_)
        return;
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    savedStdout_ = stdout;
    savedStderr_ = stderr;
    stdout = stream_;
    stderr = stream_;
}

ConsoleStream::~ConsoleStream()
{
    if (!stream_)
        return;
    machine_.removeObserver(observer_);
    stdout = savedStdout_;
    stderr = savedStderr_;
    std::fclose(stream_);
}

ssize_t ConsoleStream::writeCookie(void *cookie, const char *data, std::size_t length)
{
    return static_cast<ConsoleStream *>(cookie)->write(data, length);
}

ssize_t ConsoleStream::write(const char *data, std::size_t length)
{
    // The end of a run unwinds out of the program's main; it must not unwind through the
    // C library's printf, which holds the stream while it calls us. It is held back to
    // the next platform call the main thread makes outside the console.
    if (!charged_) {
        try {
            machine_.enterCall(Call::CON_Write);
        } catch (const ProgramExit &exit) {
            deferExit(exit.status);
        }
    }
    console_.write(std::string_view(data, length));
    return static_cast<ssize_t>(length);
}

// Watching every platform call costs every call something, so the watch is set only
// while an exit waits.
void ConsoleStream::deferExit(int status)
{
    deferredExit_ = status;
    if (observer_ >= 0)
        return;
    observer_ = machine_.addObserver([this](const CallInfo &info) {
        if (deferredExit_ && !info.inInterrupt && info.call != Call::CON_Write)
            rethrowDeferredExit();
    });
}

void ConsoleStream::rethrowDeferredExit()
{
    const int status = *deferredExit_;
    deferredExit_.reset();
    machine_.removeObserver(observer_);
    observer_ = -1;
    throw ProgramExit{status};
}

} // namespace sim
