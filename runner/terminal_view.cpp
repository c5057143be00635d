#include "terminal_view.h"

#ifdef MIC_HAVE_VIEW

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "values.h"

// Function-like macros such as erase() would clash with the standard library's names.
#define NCURSES_NOMACROS
#include <curses.h>

namespace runner {

namespace {

constexpr std::size_t kMessageRows = 3;

// What a fatal signal needs to give the terminal back. A signal handler can reach
// nothing else (curses is not safe there), so the terminal's modes from before the view
// and the strings that leave the view are kept where it can see them.
struct FatalRestore {
    volatile std::sig_atomic_t armed = 0;
    int fd = -1;
    bool haveModes = false;
    termios modes{};
    char leave[256]{};
    std::size_t leaveLength = 0;
};
FatalRestore g_fatal;

void appendCapability(const char *name)
{
    const char *value = tigetstr(name);
    if (!value || value == reinterpret_cast<const char *>(-1))
        return;
    const std::size_t length = std::strlen(value);
    if (g_fatal.leaveLength + length >= sizeof g_fatal.leave)
        return;
    std::memcpy(g_fatal.leave + g_fatal.leaveLength, value, length);
    g_fatal.leaveLength += length;
}

void onFatalSignal(int signal)
{
    restoreTerminalFromSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char cell(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F ? c : '?';
}

} // namespace

void restoreTerminalFromSignal()
{
    if (!g_fatal.armed)
        return;
    g_fatal.armed = 0;
    [[maybe_unused]] const ssize_t n = write(g_fatal.fd, g_fatal.leave, g_fatal.leaveLength);
    if (g_fatal.haveModes)
        tcsetattr(g_fatal.fd, TCSANOW, &g_fatal.modes);
}

struct TerminalView::State {
    SCREEN *screen = nullptr;
    std::FILE *out = nullptr;
    std::FILE *in = nullptr;
    bool keys = false;
    bool active = false;
    bool dirty = true;  // drawn afresh at the next draw, whatever it shows
    std::deque<std::string> messages;
    std::vector<std::string> drawnGrid;
    std::string drawnStatus;
    std::vector<std::string> drawnKeys;

    ~State()
    {
        if (screen)
            delscreen(screen);
        if (out)
            std::fclose(out);
        if (in)
            std::fclose(in);
    }

    void put(int row, const std::string &text, int width) const
    {
        std::string shown(text.substr(0, std::size_t(std::max(width, 0))));
        std::transform(shown.begin(), shown.end(), shown.begin(), cell);
        mvwaddnstr(stdscr, row, 0, shown.c_str(), int(shown.size()));
    }

    // Whatever follows an escape that curses did not know as a key: the rest of a
    // control sequence (ESC [ ... final, ESC O x) or the key pressed with Alt.
    void skipEscapeSequence() const
    {
        const int next = wgetch(stdscr);
        if (next == '[') {
            for (int c = wgetch(stdscr); c != ERR && !(c >= 0x40 && c <= 0x7E); c = wgetch(stdscr)) {
            }
        } else if (next == 'O') {
            wgetch(stdscr);
        }
    }
};

std::unique_ptr<TerminalView> TerminalView::open(std::string *error)
{
    const char *type = std::getenv("TERM");
    if (!type || !*type) {
        *error = "TERM is not set";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    // Files of their own: the console takes over the standard streams once it is set up.
    const int outFd = dup(STDOUT_FILENO);
    state->out = outFd >= 0 ? fdopen(outFd, "w") : nullptr;
    const int inFd = isatty(STDIN_FILENO) ? dup(STDIN_FILENO) : ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    state->in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
    state->keys = state->in != nullptr;
    if (!state->in)
        state->in = std::fopen("/dev/null", "r");
    if (!state->out || !state->in) {
        *error = std::string("cannot open the terminal: ") + std::strerror(errno);
        return nullptr;
    }
    g_fatal.fd = outFd;
    g_fatal.haveModes = tcgetattr(outFd, &g_fatal.modes) == 0;
    state->screen = newterm(type, state->out, state->in);
    if (!state->screen) {
        *error = "cannot drive a terminal of type '" + printable(type) + "'";
        return nullptr;
    }
    set_term(state->screen);
    // Keys one at a time, unechoed; Ctrl-C, Ctrl-\ and Ctrl-Z keep their signals.
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    leaveok(stdscr, TRUE);

    g_fatal.leaveLength = 0;
    for (const char *name : {"sgr0", "cnorm", "rmkx", "rmcup"})
        appendCapability(name);
    g_fatal.armed = 1;
    for (const int s : kFatalSignals)
        std::signal(s, onFatalSignal);
    state->active = true;
    return std::unique_ptr<TerminalView>(new TerminalView(std::move(state)));
}

TerminalView::TerminalView(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminalView::~TerminalView() { restore(); }

bool TerminalView::keys() const { return state_->keys; }

void TerminalView::restore()
{
    if (!state_->active)
        return;
    state_->active = false;
    g_fatal.armed = 0;
    for (const int s : kFatalSignals)
        std::signal(s, SIG_DFL);
    endwin();
    std::fflush(state_->out);
}

void TerminalView::message(const std::string &line)
{
    state_->messages.push_back(line);
    if (state_->messages.size() > kMessageRows)
        state_->messages.pop_front();
    state_->dirty = true;
}

void TerminalView::draw(const std::vector<std::string> &grid, const std::string &status,
                        const std::vector<std::string> &keyLines)
{
    State &s = *state_;
    if (!s.active)
        return;
    if (!s.dirty && grid == s.drawnGrid && status == s.drawnStatus && keyLines == s.drawnKeys)
        return;
    s.dirty = false;
    s.drawnGrid = grid;
    s.drawnStatus = status;
    s.drawnKeys = keyLines;

    int height = 0;
    int width = 0;
    getmaxyx(stdscr, height, width);
    const int messageRows = int(s.messages.size());
    // The key line, the status and the messages come first; the grid gets what is left.
    const int gridRows = std::clamp(height - 3 - messageRows, 0, int(grid.size()));
    const int columns = grid.empty() ? 80 : int(grid.front().size());

    werase(stdscr);
    int row = 0;
    for (int r = 0; r < gridRows; ++r)
        s.put(row++, grid[std::size_t(r)], width);
    wattron(stdscr, A_DIM);
    s.put(row++, std::string(std::size_t(columns), '-'), width);
    wattroff(stdscr, A_DIM);
    s.put(row++, status, width);
    for (const std::string &message : s.messages)
        s.put(row++, message, width);
    std::string keys = keyLines.empty() ? std::string() : keyLines.back();
    for (const std::string &line : keyLines) {
        if (int(line.size()) <= width) {
            keys = line;
            break;
        }
    }
    wattron(stdscr, A_REVERSE);
    s.put(std::min(row, height - 1), keys, width);
    wattroff(stdscr, A_REVERSE);
    wnoutrefresh(stdscr);
    doupdate();
}

std::string TerminalView::keysTyped()
{
    std::string keys;
    State &s = *state_;
    if (!s.active || !s.keys)
        return keys;
    for (int c = wgetch(stdscr); c != ERR; c = wgetch(stdscr)) {
        if (c == KEY_RESIZE)
            s.dirty = true;
        else if (c == 27)
            s.skipEscapeSequence();
        else if (c >= 0 && c < 256)
            keys += char(c);
    }
    return keys;
}

} // namespace runner

#else // no view in this build

namespace runner {

struct TerminalView::State {};

void restoreTerminalFromSignal() {}

std::unique_ptr<TerminalView> TerminalView::open(std::string *error)
{
    *error = "this build has no live view (no curses)";
    return nullptr;
}

TerminalView::TerminalView(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalView::~TerminalView() = default;
bool TerminalView::keys() const { return false; }
void TerminalView::draw(const std::vector<std::string> &, const std::string &, const std::vector<std::string> &) {}
std::string TerminalView::keysTyped() { return {}; }
void TerminalView::message(const std::string &) {}
void TerminalView::restore() {}

} // namespace runner

#endif
