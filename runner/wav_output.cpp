/*
 * Writes a stereo WAV file whose length follows simulated time rather than the amount of audio
 * received. After open, each call to mixed writes the block held before and holds the new one.
 * finish then writes as much of the held block as the end time needs, pads with silence and closes
 * the file.
 */
#include "wav_output.h"

#include <algorithm>
#include <array>

#include "audio_mixer.h"

namespace runner {

namespace {
constexpr std::uint64_t kRate = sim::AudioMixer::kOutputRate;
constexpr int kChannels = 2;
} // namespace

std::unique_ptr<WavOutput> WavOutput::open(const std::string &path, sim::Tick ticksPerSecond, std::string *error)
{
    auto writer = sim::WavWriter::open(path, int(kRate), kChannels, error);
    if (!writer)
        return nullptr;
    return std::unique_ptr<WavOutput>(new WavOutput(std::move(writer), ticksPerSecond));
}

WavOutput::WavOutput(std::unique_ptr<sim::WavWriter> writer, sim::Tick ticksPerSecond)
    : writer_(std::move(writer)), ticksPerSecond_(ticksPerSecond)
{
}

std::uint64_t WavOutput::framesBefore(sim::Tick time) const
{
    // Split so that the product stays within 64 bits at any time the clock reaches.
    const std::uint64_t whole = time / ticksPerSecond_ * kRate;
    // The remainder rounds up, since a frame that starts before the given time counts: at 96,000
    // ticks a second, tick 3 gives 2 frames, those at ticks 0 and 2.
    const std::uint64_t part = time % ticksPerSecond_ * kRate;
    return whole + part / ticksPerSecond_ + (part % ticksPerSecond_ != 0 ? 1 : 0);
}

void WavOutput::write(const s16 *stereo, std::size_t frames)
{
    if (frames == 0)
        return;
    // The write stands first, so it is tried even after a failure, and one failure keeps ok_
    // false.
    ok_ = writer_->write(stereo, frames) && ok_;
    written_ += frames;
}

void WavOutput::writeSilence(std::uint64_t frames)
{
    static const std::array<s16, 2 * 1024> zeros{};
    while (frames > 0) {
        const std::size_t now = std::size_t(std::min<std::uint64_t>(frames, zeros.size() / kChannels));
        write(zeros.data(), now);
        frames -= now;
    }
}

void WavOutput::mixed(const s16 *stereo, std::size_t frames, sim::Tick firstBlock)
{
    if (!started_) {
        started_ = true;
        writeSilence(framesBefore(firstBlock));
    }
    write(pending_.data(), pending_.size() / kChannels);
    pending_.assign(stereo, stereo + frames * kChannels);
}

bool WavOutput::finish(sim::Tick end)
{
    const std::uint64_t total = framesBefore(end);
    if (written_ < total) {
        // With 96 frames held and 40 still due, only the first 40 are written.
        const std::uint64_t fromPending = std::min<std::uint64_t>(total - written_, pending_.size() / kChannels);
        write(pending_.data(), std::size_t(fromPending));
    }
    pending_.clear();
    if (written_ < total)
        writeSilence(total - written_);
    return writer_->close() && ok_;
}

} // namespace runner
