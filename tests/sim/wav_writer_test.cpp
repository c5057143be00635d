// The WAV writer: what it writes reads back sample for sample, and a file it cannot
// write is refused with a message naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "wav_writer.h"

#ifdef SIM_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

TEST(WavWriter, WrittenFramesReadBackExactlyOnceClosed)
{
#ifndef SIM_HAVE_SNDFILE
    // Without the sound file library open() must refuse even a writable path, and say why.
    EXPECT_FALSE(sim::WavWriter::available());
    std::string error;
    EXPECT_EQ(sim::WavWriter::open("out.wav", 48000, 2, &error), nullptr);
    EXPECT_NE(error.find("not available"), std::string::npos) << error;
#else
    const std::string path = "wav_writer_test.wav";
    std::vector<s16> frames;
    for (int i = 0; i < 1000; ++i) {
        // Two ramps of different slope and sign make swapped channels or shifted frames visible.
        // Both stay within 16 bits: the first ends at 16963, the second at -10689.
        frames.push_back(s16(i * 37 - 20000));
        frames.push_back(s16(-i * 11 + 300));
    }
    // The extremes of the range would reveal any scaling or clipping on the way.
    frames[0] = -32768;
    frames[1] = 32767;
    {
        std::string error;
        auto writer = sim::WavWriter::open(path, 48000, 2, &error);
        ASSERT_NE(writer, nullptr) << error;
        // Written in pieces, as the mixer hands its frames over.
        for (std::size_t at = 0; at < 1000; at += 96)
            ASSERT_TRUE(writer->write(frames.data() + 2 * at, std::min<std::size_t>(96, 1000 - at)));
        EXPECT_EQ(writer->framesWritten(), 1000u);
        ASSERT_TRUE(writer->close());
        EXPECT_FALSE(writer->write(frames.data(), 1)) << "nothing after the close";
    }
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Also shows that the write refused after the close added nothing.
    ASSERT_EQ(info.frames, 1000);
    std::vector<short> back(2000);
    EXPECT_EQ(sf_readf_short(file, back.data(), 1000), 1000);
    sf_close(file);
    EXPECT_EQ(std::vector<s16>(back.begin(), back.end()), frames);
    std::remove(path.c_str());
#endif
}

// Runs in builds with and without the library, so the message must name the path in both. Missing
// directories are not created.
TEST(WavWriter, FileThatCannotBeWrittenIsRefusedByName)
{
    std::string error;
    EXPECT_EQ(sim::WavWriter::open("no/such/directory/out.wav", 48000, 2, &error), nullptr);
    EXPECT_NE(error.find("no/such/directory/out.wav"), std::string::npos) << error;
}

} // namespace
