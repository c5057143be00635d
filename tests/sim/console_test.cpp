// The text console: its grid, the cursor and clear sequences, wrapping and scrolling,
// and standard output routed into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "korvel.h"
#include "machine.h"
#include "program.h"
#include "program_libc.h"

namespace {

// A console set up as start-up sets it up: 640 pixels wide, 8 x 16 cells.
class Console : public ::testing::Test {
protected:
    explicit Console(int lines = 480) : lines_(lines) {}
    void SetUp() override { CON_Init(pixels_.data(), 20, 64, 640, lines_, 640 * 2); }

    sim::TextConsole &console() { return m_.console(); }
    std::string row(int r) { return console().line(r); }
    // A row of spaces with `text` placed at `column`.
    static std::string rowWith(int column, const std::string &text)
    {
        std::string r(80, ' ');
        r.replace(std::size_t(column), text.size(), text);
        return r;
    }

    sim::Machine m_;
    int lines_;
    std::vector<unsigned char> pixels_ = std::vector<unsigned char>(640 * 528 * 2);
};

TEST(ConsoleGrid, SizeComesFromThePixelsInCellsOfEightBySixteen)
{
    struct Case {
        int width, height, columns, rows;
    };
    for (const Case c : {Case{640, 480, 80, 30}, Case{640, 528, 80, 33}, Case{644, 495, 80, 30}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        sim::Machine m;
        int cols = -1, rows = -1;
        CON_GetMetrics(&cols, &rows);
        EXPECT_EQ(cols, -1) << "no console yet: the counts are left alone";
        EXPECT_EQ(rows, -1);
        EXPECT_EQ(m.console().columns(), 0);
        EXPECT_TRUE(m.console().lines().empty());

        std::vector<unsigned char> pixels(std::size_t(c.width) * std::size_t(c.height) * 2);
        CON_Init(pixels.data(), 20, 64, c.width, c.height, c.width * 2);
        CON_GetMetrics(&cols, &rows);
        EXPECT_EQ(cols, c.columns);
        EXPECT_EQ(rows, c.rows);
        const std::vector<std::string> lines = m.console().lines();
        ASSERT_EQ(lines.size(), std::size_t(c.rows));
        for (const std::string &line : lines)
            EXPECT_EQ(line, std::string(std::size_t(c.columns), ' '));
        EXPECT_EQ(m.console().cursorRow(), 0);
        EXPECT_EQ(m.console().cursorColumn(), 0);
        EXPECT_EQ(m.console().stride(), c.width * 2);
    }
}

TEST_F(Console, CursorSequenceTakesTheRowFirstCountedFromZero)
{
    printf("\x1b[5;2Hready");
    EXPECT_EQ(row(5), rowWith(2, "ready"));
    EXPECT_EQ(row(2), std::string(80, ' '));
    EXPECT_EQ(console().cursorRow(), 5);
    EXPECT_EQ(console().cursorColumn(), 7);

    printf("\x1b[0;0H<");
    EXPECT_EQ(console().cell(0, 0), '<');
    printf("\x1b[H>");  // no numbers: the top-left cell
    EXPECT_EQ(console().cell(0, 0), '>');
}

TEST_F(Console, PositionsBeyondTheLastRowOrColumnAreClamped)
{
    struct Case {
        const char *sequence;
        int row, column;
    };
    for (const Case c : {Case{"\x1b[40;0H", 29, 0}, Case{"\x1b[29;0H", 29, 0}, Case{"\x1b[3;200H", 3, 79},
                         Case{"\x1b[3;79H", 3, 79}, Case{"\x1b[99999999;99999999H", 29, 79}}) {
        SCOPED_TRACE(c.sequence + 1);
        printf("\x1b[2J%s", c.sequence);
        EXPECT_EQ(console().cursorRow(), c.row);
        EXPECT_EQ(console().cursorColumn(), c.column);
    }
    printf("\x1b[2J\x1b[40;3H#");
    EXPECT_EQ(row(29), rowWith(3, "#"));
    printf("\x1b[2J\x1b[12;200H#");
    EXPECT_EQ(row(12), rowWith(79, "#"));
}

TEST_F(Console, TextReachingTheLastColumnGoesOnAtTheStartOfTheNextRow)
{
    printf("\x1b[4;78Hab");
    EXPECT_EQ(console().cursorRow(), 5) << "a character drawn in the last column moves the cursor on";
    EXPECT_EQ(console().cursorColumn(), 0);
    printf("cd");
    EXPECT_EQ(row(4), rowWith(78, "ab"));
    EXPECT_EQ(row(5), rowWith(0, "cd"));
    EXPECT_EQ(console().scrolls(), 0u);
}

TEST_F(Console, PassingTheLastRowScrollsEverythingUpOneRow)
{
    printf("\x1b[0;0Htop\x1b[1;0Hsecond\x1b[28;5Hlast but one");
    printf("\x1b[29;78Hxy");  // 'y' lands in the very last cell: the cursor passes the last row
    EXPECT_EQ(console().scrolls(), 1u);
    EXPECT_EQ(console().cursorRow(), 29);
    EXPECT_EQ(console().cursorColumn(), 0);
    EXPECT_EQ(row(0), rowWith(0, "second"));
    EXPECT_EQ(row(27), rowWith(5, "last but one"));
    EXPECT_EQ(row(28), rowWith(78, "xy"));
    EXPECT_EQ(row(29), std::string(80, ' ')) << "the bottom row comes in cleared";

    printf("z\n!");  // a newline in the last row scrolls too
    EXPECT_EQ(console().scrolls(), 2u);
    EXPECT_EQ(row(27), rowWith(78, "xy"));
    EXPECT_EQ(row(28), rowWith(0, "z"));
    EXPECT_EQ(row(29), rowWith(0, "!"));
}

TEST_F(Console, ClearSequenceEmptiesTheGridAndHomesTheCursor)
{
    printf("\x1b[3;3Hsomething\x1b[29;70Hmore");
    const std::uint64_t before = console().changes();
    printf("\x1b[2J");
    EXPECT_GT(console().changes(), before);
    for (const std::string &line : console().lines())
        EXPECT_EQ(line, std::string(80, ' '));
    EXPECT_EQ(console().cursorRow(), 0);
    EXPECT_EQ(console().cursorColumn(), 0);

    printf("\x1b[5;5H\x1b[1J\x1b[7mX");  // sequences it does not know change nothing but are not drawn
    EXPECT_EQ(row(5), rowWith(5, "X"));
}

TEST_F(Console, StandardOutputAndErrorDrawAtOnceAndComeBackWithTheMachine)
{
    EXPECT_TRUE(console().ownsStandardStreams());
    int writes = 0;
    const int observer = m_.addObserver([&](const sim::CallInfo &info) { writes += info.call == sim::Call::CON_Write; });
    std::printf("\x1b[1;0Hout");
    std::fprintf(stderr, "\x1b[2;0Herr");
    std::fputc('!', stdout);  // unbuffered: no flush needed, and one cursor for both
    m_.removeObserver(observer);
    EXPECT_EQ(row(1), rowWith(0, "out"));
    EXPECT_EQ(row(2), rowWith(0, "err!"));
    EXPECT_GE(writes, 3) << "every write to the console is a platform call";
}

TEST(ConsoleStreams, TheRealStreamsAreBackOnceTheMachineIsGone)
{
    std::FILE *const out = stdout;
    std::FILE *const err = stderr;
    {
        sim::Machine m;
        std::vector<unsigned char> pixels(640 * 480 * 2);
        CON_Init(pixels.data(), 20, 64, 640, 480, 1280);
        EXPECT_NE(stdout, out);
        EXPECT_NE(stderr, err);
        CON_Init(pixels.data(), 20, 64, 640, 480, 1280);  // a second set-up keeps the one stream
        printf("x");
        EXPECT_EQ(m.console().cell(0, 0), 'x');
    }
    EXPECT_EQ(stdout, out);
    EXPECT_EQ(stderr, err);
}

// The end of a run unwinds out of the program; when it comes due while the console is
// being written, it waits for the program's next platform call, so it never unwinds
// through the C library's printf.
TEST_F(Console, AnExitDueDuringAConsoleWriteWaitsForTheNextPlatformCall)
{
    m_.setCallCost(100);
    m_.scheduleIn(50, [this] { m_.exitProgram(7); });
    printf("\x1b[0;0Hwhole text");
    EXPECT_EQ(row(0), rowWith(0, "whole text"));
    try {
        PAD_ScanPads();
        ADD_FAILURE() << "the held-back exit did not come";
    } catch (const sim::ProgramExit &exit) {
        EXPECT_EQ(exit.status, 7);
    }
    EXPECT_EQ(m_.observers(), 0u) << "nothing watches the calls once the exit has come";
    EXPECT_NO_THROW(PAD_ScanPads()) << "the exit comes once";
}

// The program's output calls cost one platform call each, however long the text and
// however the C library cuts it into writes to the console.
TEST_F(Console, EachOutputCallOfTheProgramCostsOnePlatformCall)
{
    m_.setCallCost(100);
    const std::string longText(20000, 'x');
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const std::vector<Case> cases{
        {"a long printf", [&] { korvel_program_printf("\x1b[0;0H%s%s", longText.c_str(), longText.c_str()); }},
        {"printf of a short text", [] { korvel_program_printf("\x1b[2J%d", 5); }},
        {"puts", [&] { korvel_program_puts(longText.c_str()); }},
        {"putchar", [] { korvel_program_putchar('y'); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int writes = 0;
        const int observer =
            m_.addObserver([&](const sim::CallInfo &info) { writes += info.call == sim::Call::CON_Write; });
        const sim::Tick before = m_.now();
        c.call();
        m_.removeObserver(observer);
        EXPECT_EQ(writes, 1);
        EXPECT_EQ(m_.now() - before, 100u);
    }
    EXPECT_EQ(console().cursorColumn(), 1) << "puts ended its text with a new line, and the y followed";
}

// The program's printf draws the text the C library formats, whether the format is one
// of plain numbers and texts or has widths, flags and other conversions.
TEST_F(Console, ProgramPrintfDrawsTheTextTheLibraryFormats)
{
    struct Case {
        const char *what;
        std::function<void()> print;
        std::string text;
    };
    const std::vector<Case> cases{
        {"numbers", [] { korvel_program_printf("\x1b[2J\x1b[0;0H%d %d %d|%d", 0, 7, -45, INT_MIN); },
         "0 7 -45|-2147483648"},
        {"texts and a percent sign", [] { korvel_program_printf("\x1b[2J\x1b[0;0H%s|%s%%", "abc", ""); }, "abc|%"},
        {"the largest number", [] { korvel_program_printf("\x1b[2J\x1b[%d;%dH%d", 0, 3, INT_MAX); },
         "   2147483647"},
        {"widths, flags, hexadecimal and a character",
         [] { korvel_program_printf("\x1b[2J\x1b[0;0H%04X %5d %-3s|%c %ld", 0xBEEFu, 42, "x", 'q', -3L); },
         "BEEF    42 x  |q -3"},
        {"a conversion after plain ones", [] { korvel_program_printf("\x1b[2J\x1b[0;0H%d %s %02d", 1, "a", 5); },
         "1 a 05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.print();
        EXPECT_EQ(row(0), rowWith(0, c.text));
    }
}

// Whatever the cuts between writes, the grid ends the same: text runs across the last
// column and row, cursor sequences whole or split, with too many parameters, broken or
// unknown, tabs, backspaces and bytes that draw nothing.
TEST_F(Console, TheGridDoesNotDependOnHowTheBytesAreCutIntoWrites)
{
    const std::string wide(200, 'w');
    const std::vector<std::pair<const char *, std::string>> cases{
        {"text past the last column and row", "\x1b[29;70H" + wide + "end"},
        {"cursor sequences, clamped", "\x1b[3;4Habc\x1b[99;99Hz\x1b[;5Hq\x1b[7Hr"},
        {"more parameters than are kept", "\x1b[1;2;3;4;5;6;7;8;9;10Hx"},
        {"huge numbers", "\x1b[99999999999;3Hy"},
        {"clear and other sequences", "abc\x1b[2Jd\x1b[5mE\x1b[?25lF\x1b[1 qG"},
        {"broken sequences", "ab\x1b[1\n2Hc\x1bXd\x1b[3\x7f;4He"},
        {"controls", "a\tb\rc\bd\x7f\x01e\n\xe9\xff"},
        {"an escape at the very end", "\x1b[4;4Habc\x1b"},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::vector<std::vector<std::string>> grids;
        std::vector<std::pair<int, int>> cursors;
        for (std::size_t cut : {bytes.size(), std::size_t(1), std::size_t(2), std::size_t(7)}) {
            console().write("\x1b[2J");
            for (std::size_t at = 0; at < bytes.size(); at += cut)
                console().write(std::string_view(bytes).substr(at, cut));
            console().write("\x1b[0;0H");  // ends a sequence the bytes left open
            grids.push_back(console().lines());
            cursors.push_back({console().cursorRow(), console().cursorColumn()});
        }
        for (std::size_t i = 1; i < grids.size(); ++i) {
            EXPECT_EQ(grids[i], grids[0]) << "cut " << i;
            EXPECT_EQ(cursors[i], cursors[0]) << "cut " << i;
        }
    }
}

} // namespace
