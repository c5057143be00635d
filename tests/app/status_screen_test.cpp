// The status screen: the result words, the rows and columns of both slot blocks and
// dumps on the 30- and 33-row consoles, the retrace wait before each slot, and what a
// running microphone shows.
#include "app_bench.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using apptest::Api;
using apptest::ApiCall;
using apptest::Mic;

std::string padded(const std::string &text, std::size_t columns = 80)
{
    std::string row = text;
    row.resize(columns, ' ');
    return row;
}

const std::string kBlank = padded("");
const std::string kSeparator = padded("  ------------------------------------");

// One dump row as the screen must show it: sixteen values of "%04x ".
std::string dumpRow(const s16 *buffer, int row)
{
    std::string out;
    char value[8];
    for (int j = 0; j < 16; ++j) {
        std::snprintf(value, sizeof value, "%04x ", unsigned(u16(buffer[row * 16 + j])));
        out += value;
    }
    return out;
}

// The lines of a slot that has no microphone attached.
std::vector<std::string> detachedBlock(int chan, bool hasBuffer)
{
    const std::string n = std::to_string(chan);
    return {
        padded("  MIC " + n + " probe: NOCARD status: NOCARD"),
        hasBuffer ? padded("  samples left:   -1 errors: 0") : kBlank,
        hasBuffer ? padded("  out: 0 ringsize: 0 buffsize: 0 rate: 0 gain: 0") : kBlank,
        padded("  id: 0 button: 00 status: 0000"),
        kSeparator,
    };
}

// Buffers that the test owns and hands to the slots, as the stage machine would.
struct Buffers {
    Buffers()
    {
        for (int k = 0; k < 6144; ++k) {
            a[k] = s16(k);
            b[k] = s16(0x4000 + k);
        }
        a[0] = -1;
        a[1] = -32768;
        a[2] = 10;
    }
    s16 a[6144];
    s16 b[6144];
};

class StatusScreen : public apptest::Monitor {
protected:
    explicit StatusScreen(sim::MachineConfig config = {}) : Monitor(config) {}

    std::vector<std::string> screen() { return m.console().lines(); }

    // The screen as a call must leave it with both slots empty of microphones.
    std::vector<std::string> expected(const s16 *a, const s16 *b)
    {
        const int rows = m.console().rows();
        const int buffRows = (rows - 11) / 2;
        std::vector<std::string> out(std::size_t(rows), kBlank);
        for (int chan = 0; chan < 2; ++chan) {
            const std::vector<std::string> block = detachedBlock(chan, (chan == 0 ? a : b) != nullptr);
            for (int n = 0; n < 5; ++n)
                out[std::size_t(chan * 5 + 1 + n)] = block[std::size_t(n)];
        }
        for (int i = 0; a && i < buffRows; ++i)
            out[std::size_t(11 + i)] = dumpRow(a, i);
        if (a)
            out[std::size_t(11 + buffRows)] = kSeparator;
        for (int i = 0; b && i < buffRows - 1; ++i)
            out[std::size_t(12 + buffRows + i)] = dumpRow(b, i);
        return out;
    }

    Buffers data;
};

sim::MachineConfig mode528()
{
    sim::MachineConfig c;
    c.video.lines = 528;
    return c;
}

class StatusScreen528 : public StatusScreen {
protected:
    StatusScreen528() : StatusScreen(mode528()) {}
};

TEST(ResultWords, EveryCodeHasItsWordAndAnyOtherIsUnknown)
{
    const std::pair<s32, const char *> words[] = {
        {0, "READY"},          {-1, "BUSY"},          {-2, "WRONGDEVICE"}, {-3, "NOCARD"},
        {-4, "INVALID_STATE"}, {-128, "FATAL_ERROR"}, {1, "UNLOCKED"},     {2, "UNKNOWN"},
        {-5, "UNKNOWN"},       {-127, "UNKNOWN"},     {127, "UNKNOWN"},    {INT32_MIN, "UNKNOWN"},
    };
    for (const auto &[code, word] : words)
        EXPECT_STREQ(GetResultString(code), word) << code;
}

TEST_F(StatusScreen, EmptySlotsOn80By30)
{
    ASSERT_EQ(m.console().columns(), 80);
    ASSERT_EQ(m.console().rows(), 30);
    PrintInfos();
    EXPECT_EQ(screen(), expected(nullptr, nullptr));
}

// Slot 0 shows elements 0 to 143 in rows 11 to 19, the separator in row 20, slot 1
// elements 0 to 127 in rows 21 to 28; each value unsigned, four digits and a space.
TEST_F(StatusScreen, DumpsBothBuffersOn80By30)
{
    slot(0).buffer = data.a;
    slot(1).buffer = data.b;
    PrintInfos();
    const std::vector<std::string> lines = screen();
    EXPECT_EQ(lines, expected(data.a, data.b));
    EXPECT_EQ(lines[11].substr(0, 15), "ffff 8000 000a ");
    EXPECT_EQ(lines[19].substr(75), "008f ");
    EXPECT_EQ(lines[28].substr(75), "407f ");
    EXPECT_EQ(lines[29], kBlank);
    EXPECT_EQ(m.console().scrolls(), 0u);
    slot(0).buffer = slot(1).buffer = nullptr;
}

// Slot 0's dump is blanked on the call after it lost its buffer, but the separator
// under it stays as the earlier call drew it; slot 1's rows and its lines 2 and 3 go.
TEST_F(StatusScreen, SlotsLosingTheirBuffersBlankTheirDumpsAndKeepTheSeparator)
{
    slot(0).buffer = data.a;
    slot(1).buffer = data.b;
    PrintInfos();
    slot(0).buffer = slot(1).buffer = nullptr;
    PrintInfos();
    std::vector<std::string> want = expected(nullptr, nullptr);
    want[20] = kSeparator;
    EXPECT_EQ(screen(), want);
}

TEST_F(StatusScreen, RetraceWaitBeforeEachSlotBlockAndTheCallsInOrder)
{
    const int handle = m.addObserver([](const sim::CallInfo &c) {
        if (c.call == sim::Call::VIDEO_WaitVSync && !c.inInterrupt)
            Mic::log().push_back({Api::VSync, -1, 0, nullptr, 0, nullptr, false});
    });
    PrintInfos();
    m.removeObserver(handle);

    std::vector<Api> perSlot = {Api::GetOut,     Api::GetParams,     Api::GetButton,  Api::GetDeviceID,
                                Api::GetStatus,  Api::GetRingbuffsize, Api::VSync,   Api::ProbeEx,
                                Api::GetResultCode, Api::IsAttached, Api::IsActive,   Api::GetSamplesLeft,
                                Api::GetErrorCount};
    std::vector<Api> want = perSlot;
    want.insert(want.end(), perSlot.begin(), perSlot.end());
    EXPECT_EQ(Mic::sequence(), want);
    for (std::size_t i = 0; i < Mic::log().size(); ++i)
        if (Mic::log()[i].api != Api::VSync) {
            EXPECT_EQ(Mic::log()[i].chan, i < perSlot.size() ? 0 : 1) << i;
        }
}

// The main loop's pace: two retraces per pass, whatever the slots hold.
TEST_F(StatusScreen, EachCallWaitsForTwoRetraces)
{
    slot(0).buffer = data.a;
    const std::uint64_t before = m.video().retraces();
    for (int i = 0; i < 5; ++i)
        PrintInfos();
    EXPECT_EQ(m.video().retraces() - before, 10u);
    slot(0).buffer = nullptr;
}

TEST_F(StatusScreen528, SlotZeroAloneOn80By33)
{
    ASSERT_EQ(m.console().rows(), 33);
    slot(0).buffer = data.a;
    PrintInfos();
    const std::vector<std::string> lines = screen();
    EXPECT_EQ(lines, expected(data.a, nullptr));
    EXPECT_EQ(lines[21], dumpRow(data.a, 10));  // elements 160 to 175
    EXPECT_EQ(lines[22], kSeparator);
    EXPECT_EQ(m.console().scrolls(), 0u);
    slot(0).buffer = nullptr;
}

// Slot 1's last dump row is the console's last: its 80th character scrolls the whole
// picture up a row, once per call, and every call draws each row at its place again.
TEST_F(StatusScreen528, SlotOneDumpInTheLastRowScrollsOncePerCall)
{
    slot(0).buffer = data.a;
    slot(1).buffer = data.b;
    std::vector<std::string> want = expected(data.a, data.b);
    ASSERT_EQ(want[32], dumpRow(data.b, 9));  // elements 144 to 159
    want.erase(want.begin());
    want.push_back(kBlank);

    PrintInfos();
    EXPECT_EQ(m.console().scrolls(), 1u);
    EXPECT_EQ(screen(), want);
    PrintInfos();
    EXPECT_EQ(m.console().scrolls(), 2u);
    EXPECT_EQ(screen(), want);
    slot(0).buffer = slot(1).buffer = nullptr;
}

// ---- with the stage machine and a microphone ------------------------------------------

class StatusScreenWithMicrophone : public StatusScreen {
protected:
    void loop()
    {
        __MICUpdate();
        PrintInfos();
    }
    bool loopUntil(const std::function<bool()> &done, int limit = 200)
    {
        for (int i = 0; i < limit; ++i) {
            loop();
            if (done())
                return true;
        }
        return false;
    }
};

TEST_F(StatusScreenWithMicrophone, RunningMicrophoneShowsItsValuesAndItsRing)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(loopUntil([&] { return available(0) && MICIsActive(0); }));
    loop();
    const std::vector<std::string> lines = screen();

    EXPECT_EQ(lines[1], padded("  MIC 0 probe: READY status: READY attached active"));
    s32 ringsize = 0;
    s32 size = 0, rate = 0, gain = 0;
    u32 out = 0, id = 0, button = 0, status = 0;
    ASSERT_EQ(MICGetRingbuffsize(0, &ringsize), MIC_RESULT_READY);
    ASSERT_EQ(MICGetParams(0, &size, &rate, &gain), MIC_RESULT_READY);
    MICGetOut(0, &out);
    MICGetDeviceID(0, &id);
    MICGetButton(0, &button);
    MICGetStatus(0, &status);
    char want[100];
    std::snprintf(want, sizeof want, "  out: %x ringsize: %i buffsize: 32 rate: 44100 gain: 15", out, ringsize);
    EXPECT_EQ(lines[3], padded(want));
    std::snprintf(want, sizeof want, "  id: %x button: %02x status: %04x", id, button, status);
    EXPECT_EQ(lines[4], padded(want));
    EXPECT_EQ(status & 0x8000u, 0x8000u) << "sampling";

    int left = -2, errors = -1;
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "  samples left: %d errors: %d", &left, &errors), 2) << lines[2];
    EXPECT_GE(left, 0);
    EXPECT_LT(left, ringsize / 2);
    EXPECT_EQ(errors, 0);

    // The elements ahead of the driver's 32-byte aligned ring start are never written:
    // they show the zeros of the cleared allocation. Behind them, captured sound.
    const std::size_t skip = (32 - reinterpret_cast<std::uintptr_t>(slot(0).buffer) % 32) % 32 / 2;
    std::string dump;
    for (int r = 11; r < 20; ++r)
        dump += lines[std::size_t(r)];
    for (std::size_t k = 0; k < skip; ++k)
        EXPECT_EQ(dump.substr(k * 5, 5), "0000 ") << k;
    bool sound = false;
    for (std::size_t k = skip; k < 144; ++k)
        sound = sound || dump.substr(k * 5, 5) != "0000 ";
    EXPECT_TRUE(sound);
    EXPECT_EQ(lines[20], kSeparator);

    // Slot B is empty.
    const std::vector<std::string> b = detachedBlock(1, false);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(lines[std::size_t(6 + n)], b[std::size_t(n)]);
    for (int r = 21; r < 29; ++r)
        EXPECT_EQ(lines[std::size_t(r)], kBlank) << r;
}

// Mounted but not yet started: nothing has written the buffer, and the dump shows the
// zeros it was cleared to, not what the memory held before.
TEST_F(StatusScreenWithMicrophone, FreshBufferDumpsAsZeros)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(loopUntil([&] { return slot(0).currStage == MIC_SETPARAMS; }));
    PrintInfos();
    const std::vector<std::string> lines = screen();
    std::string row;
    for (int j = 0; j < 16; ++j)
        row += "0000 ";
    for (int r = 11; r < 20; ++r)
        EXPECT_EQ(lines[std::size_t(r)], row) << r;
    EXPECT_EQ(lines[1], padded("  MIC 0 probe: READY status: READY attached"));
}

// Pulled out: until the next pass tears the slot down it still has its buffer, with
// -1 samples left and zeros on lines 3 and 4; after the teardown the dump is gone.
TEST_F(StatusScreenWithMicrophone, PulledMicrophoneShowsNocardThenLosesItsDump)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(loopUntil([&] { return available(0); }));
    m.exi().remove(0);
    ASSERT_TRUE(m.runUntil([] { return !MICIsAttached(0); }, m.seconds(0.01)));
    PrintInfos();
    std::vector<std::string> lines = screen();
    const std::vector<std::string> block = detachedBlock(0, true);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(lines[std::size_t(1 + n)], block[std::size_t(n)]) << n;
    EXPECT_NE(lines[11], kBlank);

    loop();
    lines = screen();
    EXPECT_TRUE(tornDown(0));
    for (int r = 11; r < 20; ++r)
        EXPECT_EQ(lines[std::size_t(r)], kBlank) << r;
    EXPECT_EQ(lines[20], kSeparator);
    EXPECT_EQ(lines[2], kBlank);
}

// The microphone's own ID bit comes through the driver's status decode to the screen, in
// the status word as well as on its own, and capture goes on.
TEST_F(StatusScreenWithMicrophone, MicrophoneWithItsIdBitSetShowsIdOne)
{
    sim::insertMicrophone(m.exi(), 0).setIdBit(true);
    ASSERT_TRUE(loopUntil([&] { return available(0) && MICIsActive(0); }));
    loop();
    u32 status = 0;
    ASSERT_EQ(MICGetStatus(0, &status), MIC_RESULT_READY);
    EXPECT_EQ(status & 0x10u, 0x10u);
    char want[100];
    std::snprintf(want, sizeof want, "  id: 1 button: 00 status: %04x", status);
    EXPECT_EQ(screen()[4], padded(want));
    EXPECT_EQ(screen()[1], padded("  MIC 0 probe: READY status: READY attached active"));
}

TEST_F(StatusScreenWithMicrophone, AnotherDeviceShowsWrongDevice)
{
    sim::insertDevice(m.exi(), 1, 0x04020200);
    ASSERT_TRUE(loopUntil([&] { return screen()[6].find("WRONGDEVICE") != std::string::npos; }, 20));
    EXPECT_EQ(screen()[6], padded("  MIC 1 probe: WRONGDEVICE status: NOCARD"));
}

} // namespace
