// Writes the console's audio output to a WAV file: 16-bit PCM, interleaved channels.
// The file is complete once the writer is closed (or destroyed); builds without WAV
// support refuse to open one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "korvel.h"

namespace sim {

class WavWriter {
public:
    // Whether this build can write WAV files at all.
    static bool available();
    // A writer for `path`, created (or emptied) now; null with *error set when the file
    // cannot be written or the build has no WAV support.
    static std::unique_ptr<WavWriter> open(const std::string &path, int sampleRate, int channels,
                                           std::string *error);

    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // `frames` frames of interleaved samples. False, with error() set, once a write fails.
    bool write(const s16 *interleaved, std::size_t frames);
    // Finishes the file; further writes fail. False, with error() set, on failure.
    bool close();

    std::uint64_t framesWritten() const { return framesWritten_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

private:
    struct File;
    WavWriter(std::string path, std::unique_ptr<File> file);

    std::string path_;
    std::unique_ptr<File> file_;
    std::uint64_t framesWritten_ = 0;
    std::string error_;
};

} // namespace sim
