// The mic program's live view, driven in a pseudo-terminal as a user at a keyboard would:
// keys typed, signals sent, a stop and a continue, and the terminal as the program leaves
// it. The program runs under a small job-control shell of the test's own (it puts the
// program in the foreground, takes the terminal back at a stop and continues it at
// once), and draws for a terminal description that can only place the cursor and write,
// so that the test's screen follows all it draws. Every wait is bounded and ends on what
// the screen or the shell shows, not on time.
#include <gtest/gtest.h>

#include <pty.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifndef MIC_TEST_PATIENCE
#define MIC_TEST_PATIENCE 60
#endif

namespace {

constexpr auto kPatience = std::chrono::seconds(MIC_TEST_PATIENCE);

// The screen of the test's terminal: two grids (the normal screen and the alternate one)
// and the modes the program can set.
class Screen {
public:
    Screen(int columns, int rows) : columns_(columns), rows_(rows), normal_(blank()), alternate_(blank()) {}

    void feed(const std::string &bytes)
    {
        for (const char c : bytes)
            feed(c);
    }

    bool alternate() const { return inAlternate_; }
    bool cursorVisible() const { return cursorVisible_; }
    bool keypadTransmit() const { return keypad_; }
    const std::vector<std::string> &rows() const { return inAlternate_ ? alternate_ : normal_; }
    // A sequence the terminal does not know: the test's screen would go wrong from there.
    const std::string &unknown() const { return unknown_; }

    std::optional<std::string> rowWith(const std::string &text) const
    {
        for (const std::string &row : rows())
            if (row.find(text) != std::string::npos)
                return row;
        return std::nullopt;
    }

    std::string text() const
    {
        std::string all;
        for (const std::string &row : rows())
            all += row + "\n";
        return all;
    }

private:
    std::vector<std::string> blank() const
    {
        return std::vector<std::string>(std::size_t(rows_), std::string(std::size_t(columns_), ' '));
    }
    std::vector<std::string> &grid() { return inAlternate_ ? alternate_ : normal_; }

    void feed(char c)
    {
        if (!sequence_.empty()) {
            sequence_ += c;
            const bool csi = sequence_.size() >= 2 && sequence_[1] == '[';
            if (sequence_.size() == 2 && !csi) {
                if (c == '=' || c == '>')
                    keypad_ = c == '=';
                else
                    unknown_ += sequence_;
                sequence_.clear();
            } else if (csi && sequence_.size() > 2 && c >= 0x40 && c <= 0x7E) {
                control(sequence_.substr(2, sequence_.size() - 3), c);
                sequence_.clear();
            }
            return;
        }
        switch (c) {
        case '\x1b':
            sequence_ = c;
            break;
        case '\r':
            column_ = 0;
            break;
        case '\n':
            row_ = std::min(row_ + 1, rows_ - 1);
            break;
        case '\a':
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                unknown_ += c;
            } else {
                grid()[std::size_t(row_)][std::size_t(column_)] = c;
                column_ = std::min(column_ + 1, columns_ - 1);
            }
        }
    }

    void control(const std::string &parameters, char final)
    {
        if (final == 'H') {
            int row = 1, column = 1;
            if (!parameters.empty())
                std::sscanf(parameters.c_str(), "%d;%d", &row, &column);
            row_ = std::clamp(row - 1, 0, rows_ - 1);
            column_ = std::clamp(column - 1, 0, columns_ - 1);
        } else if (final == 'J' && parameters == "2") {
            grid() = blank();
        } else if (final == 'K' && parameters.empty()) {
            std::string &line = grid()[std::size_t(row_)];
            std::fill(line.begin() + column_, line.end(), ' ');
        } else if (final == 'm') {
        } else if ((final == 'h' || final == 'l') && parameters == "?1049") {
            inAlternate_ = final == 'h';
            if (inAlternate_)
                alternate_ = blank();
        } else if ((final == 'h' || final == 'l') && parameters == "?25") {
            cursorVisible_ = final == 'h';
        } else if ((final == 'h' || final == 'l') && parameters == "?1") {
        } else {
            unknown_ += "\\e[" + parameters + final;
        }
    }

    int columns_;
    int rows_;
    std::vector<std::string> normal_;
    std::vector<std::string> alternate_;
    int row_ = 0;
    int column_ = 0;
    bool inAlternate_ = false;
    bool cursorVisible_ = true;
    bool keypad_ = false;
    std::string sequence_;
    std::string unknown_;
};

// What the shell saw of the program's end.
struct Ending {
    int exitStatus = -1;
    int signal = 0;
    bool modesRestored = false;
};

// Written straight to the terminal: the test's own buffered output must not follow.
template <typename... A>
void say(const char *format, A... args)
{
    char line[128];
    const int n = std::snprintf(line, sizeof line, format, args...);
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, std::size_t(n));
}

// The child side of forkpty: a shell that runs one job in the foreground.
[[noreturn]] void runShell(const std::vector<std::string> &args, bool stdinFromNull)
{
    std::signal(SIGTTOU, SIG_IGN);
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    int go[2];
    if (pipe(go) != 0)
        _exit(120);
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        char ready;
        close(go[1]);
        if (read(go[0], &ready, 1) != 1)
            _exit(121);
        std::signal(SIGTTOU, SIG_DFL);
        if (stdinFromNull) {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            close(null);
        }
        setenv("TERM", "mic-view-test", 1);
        setenv("TERMINFO", MIC_TEST_TERMINFO, 1);
        unsetenv("LINES");
        unsetenv("COLUMNS");
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(MIC_PROGRAM));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(MIC_PROGRAM, argv.data());
        _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    say("[shell: job %d]\r\n", int(job));
    close(go[0]);
    [[maybe_unused]] const ssize_t n = write(go[1], "g", 1);
    int status = 0;
    for (;;) {
        if (waitpid(job, &status, WUNTRACED) < 0)
            _exit(122);
        if (!WIFSTOPPED(status))
            break;
        // As a shell does at a stop: the terminal back to itself with its own modes, and
        // then, as `fg` would, to the job again.
        tcsetpgrp(STDIN_FILENO, getpgrp());
        tcsetattr(STDIN_FILENO, TCSADRAIN, &before);
        say("[shell: stopped]\r\n");
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
        say("[shell: continued]\r\n");
    }
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    const bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                      before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag &&
                      std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    say("[shell: exit %d signal %d modes %s]\r\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        WIFSIGNALED(status) ? WTERMSIG(status) : 0, same ? "restored" : "changed");
    _exit(0);
}

// The mic program in a terminal of `columns` x `rows`, under the shell.
class Terminal {
public:
    Terminal(const std::vector<std::string> &args, int columns = 100, int rows = 40, bool stdinFromNull = false)
        : screen_(columns, rows)
    {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        shell_ = forkpty(&master_, nullptr, nullptr, &size);
        if (shell_ == 0)
            runShell(args, stdinFromNull);
    }

    ~Terminal()
    {
        if (shell_ > 0 && !reaped_) {
            kill(shell_, SIGKILL);
            if (job_ > 0)
                kill(-job_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }

    bool started() const { return shell_ > 0; }
    const Screen &screen() const { return screen_; }
    const std::string &output() const { return output_; }

    // Reads the terminal until `done` holds, the terminal closes or patience runs out.
    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds patience = kPatience)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_)
                return done();
            pollfd p{master_, POLLIN, 0};
            const int ready = poll(&p, 1, int(std::min<long long>(left.count(), 200)));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0)
                readSome();
        }
        return true;
    }

    bool waitForRow(const std::string &text)
    {
        return waitUntil([&] { return screen_.alternate() && screen_.rowWith(text).has_value(); });
    }

    bool waitForOutput(const std::string &text, std::size_t from = 0)
    {
        return waitUntil([&] { return output_.find(text, from) != std::string::npos; });
    }

    void type(const std::string &bytes)
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // The program's process (the shell names it first).
    pid_t job()
    {
        if (job_ <= 0 && waitUntil([&] {
                const std::size_t at = output_.find("[shell: job ");
                return at != std::string::npos && output_.find(']', at) != std::string::npos;
            }))
            std::sscanf(output_.c_str() + output_.find("[shell: job "), "[shell: job %d]", &job_);
        return job_;
    }

    // Reads to the shell's report of the program's end.
    std::optional<Ending> ending()
    {
        if (!waitForOutput("[shell: exit "))
            return std::nullopt;
        waitUntil([&] { return closed_; });
        waitpid(shell_, nullptr, 0);
        reaped_ = true;
        Ending e;
        char modes[16] = {};
        const char *report = output_.c_str() + output_.rfind("[shell: exit ");
        if (std::sscanf(report, "[shell: exit %d signal %d modes %15[a-z]", &e.exitStatus, &e.signal, modes) != 3)
            return std::nullopt;
        e.modesRestored = std::string(modes) == "restored";
        return e;
    }

private:
    void readSome()
    {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            closed_ = true;  // EIO: every process of the terminal has closed it
            return;
        }
        const std::string bytes(buffer, std::size_t(n));
        output_ += bytes;
        screen_.feed(bytes);
    }

    int master_ = -1;
    pid_t shell_ = -1;
    int job_ = -1;
    bool reaped_ = false;
    bool closed_ = false;
    std::string output_;
    Screen screen_;
};

// The terminal as the program found it: the normal screen, the cursor shown, the keypad
// back in its own mode, every terminal mode as before.
void expectGivenBack(Terminal &terminal, int exitStatus)
{
    const std::optional<Ending> ending = terminal.ending();
    ASSERT_TRUE(ending) << "the shell did not report the end:\n" << terminal.output();
    EXPECT_EQ(ending->signal, 0);
    EXPECT_EQ(ending->exitStatus, exitStatus);
    EXPECT_TRUE(ending->modesRestored);
    EXPECT_FALSE(terminal.screen().alternate()) << "the alternate screen is still on";
    EXPECT_TRUE(terminal.screen().cursorVisible()) << "the cursor is still hidden";
    EXPECT_FALSE(terminal.screen().keypadTransmit()) << "the keypad is still in the program's mode";
    EXPECT_EQ(terminal.screen().unknown(), "") << "sequences this terminal does not have";
}

const char kBothEmpty[] = "A: empty   B: empty";

TEST(LiveView, CursorAndFunctionKeysChangeNothing)
{
    Terminal terminal({});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitForRow(kBothEmpty)) << terminal.screen().text();
    // Up and Down as the terminal description has them and in the other common form
    // (which, read byte by byte, would end in 'A' and 'B'), Ctrl-Up, F1; then a key.
    terminal.type("\x1bOA\x1bOB\x1b[A\x1b[B\x1b[1;5A\x1bOP");
    terminal.type("b");
    ASSERT_TRUE(terminal.waitForRow("A: empty   B: mic")) << terminal.screen().text();
    EXPECT_FALSE(terminal.screen().rowWith("device 0")) << terminal.screen().text();
    terminal.type("q");
    expectGivenBack(terminal, 0);
}

// Each way of ending the run gives the terminal back.
struct Leaving {
    const char *name;
    const char *keys;  // typed, or
    int signal;        // sent to the program
};

class LiveViewEnd : public ::testing::TestWithParam<Leaving> {};

TEST_P(LiveViewEnd, GivesTheTerminalBack)
{
    Terminal terminal({});
    ASSERT_TRUE(terminal.started());
    ASSERT_GT(terminal.job(), 0);
    ASSERT_TRUE(terminal.waitForRow(kBothEmpty)) << terminal.screen().text();
    if (GetParam().signal != 0)
        kill(terminal.job(), GetParam().signal);
    else
        terminal.type(GetParam().keys);
    expectGivenBack(terminal, 0);
}

void PrintTo(const Leaving &leaving, std::ostream *out) { *out << leaving.name; }

INSTANTIATE_TEST_SUITE_P(Ways, LiveViewEnd,
                         ::testing::Values(Leaving{"KeyQ", "q", 0}, Leaving{"CtrlC", "\x03", 0},
                                           Leaving{"CtrlBackslash", "\x1c", 0}, Leaving{"SigTerm", "", SIGTERM},
                                           Leaving{"SigQuit", "", SIGQUIT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LiveView, KeysStillWorkAfterAStopAndAContinue)
{
    Terminal terminal({});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitForRow(kBothEmpty)) << terminal.screen().text();
    // Ctrl-Z. Curses ignores the stop while it writes to the terminal, so one that comes
    // then (the test types as soon as it sees the screen) is lost, as it would be for a
    // user: typed again until the program stops.
    bool stopped = false;
    for (int tries = 0; tries < 100 && !stopped; ++tries) {
        terminal.type("\x1a");
        stopped = terminal.waitUntil([&] { return terminal.output().find("[shell: stopped]") != std::string::npos; },
                                     std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(stopped) << terminal.output();
    ASSERT_TRUE(terminal.waitForOutput("[shell: continued]")) << terminal.output();
    const std::size_t continued = terminal.output().find("[shell: continued]");
    // Back in the view, and a key is taken at once, without an Enter after it.
    ASSERT_TRUE(terminal.waitUntil([&] {
        return terminal.output().find("\x1b[?1049h", continued) != std::string::npos &&
               terminal.screen().rowWith(kBothEmpty).has_value();
    })) << terminal.screen().text();
    terminal.type("a");
    ASSERT_TRUE(terminal.waitForRow("A: mic   B: empty")) << terminal.screen().text();
    terminal.type("q");
    expectGivenBack(terminal, 0);
}

TEST(LiveView, VerboseEventsShowInTheView)
{
    char script[] = "/tmp/mic-live-view-XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    const std::string text = "0.3 insert A mic\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    Terminal terminal({"--verbose", "--script", script});
    ASSERT_TRUE(terminal.started());
    const bool shown = terminal.waitForRow("0.300 s: 0.3 insert A mic (line 1)");
    unlink(script);
    ASSERT_TRUE(shown) << terminal.screen().text();
    terminal.type("q");
    expectGivenBack(terminal, 0);
}

TEST(LiveView, KeyLineOfANarrowTerminalStillShowsHowToQuit)
{
    Terminal terminal({}, 40, 40);
    ASSERT_TRUE(terminal.started());
    // The longest key line that fits 40 columns, not the first one cut short.
    ASSERT_TRUE(terminal.waitForRow(" a b A B 1 2 s  q: quit ")) << terminal.screen().text();
    terminal.type("q");
    expectGivenBack(terminal, 0);
}

TEST(LiveView, KeysComeFromTheTerminalWhenStandardInputIsNotOne)
{
    Terminal terminal({}, 100, 40, true);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitForRow(kBothEmpty)) << terminal.screen().text();
    terminal.type("b");
    ASSERT_TRUE(terminal.waitForRow("A: empty   B: mic")) << terminal.screen().text();
    terminal.type("q");
    expectGivenBack(terminal, 0);
}

} // namespace
