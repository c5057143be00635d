// The capture-to-audio double buffer: real microphones on the bench fill it through the
// driver's per-buffer callback, and a voice of the mixer takes its halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "sound_source.h"

#include "route_program_libc.h"
#define main mic_program_main
#include "main.cpp"
#undef main
#include "route_program_libc_end.h"

namespace {

constexpr std::size_t kHalfSamples = AUDIO_BUFF_SIZE / 2;

// Every sample different and none of them zero, so each one can be found again and
// silence stands out.
class CounterSource : public sim::SoundSource {
public:
    explicit CounterSource(s16 first) : next_(first) {}
    s16 next(unsigned) override { return next_++; }

private:
    s16 next_;
};

// The driver's per-buffer callback goes through here, so a test can stop after a given
// number of blocks.
std::uint64_t g_blocks = 0;
void countingFill(s32 chan, s32 result)
{
    fill_callback(chan, result);
    ++g_blocks;
}

std::vector<s16> half(int which)
{
    return std::vector<s16>(zenso_buffers[which], zenso_buffers[which] + kHalfSamples);
}

std::vector<s16> zeros(std::size_t n) { return std::vector<s16>(n, 0); }

template <typename T>
std::vector<T> slice(const std::vector<T> &v, std::size_t from, std::size_t count)
{
    return std::vector<T>(v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(from + count));
}

template <typename T>
std::vector<T> join(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DoubleBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_blocks = 0;
        MICInit();
        ZENSO_Init();
    }

    void TearDown() override
    {
        for (s32 chan = 0; chan < 2; ++chan)
            korvel_program_free(__mic_data[chan].buffer);
    }

    // What the application does for a slot, up to a sampling microphone whose every
    // hardware buffer goes through fill_callback; `heard` collects what it samples.
    void startMicrophone(s32 chan, s32 bufferBytes, s16 firstSample)
    {
        sim::Microphone &mic = sim::insertMicrophone(m.exi(), chan);
        mic.setSource(std::make_unique<CounterSource>(firstSample));
        heard[chan].clear();
        mic.setSampleTap([this, chan](const s16 *samples, std::size_t count) {
            heard[chan].insert(heard[chan].end(), samples, samples + count);
        });
        m.runSeconds(sim::ExiConfig{}.settleSeconds + 0.001);

        MICData &data = __mic_data[chan];
        ASSERT_EQ(data.buffer, nullptr);
        data.buffer = static_cast<s16 *>(korvel_program_malloc(12288));
        ASSERT_EQ(MICMountAsync(chan, data.buffer, 12288, __MICDetachCB, NULL), MIC_RESULT_READY);
        ASSERT_EQ(MICSetParamsAsync(chan, bufferBytes, 44100, 15, NULL), MIC_RESULT_READY);
        waitForResult(chan);
        MICSetTxCallback(chan, countingFill);
        ASSERT_EQ(MICStartAsync(chan, NULL), MIC_RESULT_READY);
        waitForResult(chan);
        ASSERT_TRUE(MICIsActive(chan));
    }

    // The microphone pulled out and the slot torn down as the application does it.
    void pullOut(s32 chan)
    {
        m.exi().remove(chan);
        m.runSeconds(0.001);
        ASSERT_EQ(__mic_data[chan].status, MIC_RESULT_NOCARD);
        MICDeinit(chan);
    }

    void waitForResult(s32 chan)
    {
        ASSERT_TRUE(m.runUntil([&] { return MICGetResultCode(chan) != MIC_RESULT_BUSY; }, m.seconds(0.1)));
        ASSERT_EQ(MICGetResultCode(chan), MIC_RESULT_READY);
    }

    // The per-buffer callback as the driver's interrupt would call it, but now.
    void fillNow()
    {
        const u32 level = IRQ_Disable();
        fill_callback(0, MIC_RESULT_READY);
        IRQ_Restore(level);
    }

    // Runs until `blocks` more hardware buffers have gone through fill_callback.
    void runBlocks(std::uint64_t blocks)
    {
        const std::uint64_t target = g_blocks + blocks;
        ASSERT_TRUE(m.runUntil([&] { return g_blocks >= target; }, m.seconds(0.002) * (blocks + 10)));
        ASSERT_EQ(g_blocks, target);
    }

    // The samples of the blocks read so far, in hardware-buffer order.
    std::vector<s16> delivered(s32 chan, std::size_t blocks, std::size_t blockSamples = 16) const
    {
        return slice(heard[chan], 0, blocks * blockSamples);
    }

    sim::Machine m;
    std::array<std::vector<s16>, 2> heard;
};

TEST_F(DoubleBuffer, The144thBlockCompletesAHalf)
{
    startMicrophone(0, 32, 1000);
    runBlocks(143);
    EXPECT_EQ(zenso_buff_off, 143u * 32u);
    EXPECT_FALSE(zenso_ready);
    EXPECT_EQ(zenso_buff_fill, 0);
    EXPECT_EQ(__mic_data[0].currBottom, 143 * 16) << "one hardware buffer per call";
    EXPECT_EQ(MICGetSamplesLeft(0, __mic_data[0].currBottom), 0) << "level with the writer";

    runBlocks(1);
    EXPECT_EQ(zenso_buff_off, 0u);
    EXPECT_TRUE(zenso_ready);
    EXPECT_EQ(zenso_buff_play, 0) << "the completed half";
    EXPECT_EQ(zenso_buff_fill, 1);
    EXPECT_EQ(half(0), delivered(0, 144)) << "samples pass unchanged, in order";
    EXPECT_EQ(half(1), zeros(kHalfSamples)) << "the new fill half is cleared";
}

TEST_F(DoubleBuffer, VoiceGetsNothingBeforeTheFirstSwapThenTakesTheCompletedHalf)
{
    ZENSOPB *voice = ZENSO_AllocateVoice(zenso_callback);
    ZENSO_SetVoiceFrequency(voice, 44100);
    ZENSO_SetVoiceStream(voice, true);
    ZENSO_SetVoiceStop(voice, false);
    std::vector<s16> played;
    m.audio().setOutput([&](const s16 *stereo, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i)
            played.push_back(stereo[2 * i]);
    });

    startMicrophone(0, 32, 1000);
    runBlocks(143);
    const auto before = m.audio().voice(voice->index);
    EXPECT_GT(before.streamCalls, 10u) << "the voice asked at every frame";
    EXPECT_EQ(before.buffersSet, 0u) << "and got nothing";
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](s16 s) { return s == 0; }));

    runBlocks(1);
    ASSERT_TRUE(zenso_ready);
    const std::uint64_t framesAtSwap = m.audio().framesMixed();
    ASSERT_TRUE(m.runUntil([&] { return m.audio().framesMixed() > framesAtSwap; }, m.seconds(0.003)));
    EXPECT_FALSE(zenso_ready) << "the next request took it";
    const auto after = m.audio().voice(voice->index);
    EXPECT_EQ(after.buffersSet, 1u);
    EXPECT_EQ(after.buffer, zenso_buffers[0]);
    // What the voice has played of the half is the captured ramp, resampled: rising by
    // under one step per output sample, within the captured values.
    const std::vector<s16> captured = delivered(0, 144);
    const auto firstSound = std::find_if(played.begin(), played.end(), [](s16 s) { return s != 0; });
    ASSERT_GT(played.end() - firstSound, 40);
    for (auto it = firstSound + 2; it != played.end(); ++it) {
        ASSERT_GE(*it, captured.front());
        ASSERT_LE(*it, captured.back());
        ASSERT_GE(*it - *(it - 1), 0);
        ASSERT_LE(*it - *(it - 1), captured[1] - captured[0]);
    }
}

TEST_F(DoubleBuffer, OnlyState2WithAReadyHalfHandsItOver)
{
    startMicrophone(0, 32, 1000);
    runBlocks(144);
    ASSERT_TRUE(zenso_ready);

    ZENSOPB *voice = ZENSO_AllocateVoice(nullptr);
    // Called as the mixer would, masked, with the voice's own record standing in.
    auto call = [&](u32 state) {
        const u32 level = IRQ_Disable();
        zenso_callback(voice, state);
        IRQ_Restore(level);
    };
    for (u32 state : {u32(ZENSO_VOICE_STATE_STOPPED), u32(ZENSO_VOICE_STATE_RUNNING), 3u}) {
        call(state);
        EXPECT_TRUE(zenso_ready) << "state " << state;
        EXPECT_EQ(m.audio().voice(voice->index).buffersSet, 0u) << "state " << state;
    }
    call(ZENSO_VOICE_STATE_STREAM);
    EXPECT_FALSE(zenso_ready);
    const auto view = m.audio().voice(voice->index);
    EXPECT_EQ(view.buffer, zenso_buffers[zenso_buff_play]);
    EXPECT_EQ(view.bytesLeft, std::size_t(AUDIO_BUFF_SIZE));

    call(ZENSO_VOICE_STATE_STREAM);
    EXPECT_EQ(m.audio().voice(voice->index).buffersSet, 1u) << "nothing is handed twice";
}

TEST_F(DoubleBuffer, AnUntakenReadyHalfIsReplacedByTheNext)
{
    startMicrophone(0, 32, 1000);
    runBlocks(288);
    EXPECT_TRUE(zenso_ready);
    EXPECT_EQ(zenso_buff_play, 1);
    EXPECT_EQ(zenso_buff_fill, 0);
    EXPECT_EQ(half(1), slice(heard[0], kHalfSamples, kHalfSamples)) << "the newer half waits";
    EXPECT_EQ(half(0), zeros(kHalfSamples)) << "the older one is cleared: its sound is lost";
}

TEST_F(DoubleBuffer, ReadIndexWrapsWithTheWriterAtTheRingsEnd)
{
    startMicrophone(0, 32, 1000);
    // The ring is the buffer from its first 32-byte boundary, in whole blocks. The
    // buffer is the heap's first block, 8 bytes past a boundary, so the ring starts 24
    // bytes in and holds 383 blocks, not 384.
    ASSERT_EQ(reinterpret_cast<unsigned char *>(__mic_data[0].buffer), m.heap().base() + sim::ConsoleHeap::kHeaderBytes);
    s32 ringBytes = 0;
    ASSERT_EQ(MICGetRingbuffsize(0, &ringBytes), MIC_RESULT_READY);
    ASSERT_EQ(ringBytes, 383 * 32);
    const std::uint64_t lap = std::uint64_t(ringBytes) / 32;
    runBlocks(lap - 1);
    EXPECT_EQ(__mic_data[0].currBottom, s32(lap - 1) * 16);
    runBlocks(1);
    EXPECT_EQ(__mic_data[0].currBottom, 0) << "in the call in which the writer wrapped";
    EXPECT_EQ(MICGetSamplesLeft(0, 0), 0) << "the writer stands at the ring's start too";
    runBlocks(1);
    EXPECT_EQ(__mic_data[0].currBottom, 16);

    // Every block so far, the ones across the wrap too, went into the halves in order.
    const std::uint64_t total = lap + 1;
    const std::size_t full = std::size_t(total / 144);
    const std::size_t rest = std::size_t(total % 144) * 16;
    EXPECT_EQ(zenso_buff_off, rest * 2);
    EXPECT_EQ(zenso_buff_fill, int(full % 2));
    EXPECT_EQ(half(1 - zenso_buff_fill), slice(heard[0], (full - 1) * kHalfSamples, kHalfSamples));
    EXPECT_EQ(slice(half(zenso_buff_fill), 0, rest), slice(heard[0], full * kHalfSamples, rest))
        << "the blocks across the wrap are read from the ring's start, in order";
}

TEST_F(DoubleBuffer, ARemountedMicrophoneReadsFromIndexZeroWhileTheDoubleBufferGoesOn)
{
    startMicrophone(0, 32, 1000);
    runBlocks(100);
    const std::vector<s16> first = delivered(0, 100);
    pullOut(0);
    EXPECT_EQ(__mic_data[0].currBottom, 0);
    EXPECT_EQ(zenso_buff_off, 100u * 32u) << "tearing the slot down leaves the double buffer alone";

    startMicrophone(0, 32, 20000);
    runBlocks(44);
    EXPECT_TRUE(zenso_ready);
    EXPECT_EQ(zenso_buff_play, 0);
    EXPECT_EQ(half(0), join(first, delivered(0, 44)))
        << "the new microphone's first block follows the old one's last, read from index 0";
    EXPECT_EQ(__mic_data[0].currBottom, 44 * 16);
}

TEST_F(DoubleBuffer, TwoMicrophonesShareTheFillHalfBlockByBlock)
{
    startMicrophone(0, 32, 1000);
    startMicrophone(1, 32, 20000);
    const std::size_t before = zenso_buff_off / 2;
    runBlocks(40);
    const std::vector<s16> fill = slice(half(zenso_buff_fill), before, 40 * 16);
    // Each block is one microphone's hardware buffer, whole, and follows on from that
    // microphone's previous block.
    std::array<std::size_t, 2> next = {0, 0};
    std::array<std::size_t, 2> seen = {0, 0};
    for (std::size_t b = 0; b < 40; ++b) {
        const std::vector<s16> block = slice(fill, b * 16, 16);
        s32 chan = 0;
        auto at = std::search(heard[0].begin(), heard[0].end(), block.begin(), block.end());
        if (at == heard[0].end()) {
            chan = 1;
            at = std::search(heard[1].begin(), heard[1].end(), block.begin(), block.end());
            ASSERT_NE(at, heard[1].end()) << "block " << b << " is neither microphone's";
        }
        const std::size_t index = std::size_t(at - heard[chan].begin());
        EXPECT_EQ(index % 16, 0u) << "block " << b << " is one hardware buffer";
        if (seen[chan]) {
            EXPECT_EQ(index, next[chan]) << "block " << b << " follows its microphone's last";
        }
        next[chan] = index + 16;
        ++seen[chan];
    }
    EXPECT_GT(seen[0], 15u);
    EXPECT_GT(seen[1], 15u);
}

// ---- blocks out of step with the ring -------------------------------------------------

TEST_F(DoubleBuffer, AShortBlockIsCompletedWithSilenceAndTheIndexStaysWithTheWriter)
{
    startMicrophone(0, 32, 1000);
    runBlocks(10);
    // The reader stands 8 samples behind the writer, as after the reported block size
    // changed under a sampling slot: a block of 16 finds only 8.
    __mic_data[0].currBottom = 10 * 16 - 8;
    const u32 offset = zenso_buff_off;
    fillNow();
    const std::vector<s16> block(&zenso_buffers[0][offset / 2], &zenso_buffers[0][offset / 2 + 16]);
    EXPECT_EQ(block, join(slice(heard[0], 10 * 16 - 8, 8), zeros(8)));
    EXPECT_EQ(zenso_buff_off, offset + 32) << "the block keeps its place in the half";
    EXPECT_EQ(__mic_data[0].currBottom, 10 * 16) << "moved over the 8 samples there were, no further";

    // So the next block is the next 16 samples, not a lap-old stretch of the ring.
    runBlocks(1);
    const std::vector<s16> next(&zenso_buffers[0][offset / 2 + 16], &zenso_buffers[0][offset / 2 + 32]);
    EXPECT_EQ(next, slice(heard[0], 10 * 16, 16));

    // With nothing there at all, a whole block of silence and no move.
    fillNow();
    const std::vector<s16> empty(&zenso_buffers[0][offset / 2 + 32], &zenso_buffers[0][offset / 2 + 48]);
    EXPECT_EQ(empty, zeros(16));
    EXPECT_EQ(__mic_data[0].currBottom, 11 * 16);
}

struct OverlongCase {
    std::uint64_t blocksBefore;  // 32-byte blocks before the microphone comes back with 128
    int fillHalf;                // the half they leave being filled
};

void PrintTo(const OverlongCase &c, std::ostream *os)
{
    *os << c.blocksBefore << " blocks before, fill half " << c.fillHalf;
}

class OverlongBlock : public DoubleBuffer, public ::testing::WithParamInterface<OverlongCase> {};

TEST_P(OverlongBlock, IsSplitAcrossTheSwapAndNothingIsWrittenPastTheHalf)
{
    // 143 blocks of 32 bytes leave 32 bytes of the half; the microphone comes back with
    // 128-byte buffers, and its first block does not fit.
    const OverlongCase c = GetParam();
    startMicrophone(0, 32, 1000);
    runBlocks(c.blocksBefore);
    const std::vector<s16> before = half(c.fillHalf);
    ASSERT_EQ(zenso_buff_off, 4576u);
    ASSERT_EQ(zenso_buff_fill, c.fillHalf);
    pullOut(0);

    startMicrophone(0, 128, 20000);
    runBlocks(1);
    const std::vector<s16> block = delivered(0, 1, 64);
    EXPECT_TRUE(zenso_ready);
    EXPECT_EQ(zenso_buff_play, c.fillHalf);
    EXPECT_EQ(half(c.fillHalf), join(slice(before, 0, kHalfSamples - 16), slice(block, 0, 16)))
        << "the block's head completes the half";
    EXPECT_EQ(zenso_buff_fill, 1 - c.fillHalf);
    EXPECT_EQ(zenso_buff_off, 96u);
    EXPECT_EQ(half(1 - c.fillHalf), join(slice(block, 16, 48), zeros(kHalfSamples - 48)))
        << "its tail starts the new fill half";

    // From there 128-byte blocks go on filling, split again where they meet the end.
    runBlocks(36);
    EXPECT_EQ(zenso_buff_off, 96u);
    EXPECT_EQ(half(1 - c.fillHalf), slice(heard[0], 16, kHalfSamples));
}

INSTANTIATE_TEST_SUITE_P(Halves, OverlongBlock,
                         ::testing::Values(OverlongCase{143, 0}, OverlongCase{287, 1}),
                         [](const auto &info) { return "FillHalf" + std::to_string(info.param.fillHalf); });

} // namespace
