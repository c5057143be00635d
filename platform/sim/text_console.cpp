/*
 * Turns the program's output bytes into a grid of character cells with a cursor. write() does
 * nothing until init() has set up the grid; after that it sends printable runs to putRun() and
 * complete escape sequences to wholeSequence(), and leaves the rest to byte(), whose parser state
 * lasts from one write to the next. Both routes share the cells and the cursor and carry out
 * escapes through sequence(), so they must treat the same bytes alike.
 */
#include "text_console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console_stream.h"
#include "machine.h"

namespace sim {

TextConsole::TextConsole(Machine &machine) : machine_(machine) {}

TextConsole::~TextConsole() = default;

void TextConsole::beginOutputCall()
{
    if (!stream_)
        return;
    machine_.enterCall(Call::CON_Write);
    stream_->setCharged(true);
}

void TextConsole::endOutputCall()
{
    if (stream_)
        stream_->setCharged(false);
}

// korvel_program_vprintf asks this before it writes straight to the grid instead of through
// stdout.
bool TextConsole::ownsStandardOutput() const { return stream_ && stream_->file() == stdout; }

void TextConsole::init(void *framebuffer, int xstart, int ystart, int xres, int yres, int stride)
{
    // The origin places the picture on the screen; the cell grid starts at the frame
    // buffer's top-left corner whatever it is.
    (void)xstart;
    (void)ystart;
    framebuffer_ = framebuffer;
    stride_ = stride;
    columns_ = std::max(0, xres / kCellWidth);
    rows_ = std::max(0, yres / kCellHeight);
    // A frame buffer too small for one cell in either direction gives an empty grid, never one
    // with rows but no columns.
    if (columns_ == 0 || rows_ == 0)
        columns_ = rows_ = 0;
    cells_.assign(std::size_t(columns_) * std::size_t(rows_), ' ');
    row_ = column_ = 0;
    parse_ = Parse::Text;
    ++changes_;
    // Made once: a later init() resets the grid and the cursor but keeps the stream.
    if (!stream_ && initialised())
        stream_ = std::make_unique<ConsoleStream>(machine_, *this);
}

void TextConsole::metrics(int *cols, int *rows) const
{
    // The caller's variables are left untouched here.
    if (!initialised())
        return;
    if (cols)
        *cols = columns_;
    if (rows)
        *rows = rows_;
}

std::vector<std::string> TextConsole::lines() const
{
    std::vector<std::string> result;
    result.reserve(std::size_t(rows_));
    for (int r = 0; r < rows_; ++r)
        result.push_back(line(r));
    return result;
}

std::string TextConsole::line(int row) const
{
    if (row < 0 || row >= rows_)
        return {};
    const auto start = cells_.begin() + std::ptrdiff_t(row) * columns_;
    return std::string(start, start + columns_);
}

char TextConsole::cell(int row, int column) const
{
    // A blank cell holds a space, so '\0' can only mean a position outside the grid.
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_)
        return '\0';
    return cells_[std::size_t(row) * std::size_t(columns_) + std::size_t(column)];
}

namespace {
// The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
// test, yet they count as printable.
bool printable(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }
} // namespace

void TextConsole::write(std::string_view bytes)
{
    if (!initialised())
        return;
    // The program writes mostly text and cursor sequences: a run of printable bytes goes
    // into its row at once, and a sequence that lies whole in this write is read at once.
    // Anything else goes byte by byte.
    const char *at = bytes.data();
    const char *const end = at + bytes.size();
    while (at < end) {
        if (parse_ == Parse::Text) {
            if (printable(*at)) {
                const char *run = at;
                while (at < end && printable(*at))
                    ++at;
                putRun(run, std::size_t(at - run));
                continue;
            }
            if (*at == '\x1b') {
                if (const char *after = wholeSequence(at + 1, end)) {
                    at = after;
                    continue;
                }
            }
        }
        byte(*at++);
    }
}

// The bytes after an ESC when they are '[', parameters and a final byte, with nothing
// else among them: the sequence is carried out and the byte after it returned. Null
// otherwise, with nothing done.
const char *TextConsole::wholeSequence(const char *at, const char *end)
{
    if (at == end || *at != '[')
        return nullptr;
    ++at;
    int parameters[kMaxParameters] = {};
    std::size_t count = 1;
    for (; at < end; ++at) {
        const char c = *at;
        if (c >= '0' && c <= '9') {
            int &p = parameters[count - 1];
            // The cap keeps a long run of digits from overflowing int: the largest value worked
            // out is 100000 * 10 + 9.
            p = std::min(p * 10 + (c - '0'), 100000);
        } else if (c == ';') {
            if (count < kMaxParameters)
                ++count;
        } else if (c >= 0x40 && c <= 0x7e) {
            sequence(c, parameters, count);
            return at + 1;
        } else {
            // Nothing has been changed yet, so byte() can take the sequence from its ESC and apply
            // its own rules to the odd byte.
            return nullptr;
        }
    }
    // The write ended inside the sequence. byte() then keeps the partial state, so "ESC[2" in one
    // write and "J" in the next still clear the screen.
    return nullptr;
}

// Gives the same cells, cursor and change count as put() on each byte. The cursor is always left
// of columns_ on entry, so each pass copies at least one byte. With 80 columns and the cursor at
// 78, five bytes go in as two, a new line, then three.
void TextConsole::putRun(const char *text, std::size_t length)
{
    while (length > 0) {
        const std::size_t room = std::size_t(columns_ - column_);
        const std::size_t n = std::min(length, room);
        std::memcpy(&cells_[std::size_t(row_) * std::size_t(columns_) + std::size_t(column_)], text, n);
        changes_ += n;
        column_ += int(n);
        text += n;
        length -= n;
        if (column_ == columns_)
            newline();
    }
}

void TextConsole::byte(char c)
{
    // A tab writes at least one space and stops at a multiple of 8: from column 3 it writes five,
    // from column 8 eight. Wrapping to column 0 also ends it.
    switch (parse_) {
    case Parse::Text:
        if (c == '\x1b')
            parse_ = Parse::Escape;
        else if (c == '\n')
            newline();
        else if (c == '\r')
            column_ = 0;
        else if (c == '\b')
            column_ = std::max(0, column_ - 1);
        else if (c == '\t')
            do
                put(' ');
            while (column_ % 8 != 0);
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            put(c);
        return;
    case Parse::Escape:
        if (c == '[') {
            parse_ = Parse::Sequence;
            // Starting with one zero parameter makes a bare "ESC[H" move to the top-left cell.
            parameters_.assign(1, 0);
        } else {
            parse_ = Parse::Text;  // not a sequence this console knows: dropped
        }
        return;
    case Parse::Sequence:
        if (c >= '0' && c <= '9') {
            int &p = parameters_.back();
            p = std::min(p * 10 + (c - '0'), 100000);
        } else if (c == ';') {
            if (parameters_.size() < kMaxParameters)
                parameters_.push_back(0);
        } else if (c >= 0x40 && c <= 0x7e) {
            // Bytes from 0x20 to 0x3f other than digits and ';' match no branch here, so they are
            // skipped and the sequence goes on.
            parse_ = Parse::Text;
            sequence(c, parameters_.data(), parameters_.size());
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            parse_ = Parse::Text;  // broken sequence: dropped, the byte too
        }
        return;
    }
}

void TextConsole::sequence(char final, const int *parameters, std::size_t count)
{
    auto parameter = [parameters, count](std::size_t i) { return i < count ? parameters[i] : 0; };
    switch (final) {
    case 'H':
    case 'f':
        // Positions count from zero: "ESC[2;0H" goes to the third row.
        moveTo(parameter(0), parameter(1));
        break;
    case 'J':
        if (parameter(0) == 2)
            clear();
        break;
    default:
        break;  // other sequences mean nothing to this console
    }
}

void TextConsole::moveTo(int row, int column)
{
    // std::clamp needs a lower bound no greater than the upper, so the grid must have at least one
    // row and one column.
    row_ = std::clamp(row, 0, rows_ - 1);
    column_ = std::clamp(column, 0, columns_ - 1);
}

void TextConsole::put(char c)
{
    cells_[std::size_t(row_) * std::size_t(columns_) + std::size_t(column_)] = c;
    ++changes_;
    // The wrap comes as soon as the last column is filled, so a full-width line followed by '\n'
    // leaves an empty row below it.
    if (++column_ == columns_)
        newline();
}

void TextConsole::newline()
{
    column_ = 0;
    if (++row_ == rows_) {
        scroll();
        row_ = rows_ - 1;
    }
}

void TextConsole::scroll()
{
    // The ranges overlap, which std::copy allows because the destination starts before the source.
    // With a single row nothing is copied and the row is just blanked.
    std::copy(cells_.begin() + columns_, cells_.end(), cells_.begin());
    std::fill(cells_.end() - columns_, cells_.end(), ' ');
    ++scrolls_;
    ++changes_;
}

void TextConsole::clear()
{
    std::fill(cells_.begin(), cells_.end(), ' ');
    row_ = column_ = 0;
    ++changes_;
}

} // namespace sim
