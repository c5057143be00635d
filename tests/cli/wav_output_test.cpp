// The mic program's audio output, end to end: a microphone hearing a tone is played
// through the double buffer and a voice, and --wav writes what the mixer produced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

struct Wav {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<short> samples;  // interleaved
};

#ifdef SIM_HAVE_SNDFILE
bool readWav(const std::string &path, Wav &wav)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return false;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    wav.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t got = sf_readf_short(file, wav.samples.data(), info.frames);
    sf_close(file);
    return got == info.frames;
}
#endif

// Runs the program headless with `options`, writing the audio output to `wavPath`.
int runMicWith(const std::string &options, const std::string &wavPath)
{
    std::remove(wavPath.c_str());
    const std::string command = std::string("'") + MIC_PROGRAM + "' --headless " + options + " --wav " + wavPath + " 2>&1";
    return std::system(command.c_str());
}

// The usual microphone in slot A hearing `source`, for 3 s.
int runMic(const std::string &source, const std::string &wavPath)
{
    return runMicWith("--seconds 3 --slot-a mic --source-a " + source, wavPath);
}

std::vector<double> channel(const Wav &wav, int which, std::size_t fromFrame)
{
    std::vector<double> out;
    for (std::size_t i = fromFrame * 2 + std::size_t(which); i < wav.samples.size(); i += 2)
        out.push_back(wav.samples[i]);
    return out;
}

// Power of one frequency in a Hann-windowed signal (Goertzel).
double power(const std::vector<double> &signal, double hz, double rate)
{
    const double w = 2 * M_PI * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    const double n = double(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / (n - 1));
        const double s0 = signal[i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

class WavOutput : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override
    {
#ifndef SIM_HAVE_SNDFILE
        GTEST_SKIP() << "this build writes no WAV files";
#endif
    }
};

TEST_P(WavOutput, ToneHeardBySlotAIsTheStrongestFrequencyOfTheOutput)
{
#ifdef SIM_HAVE_SNDFILE
    const double tone = GetParam();
    const std::string path = "tone_" + std::to_string(int(tone)) + ".wav";
    ASSERT_EQ(runMic("tone:" + std::to_string(int(tone)), path), 0);
    Wav wav;
    ASSERT_TRUE(readWav(path, wav));
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.samples.size() / 2, std::size_t(3 * 48000));

    // The last two seconds: the microphone is long up and playing by then.
    const std::vector<double> left = channel(wav, 0, wav.samples.size() / 2 - 2 * 48000);
    EXPECT_EQ(left, channel(wav, 1, wav.samples.size() / 2 - 2 * 48000)) << "volume 255 on both sides";

    double strongest = 0, strongestPower = -1;
    for (double hz = 50; hz <= 4000; hz += 5) {
        const double p = power(left, hz, 48000);
        if (p > strongestPower) {
            strongestPower = p;
            strongest = hz;
        }
    }
    EXPECT_EQ(strongest, tone);
    // Nothing else comes near it: the next strongest frequency away from the tone.
    double other = 0;
    for (double hz = 50; hz <= 4000; hz += 5)
        if (std::abs(hz - tone) > 60)
            other = std::max(other, power(left, hz, 48000));
    EXPECT_GT(strongestPower, 20 * other);
#endif
}

INSTANTIATE_TEST_SUITE_P(Tones, WavOutput, ::testing::Values(440.0, 1000.0),
                         [](const auto &info) { return std::to_string(int(info.param)) + "Hz"; });

TEST(WavOutputSilence, SilenceHeardBySlotAGivesASilentFile)
{
#ifndef SIM_HAVE_SNDFILE
    GTEST_SKIP() << "this build writes no WAV files";
#else
    ASSERT_EQ(runMic("silence", "silence.wav"), 0);
    Wav wav;
    ASSERT_TRUE(readWav("silence.wav", wav));
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.samples.size() / 2, std::size_t(3 * 48000));
    for (short s : wav.samples)
        ASSERT_EQ(s, 0);
#endif
}

// The file covers the run from time 0 to its end, whenever the audio library starts
// and however the end falls between its 2 ms mixing frames.
struct Length {
    const char *name;
    const char *options;
    std::size_t frames;
};

void PrintTo(const Length &length, std::ostream *out) { *out << length.options; }

class WavLength : public ::testing::TestWithParam<Length> {
protected:
    void SetUp() override
    {
#ifndef SIM_HAVE_SNDFILE
        GTEST_SKIP() << "this build writes no WAV files";
#endif
    }
};

TEST_P(WavLength, FileHoldsTheRunsSecondsTimes48000Frames)
{
#ifdef SIM_HAVE_SNDFILE
    const std::string path = std::string("length_") + GetParam().name + ".wav";
    ASSERT_EQ(runMicWith(GetParam().options, path), 0);
    Wav wav;
    ASSERT_TRUE(readWav(path, wav));
    EXPECT_EQ(wav.samples.size() / 2, GetParam().frames);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WavLength,
    ::testing::Values(Length{"TenSeconds", "--seconds 10 --slot-a mic", 480000},
                      // Over before the audio library is set up: silence all the same.
                      Length{"FourMilliseconds", "--seconds 0.004", 192},
                      // Ends inside a mixing frame: 48,032.16 frames' time, so frame 48,032 is
                      // the last to begin before the end.
                      Length{"InsideAMixingFrame", "--seconds 1.00067 --slot-b mic", 48033},
                      Length{"VideoOf528Lines", "--seconds 2 --video 528 --slot-a mic", 96000}),
    [](const auto &info) { return std::string(info.param.name); });

// Frame n is simulated time n / 48,000 s in every run: a shorter run of the same
// machine is the start of a longer one, sample for sample.
TEST(WavTimeline, ShorterRunIsTheStartOfALongerOne)
{
#ifndef SIM_HAVE_SNDFILE
    GTEST_SKIP() << "this build writes no WAV files";
#else
    ASSERT_EQ(runMicWith("--seconds 2 --slot-a mic --source-a tone:1000", "short.wav"), 0);
    ASSERT_EQ(runMicWith("--seconds 2.5 --slot-a mic --source-a tone:1000", "long.wav"), 0);
    Wav shorter, longer;
    ASSERT_TRUE(readWav("short.wav", shorter));
    ASSERT_TRUE(readWav("long.wav", longer));
    ASSERT_EQ(shorter.samples.size(), std::size_t(2 * 2 * 48000));
    ASSERT_EQ(longer.samples.size(), std::size_t(2 * 2.5 * 48000));
    EXPECT_TRUE(std::equal(shorter.samples.begin(), shorter.samples.end(), longer.samples.begin()));
    // The microphone is heard in it, so the comparison is not one of silences.
    EXPECT_NE(*std::max_element(shorter.samples.begin(), shorter.samples.end()), 0);
#endif
}

} // namespace
