// The live view of the console in the user's terminal: the console's grid in the
// alternate screen with the cursor hidden, a status line and a key line under it, and
// the keys typed. The terminal is given back as it was on every way out: the view's
// end, the end of the process, and a fatal signal.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace runner {

class TerminalView {
public:
    TerminalView(int inputFd, int outputFd);
    ~TerminalView();
    TerminalView(const TerminalView &) = delete;
    TerminalView &operator=(const TerminalView &) = delete;

    // Draws the grid and the two lines under it, when anything of them changed.
    void draw(const std::vector<std::string> &grid, const std::string &status, const std::string &keys);
    // Keys typed since the last call, as bytes.
    std::string keysTyped();
    // Gives the terminal back; drawing after it does nothing.
    void restore();

private:
    void put(const std::string &text) const;

    int in_;
    int out_;
    bool rawInput_ = false;
    bool active_ = false;
    termios saved_{};
    std::string lastFrame_;
};

} // namespace runner
