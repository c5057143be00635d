// The mic program's audio output, end to end: a microphone hearing a tone is played
// through the double buffer and a voice, and --wav writes what the mixer produced.
#include <gtest/gtest.h>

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

// Runs the program with the usual microphone in slot A hearing `source`.
int runMic(const std::string &source, const std::string &wavPath)
{
    std::remove(wavPath.c_str());
    const std::string command = std::string("'") + MIC_PROGRAM +
                                "' --headless --seconds 3 --slot-a mic --source-a " + source + " --wav " +
                                wavPath + " 2>&1";
    return std::system(command.c_str());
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
    // From the mixer's start, just after power-on, to the end of the run.
    EXPECT_GT(wav.samples.size() / 2, std::size_t(2.9 * 48000));
    EXPECT_LE(wav.samples.size() / 2, std::size_t(3 * 48000));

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
    EXPECT_GT(wav.samples.size() / 2, std::size_t(2.9 * 48000));
    for (short s : wav.samples)
        ASSERT_EQ(s, 0);
#endif
}

} // namespace
