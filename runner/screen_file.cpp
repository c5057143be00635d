#include "screen_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    const bool failed = std::ferror(file) != 0;
    const int savedErrno = errno;
    if (std::fclose(file) != 0 || failed) {
        *error = std::strerror(failed ? savedErrno : errno);
        return false;
    }
    return true;
}

bool screenFileWritable(const std::string &path, std::string *error)
{
    // Opened without truncating: an existing file keeps its text until the run's end.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

} // namespace runner
