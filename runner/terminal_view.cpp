#include "terminal_view.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace runner {

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What a fatal signal needs to give the terminal back. A signal handler can reach
// nothing else, so this one view's terminal state is kept where it can see it.
struct FatalRestore {
    volatile sig_atomic_t armed = 0;
    int in = -1;
    int out = -1;
    bool raw = false;
    termios saved{};
};
FatalRestore g_fatal;

void restoreFromSignal(int signal)
{
    if (g_fatal.armed) {
        g_fatal.armed = 0;
        if (g_fatal.raw)
            tcsetattr(g_fatal.in, TCSANOW, &g_fatal.saved);
        [[maybe_unused]] const ssize_t n = write(g_fatal.out, kLeave, sizeof kLeave - 1);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

} // namespace

TerminalView::TerminalView(int inputFd, int outputFd) : in_(inputFd), out_(outputFd)
{
    if (isatty(in_) && tcgetattr(in_, &saved_) == 0) {
        termios raw = saved_;
        // Keys one at a time, unechoed; Ctrl-C arrives as a key, so the run ends cleanly.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        rawInput_ = tcsetattr(in_, TCSANOW, &raw) == 0;
    }
    g_fatal.in = in_;
    g_fatal.out = out_;
    g_fatal.raw = rawInput_;
    g_fatal.saved = saved_;
    g_fatal.armed = 1;
    for (const int s : kFatalSignals)
        std::signal(s, restoreFromSignal);
    active_ = true;
    put(kEnter);
}

TerminalView::~TerminalView() { restore(); }

void TerminalView::restore()
{
    if (!active_)
        return;
    active_ = false;
    g_fatal.armed = 0;
    put(kLeave);
    if (rawInput_)
        tcsetattr(in_, TCSANOW, &saved_);
}

void TerminalView::put(const std::string &text) const
{
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(out_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= std::size_t(n);
    }
}

void TerminalView::draw(const std::vector<std::string> &grid, const std::string &status, const std::string &keys)
{
    if (!active_)
        return;
    winsize size{};
    int width = 200;
    int height = 100;
    if (ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        width = size.ws_col;
        height = size.ws_row;
    }
    auto clip = [width](const std::string &s) { return s.substr(0, std::size_t(width)); };

    const int columns = grid.empty() ? 80 : int(grid.front().size());
    const int gridRows = std::min(int(grid.size()), std::max(0, height - 3));
    std::string frame = "\x1b[H";
    for (int r = 0; r < gridRows; ++r)
        frame += clip(grid[std::size_t(r)]) + "\x1b[K\r\n";
    frame += "\x1b[2m" + clip(std::string(std::size_t(columns), '-')) + "\x1b[0m\x1b[K\r\n";
    frame += clip(status) + "\x1b[K\r\n";
    frame += "\x1b[7m" + clip(keys) + "\x1b[0m\x1b[K\x1b[J";
    if (frame == lastFrame_)
        return;
    lastFrame_ = frame;
    put(frame);
}

std::string TerminalView::keysTyped()
{
    std::string keys;
    if (!rawInput_ || !active_)
        return keys;
    pollfd p{in_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char buffer[64];
        const ssize_t n = read(in_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        keys.append(buffer, std::size_t(n));
    }
    return keys;
}

} // namespace runner
