/*
 * Wraps libsndfile behind the opaque File, with stubs in its place when SIM_HAVE_SNDFILE is not
 * defined, so callers compile the same either way. A writer comes from open(), takes samples
 * through write() and is finished by close(), or by the destruction of File if close() was not
 * called. A message in error_ is not cleared again, so a failed write also makes a later close()
 * return false.
 */
#include "wav_writer.h"

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace sim {

#ifdef SIM_HAVE_SNDFILE

struct WavWriter::File {
    SNDFILE *handle = nullptr;
    ~File()
    {
        if (handle)
            sf_close(handle);
    }
};

bool WavWriter::available() { return true; }

std::unique_ptr<WavWriter> WavWriter::open(const std::string &path, int sampleRate, int channels,
                                           std::string *error)
{
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    auto file = std::make_unique<File>();
    // Refused before sf_open can create or empty the file.
    if (sampleRate <= 0 || channels <= 0 || !sf_format_check(&info)) {
        if (error)
            *error = path + ": cannot write a WAV file of " + std::to_string(channels) + " channels at " +
                     std::to_string(sampleRate) + " Hz";
        return nullptr;
    }
    file->handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file->handle) {
        // With no handle to ask, libsndfile reports the error of the failed open through a null
        // one.
        if (error)
            *error = path + ": cannot write the WAV file: " + sf_strerror(nullptr);
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<WavWriter>(new WavWriter(path, std::move(file)));
}

bool WavWriter::write(const s16 *interleaved, std::size_t frames)
{
    if (!file_ || !file_->handle) {
        // An earlier message is kept, since it tells more than the closed state does.
        if (error_.empty())
            error_ = path_ + ": the WAV file is closed";
        return false;
    }
    if (frames == 0)
        return true;
    const sf_count_t written = sf_writef_short(file_->handle, interleaved, sf_count_t(frames));
    // A short write still counts: if 100 of 256 frames go out, framesWritten_ grows by 100 and the
    // call returns false.
    if (written > 0)
        framesWritten_ += std::uint64_t(written);
    if (written != sf_count_t(frames)) {
        error_ = path_ + ": writing the WAV file failed: " + sf_strerror(file_->handle);
        return false;
    }
    return true;
}

bool WavWriter::close()
{
    if (!file_ || !file_->handle)
        return error_.empty();
    const int result = sf_close(file_->handle);
    // Cleared whatever the result, so that ~File does not close the handle a second time.
    file_->handle = nullptr;
    if (result != 0) {
        error_ = path_ + ": finishing the WAV file failed: " + sf_error_number(result);
        return false;
    }
    return error_.empty();
}

#else // no WAV support in this build

struct WavWriter::File {};

bool WavWriter::available() { return false; }

std::unique_ptr<WavWriter> WavWriter::open(const std::string &path, int, int, std::string *error)
{
    if (error)
        *error = path + ": WAV output is not available in this build (built without libsndfile)";
    return nullptr;
}

bool WavWriter::write(const s16 *, std::size_t) { return false; }
bool WavWriter::close() { return false; }

#endif

WavWriter::WavWriter(std::string path, std::unique_ptr<File> file)
    : path_(std::move(path)), file_(std::move(file))
{
}

// Defined here because destroying the unique_ptr needs the complete File, which the header only
// declares.
WavWriter::~WavWriter() = default;

} // namespace sim
