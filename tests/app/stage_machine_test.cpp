// The slot stage machine: what each stage's step does with each answer of the driver,
// and the road of real microphones through it, inserted, pulled out and put back, also
// with the removal placed in the races that matter.
#include "app_bench.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using apptest::Api;
using apptest::ApiCall;
using apptest::Heap;
using apptest::Mic;
using StageMachine = apptest::Monitor;

// The calls the stage machine makes, without the per-buffer callback's ring reads.
bool stageCall(Api api)
{
    return api != Api::GetBuffsize && api != Api::GetSamples && api != Api::UpdateIndex &&
           api != Api::GetSamplesLeft;
}

std::vector<Api> stageSequence(s32 chan)
{
    std::vector<Api> out;
    for (const ApiCall &c : Mic::log())
        if (c.chan == chan && stageCall(c.api))
            out.push_back(c.api);
    return out;
}

const char *stageName(s32 stage)
{
    static const char *const names[] = {"PROBE", "MOUNT", "SETPARAMS", "START", "WAIT", "AVAILABLE"};
    return stage >= 0 && stage <= 5 ? names[stage] : "?";
}

const char *codeName(s32 code)
{
    switch (code) {
    case MIC_RESULT_READY: return "READY";
    case MIC_RESULT_BUSY: return "BUSY";
    case MIC_RESULT_WRONGDEVICE: return "WRONGDEVICE";
    case MIC_RESULT_NOCARD: return "NOCARD";
    case MIC_RESULT_INVALID_STATE: return "INVALID_STATE";
    case MIC_RESULT_FATAL_ERROR: return "FATAL_ERROR";
    default: return "OTHER";
    }
}

// ---- the stage table, with the driver's answers scripted ------------------------------

struct StageCase {
    s32 stage;
    s32 nextStage;  // as the slot holds it when the step runs
    s32 answer;     // of the step's own call (MIC_AVAILABLE: the slot's status)
};

void PrintTo(const StageCase &c, std::ostream *os)
{
    *os << stageName(c.stage) << " answered " << codeName(c.answer);
}

std::string caseName(const ::testing::TestParamInfo<StageCase> &info)
{
    return std::string(stageName(info.param.stage)) + "_" + codeName(info.param.answer);
}

// What the stage's step does with READY: the stage and the stage after the wait.
struct ReadyOutcome {
    s32 stage;
    s32 nextStage;
};

ReadyOutcome readyOutcome(s32 stage)
{
    switch (stage) {
    case MIC_PROBE: return {MIC_MOUNT, MIC_PROBE};
    case MIC_MOUNT: return {MIC_WAIT, MIC_SETPARAMS};
    case MIC_SETPARAMS: return {MIC_WAIT, MIC_START};
    case MIC_START: return {MIC_WAIT, MIC_AVAILABLE};
    case MIC_WAIT: return {MIC_SETPARAMS, MIC_SETPARAMS};
    default: return {MIC_AVAILABLE, MIC_AVAILABLE};
    }
}

class StageTable : public StageMachine, public ::testing::WithParamInterface<StageCase> {
protected:
    // The slot as the passes before would have left it in the stage.
    void enter(const StageCase &c)
    {
        MICData &d = slot(0);
        d.currStage = c.stage;
        d.nextStage = c.nextStage;
        // NOCARD until the first wait has read READY.
        d.status = c.stage == MIC_PROBE || c.stage == MIC_MOUNT || c.stage == MIC_WAIT ? MIC_RESULT_NOCARD
                                                                                   : MIC_RESULT_READY;
        if (c.stage != MIC_PROBE)
            d.buffer = (s16 *)apptest_malloc(12288);
        if (c.stage == MIC_AVAILABLE || c.nextStage == MIC_AVAILABLE) {
            d.voice = ZENSO_AllocateVoice(zenso_callback);
            ZENSO_SetVoiceStop(d.voice, false);
        }
        if (c.stage == MIC_AVAILABLE)
            d.status = c.answer;
        Mic::reset();
    }

    Api stepCall(s32 stage)
    {
        switch (stage) {
        case MIC_PROBE: return Api::ProbeEx;
        case MIC_MOUNT: return Api::MountAsync;
        case MIC_SETPARAMS: return Api::SetParamsAsync;
        case MIC_START: return Api::StartAsync;
        default: return Api::GetResultCode;
        }
    }
};

TEST_P(StageTable, StepFollowsTheAnswer)
{
    const StageCase c = GetParam();
    enter(c);
    const s16 *buffer = slot(0).buffer;
    const std::size_t mallocs = Heap::state().mallocs;

    if (c.stage != MIC_AVAILABLE)
        Mic::always(stepCall(c.stage), 0, c.answer);
    // The wait that follows the start step in the same pass finds the start pending.
    if (c.stage == MIC_START)
        Mic::always(Api::GetResultCode, 0, MIC_RESULT_BUSY);
    step();

    const bool teardownRule = c.stage != MIC_PROBE && c.stage != MIC_AVAILABLE &&
                              (c.answer == MIC_RESULT_WRONGDEVICE || c.answer == MIC_RESULT_NOCARD);
    const bool tearsDown = teardownRule || (c.stage == MIC_AVAILABLE && c.answer != MIC_RESULT_READY);
    const MICData &d = slot(0);

    if (tearsDown) {
        EXPECT_EQ(Mic::count(Api::Unmount, 0), 1u);
        EXPECT_TRUE(tornDown(0));
        EXPECT_EQ(Heap::state().freed, std::vector<const void *>{buffer});
        EXPECT_EQ(m.audio().voicesAllocated(), 0u);
        EXPECT_EQ(d.nextStage, c.nextStage) << "teardown leaves nextStage alone";
        return;
    }

    EXPECT_EQ(Mic::count(Api::Unmount, 0), 0u);
    EXPECT_EQ(d.buffer, buffer);
    EXPECT_EQ(Heap::state().frees, 0u);
    EXPECT_EQ(Heap::state().mallocs, mallocs) << "the slot's one buffer is used again";

    if (c.answer == MIC_RESULT_READY) {
        const ReadyOutcome out = readyOutcome(c.stage);
        EXPECT_EQ(d.currStage, out.stage);
        EXPECT_EQ(d.nextStage, c.stage == MIC_PROBE || c.stage == MIC_WAIT || c.stage == MIC_AVAILABLE
                                   ? c.nextStage
                                   : out.nextStage);
    } else {
        EXPECT_EQ(d.currStage, c.stage) << "stays";
        EXPECT_EQ(d.nextStage, c.nextStage);
    }

    if (c.stage == MIC_WAIT) {
        EXPECT_EQ(d.status, c.answer == MIC_RESULT_READY ? MIC_RESULT_READY : MIC_RESULT_NOCARD);
    }
    if (c.stage == MIC_START) {
        // A voice only for a start that the driver took, and then playing.
        if (c.answer == MIC_RESULT_READY) {
            ASSERT_NE(d.voice, nullptr);
            EXPECT_TRUE(m.audio().voice(d.voice->index).running);
        } else {
            EXPECT_EQ(d.voice, nullptr);
            EXPECT_EQ(m.audio().voicesAllocated(), 0u);
        }
    }
}

std::vector<StageCase> stageCases()
{
    const s32 answers[] = {MIC_RESULT_READY,         MIC_RESULT_BUSY,        MIC_RESULT_WRONGDEVICE,
                           MIC_RESULT_NOCARD,        MIC_RESULT_INVALID_STATE, MIC_RESULT_FATAL_ERROR,
                           7};
    const StageCase stages[] = {
        {MIC_PROBE, MIC_PROBE, 0},      {MIC_MOUNT, MIC_PROBE, 0}, {MIC_SETPARAMS, MIC_SETPARAMS, 0},
        {MIC_START, MIC_START, 0},      {MIC_WAIT, MIC_SETPARAMS, 0},
        {MIC_AVAILABLE, MIC_AVAILABLE, 0},
    };
    std::vector<StageCase> out;
    for (StageCase s : stages)
        for (s32 a : answers) {
            s.answer = a;
            out.push_back(s);
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStageAndAnswer, StageTable, ::testing::ValuesIn(stageCases()), caseName);

// A wait that reads a failure other than a teardown code keeps reading it, pass after
// pass, until the microphone is pulled.
TEST_F(StageMachine, WaitThatReadsInvalidStateOrFatalErrorStaysUntilRemoval)
{
    for (s32 code : {MIC_RESULT_INVALID_STATE, MIC_RESULT_FATAL_ERROR}) {
        SCOPED_TRACE(codeName(code));
        slot(0).currStage = MIC_WAIT;
        slot(0).nextStage = MIC_START;
        slot(0).buffer = (s16 *)apptest_malloc(12288);
        Mic::always(Api::GetResultCode, 0, code);
        for (int i = 0; i < 5; ++i)
            pass();
        EXPECT_EQ(slot(0).currStage, MIC_WAIT);
        EXPECT_EQ(Mic::count(Api::GetResultCode, 0), 5u);
        EXPECT_EQ(Mic::count(Api::Unmount, 0), 0u);
        Mic::always(Api::GetResultCode, 0, MIC_RESULT_NOCARD);
        pass();
        EXPECT_TRUE(tornDown(0));
        Mic::reset();
    }
}

// ---- capture buffer ------------------------------------------------------------------

TEST_F(StageMachine, RefusedMountsOfferTheOneBufferAgain)
{
    sim::insertMicrophone(m.exi(), 0);
    Mic::once(Api::MountAsync, 0, MIC_RESULT_BUSY);
    Mic::once(Api::MountAsync, 0, MIC_RESULT_INVALID_STATE);
    Mic::once(Api::MountAsync, 0, MIC_RESULT_FATAL_ERROR);
    Mic::once(Api::MountAsync, 0, MIC_RESULT_BUSY);
    ASSERT_TRUE(passUntil([&] { return available(0); }));

    const std::vector<ApiCall> mounts = Mic::calls(Api::MountAsync, 0);
    ASSERT_EQ(mounts.size(), 5u);
    for (const ApiCall &c : mounts) {
        EXPECT_EQ(c.buffer, slot(0).buffer);
        EXPECT_EQ(c.arg, 12288);
        EXPECT_EQ(c.callback, reinterpret_cast<const void *>(&__MICDetachCB));
    }
    EXPECT_EQ(Heap::state().mallocs, 1u);
    EXPECT_EQ(Mic::count(Api::Unmount, 0), 0u);
}

TEST_F(StageMachine, BufferThatMallocCannotSupplyIsAskedForAgainAndNeverMountedAsNull)
{
    sim::insertMicrophone(m.exi(), 0);
    Heap::failNext(3);
    // The mount itself writes nothing into the ring, so what it is handed is what the
    // slot made of the fresh allocation.
    bool cleared = false;
    Mic::after() = [&](const ApiCall &c) {
        if (c.api != Api::MountAsync || c.buffer == nullptr)
            return;
        const unsigned char *bytes = static_cast<const unsigned char *>(c.buffer);
        cleared = std::all_of(bytes, bytes + 12288, [](unsigned char b) { return b == 0; });
    };

    ASSERT_TRUE(stepInto(0, MIC_MOUNT));
    for (int i = 0; i < 3; ++i)
        pass();  // three passes without memory
    EXPECT_EQ(Heap::state().failedMallocs, 3u);
    EXPECT_EQ(Mic::count(Api::MountAsync), 0u);
    EXPECT_EQ(slot(0).currStage, MIC_MOUNT);
    EXPECT_EQ(slot(0).buffer, nullptr);

    ASSERT_TRUE(passUntil([&] { return available(0); }));
    for (const ApiCall &c : Mic::calls(Api::MountAsync))
        EXPECT_NE(c.buffer, nullptr);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(Heap::state().mallocs, 1u);
}

// ---- the road of a microphone ----------------------------------------------------------

TEST_F(StageMachine, MicrophoneReachesAvailableWithOnePlayingVoiceAtTheDriversRate)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(passUntil([&] { return available(0); }));

    std::vector<Api> seq = stageSequence(0);
    seq.erase(std::unique(seq.begin(), seq.end()), seq.end());  // repeated probes and waits
    const std::vector<Api> expected = {Api::ProbeEx,       Api::MountAsync,    Api::GetResultCode,
                                       Api::SetParamsAsync, Api::GetResultCode, Api::SetTxCallback,
                                       Api::StartAsync,    Api::GetRate,       Api::GetResultCode};
    EXPECT_EQ(seq, expected);

    EXPECT_EQ(Mic::calls(Api::SetParamsAsync, 0).at(0).arg, 44100);
    EXPECT_EQ(Mic::calls(Api::SetTxCallback, 0).at(0).callback, reinterpret_cast<const void *>(&fill_callback));
    EXPECT_EQ(Mic::count(Api::StartAsync, 0), 1u);
    EXPECT_EQ(Mic::count(Api::Unmount), 0u);
    EXPECT_EQ(slot(0).status, MIC_RESULT_READY);
    EXPECT_EQ(Heap::state().mallocs, 1u);

    ASSERT_NE(slot(0).voice, nullptr);
    EXPECT_EQ(m.audio().voicesAllocated(), 1u);
    const sim::AudioMixer::VoiceView v = m.audio().voice(slot(0).voice->index);
    EXPECT_TRUE(v.running);
    EXPECT_TRUE(v.stream);
    EXPECT_EQ(v.format, u32(ZENSO_VOICE_FORMAT_16BIT));
    EXPECT_EQ(v.frequency, 44100u);
    EXPECT_EQ(v.volumeLeft, 255);
    EXPECT_EQ(v.volumeRight, 255);

    // Slot B, empty, only ever probed.
    EXPECT_EQ(slot(1).currStage, MIC_PROBE);
    for (Api api : stageSequence(1))
        EXPECT_EQ(api, Api::ProbeEx);
}

TEST_F(StageMachine, EmptySlotOnlyProbes)
{
    for (int i = 0; i < 10; ++i)
        pass();
    for (s32 chan = 0; chan < 2; ++chan) {
        EXPECT_EQ(slot(chan).currStage, MIC_PROBE);
        EXPECT_EQ(Mic::count(Api::ProbeEx, chan), 10u);
        EXPECT_EQ(Mic::sequence(chan).size(), 10u);
    }
    EXPECT_EQ(Heap::state().mallocs + Heap::state().failedMallocs, 0u);
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
}

// Another device, or a slot that another driver holds: WRONGDEVICE from the probe, which
// keeps the slot probing without a teardown and without taking anything.
TEST_F(StageMachine, ProbeNeverTearsDown)
{
    sim::insertDevice(m.exi(), 0, 0x04020200);
    sim::insertMicrophone(m.exi(), 1);
    m.exi().foreignAttach(1);
    for (int i = 0; i < 10; ++i)
        pass();
    for (s32 chan = 0; chan < 2; ++chan) {
        SCOPED_TRACE(chan);
        EXPECT_EQ(slot(chan).currStage, MIC_PROBE);
        EXPECT_EQ(Mic::calls(Api::ProbeEx, chan).back().result, MIC_RESULT_WRONGDEVICE);
        for (Api api : Mic::sequence(chan))
            EXPECT_EQ(api, Api::ProbeEx);
    }
    EXPECT_EQ(Heap::state().mallocs, 0u);
}

// A microphone whose ID the slot cannot read, present and settled though it is: the probe
// answers BUSY and the slot keeps probing, holding nothing; once the ID reads, it comes up.
// An ID lost between the probe and the mount fails the mount, and the slot probes again.
TEST_F(StageMachine, UnreadableIdKeepsTheSlotProbingUntilItReads)
{
    sim::insertMicrophone(m.exi(), 0);
    m.exi().setIdUnreadable(0, true);
    for (int i = 0; i < 10; ++i)
        pass();
    EXPECT_EQ(slot(0).currStage, MIC_PROBE);
    EXPECT_EQ(Mic::calls(Api::ProbeEx, 0).back().result, MIC_RESULT_BUSY);
    for (Api api : Mic::sequence(0))
        EXPECT_EQ(api, Api::ProbeEx);
    EXPECT_EQ(Heap::state().mallocs, 0u);

    m.exi().setIdUnreadable(0, false);
    m.breakIn({.call = sim::Call::EXI_Attach, .chan = 0}, [this] { m.exi().setIdUnreadable(0, true); });
    ASSERT_TRUE(passUntil([&] { return !Mic::calls(Api::MountAsync, 0).empty(); }));
    EXPECT_EQ(Mic::calls(Api::MountAsync, 0).back().result, MIC_RESULT_NOCARD);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }));
    EXPECT_FALSE(MICIsAttached(0));
    EXPECT_FALSE(m.exi().attached(0));

    m.exi().setIdUnreadable(0, false);
    EXPECT_TRUE(passUntil([&] { return available(0); }));
}

TEST_F(StageMachine, MountWaitingForTheLockGoesOnWhenItIsReleased)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(stepInto(0, MIC_MOUNT));
    m.exi().holdLock(0, m.seconds(0.5));
    pass();
    ASSERT_EQ(Mic::calls(Api::MountAsync, 0).at(0).result, MIC_RESULT_READY);
    for (int i = 0; i < 10; ++i) {
        pass();
        EXPECT_EQ(slot(0).currStage, MIC_WAIT);
    }
    for (const ApiCall &c : Mic::calls(Api::GetResultCode, 0))
        EXPECT_EQ(c.result, MIC_RESULT_BUSY);
    ASSERT_TRUE(passUntil([&] { return available(0); }));
}

TEST_F(StageMachine, MountWaitingForTheLockThatFindsAnotherDeviceTearsDown)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(stepInto(0, MIC_MOUNT));
    m.exi().holdLock(0, m.seconds(0.5));
    pass();
    ASSERT_EQ(slot(0).currStage, MIC_WAIT);
    sim::insertDevice(m.exi(), 0, 0x04020200);  // the microphone swapped while the lock is held
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }));
    const s32 last = Mic::calls(Api::GetResultCode, 0).back().result;
    EXPECT_TRUE(last == MIC_RESULT_WRONGDEVICE || last == MIC_RESULT_NOCARD) << last;
    EXPECT_TRUE(Heap::state().live.empty());
}

// ---- removal -------------------------------------------------------------------------

struct RemovalCase {
    const char *name;
    s32 stage;
    std::optional<s32> next;
};

void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.name; }

class RemovalInEveryStage : public StageMachine, public ::testing::WithParamInterface<RemovalCase> {};

// Pulled out right after the step that brought the slot into the stage, before the
// driver has done anything more: the slot always comes back to probing with its voice
// and buffer given back; put back in, the microphone runs again from ring index 0.
TEST_P(RemovalInEveryStage, TearsDownAndReinsertionRunsFromIndexZero)
{
    const RemovalCase c = GetParam();
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(stepInto(0, c.stage, c.next));
    m.exi().remove(0);

    ASSERT_TRUE(passUntil([&] { return tornDown(0); }, 3));
    EXPECT_EQ(Mic::count(Api::Unmount, 0), 1u);
    EXPECT_TRUE(Heap::state().live.empty());
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
    EXPECT_FALSE(MICIsAttached(0));
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_EQ(slot(0).currStage, MIC_PROBE);
    EXPECT_EQ(Mic::count(Api::Unmount, 0), 1u);

    const std::size_t before = Mic::log().size();
    const std::size_t mallocs = Heap::state().mallocs;
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(passUntil([&] { return available(0); }));
    EXPECT_EQ(Heap::state().mallocs, mallocs + 1);
    EXPECT_EQ(m.audio().voicesAllocated(), 1u);
    ASSERT_TRUE(passUntil([&] { return slot(0).currBottom > 0; }));
    for (std::size_t i = before; i < Mic::log().size(); ++i) {
        const ApiCall &call = Mic::log()[i];
        if (call.api == Api::GetSamples && call.chan == 0) {
            EXPECT_EQ(call.arg, 0) << "the first block of the new mount is read from index 0";
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, RemovalInEveryStage,
    ::testing::Values(RemovalCase{"Mount", MIC_MOUNT, std::nullopt},
                      RemovalCase{"WaitForMount", MIC_WAIT, MIC_SETPARAMS},
                      RemovalCase{"SetParams", MIC_SETPARAMS, std::nullopt},
                      RemovalCase{"WaitForParams", MIC_WAIT, MIC_START},
                      RemovalCase{"Start", MIC_START, std::nullopt},
                      RemovalCase{"WaitForStart", MIC_WAIT, MIC_AVAILABLE},
                      RemovalCase{"Available", MIC_AVAILABLE, std::nullopt}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

TEST_F(StageMachine, RemovalWhileTheMountWaitsForTheLockTearsDown)
{
    sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(stepInto(0, MIC_MOUNT));
    m.exi().holdLock(0, m.seconds(0.2));
    pass();
    ASSERT_EQ(slot(0).currStage, MIC_WAIT);
    m.exi().remove(0);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }));
    EXPECT_TRUE(Heap::state().live.empty());
}

// The start has completed, so the wait step is about to read READY and store it.
class RemovalAsTheWaitReadsReady : public StageMachine {
protected:
    void SetUp() override
    {
        StageMachine::SetUp();
        sim::insertMicrophone(m.exi(), 0);
        ASSERT_TRUE(stepInto(0, MIC_WAIT, MIC_AVAILABLE));
        ASSERT_TRUE(m.runUntil([] { return MICGetResultCode(0) == MIC_RESULT_READY; }, m.seconds(0.1)));
    }
};

// The removal interrupt arrives as the wait step masks interrupts for its read.
TEST_F(RemovalAsTheWaitReadsReady, RemovalAtTheMaskStillTearsDown)
{
    bool pulled = false;
    m.breakIn({.call = sim::Call::IRQ_Disable}, [&] {
        m.exi().remove(0);
        pulled = true;
    });
    step();
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }, 2));
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
    EXPECT_TRUE(Heap::state().live.empty());
}

// The removal interrupt is raised the moment the read has answered READY, before the
// store: it must not be lost under the store of READY.
TEST_F(RemovalAsTheWaitReadsReady, RemovalBetweenTheReadAndTheStoreStillTearsDown)
{
    bool pulled = false;
    Mic::after() = [&](const ApiCall &c) {
        if (pulled || c.api != Api::GetResultCode || c.chan != 0 || c.result != MIC_RESULT_READY)
            return;
        pulled = true;
        m.exi().remove(0);
        m.runFor(m.callCost());  // whatever interrupts may come in here, do
    };
    step();
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }, 2));
    EXPECT_EQ(slot(0).status, MIC_RESULT_NOCARD);
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
}

// ---- voices --------------------------------------------------------------------------

TEST_F(StageMachine, RefusedStartsHoldNoVoiceAndTheAcceptedOneGetsExactlyOne)
{
    sim::insertMicrophone(m.exi(), 0);
    Mic::once(Api::StartAsync, 0, MIC_RESULT_BUSY);
    Mic::once(Api::StartAsync, 0, MIC_RESULT_INVALID_STATE);
    Mic::once(Api::StartAsync, 0, MIC_RESULT_FATAL_ERROR);
    std::size_t most = 0;
    Mic::after() = [&](const ApiCall &c) {
        if (c.api == Api::StartAsync && c.scripted) {
            EXPECT_EQ(m.audio().voicesAllocated(), 0u) << "no voice before an accepted start";
        }
    };
    ASSERT_TRUE(passUntil([&] {
        most = std::max(most, m.audio().voicesAllocated());
        return available(0);
    }));
    EXPECT_EQ(Mic::count(Api::StartAsync, 0), 4u);
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(m.audio().voicesAllocated(), 1u);
    ASSERT_NE(slot(0).voice, nullptr);
    EXPECT_TRUE(m.audio().voice(slot(0).voice->index).running);
}

// Every voice taken: the start, once accepted, is not asked for again; the slot asks
// for a voice on each pass until one is free, and then plays.
class NoVoiceFree : public StageMachine {
protected:
    void SetUp() override
    {
        StageMachine::SetUp();
        for (std::size_t i = 0; i < ZENSO_MAX_VOICES; ++i)
            taken.push_back(ZENSO_AllocateVoice(NULL));
        ASSERT_EQ(m.audio().voicesAllocated(), std::size_t(ZENSO_MAX_VOICES));
        sim::insertMicrophone(m.exi(), 0);
        ASSERT_TRUE(passUntil([&] { return Mic::count(Api::StartAsync, 0) > 0; }));
        ASSERT_EQ(Mic::calls(Api::StartAsync, 0).at(0).result, MIC_RESULT_READY);
        for (int i = 0; i < 10; ++i)
            pass();
    }
    std::vector<ZENSOPB *> taken;
};

TEST_F(NoVoiceFree, AcceptedStartIsNotRepeatedAndTheVoiceComesWhenOneIsFree)
{
    EXPECT_EQ(Mic::count(Api::StartAsync, 0), 1u);
    EXPECT_EQ(slot(0).currStage, MIC_START);
    EXPECT_EQ(slot(0).voice, nullptr);
    EXPECT_TRUE(MICIsActive(0)) << "the accepted start went on in the driver";

    ZENSO_FreeVoice(taken.back());
    taken.pop_back();
    ASSERT_TRUE(passUntil([&] { return available(0); }, 3));
    EXPECT_EQ(Mic::count(Api::StartAsync, 0), 1u);
    ASSERT_NE(slot(0).voice, nullptr);
    const sim::AudioMixer::VoiceView v = m.audio().voice(slot(0).voice->index);
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.frequency, 44100u);
}

TEST_F(NoVoiceFree, RemovalWhileWaitingForAVoiceTearsDown)
{
    m.exi().remove(0);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }, 2));
    EXPECT_TRUE(Heap::state().live.empty());
    EXPECT_EQ(Mic::count(Api::StartAsync, 0), 1u);
}

// Pulled out between the accepted start and the rate query: the voice still gets the
// rate that the parameter stage set, not whatever the unwritten variable held.
TEST_F(StageMachine, VoiceGetsTheParameterRateWhenTheDriverCannotTellIt)
{
    sim::insertMicrophone(m.exi(), 0);
    Mic::after() = [&](const ApiCall &c) {
        if (c.api == Api::StartAsync && c.chan == 0 && c.result == MIC_RESULT_READY) {
            m.exi().remove(0);
            m.runFor(m.callCost());
        }
    };
    std::optional<u32> frequency;
    m.breakIn({.call = sim::Call::ZENSO_SetVoiceVolume}, [&] {
        frequency = m.audio().voice(slot(0).voice->index).frequency;
    });
    ASSERT_TRUE(passUntil([&] { return Mic::count(Api::GetRate, 0) > 0; }));
    EXPECT_EQ(Mic::calls(Api::GetRate, 0).at(0).result, MIC_RESULT_NOCARD);
    ASSERT_TRUE(frequency.has_value());
    EXPECT_EQ(*frequency, 44100u);
    ASSERT_TRUE(passUntil([&] { return tornDown(0); }, 2));
    EXPECT_EQ(m.audio().voicesAllocated(), 0u);
}

// ---- more than one slot, and a driver that stops by itself ---------------------------

TEST_F(StageMachine, TwoMicrophonesRunSideBySideAndOneTeardownLeavesTheOtherAlone)
{
    sim::insertMicrophone(m.exi(), 0);
    sim::insertMicrophone(m.exi(), 1);
    std::vector<std::size_t> passStarts;
    ASSERT_TRUE(passUntil([&] {
        passStarts.push_back(Mic::log().size());
        return available(0) && available(1);
    }));
    passStarts.insert(passStarts.begin(), 0);

    // In every pass slot 0's step comes before slot 1's.
    for (std::size_t p = 0; p + 1 < passStarts.size(); ++p) {
        bool seenSlot1 = false;
        for (std::size_t i = passStarts[p]; i < passStarts[p + 1]; ++i) {
            const ApiCall &c = Mic::log()[i];
            if (!stageCall(c.api))
                continue;
            if (c.chan == 1)
                seenSlot1 = true;
            else
                EXPECT_FALSE(seenSlot1) << "pass " << p << ": " << c;
        }
    }
    EXPECT_EQ(m.audio().voicesAllocated(), 2u);
    EXPECT_NE(slot(0).voice, slot(1).voice);
    EXPECT_NE(slot(0).buffer, slot(1).buffer);

    const s16 *buffer0 = slot(0).buffer;
    const ZENSOPB *voice0 = slot(0).voice;
    m.exi().remove(1);
    ASSERT_TRUE(passUntil([&] { return tornDown(1); }, 2));
    const s32 bottom = slot(0).currBottom;
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_TRUE(available(0));
    EXPECT_EQ(slot(0).buffer, buffer0);
    EXPECT_EQ(slot(0).voice, voice0);
    EXPECT_TRUE(m.audio().voice(voice0->index).running);
    EXPECT_NE(slot(0).currBottom, bottom) << "slot 0 goes on capturing";
    EXPECT_EQ(Mic::count(Api::Unmount, 0), 0u);
    EXPECT_EQ(m.audio().voicesAllocated(), 1u);
}

TEST_F(StageMachine, DriverThatStopsSamplingByItselfLeavesTheSlotAvailable)
{
    sim::Microphone &mic = sim::insertMicrophone(m.exi(), 0);
    ASSERT_TRUE(passUntil([&] { return available(0) && MICIsActive(0); }));
    mic.setFault(sim::Microphone::Fault::Stall, true);
    ASSERT_TRUE(passUntil([&] { return !MICIsActive(0); }, 100));
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_TRUE(available(0));
    ASSERT_NE(slot(0).voice, nullptr);
    EXPECT_TRUE(m.audio().voice(slot(0).voice->index).running);
}

} // namespace
