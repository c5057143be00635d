// The application's console helpers on the platform's console: text placed by cell,
// percent signs shown as formatted, long texts cut to the helper's buffer, and rows
// blanked without wrapping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConsoleHelper.h"
#include "korvel.h"
#include "machine.h"
#include "program.h"

namespace {

// Each test runs once per screen height, with a fresh machine and a console set up over its own
// pixel memory; the expectations then compare whole 80-character rows.
class Helpers : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { CON_Init(pixels_.data(), 20, 64, 640, GetParam(), 1280); }

    sim::TextConsole &console() { return m_.console(); }
    std::string row(int r) { return console().line(r); }
    // Builds the full expected row, so a comparison also catches stray characters outside the
    // text. The text must end by column 80: replace() would lengthen the string beyond that, and
    // no row could match it.
    static std::string rowWith(int column, const std::string &text, char fill = ' ')
    {
        std::string r(80, fill);
        r.replace(std::size_t(column), text.size(), text);
        return r;
    }

    sim::Machine m_;
    // Sized for the taller parameter: 528 lines of 1280 bytes, the stride given to CON_Init, so
    // the 480-line case fits as well.
    std::vector<unsigned char> pixels_ = std::vector<unsigned char>(640 * 528 * 2);
};

TEST_P(Helpers, PrintfPlacesTheTextAtColumnAndRow)
{
    CON_Printf(2, 5, "ready");
    EXPECT_EQ(row(5), rowWith(2, "ready"));
    EXPECT_EQ(row(2), std::string(80, ' ')) << "the row comes first in the sequence";
    CON_Printf(70, 1, "%d:%s", 42, "x");
    EXPECT_EQ(row(1), rowWith(70, "42:x"));
}

TEST_P(Helpers, PrintfShowsAPercentSignOnceExactlyAsFormatted)
{
    CON_Printf(0, 0, "100%% done");
    // The argument carries conversions of its own, which would be interpreted if the formatted
    // result were used as a format a second time.
    CON_Printf(0, 1, "%s", "50% %d %s %n");
    EXPECT_EQ(row(0), rowWith(0, "100% done"));
    EXPECT_EQ(row(1), rowWith(0, "50% %d %s %n"));
}

TEST_P(Helpers, PrintfCutsATextLongerThanItsBufferTo254Characters)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += char('a' + i % 26);
    for (const bool asArgument : {true, false}) {
        SCOPED_TRACE(asArgument ? "through %s" : "as the format itself");
        // Without this the second pass could succeed on the text the first one left behind.
        CON_Clear();
        if (asArgument)
            CON_Printf(0, 0, "%s", text.c_str());
        else
            CON_Printf(0, 0, text.c_str());
        // 254 characters fill three rows of 80 and 14 cells of a fourth. As 80 is no multiple of
        // 26, the rows start with different letters (a, c, e, g), so a swapped or repeated row
        // shows.
        EXPECT_EQ(row(0), text.substr(0, 80));
        EXPECT_EQ(row(1), text.substr(80, 80));
        EXPECT_EQ(row(2), text.substr(160, 80));
        EXPECT_EQ(row(3), rowWith(0, text.substr(240, 14)));
        EXPECT_EQ(console().cursorRow(), 3);
        EXPECT_EQ(console().cursorColumn(), 14);
    }
}

TEST_P(Helpers, BlankRowWritesOneSpaceLessThanTheColumnsAndStaysInItsRow)
{
    CON_Printf(0, 6, "above");
    CON_Printf(0, 7, "%s", std::string(80, 'x').c_str());
    CON_BlankRow(7);
    EXPECT_EQ(row(7), rowWith(0, std::string(79, ' '), 'x')) << "column 79 keeps what it showed";
    EXPECT_EQ(row(6), rowWith(0, "above"));
    EXPECT_EQ(console().cursorRow(), 7);
    EXPECT_EQ(console().cursorColumn(), 79);

    // In the last row a wrap would scroll the whole screen; blanking never wraps.
    const int last = console().rows() - 1;
    CON_Printf(0, last - 1, "above");
    // Only 79 characters this time, so column 79 is still blank and the whole row is expected
    // empty afterwards, unlike row 7 above.
    CON_Printf(0, last, "%s", std::string(79, 'x').c_str());
    CON_BlankRow(last);
    EXPECT_EQ(console().scrolls(), 0u);
    EXPECT_EQ(row(last), std::string(80, ' '));
    EXPECT_EQ(row(last - 1), rowWith(0, "above"));
    EXPECT_EQ(console().cursorRow(), last);
    EXPECT_EQ(console().cursorColumn(), 79);
}

TEST_P(Helpers, ClearEmptiesTheConsoleAndHomesTheCursor)
{
    CON_Printf(10, 10, "text");
    CON_Clear();
    for (const std::string &line : console().lines())
        EXPECT_EQ(line, std::string(80, ' '));
    EXPECT_EQ(console().cursorRow(), 0);
    EXPECT_EQ(console().cursorColumn(), 0);
}

INSTANTIATE_TEST_SUITE_P(Console, Helpers, ::testing::Values(480, 528),
                         [](const auto &info) { return std::to_string(info.param) + "Lines"; });

// No CON_Init here, so the helper runs with no console set up, and stdout is swapped for a memory
// stream to catch anything it prints.
TEST(BlankRowWithoutAConsole, WritesNothing)
{
    sim::Machine m;
    char *captured = nullptr;
    std::size_t length = 0;
    std::FILE *const real = stdout;
    stdout = open_memstream(&captured, &length);
    ASSERT_NE(stdout, nullptr);
    CON_BlankRow(3);
    std::fflush(stdout);
    // Closing brings the buffer and length up to date and leaves the buffer for the test to free.
    std::fclose(stdout);
    // Restored before the check, so that a failure message reaches the real output.
    stdout = real;
    EXPECT_EQ(length, 0u) << "wrote: \"" << (captured ? captured : "") << '"';
    std::free(captured);
}

} // namespace
