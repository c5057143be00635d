// What a microphone hears: a tone, silence, seeded noise or a WAV file, produced one
// sample at a time at whatever rate the microphone samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel.h"

namespace sim {

class SoundSource {
public:
    virtual ~SoundSource() = default;
    // The next sample at that rate.
    virtual s16 next(unsigned rateHz) = 0;
    // The next `count` samples at that rate, as that many calls of next would give them.
    virtual void fill(s16 *samples, std::size_t count, unsigned rateHz);

    // "tone:HZ[:AMPLITUDE]" (default amplitude 0.5), "silence", "noise[:AMPLITUDE]"
    // (default 0.5), "wav:FILE". Returns null and sets *error (a message naming the
    // spec) on a bad spec or an unreadable file.
    static std::unique_ptr<SoundSource> parse(const std::string &spec, std::uint64_t seed, std::string *error);
};

// A sine of a fixed frequency and amplitude (0 to 1 of full scale).
class ToneSource : public SoundSource {
public:
    ToneSource(double frequencyHz, double amplitude);
    s16 next(unsigned rateHz) override;
    void fill(s16 *samples, std::size_t count, unsigned rateHz) override;

private:
    double frequency_;
    double amplitude_;
    double phase_ = 0.0;  // in cycles, 0 to 1
    unsigned stepRate_ = 0;  // the rate that step_ was worked out for
    double step_ = 0.0;      // cycles per sample at that rate
};

class SilenceSource : public SoundSource {
public:
    s16 next(unsigned) override { return 0; }
};

// Uniform white noise from a seeded generator: the same seed gives the same samples.
class NoiseSource : public SoundSource {
public:
    NoiseSource(std::uint64_t seed, double amplitude);
    s16 next(unsigned rateHz) override;

private:
    std::uint64_t state_;
    double amplitude_;
};

// The first channel of a sound file, resampled linearly to the asked rate and looped.
class WavSource : public SoundSource {
public:
    // Null with *error set when the file cannot be read or holds no samples.
    static std::unique_ptr<WavSource> open(const std::string &path, std::string *error);
    WavSource(std::vector<float> samples, unsigned fileRateHz);
    s16 next(unsigned rateHz) override;

private:
    std::vector<float> samples_;  // -1 to 1 is full scale; finite
    unsigned fileRate_;
    double position_ = 0.0;       // in file samples
};

} // namespace sim
