// The console's text as a file: one line per row, each exactly as wide as the console,
// empty cells as spaces, a newline after each.
#pragma once

#include <string>
#include <vector>

namespace runner {

// Whether the file could be written; `error` says why not.
bool writeScreenFile(const std::string &path, const std::vector<std::string> &lines, std::string *error);

// Whether `path` looks writable (checked before the run, so a mistake there is reported
// before the program starts rather than at its end). Creates nothing.
bool screenFileWritable(const std::string &path, std::string *error);

// The screen of a console whose text is not set up yet: every cell empty.
std::vector<std::string> blankScreen(int columns, int rows);

} // namespace runner
