/*
 * Writes the screen's text to a file, tests beforehand whether a path looks writable, and builds a
 * blank screen of a given size. The two file functions return false with the reason in *error,
 * which must not be null.
 */
#include "screen_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {

bool writeScreenFile(const std::string &path, const std::vector<std::string> &lines, std::string *error)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    for (const std::string &line : lines) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fputc('\n', file);
    }
    // The writes above are not checked one by one; the stream's error flag remembers a failure
    // until here.
    const bool failed = std::ferror(file) != 0;
    // Saved because fclose may change errno.
    const int savedErrno = errno;
    // Closing flushes the buffer, so a full disk may show only now. It comes first in the
    // condition so that the file is closed even after a failed write.
    if (std::fclose(file) != 0 || failed) {
        *error = std::strerror(failed ? savedErrno : errno);
        return false;
    }
    return true;
}

bool screenFileWritable(const std::string &path, std::string *error)
{
    // Only looked at, not created: a run refused later must leave nothing behind.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *error = "it is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        return true;
    }
    // ENOENT leaves the question of whether the file can be created, which its directory answers.
    if (errno != ENOENT) {
        *error = std::strerror(errno);
        return false;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "screen.txt" has no parent and lands in the current directory.
    const std::string directory = parent.empty() ? "." : parent.string();
    if (stat(directory.c_str(), &info) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = std::strerror(ENOTDIR);
        return false;
    }
    // Creating an entry takes both write and search permission on the directory.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> blankScreen(int columns, int rows)
{
    return std::vector<std::string>(std::size_t(rows), std::string(std::size_t(columns), ' '));
}

} // namespace runner
