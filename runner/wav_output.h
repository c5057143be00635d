// The --wav file, covering the whole run: frame n is the output at simulated time
// n / 48,000 s, silence until the audio library's mixer starts, and as many frames as the
// run lasted. The mixer hands over 2 ms at a time, so its last block is held back until
// the end of the run says how much of it the run reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_queue.h"
#include "korvel.h"
#include "wav_writer.h"

namespace runner {

class WavOutput {
public:
    // Null, with *error set, when the file cannot be written.
    static std::unique_ptr<WavOutput> open(const std::string &path, sim::Tick ticksPerSecond, std::string *error);

    // A block of `frames` stereo frames from the mixer, whose first block plays from
    // `firstBlock` on: each block plays from the frame that mixes it, for the 2 ms to the
    // next, so an end that falls on a frame needs nothing of that frame's block.
    void mixed(const s16 *stereo, std::size_t frames, sim::Tick firstBlock);
    // The run ended at `end`: the file is completed to that time and closed. False, with
    // error() set, when writing failed at any point.
    bool finish(sim::Tick end);
    const std::string &error() const { return writer_->error(); }

private:
    WavOutput(std::unique_ptr<sim::WavWriter> writer, sim::Tick ticksPerSecond);
    // Output frames whose time lies before `time`.
    std::uint64_t framesBefore(sim::Tick time) const;
    void writeSilence(std::uint64_t frames);
    void write(const s16 *stereo, std::size_t frames);

    std::unique_ptr<sim::WavWriter> writer_;
    sim::Tick ticksPerSecond_;
    std::uint64_t written_ = 0;  // frames in the file
    bool started_ = false;
    std::vector<s16> pending_;   // the latest block, interleaved
    bool ok_ = true;
};

} // namespace runner
