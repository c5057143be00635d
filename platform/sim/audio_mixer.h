// The DSP voice mixer: 32 voices mixed to 48,000 Hz 16-bit stereo in 2 ms frames.
//
// Once started, every mixing frame is one event in the machine's queue and so runs in
// interrupt context. A frame is timed from the start of the mixer (frame k at start +
// k x 2 ms, to the tick), so a frame held back by masked interrupts does not move the
// ones after it.
//
// Per frame, for each allocated running voice in voice order: its callback with the
// running state, then 96 output frames of it. A voice reads its buffer one sample ahead
// of what it plays (the resampler interpolates linearly between the sample it stands on
// and the next one), so the buffer counts as used up once its last sample has been read.
// Nothing is read further ahead than that one sample: each sample is read in the mixing
// frame that plays it, so whatever the program writes into a buffer before the voice
// reaches it is heard, and whatever it clears there is lost. The bench's audio
// continuity figure depends on this: the application clears a half while the voice
// still has the last millisecond or two of it to read.
// A streaming voice then asks its callback for the next buffer, at that point of the
// frame and once per later frame until it gets one, and reads zeros meanwhile; a voice
// that does not stream stops once it has played its last sample. Stopped voices are not
// called at all: a voice stopped by the program knows it, and the program's own callback
// ignores the stopped state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "event_queue.h"
#include "zenso.h"

namespace sim {

class Machine;

class AudioMixer {
public:
    static constexpr std::size_t kVoices = ZENSO_MAX_VOICES;
    static constexpr std::uint32_t kOutputRate = ZENSO_OUTPUT_RATE;
    static constexpr std::size_t kFramesPerMix = 96;       // stereo output frames per 2 ms
    static constexpr std::uint32_t kMaxFrequency = 8 * kOutputRate;

    // Receives every mixing frame: `frames` interleaved left/right pairs.
    using Sink = std::function<void(const s16 *stereo, std::size_t frames)>;

    struct VoiceView {
        bool allocated = false;
        bool running = false;
        bool stream = false;
        u32 format = 0;
        u32 frequency = 0;
        u16 volumeLeft = 0;
        u16 volumeRight = 0;
        const void *buffer = nullptr;   // start of the current buffer
        std::size_t bytesLeft = 0;      // of the current buffer, not read yet
        std::uint64_t runningCalls = 0;  // callback calls with the running state
        std::uint64_t streamCalls = 0;   // callback calls with the stream state
        std::uint64_t buffersSet = 0;    // ZENSO_SetVoiceBuffer calls on this voice
    };

    explicit AudioMixer(Machine &machine);
    AudioMixer(const AudioMixer &) = delete;
    AudioMixer &operator=(const AudioMixer &) = delete;

    // ---- the platform calls (each masks interrupts around its change) --------------------
    void init();
    ZENSOPB *allocate(ZENSOVoiceCallback callback);
    void free(ZENSOPB *pb);
    void setFormat(ZENSOPB *pb, u32 format);
    void setFrequency(ZENSOPB *pb, u32 frequency);
    void setVolume(ZENSOPB *pb, u16 left, u16 right);
    void setStream(ZENSOPB *pb, bool stream);
    void setStop(ZENSOPB *pb, bool stop);
    void setBuffer(ZENSOPB *pb, const void *buffer, u32 length);

    // ---- bench view ----------------------------------------------------------------------
    void setOutput(Sink sink) { sink_ = std::move(sink); }
    bool started() const { return started_; }
    Tick startTime() const { return start_; }                   // of the first frame, once started
    std::uint64_t framesMixed() const { return framesMixed_; }   // 2 ms mixing frames
    std::uint64_t outputFrames() const { return framesMixed_ * kFramesPerMix; }
    Tick frameTicks() const;                                    // nominal length of a frame
    std::size_t voicesAllocated() const;
    std::size_t voicesRunning() const;
    std::uint64_t nullVoiceCalls() const { return nullVoiceCalls_; }
    // Calls naming a freed voice, or a record that is neither a voice nor the copy that
    // the running callback was given.
    std::uint64_t staleVoiceCalls() const { return staleVoiceCalls_; }
    VoiceView voice(std::size_t index) const;
    // The handle ZENSO_AllocateVoice gives for voice `index`.
    const ZENSOPB *handle(std::size_t index) const { return &records_.at(index); }

private:
    // What the mixer keeps of a voice beside its record.
    struct Voice {
        std::uint64_t generation = 0;  // bumped at every allocation and free
        bool primed = false;           // the resampler holds its two samples
        s32 current = 0;               // sample the resampler stands on
        s32 next = 0;                  // the one after it
        std::uint32_t fraction = 0;    // position between them, in 1/48,000 of a sample
        bool nextMissing = false;      // `next` was read past the end of the buffer
        std::uint64_t runningCalls = 0;
        std::uint64_t streamCalls = 0;
        std::uint64_t buffersSet = 0;
    };

    // The record a voice call works on, and the voice it belongs to.
    struct Target {
        ZENSOPB *record = nullptr;
        std::size_t voice = 0;
    };
    bool resolve(ZENSOPB *pb, Target &target);
    template <typename Change>
    void change(ZENSOPB *pb, Change &&apply);

    Tick frameTime(std::uint64_t frame) const;
    void scheduleFrame();
    void mixFrame();
    // Runs a voice's callback on a copy of its record; false when the voice was freed
    // during the call.
    bool callBack(std::size_t index, u32 state);
    // 96 frames of one voice added into `mix`.
    void mixVoice(std::size_t index, std::array<s32, 2 * kFramesPerMix> &mix);
    // The voice's next source sample; false when it has none (used up and nothing given).
    bool readSample(std::size_t index, bool &askedThisFrame, s32 &sample);
    static bool takeBuffered(ZENSOPB &record, s32 &sample);
    bool refill(std::size_t index, bool &askedThisFrame, s32 &sample);

    Machine &machine_;
    std::array<ZENSOPB, kVoices> records_{};
    std::array<Voice, kVoices> voices_{};

    bool started_ = false;
    Tick start_ = 0;
    std::uint64_t framesMixed_ = 0;
    std::array<s16, 2 * kFramesPerMix> out_{};
    Sink sink_;

    // The copy of a record that the running callback works on.
    bool inCallback_ = false;
    std::size_t callbackVoice_ = 0;
    std::uint64_t callbackGeneration_ = 0;
    std::uint64_t callbacks_ = 0;  // voice callbacks run so far, of any voice
    ZENSOPB callbackCopy_{};

    std::uint64_t nullVoiceCalls_ = 0;
    std::uint64_t staleVoiceCalls_ = 0;
};

} // namespace sim
