#include "sound_source.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace sim {

namespace {

s16 toSample(double value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = value * 32767.0;
    if (scaled >= 32767.5)
        return 32767;
    if (scaled <= -32768.5)
        return -32768;
    // round() to nearest, halves away from zero, without the library call: the
    // difference from the truncated value is exact in doubles of this size.
    const int whole = static_cast<int>(scaled);
    const double rest = scaled - double(whole);
    return static_cast<s16>(whole + int(rest >= 0.5) - int(rest <= -0.5));
}

// The highest frequency the microphone's fastest rate (44,100 Hz) can carry.
constexpr double kHighestTone = 22050.0;

// A whole decimal number with nothing after it; strtod alone accepts "12abc", "", " 1"
// and hexadecimal.
bool parseNumber(const std::string &text, double *value)
{
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool parseAmplitude(const std::string &spec, const std::string &text, double *amplitude, std::string *error)
{
    if (!parseNumber(text, amplitude) || *amplitude < 0.0 || *amplitude > 1.0) {
        *error = "sound source \"" + spec + "\": amplitude \"" + text + "\" is not a number from 0 to 1";
        return false;
    }
    return true;
}

// sin(2 pi cycles), from polynomials on a quarter of the circle. The C library's sine is
// not used: one of its builds needs an instruction that the big-endian test emulator
// lacks, and this one gives the same samples on every host.
double sineOfCycles(double cycles)
{
    const double quarters = cycles * 4.0;
    const double nearest = std::floor(quarters + 0.5);
    const double r = (quarters - nearest) * (std::numbers::pi / 2.0);  // -pi/4 to pi/4
    const double r2 = r * r;
    // Only the quadrant's own polynomial is worked out.
    const long long quadrant = static_cast<long long>(nearest) & 3;
    if (quadrant == 0 || quadrant == 2) {
        const double sinR =
            r * (1.0 - r2 / 6.0 * (1.0 - r2 / 20.0 * (1.0 - r2 / 42.0 * (1.0 - r2 / 72.0 * (1.0 - r2 / 110.0)))));
        return quadrant == 0 ? sinR : -sinR;
    }
    const double cosR =
        1.0 - r2 / 2.0 * (1.0 - r2 / 12.0 * (1.0 - r2 / 30.0 * (1.0 - r2 / 56.0 * (1.0 - r2 / 90.0 * (1.0 - r2 / 132.0)))));
    return quadrant == 1 ? cosR : -cosR;
}

// sineOfCycles from the same terms summed in another order, with products by
// reciprocals in place of divisions, so that its steps do not wait on one another: a few
// units in the last place away from it, far less than the distance from halfway between
// two sample values at which its rounding could differ. `cycles` is 0 to 1.
inline double quickSineOfCycles(double cycles)
{
    const double quarters = cycles * 4.0;
    const long long nearest = static_cast<long long>(quarters + 0.5);  // floor, as it is positive
    const double r = (quarters - double(nearest)) * (std::numbers::pi / 2.0);
    const double s = r * r;
    const double s2 = s * s;
    const double s4 = s2 * s2;
    const long long quadrant = nearest & 3;
    if (quadrant == 0 || quadrant == 2) {
        const double low = (1.0 - s * (1.0 / 6.0)) + s2 * (1.0 / 120.0 - s * (1.0 / 5040.0));
        const double high = s4 * (1.0 / 362880.0 - s * (1.0 / 39916800.0));
        const double sinR = r * (low + high);
        return quadrant == 0 ? sinR : -sinR;
    }
    const double low = (1.0 - s * 0.5) + s2 * (1.0 / 24.0 - s * (1.0 / 720.0));
    const double high = s4 * ((1.0 / 40320.0 - s * (1.0 / 3628800.0)) + s2 * (1.0 / 479001600.0));
    const double cosR = low + high;
    return quadrant == 1 ? cosR : -cosR;
}

// The sample toSample would give for a value this close to `near`, when `near` lies well
// clear of halfway between two sample values and of the ends of the range; false where
// only the exact value can tell.
inline bool roundedClearOfHalfway(double near, s16 &sample)
{
    constexpr double kMargin = 1e-6;  // some ten thousand times the quick sine's error
    if (!(near > -32767.0 && near < 32767.0))
        return false;
    const int whole = static_cast<int>(near);
    const double rest = near - double(whole);
    // One test, taken the same way nearly always: two of them would each go either way.
    if (std::fabs(std::fabs(rest) - 0.5) < kMargin)
        return false;
    sample = static_cast<s16>(whole + int(rest >= 0.5) - int(rest <= -0.5));
    return true;
}

} // namespace

void SoundSource::fill(s16 *samples, std::size_t count, unsigned rateHz)
{
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = next(rateHz);
}

ToneSource::ToneSource(double frequencyHz, double amplitude) : frequency_(frequencyHz), amplitude_(amplitude) {}

s16 ToneSource::next(unsigned rateHz)
{
    s16 sample;
    fill(&sample, 1, rateHz);
    return sample;
}

void ToneSource::fill(s16 *samples, std::size_t count, unsigned rateHz)
{
    if (rateHz != 0 && rateHz != stepRate_) {
        stepRate_ = rateHz;
        step_ = frequency_ / double(rateHz);
    }
    const double scale = amplitude_ * 32767.0;
    double phase = phase_;
    for (std::size_t i = 0; i < count; ++i) {
        s16 sample;
        if (!(phase >= 0.0 && phase < 1.0) ||
            !roundedClearOfHalfway(scale * quickSineOfCycles(phase), sample))
            sample = toSample(amplitude_ * sineOfCycles(phase));
        samples[i] = sample;
        if (rateHz != 0) {
            phase += step_;
            // Below a step of a whole cycle the floor is 0 or 1, and taking 1 off is exact.
            if (step_ < 1.0 && phase >= 0.0 && phase < 2.0)
                phase = phase >= 1.0 ? phase - 1.0 : phase;
            else
                phase -= std::floor(phase);
        }
    }
    phase_ = phase;
}

NoiseSource::NoiseSource(std::uint64_t seed, double amplitude) : state_(seed), amplitude_(amplitude) {}

s16 NoiseSource::next(unsigned)
{
    // splitmix64: every seed, zero included, gives a full-quality stream.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = double(z >> 11) / double(1ull << 53);  // 0 to 1
    return toSample(amplitude_ * (2.0 * unit - 1.0));
}

WavSource::WavSource(std::vector<float> samples, unsigned fileRateHz)
    : samples_(std::move(samples)), fileRate_(fileRateHz)
{
    // A float file may hold anything: a sample that is not a number is silence, an
    // infinite one full scale, so that every sample, and every point between two, is a
    // number the conversion to 16 bits is defined for.
    for (float &sample : samples_) {
        if (std::isnan(sample))
            sample = 0.0f;
        else if (std::isinf(sample))
            sample = sample > 0 ? 1.0f : -1.0f;
    }
}

s16 WavSource::next(unsigned rateHz)
{
    const std::size_t n = samples_.size();
    const std::size_t i = static_cast<std::size_t>(position_);
    const double frac = position_ - double(i);
    const double a = samples_[i % n];
    const double b = samples_[(i + 1) % n];
    const s16 sample = toSample(a + (b - a) * frac);
    if (rateHz != 0) {
        position_ += double(fileRate_) / double(rateHz);
        if (position_ >= double(n))
            position_ = std::fmod(position_, double(n));
    }
    return sample;
}

std::unique_ptr<WavSource> WavSource::open(const std::string &path, std::string *error)
{
#ifdef SIM_HAVE_SNDFILE
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = "sound source \"wav:" + path + "\": it is a directory";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "sound source \"wav:" + path + "\": cannot read the file: " + sf_strerror(nullptr);
        return nullptr;
    }
    std::vector<float> mono;
    if (info.channels > 0 && info.frames > 0 && info.samplerate > 0) {
        std::vector<float> frames(4096 * std::size_t(info.channels));
        for (;;) {
            const sf_count_t got = sf_readf_float(file, frames.data(), 4096);
            if (got <= 0)
                break;
            for (sf_count_t f = 0; f < got; ++f)
                mono.push_back(frames[std::size_t(f) * std::size_t(info.channels)]);
        }
    }
    sf_close(file);
    if (mono.empty()) {
        *error = "sound source \"wav:" + path + "\": the file holds no samples";
        return nullptr;
    }
    return std::make_unique<WavSource>(std::move(mono), unsigned(info.samplerate));
#else
    *error = "sound source \"wav:" + path + "\": WAV files are not supported in this build (no libsndfile)";
    return nullptr;
#endif
}

std::unique_ptr<SoundSource> SoundSource::parse(const std::string &spec, std::uint64_t seed, std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    const std::size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
    const bool hasArgs = colon != std::string::npos;

    if (kind == "silence" && !hasArgs)
        return std::make_unique<SilenceSource>();

    if (kind == "tone" && hasArgs) {
        const std::size_t colon2 = rest.find(':');
        const std::string hzText = rest.substr(0, colon2);
        double hz = 0.0;
        if (!parseNumber(hzText, &hz) || hz <= 0.0) {
            *error = "sound source \"" + spec + "\": frequency \"" + hzText + "\" is not a positive number of Hz";
            return nullptr;
        }
        if (hz > kHighestTone) {
            *error = "sound source \"" + spec + "\": frequency \"" + hzText +
                     "\" is above 22050 Hz, the highest a microphone rate can carry";
            return nullptr;
        }
        double amplitude = 0.5;
        if (colon2 != std::string::npos && !parseAmplitude(spec, rest.substr(colon2 + 1), &amplitude, error))
            return nullptr;
        return std::make_unique<ToneSource>(hz, amplitude);
    }

    if (kind == "noise") {
        double amplitude = 0.5;
        if (hasArgs && !parseAmplitude(spec, rest, &amplitude, error))
            return nullptr;
        return std::make_unique<NoiseSource>(seed, amplitude);
    }

    if (kind == "wav" && hasArgs && !rest.empty())
        return WavSource::open(rest, error);

    *error = "sound source \"" + spec +
             "\" is not one of tone:HZ[:AMPLITUDE], silence, noise[:AMPLITUDE], wav:FILE";
    return nullptr;
}

} // namespace sim
