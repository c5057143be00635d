// The text console drawn over the frame buffer: a grid of 8 x 16-pixel character cells
// with a cursor. Its grid of characters is the screen. It understands the cursor
// sequence ESC [ row ; column H (0-based, clamped to the last row and column) and the
// clear sequence ESC [ 2 J; a character drawn in the last column moves the cursor to
// the start of the next row, and moving past the last row scrolls everything up a row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;
class ConsoleStream;

class TextConsole {
public:
    static constexpr int kCellWidth = 8;
    static constexpr int kCellHeight = 16;

    explicit TextConsole(Machine &machine);
    ~TextConsole();
    TextConsole(const TextConsole &) = delete;
    TextConsole &operator=(const TextConsole &) = delete;

    // ---- the platform calls --------------------------------------------------------------
    // Sets up a cleared grid of xres/8 by yres/16 cells, cursor at row 0, column 0, and
    // makes it the destination of standard output and standard error, unbuffered.
    void init(void *framebuffer, int xstart, int ystart, int xres, int yres, int stride);
    // Writes neither count when no console is set up.
    void metrics(int *cols, int *rows) const;
    // Bytes as standard output delivers them; nothing happens before init.
    void write(std::string_view bytes);
    // Around one output call of the program (printf and its kin): the call costs one
    // platform call, however many writes the C library cuts it into. Nothing is charged
    // while the console does not own standard output.
    void beginOutputCall();
    void endOutputCall();

    // ---- bench ----------------------------------------------------------------------------
    bool initialised() const { return columns_ > 0 && rows_ > 0; }
    int columns() const { return columns_; }  // 0 x 0 before CON_Init
    int rows() const { return rows_; }
    // One string per row, exactly columns() characters, empty cells as spaces.
    std::vector<std::string> lines() const;
    std::string line(int row) const;
    char cell(int row, int column) const;
    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }
    std::uint64_t changes() const { return changes_; }  // bumps on every change of the grid
    std::uint64_t scrolls() const { return scrolls_; }
    void *framebuffer() const { return framebuffer_; }
    int stride() const { return stride_; }
    bool ownsStandardStreams() const { return stream_ != nullptr; }
    // Standard output is still the console's own stream.
    bool ownsStandardOutput() const;

private:
    enum class Parse { Text, Escape, Sequence };

    void byte(char c);
    void sequence(char final, const int *parameters, std::size_t count);
    const char *wholeSequence(const char *at, const char *end);
    void putRun(const char *text, std::size_t length);
    void put(char c);
    void newline();
    void scroll();
    void clear();
    void moveTo(int row, int column);

    Machine &machine_;
    int columns_ = 0;
    int rows_ = 0;
    std::vector<char> cells_;
    int row_ = 0;
    int column_ = 0;
    std::uint64_t changes_ = 0;
    std::uint64_t scrolls_ = 0;
    void *framebuffer_ = nullptr;
    int stride_ = 0;

    Parse parse_ = Parse::Text;
    static constexpr std::size_t kMaxParameters = 8;
    std::vector<int> parameters_;

    std::unique_ptr<ConsoleStream> stream_;
};

} // namespace sim
