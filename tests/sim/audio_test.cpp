// The voice mixer: frame cadence, resampling, volume, saturation, the streaming protocol,
// the callback's copy of the voice record, and what happens to bad voice calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine.h"
#include "zenso.h"

namespace {

using Mixer = sim::AudioMixer;

// Voice callbacks are plain function pointers, so the tests reach them through this.
struct CallbackLog {
    struct Entry {
        ZENSOPB *pb;
        u32 index;
        u32 state;
        std::uint64_t frame;  // mixing frames completed before the call
    };
    std::vector<Entry> calls;
    std::function<void(ZENSOPB *, u32)> action;

    std::size_t count(u32 state, std::uint64_t frame) const
    {
        std::size_t n = 0;
        for (const Entry &e : calls)
            n += e.state == state && e.frame == frame;
        return n;
    }
};
CallbackLog *g_log = nullptr;

void recordingCallback(ZENSOPB *pb, u32 state)
{
    sim::Machine &m = sim::Machine::current();
    g_log->calls.push_back({pb, pb->index, state, m.audio().framesMixed()});
    if (g_log->action)
        g_log->action(pb, state);
}

class AudioMixerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log = &log;
        ZENSO_Init();
        m.audio().setOutput([this](const s16 *stereo, std::size_t frames) {
            EXPECT_TRUE(m.inInterrupt());
            EXPECT_EQ(frames, Mixer::kFramesPerMix);
            out.insert(out.end(), stereo, stereo + 2 * frames);
        });
    }
    void TearDown() override { g_log = nullptr; }

    // Runs until `frames` more mixing frames have been mixed.
    void runFrames(std::uint64_t frames)
    {
        const std::uint64_t target = m.audio().framesMixed() + frames;
        ASSERT_TRUE(m.runUntil([&] { return m.audio().framesMixed() >= target; },
                               (frames + 1) * m.audio().frameTicks() + 1));
    }

    std::vector<s16> channel(int which) const
    {
        std::vector<s16> samples;
        for (std::size_t i = std::size_t(which); i < out.size(); i += 2)
            samples.push_back(out[i]);
        return samples;
    }

    // A running one-shot voice over `samples` at `frequency`.
    ZENSOPB *play(std::vector<s16> &samples, u32 frequency, ZENSOVoiceCallback callback = nullptr)
    {
        ZENSOPB *voice = ZENSO_AllocateVoice(callback);
        EXPECT_NE(voice, nullptr);
        ZENSO_SetVoiceFormat(voice, ZENSO_VOICE_FORMAT_16BIT);
        ZENSO_SetVoiceFrequency(voice, frequency);
        ZENSO_SetVoiceBuffer(voice, samples.data(), u32(samples.size() * sizeof(s16)));
        ZENSO_SetVoiceStop(voice, false);
        return voice;
    }

    sim::Machine m;
    CallbackLog log;
    std::vector<s16> out;  // interleaved left/right, every frame since SetUp
};

TEST(AudioMixerStart, FramesComeEveryTwoMillisecondsFromInitAndOnTimeAfterAMaskedStretch)
{
    sim::Machine m;
    m.runSeconds(0.0123);  // the mixer's clock starts at ZENSO_Init, not at power-on
    std::vector<sim::Tick> times;
    m.audio().setOutput([&](const s16 *, std::size_t) { times.push_back(m.now()); });
    m.runSeconds(0.01);
    EXPECT_TRUE(times.empty()) << "no frames before ZENSO_Init";
    EXPECT_EQ(ZENSO_AllocateVoice(nullptr), nullptr) << "no voices before ZENSO_Init";

    ZENSO_Init();
    const sim::Tick start = m.now();
    ZENSO_Init();  // a second start changes nothing
    const sim::Tick tps = m.ticksPerSecond();

    // A stretch of 5 ms with interrupts masked holds two frames back; they arrive at the
    // restore and the frames after them keep their own times.
    const u32 level = IRQ_Disable();
    m.runSeconds(0.005);
    EXPECT_TRUE(times.empty());
    IRQ_Restore(level);
    ASSERT_EQ(times.size(), 2u);
    const sim::Tick restoredAt = m.now();
    EXPECT_EQ(times[0], restoredAt);
    EXPECT_EQ(times[1], restoredAt);

    m.runUntil(start + tps);
    ASSERT_EQ(times.size(), 500u);
    EXPECT_EQ(m.audio().framesMixed(), 500u);
    EXPECT_EQ(m.audio().outputFrames(), 48000u) << "48,000 output frames per simulated second";
    for (std::size_t k = 2; k < times.size(); ++k)
        ASSERT_EQ(times[k], start + (k + 1) * tps / 500) << "frame " << k;
}

TEST_F(AudioMixerTest, WithNoVoiceRunningTheOutputIsSilence)
{
    std::vector<s16> samples(500, 12345);
    ZENSOPB *stopped = ZENSO_AllocateVoice(recordingCallback);
    ZENSO_SetVoiceBuffer(stopped, samples.data(), u32(samples.size() * 2));
    runFrames(10);
    ASSERT_EQ(out.size(), 10 * 2 * Mixer::kFramesPerMix);
    for (s16 s : out)
        ASSERT_EQ(s, 0);
    EXPECT_TRUE(log.calls.empty()) << "a stopped voice's callback is not called";
}

// A ramp makes every interpolated value known: linear interpolation of a straight line is
// the line itself, so each output sample must sit on it (to rounding) at its source time.
struct ResampleCase {
    u32 frequency;
    std::size_t samples;
};

void PrintTo(const ResampleCase &c, std::ostream *os) { *os << c.frequency << " Hz, " << c.samples << " samples"; }

class Resampling : public AudioMixerTest, public ::testing::WithParamInterface<ResampleCase> {};

TEST_P(Resampling, OneShotRampGivesTheExpectedLengthAndValues)
{
    const ResampleCase c = GetParam();
    std::vector<s16> ramp(c.samples);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = s16(1000 + 10 * i);
    ZENSOPB *voice = play(ramp, c.frequency);
    runFrames(c.samples * 48000 / c.frequency / 96 + 3);
    EXPECT_FALSE(m.audio().voice(voice->index).running) << "a one-shot voice stops at its end";

    const std::vector<s16> left = channel(0);
    // Output sample j stands at source time j * f / 48,000; the voice plays while that
    // time lies inside its buffer.
    const std::size_t expectedLength = (c.samples * 48000 + c.frequency - 1) / c.frequency;
    std::size_t length = 0;
    while (length < left.size() && left[length] != 0)
        ++length;
    EXPECT_EQ(length, expectedLength);
    for (std::size_t j = length; j < left.size(); ++j)
        ASSERT_EQ(left[j], 0) << "after the end, at " << j;

    for (std::size_t j = 0; j < length; ++j) {
        const double t = double(j) * c.frequency / 48000.0;
        if (t > double(c.samples - 1))
            break;  // the last stretch fades towards the silence after the buffer
        ASSERT_NEAR(left[j], 1000 + 10 * t, 1.0) << "output sample " << j;
        if (std::uint64_t(j) * c.frequency % 48000 == 0) {
            ASSERT_EQ(left[j], ramp[std::size_t(std::uint64_t(j) * c.frequency / 48000)]) << "on a source sample";
        }
    }
    EXPECT_EQ(channel(1), left);
}

INSTANTIATE_TEST_SUITE_P(Rates, Resampling,
                         ::testing::Values(ResampleCase{48000, 500}, ResampleCase{44100, 2304},
                                           ResampleCase{22050, 300}, ResampleCase{32000, 1000},
                                           ResampleCase{96000, 1000}),
                         [](const auto &info) { return std::to_string(info.param.frequency) + "Hz"; });

// sin(2 pi f n / rate) for n = 0, 1, ...: by rotation, with the step's sine and cosine
// from their series, so that nothing here needs the maths library's sine (which the
// emulator of the big-endian build cannot run).
std::vector<double> sine(double frequency, double rate, std::size_t count)
{
    const double w = 2 * M_PI * frequency / rate;
    double sw = 0, cw = 0, term = 1;
    for (int k = 0; k < 24; ++k) {
        if (k % 2 == 0)
            cw += (k % 4 == 0 ? term : -term);
        else
            sw += (k % 4 == 1 ? term : -term);
        term *= w / double(k + 1);
    }
    std::vector<double> out(count);
    double c = 1, s = 0;
    for (std::size_t n = 0; n < count; ++n) {
        out[n] = s;
        const double next = c * cw - s * sw;
        s = s * cw + c * sw;
        c = next;
    }
    return out;
}

TEST_F(AudioMixerTest, StreamedSineAt44100KeepsItsPitchAcrossBuffers)
{
    // A streaming voice fed 2,304-sample buffers of a continuous 1 kHz tone: the output,
    // at 48,000 Hz, carries the tone with no step at the buffer joins.
    static std::vector<s16> tone(2304 * 8);
    const std::vector<double> source = sine(1000, 44100, tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = s16(std::lround(12000 * source[i]));
    static std::size_t handed = 0;
    handed = 0;
    log.action = [](ZENSOPB *pb, u32 state) {
        if (state == ZENSO_VOICE_STATE_STREAM && handed < 8)
            ZENSO_SetVoiceBuffer(pb, tone.data() + 2304 * handed++, 2304 * 2);
    };
    ZENSOPB *voice = ZENSO_AllocateVoice(recordingCallback);
    ZENSO_SetVoiceFrequency(voice, 44100);
    ZENSO_SetVoiceStream(voice, true);
    ZENSO_SetVoiceStop(voice, false);
    runFrames(220);
    ASSERT_EQ(handed, 8u);

    // The first buffer is asked for and taken as the voice first plays, so output sample j
    // stands at j / 48,000 s of the tone, up to where the eighth buffer runs out.
    const std::vector<s16> left = channel(0);
    const std::size_t playable = tone.size() * 48000 / 44100 - 1;
    ASSERT_LT(playable, left.size());
    const std::vector<double> ideal = sine(1000, 48000, playable);
    double worst = 0;
    for (std::size_t j = 0; j < playable; ++j)
        worst = std::max(worst, std::abs(left[j] - 12000 * ideal[j]));
    // Linear interpolation of a 1 kHz tone sampled at 44.1 kHz is off by at most
    // A * (pi f / fs)^2 / 2, about 30 here.
    EXPECT_LT(worst, 40.0);
}

struct VolumeCase {
    u16 left, right;
    s16 expectLeft, expectRight;
};

TEST_F(AudioMixerTest, VolumeScalesEachChannelWith255AsUnity)
{
    const VolumeCase cases[] = {
        {255, 255, 10200, 10200}, {0, 255, 0, 10200}, {255, 0, 10200, 0},
        {128, 64, 5120, 2560},    {1, 51, 40, 2040},  {300, 1000, 10200, 10200},  // above 255: unity
    };
    std::vector<s16> level(100000, 10200);
    ZENSOPB *voice = play(level, 48000);
    for (const VolumeCase &c : cases) {
        ZENSO_SetVoiceVolume(voice, c.left, c.right);
        out.clear();
        runFrames(2);
        EXPECT_EQ(out[out.size() - 2], c.expectLeft) << c.left << "/" << c.right;
        EXPECT_EQ(out[out.size() - 1], c.expectRight) << c.left << "/" << c.right;
    }
    EXPECT_EQ(m.audio().voice(voice->index).volumeLeft, 255) << "kept as the mixer plays it";
}

TEST_F(AudioMixerTest, VoicesAreSummedAndTheSumSaturates)
{
    struct Case {
        s16 a, b, expect;
    };
    const Case cases[] = {
        {1000, 2345, 3345}, {20000, -20000, 0}, {30000, 30000, 32767}, {-30000, -30000, -32768},
        {32767, 1, 32767},  {-32768, -1, -32768},
    };
    for (const Case &c : cases) {
        std::vector<s16> a(400, c.a), b(400, c.b);
        ZENSOPB *va = play(a, 48000);
        ZENSOPB *vb = play(b, 48000);
        out.clear();
        runFrames(2);
        EXPECT_EQ(out[100], c.expect) << c.a << " + " << c.b;
        EXPECT_EQ(out[101], c.expect) << c.a << " + " << c.b;
        ZENSO_FreeVoice(va);
        ZENSO_FreeVoice(vb);
    }
}

TEST_F(AudioMixerTest, EightBitVoicesPlayScaledToSixteenBits)
{
    std::vector<s8> bytes(300, 64);
    bytes[0] = -128;
    ZENSOPB *voice = ZENSO_AllocateVoice(nullptr);
    ZENSO_SetVoiceFormat(voice, ZENSO_VOICE_FORMAT_8BIT);
    ZENSO_SetVoiceBuffer(voice, bytes.data(), u32(bytes.size()));
    ZENSO_SetVoiceStop(voice, false);
    ZENSO_SetVoiceFormat(voice, 7);  // not a format: ignored
    runFrames(4);
    const std::vector<s16> left = channel(0);
    EXPECT_EQ(left[0], -32768);
    EXPECT_EQ(left[1], 16384);
    EXPECT_EQ(left[299], 16384);
    EXPECT_EQ(left[300], 0);
}

TEST_F(AudioMixerTest, StreamingVoiceAsksAtTheFrameItRunsOutAndEveryFrameAfterPlayingZeros)
{
    // 240 samples at 48,000 Hz last two and a half frames.
    static std::vector<s16> first(240, 1111), second(150, 2222);
    static bool give = false;
    give = false;
    log.action = [](ZENSOPB *pb, u32 state) {
        if (state == ZENSO_VOICE_STATE_STREAM && give) {
            give = false;
            ZENSO_SetVoiceBuffer(pb, second.data(), u32(second.size() * 2));
        }
    };
    ZENSOPB *voice = ZENSO_AllocateVoice(recordingCallback);
    ZENSO_SetVoiceStream(voice, true);
    ZENSO_SetVoiceBuffer(voice, first.data(), u32(first.size() * 2));
    ZENSO_SetVoiceStop(voice, false);

    runFrames(5);
    give = true;  // the sixth frame's request is answered
    runFrames(5);

    for (std::uint64_t frame = 0; frame < 10; ++frame)
        EXPECT_EQ(log.count(ZENSO_VOICE_STATE_RUNNING, frame), 1u) << "frame " << frame;
    const std::size_t expectedStream[10] = {0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
    // The second buffer (150 samples) is taken early in frame 5 and runs out in frame 6.
    for (std::uint64_t frame = 0; frame < 6; ++frame)
        EXPECT_EQ(log.count(ZENSO_VOICE_STATE_STREAM, frame), expectedStream[frame]) << "frame " << frame;
    for (std::uint64_t frame = 6; frame < 10; ++frame)
        EXPECT_EQ(log.count(ZENSO_VOICE_STATE_STREAM, frame), 1u) << "frame " << frame;
    EXPECT_TRUE(m.audio().voice(voice->index).running) << "a streaming voice never stops by itself";

    const std::vector<s16> left = channel(0);
    ASSERT_EQ(left.size(), 960u);
    for (std::size_t j = 0; j < 240; ++j)
        ASSERT_EQ(left[j], 1111) << j;
    for (std::size_t j = 240; j < 480; ++j)
        ASSERT_EQ(left[j], 0) << "zeros while nothing is given, at " << j;
    // Every sample of the second buffer is played once, early in frame 5, then zeros again.
    std::size_t begin = 480;
    while (begin < 490 && left[begin] == 0)
        ++begin;
    ASSERT_LT(begin, 483u);
    for (std::size_t j = begin; j < begin + 150; ++j)
        ASSERT_EQ(left[j], 2222) << j;
    for (std::size_t j = begin + 150; j < left.size(); ++j)
        ASSERT_EQ(left[j], 0) << j;
}

TEST_F(AudioMixerTest, OneShotVoiceIsNeverAskedForMoreAndStops)
{
    std::vector<s16> samples(100, 500);
    ZENSOPB *voice = play(samples, 48000, recordingCallback);
    runFrames(4);
    EXPECT_FALSE(m.audio().voice(voice->index).running);
    EXPECT_EQ(m.audio().voicesRunning(), 0u);
    for (const auto &e : log.calls)
        EXPECT_EQ(e.state, u32(ZENSO_VOICE_STATE_RUNNING));
    EXPECT_EQ(log.calls.size(), 2u) << "called while it ran (frames 0 and 1), then no more";
}

TEST_F(AudioMixerTest, CallbackChangesTheVoiceThroughItsCopyOnly)
{
    static std::vector<s16> given(1000, 3000), sneaked(1000, -3000);
    static ZENSOPB *handle = nullptr;
    static sim::Machine *machine = nullptr;
    machine = &m;
    log.action = [](ZENSOPB *pb, u32 state) {
        if (state != ZENSO_VOICE_STATE_STREAM || machine->audio().voice(pb->index).buffersSet > 1)
            return;
        EXPECT_NE(pb, handle) << "the callback works on a copy";
        EXPECT_EQ(pb->index, handle->index);
        ZENSO_SetVoiceBuffer(pb, given.data(), u32(given.size() * 2));
        ZENSO_SetVoiceFrequency(pb, 24000);
        // Changes through the handle while the copy is out are overwritten by it.
        ZENSO_SetVoiceBuffer(handle, sneaked.data(), u32(sneaked.size() * 2));
        ZENSO_SetVoiceVolume(handle, 0, 0);
        EXPECT_FALSE(machine->interruptsEnabled()) << "a voice call inside the interrupt stays masked";
    };
    handle = ZENSO_AllocateVoice(recordingCallback);
    ZENSO_SetVoiceStream(handle, true);
    ZENSO_SetVoiceStop(handle, false);
    runFrames(3);

    const Mixer::VoiceView view = m.audio().voice(handle->index);
    EXPECT_EQ(view.buffer, given.data());
    EXPECT_EQ(view.frequency, 24000u);
    EXPECT_EQ(view.volumeLeft, 255);
    EXPECT_EQ(view.volumeRight, 255);
    EXPECT_EQ(handle->buf_start, static_cast<const u8 *>(static_cast<const void *>(given.data())));
    const std::vector<s16> left = channel(0);
    EXPECT_EQ(left.back(), 3000) << "the buffer set through the copy plays, at full volume";

    // The copy's pointer is worth nothing once the callback has returned.
    ZENSOPB *copy = log.calls.front().pb;
    const std::uint64_t staleBefore = m.audio().staleVoiceCalls();
    ZENSO_SetVoiceVolume(copy, 7, 7);
    EXPECT_EQ(m.audio().staleVoiceCalls(), staleBefore + 1);
    EXPECT_EQ(m.audio().voice(handle->index).volumeLeft, 255);
}

TEST_F(AudioMixerTest, FreedVoiceIsSilentAndItsCallbackNeverRunsAgain)
{
    std::vector<s16> samples(5000, 4000);
    ZENSOPB *voice = play(samples, 48000, recordingCallback);
    ZENSO_SetVoiceStream(voice, true);
    runFrames(2);
    const std::size_t callsBefore = log.calls.size();
    EXPECT_GT(callsBefore, 0u);
    ZENSO_FreeVoice(voice);
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
    out.clear();
    runFrames(5);
    EXPECT_EQ(log.calls.size(), callsBefore);
    for (s16 s : out)
        ASSERT_EQ(s, 0);

    // Calls on the freed handle change nothing; the next allocation gets it back afresh.
    ZENSO_SetVoiceStop(voice, false);
    ZENSO_FreeVoice(voice);
    EXPECT_EQ(m.audio().staleVoiceCalls(), 2u);
    ZENSOPB *again = ZENSO_AllocateVoice(nullptr);
    EXPECT_EQ(again, voice);
    const Mixer::VoiceView view = m.audio().voice(again->index);
    EXPECT_FALSE(view.running);
    EXPECT_FALSE(view.stream);
    EXPECT_EQ(view.buffer, nullptr);
    EXPECT_EQ(view.runningCalls, 0u);
}

TEST_F(AudioMixerTest, VoiceFreedInsideItsOwnCallbackStaysFree)
{
    static ZENSOPB *handle = nullptr;
    log.action = [](ZENSOPB *pb, u32) {
        ZENSO_FreeVoice(handle);
        ZENSO_SetVoiceStop(pb, false);  // the copy of a freed voice is worth nothing either
    };
    handle = ZENSO_AllocateVoice(recordingCallback);
    ZENSO_SetVoiceStream(handle, true);
    ZENSO_SetVoiceStop(handle, false);
    runFrames(4);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_FALSE(m.audio().voice(handle->index).allocated);
    EXPECT_EQ(m.audio().staleVoiceCalls(), 1u);
}

TEST_F(AudioMixerTest, ThirtyTwoVoicesThenNullUntilOneIsFreed)
{
    std::vector<ZENSOPB *> voices;
    for (int i = 0; i < 32; ++i) {
        ZENSOPB *v = ZENSO_AllocateVoice(recordingCallback);
        ASSERT_NE(v, nullptr) << i;
        for (ZENSOPB *other : voices)
            ASSERT_NE(v, other);
        const Mixer::VoiceView view = m.audio().voice(v->index);
        EXPECT_TRUE(view.allocated);
        EXPECT_FALSE(view.running);
        EXPECT_EQ(view.volumeLeft, 255);
        EXPECT_EQ(view.volumeRight, 255);
        EXPECT_EQ(v->callback, &recordingCallback);
        voices.push_back(v);
    }
    EXPECT_EQ(m.audio().voicesAllocated(), 32u);
    EXPECT_EQ(ZENSO_AllocateVoice(recordingCallback), nullptr);
    ZENSO_FreeVoice(voices[17]);
    EXPECT_EQ(ZENSO_AllocateVoice(nullptr), voices[17]);
    EXPECT_EQ(ZENSO_AllocateVoice(nullptr), nullptr);
}

TEST_F(AudioMixerTest, CallsWithANullVoiceAreCountedAndDoNothing)
{
    std::vector<s16> samples(1000, 900);
    ZENSOPB *voice = play(samples, 48000);
    ZENSO_SetVoiceFormat(nullptr, ZENSO_VOICE_FORMAT_16BIT);
    ZENSO_SetVoiceFrequency(nullptr, 44100);
    ZENSO_SetVoiceVolume(nullptr, 0, 0);
    ZENSO_SetVoiceStream(nullptr, true);
    ZENSO_SetVoiceStop(nullptr, true);
    ZENSO_SetVoiceBuffer(nullptr, samples.data(), 2);
    ZENSO_FreeVoice(nullptr);
    EXPECT_EQ(m.audio().nullVoiceCalls(), 7u);
    EXPECT_EQ(m.audio().staleVoiceCalls(), 0u);
    runFrames(1);
    const Mixer::VoiceView view = m.audio().voice(voice->index);
    EXPECT_TRUE(view.running);
    EXPECT_EQ(view.frequency, 48000u);
    EXPECT_EQ(out[0], 900);
}

} // namespace
