// Start-up and the main loop: video, console and controllers come up in order, START on
// the first controller leaves through the loader stub in the pass whose scan first sees
// it, nothing else does, and each pass lasts two retraces.
#include "route_program_libc.h"
#define main mic_main
#include "main.cpp"
#undef main
#include "route_program_libc_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine.h"
#include "microphone.h"
#include "slot_devices.h"
#include "program.h"

namespace {

// Every platform call the program makes, with the retrace count when it was made.
class CallTrace {
public:
    struct Entry {
        sim::Call call;
        int chan;
        sim::Tick time;
        std::uint64_t retraces;
    };

    explicit CallTrace(sim::Machine &m) : m_(m)
    {
        handle_ = m.addObserver([this](const sim::CallInfo &info) {
            if (!info.inInterrupt)
                entries_.push_back(Entry{info.call, info.chan, info.time, m_.video().retraces()});
        });
    }
    ~CallTrace() { m_.removeObserver(handle_); }

    const std::vector<Entry> &entries() const { return entries_; }
    std::vector<Entry> of(sim::Call call) const
    {
        std::vector<Entry> found;
        for (const Entry &e : entries_)
            if (e.call == call)
                found.push_back(e);
        return found;
    }
    // Index of the first entry of `call`, or -1.
    int first(sim::Call call) const
    {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].call == call)
                return int(i);
        return -1;
    }

private:
    sim::Machine &m_;
    int handle_;
    std::vector<Entry> entries_;
};

sim::MachineConfig withVideo(int lines, bool progressive = false)
{
    sim::MachineConfig config;
    config.video.lines = lines;
    config.video.progressive = progressive;
    return config;
}

// The calls from the last controller scan to the stub: the scan, the look at
// controller 0, the stub, and nothing of the pass's other work in between.
void expectLeftRightAfterAScan(const CallTrace &trace)
{
    const auto &entries = trace.entries();
    ASSERT_GE(entries.size(), 3u);
    const std::size_t n = entries.size();
    EXPECT_EQ(entries[n - 1].call, sim::Call::LoaderStub);
    EXPECT_EQ(entries[n - 2].call, sim::Call::PAD_ButtonsDown);
    EXPECT_EQ(entries[n - 2].chan, 0);
    EXPECT_EQ(entries[n - 3].call, sim::Call::PAD_ScanPads);
}

// Presses at several points of a pass (a pass is two retraces, 1/30 s at 60 Hz).
class StartPress : public ::testing::TestWithParam<double> {};

TEST_P(StartPress, OnControllerZeroLeavesInThePassWhoseScanFirstSeesIt)
{
    sim::Machine m;
    CallTrace trace(m);
    const sim::Tick pressTime = m.seconds(GetParam());
    m.schedule(pressTime, [&m] { m.pads().press(0, PAD_BUTTON_START); });

    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 2.0);
    EXPECT_TRUE(run.leftThroughStub);
    EXPECT_EQ(run.status, 0);
    expectLeftRightAfterAScan(trace);

    const auto scans = trace.of(sim::Call::PAD_ScanPads);
    ASSERT_GE(scans.size(), 2u);
    EXPECT_GE(scans.back().time, pressTime) << "the deciding scan came after the press";
    EXPECT_LT(scans[scans.size() - 2].time, pressTime) << "and it was the first scan after it";
}

INSTANTIATE_TEST_SUITE_P(AcrossAPass, StartPress, ::testing::Values(0.250, 0.2583, 0.2666, 0.2750, 0.2833),
                         [](const auto &info) {
                             // Tenths of a millisecond: 0.2583 s is "At258_3ms".
                             const int tenths = int(info.param * 10000 + 0.5);
                             return "At" + std::to_string(tenths / 10) + "_" + std::to_string(tenths % 10) + "ms";
                         });

TEST(StartButton, HeldFromTheStartLeavesAtTheFirstScan)
{
    sim::Machine m;
    m.pads().setHeld(0, PAD_BUTTON_START);
    CallTrace trace(m);
    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 2.0);
    EXPECT_TRUE(run.leftThroughStub);
    EXPECT_EQ(trace.of(sim::Call::PAD_ScanPads).size(), 1u);
    expectLeftRightAfterAScan(trace);
    EXPECT_TRUE(trace.of(sim::Call::EXI_ProbeEx).empty()) << "the pass ends before the stage machine runs";
}

// Nothing is shut down on the way out: the loader gets a console whose microphones still
// sample into their rings, whose driver alarms are still armed and whose voices still play.
TEST(StartButton, WhileBothMicrophonesSampleLeavesWithCaptureAlarmsAndVoicesRunning)
{
    sim::Machine m;
    sim::Microphone *mics[2] = {&sim::insertMicrophone(m.exi(), 0), &sim::insertMicrophone(m.exi(), 1)};
    struct AtTheStub {
        bool reached = false;
        BOOL active[2] = {FALSE, FALSE};
        std::size_t voices = 0;
        std::size_t alarmsPending = 0;
        std::size_t armings = 0;
    } atStub;
    const auto pendingAlarms = [&m] {
        std::size_t n = 0;
        for (std::size_t handle = 1; handle <= m.alarms().created(); ++handle)
            n += m.alarms().pending(syswd_t(handle));
        return n;
    };
    const int observer = m.addObserver([&](const sim::CallInfo &info) {
        if (info.call == sim::Call::LoaderStub)
            atStub = {true, {MICIsActive(0), MICIsActive(1)}, m.audio().voicesRunning(), pendingAlarms(),
                      m.alarms().armings()};
    });
    m.schedule(m.seconds(1.0), [&m] { m.pads().press(0, PAD_BUTTON_START); });

    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 2.0);
    m.removeObserver(observer);
    ASSERT_TRUE(run.leftThroughStub);
    ASSERT_TRUE(atStub.reached);
    EXPECT_TRUE(atStub.active[0]);
    EXPECT_TRUE(atStub.active[1]);
    EXPECT_EQ(atStub.voices, 2u);
    EXPECT_GE(atStub.alarmsPending, 1u);  // the poll, and a watchdog unless its transfer is under way

    // The console goes on without the program's main thread.
    const std::uint64_t read[2] = {mics[0]->buffersRead(), mics[1]->buffersRead()};
    const std::uint64_t frames = m.audio().framesMixed();
    const s32 bottom[2] = {__mic_data[0].currBottom, __mic_data[1].currBottom};
    m.runSeconds(0.5);
    for (s32 chan = 0; chan < 2; ++chan) {
        SCOPED_TRACE(chan);
        EXPECT_TRUE(MICIsActive(chan));
        // The per-buffer callback still copies each buffer as it lands.
        EXPECT_NE(__mic_data[chan].currBottom, bottom[chan]);
        EXPECT_LE(MICGetSamplesLeft(chan, __mic_data[chan].currBottom), 16);
        EXPECT_GT(mics[chan]->buffersRead() - read[chan], 1300u);  // 2,756 buffers a second
        EXPECT_EQ(mics[chan]->overruns(), 0u);
    }
    EXPECT_EQ(m.audio().voicesRunning(), 2u);
    EXPECT_GE(m.audio().framesMixed() - frames, 249u);
    // Every landed buffer arms its slot's watchdog again.
    EXPECT_GT(m.alarms().armings() - atStub.armings, 2 * 1300u);
    EXPECT_GE(pendingAlarms(), 1u);
}

struct IgnoredPress {
    const char *name;
    int port;
    u16 buttons;
    bool portZeroConnected;
};

void PrintTo(const IgnoredPress &press, std::ostream *os) { *os << press.name; }

class IgnoredPresses : public ::testing::TestWithParam<IgnoredPress> {};

TEST_P(IgnoredPresses, NeverLeave)
{
    const IgnoredPress c = GetParam();
    sim::Machine m;
    m.pads().setConnected(0, c.portZeroConnected);
    m.pads().setHeld(c.port, c.buttons);
    // Released and pressed again half-way, so it goes down more than once.
    m.schedule(m.seconds(0.4), [&m, c] { m.pads().release(c.port, c.buttons); });
    m.schedule(m.seconds(0.5), [&m, c] { m.pads().press(c.port, c.buttons); });
    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 1.0);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.leftThroughStub);
    EXPECT_GT(m.pads().scans(), 20u);
}

INSTANTIATE_TEST_SUITE_P(
    StartButton, IgnoredPresses,
    ::testing::Values(IgnoredPress{"StartOnController1", 1, PAD_BUTTON_START, true},
                      IgnoredPress{"StartOnController2", 2, PAD_BUTTON_START, true},
                      IgnoredPress{"StartOnController3", 3, PAD_BUTTON_START, true},
                      IgnoredPress{"EveryOtherButtonOnController0", 0, 0x0F7F, true},
                      IgnoredPress{"StartWithNoControllerInPort0", 0, PAD_BUTTON_START, false}),
    [](const auto &info) { return std::string(info.param.name); });

class Pace : public ::testing::TestWithParam<int> {};

TEST_P(Pace, EachPassOfTheLoopTakesTwoRetraces)
{
    const int lines = GetParam();
    const int retracesPerSecond = lines == 528 ? 50 : 60;
    sim::Machine m(withVideo(lines));
    CallTrace trace(m);
    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 2.0);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(m.video().retracesPerSecond(), retracesPerSecond);
    EXPECT_EQ(m.video().retracePeriod(), m.ticksPerSecond() / sim::Tick(retracesPerSecond));

    const auto scans = trace.of(sim::Call::PAD_ScanPads);
    ASSERT_GE(scans.size(), 3u);
    for (std::size_t i = 1; i < scans.size(); ++i)
        EXPECT_EQ(scans[i].retraces - scans[i - 1].retraces, 2u) << "pass " << i;
    // Two seconds hold one pass per two retraces, give or take the one cut off.
    const auto passes = static_cast<int>(scans.size());
    EXPECT_GE(passes, retracesPerSecond - 1);
    EXPECT_LE(passes, retracesPerSecond + 1);
}

INSTANTIATE_TEST_SUITE_P(MainLoop, Pace, ::testing::Values(480, 528),
                         [](const auto &info) { return std::to_string(info.param) + "Lines"; });

TEST(StartUp, ProgressiveModeWaitsTwiceBeforeTheConsoleIsSetUp)
{
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "bit 0 of viTVMode set" : "the preferred mode");
        sim::Machine m(withVideo(480, progressive));
        CallTrace trace(m);
        InitCrap();
        ASSERT_NE(rmode, nullptr);
        EXPECT_EQ((rmode->viTVMode & 1) != 0, progressive);

        const int conInit = trace.first(sim::Call::CON_Init);
        ASSERT_GE(conInit, 0);
        int waits = 0;
        for (int i = 0; i < conInit; ++i)
            waits += trace.entries()[std::size_t(i)].call == sim::Call::VIDEO_WaitVSync;
        EXPECT_EQ(waits, progressive ? 2 : 1);
        EXPECT_EQ(m.video().retraces(), progressive ? 2u : 1u);
    }
}

TEST(StartUp, ConsoleCoversThePreferredModeAndDrawsThroughTheUncachedAlias)
{
    struct Case {
        int lines;
        int columns, rows;
    };
    for (const Case c : {Case{480, 80, 30}, Case{528, 80, 33}}) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines");
        sim::Machine m(withVideo(c.lines));
        InitCrap();
        ASSERT_NE(rmode, nullptr);
        EXPECT_EQ(rmode, VIDEO_GetPreferredMode(NULL)) << "the platform's own record, not a copy";
        EXPECT_EQ(rmode->fbWidth, 640);
        EXPECT_EQ(rmode->xfbHeight, c.lines);

        EXPECT_EQ(m.console().columns(), c.columns);
        EXPECT_EQ(m.console().rows(), c.rows);
        EXPECT_EQ(m.console().stride(), 1280);
        EXPECT_TRUE(m.console().ownsStandardStreams());

        ASSERT_EQ(m.video().framebuffers().size(), 1u);
        const sim::Framebuffer &fb = *m.video().framebuffers().front();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fb.cached()) % 32, 0u);
        EXPECT_GE(fb.size(), std::size_t(640) * std::size_t(c.lines) * 2);
        EXPECT_EQ(xfb, fb.uncached());
        EXPECT_EQ(m.console().framebuffer(), xfb);

        // The flush took effect at the start-up's retrace: the picture is the frame
        // buffer, through the alias, and not blanked.
        EXPECT_EQ(m.video().scannedOut(), xfb);
        EXPECT_FALSE(m.video().black());

        // One memory behind both addresses.
        volatile u16 *through = static_cast<volatile u16 *>(xfb);
        volatile u16 *cached = static_cast<volatile u16 *>(fb.cached());
        const std::size_t last = std::size_t(640) * std::size_t(c.lines) - 1;
        through[0] = 0x1234;
        through[last] = 0xBEEF;
        EXPECT_EQ(cached[0], 0x1234);
        EXPECT_EQ(cached[last], 0xBEEF);
        cached[1] = 0x5678;
        EXPECT_EQ(through[1], 0x5678);
    }
}

TEST(StartUp, VideoControllersAndConsoleComeUpBeforeTheDriverAudioAndTheClear)
{
    sim::Machine m;
    CallTrace trace(m);
    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 0.5);
    EXPECT_TRUE(run.timedOut);

    using sim::Call;
    std::vector<Call> startUp;
    for (const auto &e : trace.entries()) {
        if (e.call == Call::PAD_ScanPads)
            break;
        if (e.call == Call::SYS_CreateAlarm || e.call == Call::ZENSO_Init || e.call == Call::CON_Write ||
            (e.call >= Call::VIDEO_Init && e.call <= Call::PAD_Init))
            if (startUp.empty() || startUp.back() != e.call)
                startUp.push_back(e.call);
    }
    const std::vector<Call> expected{Call::VIDEO_Init, Call::VIDEO_GetPreferredMode, Call::PAD_Init,
                                     Call::SYS_AllocateFramebuffer, Call::VIDEO_Configure,
                                     Call::VIDEO_SetNextFramebuffer, Call::VIDEO_SetBlack, Call::VIDEO_Flush,
                                     Call::VIDEO_WaitVSync, Call::CON_Init, Call::VIDEO_SetNextFramebuffer,
                                     Call::SYS_CreateAlarm, Call::ZENSO_Init, Call::CON_Write};
    ASSERT_EQ(startUp.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(startUp[i], expected[i]) << "step " << i << ": " << sim::callName(startUp[i]) << " in place of "
                                           << sim::callName(expected[i]);
    // With no microphone anywhere the loop still makes its passes.
    EXPECT_GE(m.pads().scans(), 14u);
}

// A console whose memory cannot hold the frame buffer: start-up goes back to the loader
// at once, with nothing set up on a console that is not there, and the run ends
// cleanly.
TEST(StartUp, WithoutAFrameBufferReturnsThroughTheLoaderStub)
{
    for (const int lines : {480, 528}) {
        SCOPED_TRACE(std::to_string(lines) + " lines");
        sim::MachineConfig config = withVideo(lines);
        config.memoryBytes = std::size_t(640) * std::size_t(lines) * 2 - 32;  // 32 bytes short
        sim::Machine m(config);
        CallTrace trace(m);
        const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 1.0);
        EXPECT_TRUE(run.leftThroughStub);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.endedAt, m.now());
        EXPECT_TRUE(m.video().framebuffers().empty());

        const auto &entries = trace.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().call, sim::Call::LoaderStub);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[entries.size() - 2].call, sim::Call::SYS_AllocateFramebuffer) << "straight after the refusal";
        EXPECT_FALSE(m.console().initialised());
        EXPECT_FALSE(m.video().configured());
        EXPECT_EQ(m.pads().scans(), 0u) << "the main loop never ran";
    }
}

// The program's memory is placed by its own calls alone: the frame buffer at the top of
// main memory, then slot 0's capture buffer as the heap's first block and slot 1's
// behind it; a slot torn down and brought up again takes its old place back.
TEST(StartUp, TheProgramsMemoryLandsWhereItsOwnCallsPutIt)
{
    sim::Machine m;
    sim::insertMicrophone(m.exi(), 0);
    sim::insertMicrophone(m.exi(), 1);
    const std::size_t block = sim::ConsoleHeap::kHeaderBytes + 12288;
    unsigned char *const first = m.heap().base() + sim::ConsoleHeap::kHeaderBytes;
    std::vector<const void *> seen;
    auto look = [&] {
        seen.push_back(__mic_data[0].buffer);
        seen.push_back(__mic_data[1].buffer);
    };
    m.schedule(m.seconds(1.0), look);
    m.schedule(m.seconds(1.0), [&m] { m.exi().remove(0); });
    m.schedule(m.seconds(1.5), look);
    m.schedule(m.seconds(2.5), [&m] { sim::insertMicrophone(m.exi(), 0); });
    const simtest::ProgramRun run = simtest::runProgram(m, mic_main, 3.5);
    ASSERT_TRUE(run.timedOut);
    look();

    ASSERT_EQ(m.video().framebuffers().size(), 1u);
    EXPECT_EQ(m.video().framebuffers().front()->cached(),
              m.heap().base() + sim::MainMemory::kDefaultBytes - 640 * 480 * 2);
    const std::vector<const void *> expected{first, first + block, nullptr, first + block, first, first + block};
    EXPECT_EQ(seen, expected);
    for (const s32 chan : {0, 1}) {
        s32 ring = 0;
        EXPECT_EQ(MICGetRingbuffsize(chan, &ring), MIC_RESULT_READY);
        EXPECT_EQ(ring, 12256) << "8 or 16 bytes past a boundary: 383 whole buffers from the next one";
    }
}

} // namespace
