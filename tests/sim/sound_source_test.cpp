// What a microphone can hear: tones, silence, seeded noise and WAV files, and the
// messages for specs a user got wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_source.h"

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using sim::SoundSource;

// Checks with EXPECT rather than ASSERT, because a function that returns a value cannot use
// ASSERT. After a failed parse the test therefore goes on and gets a null pointer, which is why
// several callers follow with ASSERT_TRUE before dereferencing.
std::unique_ptr<SoundSource> parseOk(const std::string &spec, std::uint64_t seed = 1)
{
    std::string error;
    auto source = SoundSource::parse(spec, seed, &error);
    EXPECT_TRUE(source) << spec << ": " << error;
    EXPECT_TRUE(error.empty()) << error;
    return source;
}

// Each call advances the source, so a second take on the same source continues where the first
// ended.
std::vector<s16> take(SoundSource &source, std::size_t count, unsigned rate)
{
    std::vector<s16> out(count);
    for (s16 &s : out)
        s = source.next(rate);
    return out;
}

// Zero counts as positive, so a wave passing through an exact zero is counted once, not twice. A
// sine gives two changes per cycle.
int signChanges(const std::vector<s16> &samples)
{
    int changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        changes += (samples[i - 1] < 0) != (samples[i] < 0);
    return changes;
}

int peak(const std::vector<s16> &samples)
{
    int p = 0;
    // Widened to int because the magnitude of -32768 does not fit an s16.
    for (s16 s : samples)
        p = std::max(p, std::abs(int(s)));
    return p;
}

struct ToneCase {
    std::string spec;
    unsigned rate;
    double hz;
    // Amplitude times 32767, rounded: 0.25 gives 8191.75, so 8192. A spec without an amplitude is
    // expected at half scale, 16384.
    int peak;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing parameter in
// place of the raw bytes.
void PrintTo(const ToneCase &c, std::ostream *os) { *os << c.spec << " at " << c.rate << " Hz"; }

class Tone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(Tone, HasItsFrequencyAndAmplitudeAtEveryRate)
{
    const ToneCase c = GetParam();
    auto source = parseOk(c.spec);
    ASSERT_TRUE(source);
    // As many samples as the rate make exactly one second, so the sign changes come to twice the
    // frequency.
    const std::vector<s16> second = take(*source, c.rate, c.rate);
    // 440 Hz should give 880 changes. The slack of 2 covers a crossing gained or lost at the ends
    // of the second.
    EXPECT_NEAR(signChanges(second), 2.0 * c.hz, 2.0);
    // The samples need not land on the crest, so the peak may miss by about one percent: for 16384
    // the integer division allows 163 + 2.
    EXPECT_NEAR(peak(second), c.peak, c.peak / 100 + 2);
}

INSTANTIATE_TEST_SUITE_P(Specs, Tone,
                         ::testing::Values(ToneCase{"tone:440", 44100, 440, 16384},
                                           ToneCase{"tone:440", 11025, 440, 16384},
                                           ToneCase{"tone:1000:1", 22050, 1000, 32767},
                                           ToneCase{"tone:100.5:0.25", 44100, 100.5, 8192},
                                           ToneCase{"tone:3000:0.9", 11025, 3000, 29490}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "tone:100.5:0.25" becomes "tone_100_5_0_25_at44100".
                             std::string name = info.param.spec + "_at" + std::to_string(info.param.rate);
                             for (char &ch : name)
                                 if (ch == ':' || ch == '.')
                                     ch = '_';
                             return name;
                         });

TEST(Tone, KeepsItsPhaseAcrossARateChange)
{
    auto source = parseOk("tone:100:1");
    // At 44100 Hz a 100 Hz cycle lasts 441 samples, so 110 of them leave the phase at 0.249
    // cycles. A source that recomputed its phase from the sample count and the new rate would be
    // at 110 * 100 / 11025 = 0.998 cycles, close to zero instead of at the crest.
    const std::vector<s16> before = take(*source, 110, 44100);  // a quarter cycle
    const s16 next = source->next(11025);
    EXPECT_GT(next, 32000);  // at the crest, where the first rate left it
    EXPECT_GT(before.back(), 32000);
}

// sin(2 pi cycles) summed from its series in long double, and the sample it rounds to;
// false where the value lies too near halfway between two samples to tell.
bool seriesSample(double amplitude, long double cycles, s16 &sample)
{
    // Whole cycles are dropped first, which leaves x between -pi and pi. There the twenty terms
    // summed below are far more exact than a 16-bit sample needs; for large x the series would
    // lose its precision.
    long double x = (cycles - std::floor(cycles + 0.5L)) * 2.0L * 3.14159265358979323846264338327950288L;
    long double term = x, sum = 0;
    for (int n = 1; n < 40; n += 2) {
        sum += term;
        // Turns x^n/n! into the next odd term with the opposite sign, so no power or factorial is
        // computed on its own.
        term *= -x * x / ((n + 1) * (n + 2));
    }
    const long double scaled = (long double)amplitude * sum * 32767.0L;
    const long double whole = std::floor(scaled + 0.5L);
    // Near a tie the last bits of the arithmetic decide the rounding. Amplitude 0.5 at the crest
    // is such a case: 0.5 * 32767 = 16383.5. The caller skips these samples, and the output is
    // left untouched.
    if (std::fabs(std::fabs(scaled - std::trunc(scaled)) - 0.5L) < 1e-5L)
        return false;
    sample = s16(std::clamp<long double>(whole, -32768, 32767));
    return true;
}

// Every sample is its sine rounded to the nearest value, however the samples are asked
// for: one at a time or a buffer at once, across rate changes and at steps of more than
// a cycle a sample.
TEST(Tone, EverySampleIsItsSineRoundedOneAtATimeOrABufferAtOnce)
{
    struct Case {
        double hz;
        double amplitude;
        std::vector<unsigned> rates;  // taken in turn, 37 samples at each
    };
    // 60000 Hz at 44100 steps 1.36 cycles a sample, and 44100 Hz at 11025 steps four whole ones.
    // The last case starts at rate 0, before the tone has moved at all, and returns to it
    // mid-wave.
    const std::vector<Case> cases{
        {440, 0.5, {44100}},        {997, 1.0, {44100, 11025, 22050}}, {3000, 0.9, {11025}},
        {100.5, 0.25, {22050}},     {60000, 0.7, {44100}},             {44100, 0.6, {44100, 11025}},
        {12345.6789, 0.999, {8000}}, {1, 1.0, {0, 44100, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hz);
        sim::ToneSource single(c.hz, c.amplitude);
        sim::ToneSource buffered(c.hz, c.amplitude);
        long double cycles = 0;
        int checked = 0;
        for (int round = 0; round < 40; ++round) {
            for (unsigned rate : c.rates) {
                std::vector<s16> one(37), all(37);
                for (s16 &x : one)
                    x = single.next(rate);
                // The 37 samples are split unevenly into 13 and 24, so the phase must also carry
                // over from one fill to the next.
                buffered.fill(all.data(), 13, rate);
                buffered.fill(all.data() + 13, 24, rate);
                ASSERT_EQ(all, one) << "at rate " << rate;
                for (s16 x : one) {
                    s16 expected = 0;
                    if (seriesSample(c.amplitude, cycles, expected)) {
                        ASSERT_EQ(x, expected) << "at rate " << rate << ", " << double(cycles) << " cycles";
                        ++checked;
                    }
                    // At rate 0 the phase stands still: the source is expected to repeat the
                    // sample of its current phase, and the division is avoided.
                    if (rate != 0)
                        cycles += (long double)c.hz / rate;
                }
            }
        }
        // Keeps the test from passing because nearly everything was skipped as a tie. A case with
        // a single rate yields 40 * 37 = 1480 samples.
        EXPECT_GT(checked, 1000);
    }
}

TEST(Silence, IsZero)
{
    auto source = parseOk("silence");
    EXPECT_EQ(take(*source, 1000, 44100), std::vector<s16>(1000, 0));
}

TEST(Noise, IsRepeatableForASeedAndDiffersBetweenSeeds)
{
    auto a = parseOk("noise", 42);
    auto b = parseOk("noise", 42);
    auto c = parseOk("noise", 43);
    const std::vector<s16> first = take(*a, 4096, 44100);
    EXPECT_EQ(first, take(*b, 4096, 44100));
    EXPECT_NE(first, take(*c, 4096, 44100));
    // Default half scale, spread over it.
    EXPECT_LE(peak(first), 16384);
    EXPECT_GT(peak(first), 16000);
    // Independent samples change sign about half the time, roughly 2047 times in 4096, so a slow
    // or one-sided signal would fail here.
    EXPECT_GT(signChanges(first), 1500);
}

TEST(Noise, StaysWithinItsAmplitude)
{
    auto quiet = parseOk("noise:0.1", 7);
    const std::vector<s16> samples = take(*quiet, 10000, 22050);
    // 0.1 * 32767 is 3276.7, which rounds to 3277.
    EXPECT_LE(peak(samples), 3277);
    EXPECT_GT(peak(samples), 3000);
    // Amplitude zero is a valid spec and yields silence, whereas a tone of frequency zero is
    // refused below.
    EXPECT_EQ(take(*parseOk("noise:0", 7), 100, 22050), std::vector<s16>(100, 0));
}

TEST(SourceSpec, BadSpecsAreRefusedWithAMessageNamingThem)
{
    // Covers missing and empty fields, frequencies that are not positive, amplitudes outside 0 to
    // 1, surplus fields, trailing characters after a number, and unknown or upper-case names.
    for (const std::string spec : {"", "tone", "tone:", "tone:abc", "tone:0", "tone:-5", "tone:440:", "tone:440:1.5",
                                   "tone:440:-0.1", "tone:440:0.5:3", "tone:12x", "silence:1", "noise:", "noise:2",
                                   "noise:loud", "wav:", "hum", "TONE:440"}) {
        std::string error;
        EXPECT_EQ(SoundSource::parse(spec, 1, &error), nullptr) << spec;
        EXPECT_NE(error.find('"' + spec + '"'), std::string::npos) << "message for \"" << spec << "\": " << error;
    }
}

TEST(SourceSpec, UnreadableWavFileIsRefusedWithAMessageNamingIt)
{
    const std::string path = (std::filesystem::temp_directory_path() / "h1-no-such-file.wav").string();
    std::string error;
    EXPECT_EQ(SoundSource::parse("wav:" + path, 1, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

// Samples that are not numbers, or infinite, as a float file may hold them: silence
// and full scale, and the points between them numbers too.
TEST(WavSamples, ThatAreNotNumbersOrInfiniteGiveDefinedValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples{0.5f, nan, inf, -inf, 2.0f, -0.25f};
    sim::WavSource same(samples, 8000);
    EXPECT_EQ(take(same, 6, 8000), (std::vector<s16>{16384, 0, 32767, -32767, 32767, -8192}));
    sim::WavSource twice(samples, 8000);
    // At twice the rate every second value is a midpoint. Infinities count as plus or minus 1
    // before interpolating, so the one between them is 0 rather than not a number. The finite 2.0
    // is limited only afterwards: halfway from -1 to 2.0 is 0.5, hence the final 16384.
    EXPECT_EQ(take(twice, 8, 16000), (std::vector<s16>{16384, 8192, 0, 16384, 32767, 0, -32767, 16384}));
}

#ifdef SIM_HAVE_SNDFILE

// A small WAV file the test writes itself, removed again afterwards.
class WavFile : public ::testing::Test {
protected:
    ~WavFile() override
    {
        std::error_code ignored;
        // The error_code overload does not throw, which matters in a destructor, and a file that
        // is already gone is no failure.
        std::filesystem::remove(path_, ignored);
    }

    // Each inner vector is one frame with one value per channel. There must be at least one frame,
    // and all must be as long as the first, which sets the channel count.
    std::string write(const std::vector<std::vector<short>> &frames, int rate)
    {
        // Naming the file after the running test keeps tests that run in parallel from overwriting
        // each other's files.
        path_ = (std::filesystem::temp_directory_path() /
                 ("h1-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".wav"))
                    .string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = int(frames.front().size());
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *file = sf_open(path_.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        for (const auto &frame : frames)
            sf_writef_short(file, frame.data(), 1);
        // The file must be closed before the path is returned, since the header and data are
        // complete only then and the caller parses it at once.
        sf_close(file);
        return path_;
    }

    std::string path_;
};

// The second channel holds -7 throughout, so any mixing or interleaving of channels would show.
// Ten samples from four frames go round the loop twice and into a third pass.
TEST_F(WavFile, PlaysTheFirstChannelAtItsOwnRateAndLoops)
{
    const std::string path = write({{1000, -7}, {2000, -7}, {-3000, -7}, {4000, -7}}, 22050);
    auto source = parseOk("wav:" + path);
    ASSERT_TRUE(source);
    EXPECT_EQ(take(*source, 10, 22050),
              (std::vector<s16>{1000, 2000, -3000, 4000, 1000, 2000, -3000, 4000, 1000, 2000}));
}

TEST_F(WavFile, IsResampledToTheMicrophonesRate)
{
    const std::string path = write({{0}, {1000}, {2000}, {3000}}, 11025);
    auto up = parseOk("wav:" + path);
    ASSERT_TRUE(up);
    // Twice the rate: every second sample lies between two of the file's.
    EXPECT_EQ(take(*up, 8, 22050), (std::vector<s16>{0, 500, 1000, 1500, 2000, 2500, 3000, 1500}));
    auto down = parseOk("wav:" + path);
    // The step is 11025 / 5512, just over two frames, so the positions 0, 2.0002, 4.0004 and
    // 6.0005 wrap to frames 0, 2, 0 and 2.
    EXPECT_EQ(take(*down, 4, 5512), (std::vector<s16>{0, 2000, 0, 2000}));
}

TEST_F(WavFile, WithoutSamplesIsRefused)
{
    // Set directly because write() needs a first frame to count channels. Storing it in the member
    // still lets the destructor remove the file.
    path_ = (std::filesystem::temp_directory_path() / "h1-empty.wav").string();
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sf_close(sf_open(path_.c_str(), SFM_WRITE, &info));
    std::string error;
    EXPECT_EQ(SoundSource::parse("wav:" + path_, 1, &error), nullptr);
    EXPECT_NE(error.find(path_), std::string::npos) << error;
}

#else

// A plain test, as the fixture of this name exists only in the other branch. The message must give
// both the spec and the reason.
TEST(WavFile, IsRefusedInABuildWithoutSoundFiles)
{
    std::string error;
    EXPECT_EQ(SoundSource::parse("wav:any.wav", 1, &error), nullptr);
    EXPECT_NE(error.find("wav:any.wav"), std::string::npos) << error;
    EXPECT_NE(error.find("not supported"), std::string::npos) << error;
}

#endif

} // namespace
