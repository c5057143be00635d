// The live view of the console in the user's terminal, drawn with curses: the console's
// grid, a status line, the last few messages of the run and a key line fitted to the
// width, and the keys typed, decoded by the terminal's own description (function and
// cursor keys never arrive as loose bytes). Curses takes care of a resized window and of
// a stop and continue (Ctrl-Z, fg); the terminal is given back as it was at the view's
// end, at the process's end, and before a fatal signal takes the process down.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace runner {

class TerminalView {
public:
    // A view on standard output, keys from standard input (or from the controlling
    // terminal when standard input is not one). Null, with *error saying why, when this
    // build has no view or the terminal cannot be driven.
    static std::unique_ptr<TerminalView> open(std::string *error);
    ~TerminalView();
    TerminalView(const TerminalView &) = delete;
    TerminalView &operator=(const TerminalView &) = delete;

    // Whether keys can be read at all.
    bool keys() const;
    // Draws the grid, the status line, the messages and the first of `keyLines` (longest
    // first) that fits the width, when anything changed or the window was resized.
    void draw(const std::vector<std::string> &grid, const std::string &status,
              const std::vector<std::string> &keyLines);
    // Keys typed since the last call, as characters; keys that are not characters are
    // left out.
    std::string keysTyped();
    // A line for the message area under the screen; the oldest goes when it is full.
    void message(const std::string &line);
    // Gives the terminal back; drawing after it does nothing.
    void restore();

    struct State;

private:
    explicit TerminalView(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Gives the terminal back at once, from a signal handler that is about to end the
// process; safe there, and does nothing when no view is up.
void restoreTerminalFromSignal();

} // namespace runner
