// Standard output and standard error routed into the text console: one unbuffered
// custom stream takes the place of both while the console is set up, and the real
// streams come back when it goes.
#pragma once

#include <cstdio>
#include <optional>

namespace sim {

class Machine;
class TextConsole;

class ConsoleStream {
public:
    ConsoleStream(Machine &machine, TextConsole &console);
    ~ConsoleStream();
    ConsoleStream(const ConsoleStream &) = delete;
    ConsoleStream &operator=(const ConsoleStream &) = delete;

    bool open() const { return stream_ != nullptr; }
    std::FILE *file() const { return stream_; }
    // The streams that were standard output and standard error before this one.
    std::FILE *realStdout() const { return savedStdout_; }
    std::FILE *realStderr() const { return savedStderr_; }
    // While set, writes cost no platform call: the program's output call that makes them
    // has been charged as one already.
    void setCharged(bool charged) { charged_ = charged; }

private:
    static ssize_t writeCookie(void *cookie, const char *data, std::size_t length);
    ssize_t write(const char *data, std::size_t length);
    void deferExit(int status);
    void rethrowDeferredExit();

    Machine &machine_;
    TextConsole &console_;
    std::FILE *stream_ = nullptr;
    std::FILE *savedStdout_ = nullptr;
    std::FILE *savedStderr_ = nullptr;
    int observer_ = -1;
    std::optional<int> deferredExit_;
    bool charged_ = false;
};

} // namespace sim
