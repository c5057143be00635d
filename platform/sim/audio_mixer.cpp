/*
 * Mixes the running voices into saturated stereo frames and carries out the voice calls that
 * change them. init starts a chain of queue events in which each frame, once mixed, schedules the
 * next. For a running voice the frame goes through callBack and then mixVoice, which reads samples
 * through readSample and turns to refill when the buffer is used up. Voice calls pass through
 * change and resolve, which accept a voice's own record or the copy given to the running callback.
 * Generation counters show code that has just run a callback whether the voice was freed
 * meanwhile.
 */
#include "audio_mixer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "machine.h"
#include "masked_section.h"

namespace sim {

namespace {

constexpr std::uint32_t kFramesPerSecond = 500;  // one mixing frame every 2 ms

// Clamps instead of wrapping: a sum of 40,000 gives 32,767, where a plain cast would turn it
// negative.
s16 saturate(s32 value)
{
    return static_cast<s16>(std::clamp<s32>(value, std::numeric_limits<s16>::min(), std::numeric_limits<s16>::max()));
}

} // namespace

AudioMixer::AudioMixer(Machine &machine) : machine_(machine) {}

// ---- frames ---------------------------------------------------------------------------------

Tick AudioMixer::frameTime(std::uint64_t frame) const
{
    // Multiplying before dividing keeps rounding from adding up. At 1,001 ticks a second, frame 1
    // falls at start + 2 and frame 500 at exactly start + 1,001; adding frameTicks() 500 times
    // would reach only 1,000.
    return start_ + frame * machine_.ticksPerSecond() / kFramesPerSecond;
}

Tick AudioMixer::frameTicks() const { return machine_.ticksPerSecond() / kFramesPerSecond; }

void AudioMixer::init()
{
    // A second call must not start another chain of frame events or move start_, from which the
    // frame times are counted.
    if (started_)
        return;
    started_ = true;
    start_ = machine_.now();
    scheduleFrame();
}

void AudioMixer::scheduleFrame()
{
    machine_.schedule(frameTime(framesMixed_ + 1), [this] {
        // Mixing comes first because it advances framesMixed_; scheduling before it would compute
        // this same frame's time again.
        mixFrame();
        scheduleFrame();
    });
}

void AudioMixer::mixFrame()
{
    // Sums are kept in 32 bits: 32 voices at 32,768 reach 1,048,576, far inside the range.
    std::array<s32, 2 * kFramesPerMix> mix{};
    for (std::size_t i = 0; i < kVoices; ++i) {
        ZENSOPB &record = records_[i];
        Voice &voice = voices_[i];
        if (!(record.flags & ZENSO_PB_ALLOCATED))
            continue;
        if (!(record.flags & ZENSO_PB_RUNNING)) {
            voice.primed = false;
            continue;
        }
        if (!callBack(i, ZENSO_VOICE_STATE_RUNNING))
            continue;
        // The callback may have stopped its own voice, so the flag tested above has to be read
        // again.
        if (!(record.flags & ZENSO_PB_RUNNING)) {
            voice.primed = false;
            continue;
        }
        mixVoice(i, mix);
    }
    // Clamping waits until the voices are summed, so that opposite signals can cancel: 30,000 +
    // 30,000 - 30,000 stays 30,000, where clamping on the way would give 2,767.
    for (std::size_t k = 0; k < mix.size(); ++k)
        out_[k] = saturate(mix[k]);
    ++framesMixed_;
    if (sink_)
        sink_(out_.data(), kFramesPerMix);
}

// The callback works on callbackCopy_, and the whole copy is written back afterwards, which is how
// voice calls made on it take effect. A voice without a callback counts as a success.
bool AudioMixer::callBack(std::size_t index, u32 state)
{
    ZENSOPB &record = records_[index];
    Voice &voice = voices_[index];
    if (!record.callback)
        return true;
    ++(state == ZENSO_VOICE_STATE_STREAM ? voice.streamCalls : voice.runningCalls);

    const std::uint64_t generation = voice.generation;
    // mixVoice compares this count to learn that a callback has run and that its local values may
    // be out of date.
    ++callbacks_;
    callbackCopy_ = record;
    callbackVoice_ = index;
    callbackGeneration_ = generation;
    inCallback_ = true;
    record.callback(&callbackCopy_, state);
    inCallback_ = false;

    if (voice.generation != generation)
        return false;  // freed in the callback: nothing of the copy may come back
    // The voice's number and its allocation are the mixer's own, whatever the copy says.
    callbackCopy_.index = record.index;
    callbackCopy_.flags |= ZENSO_PB_ALLOCATED;
    record = callbackCopy_;
    return true;
}

// The sample under the voice's read position, if its buffer holds one.
inline bool AudioMixer::takeBuffered(ZENSOPB &record, s32 &sample)
{
    const u8 *at = record.buf_curr;
    if (!at || !record.buf_end)
        return false;
    if (record.format == ZENSO_VOICE_FORMAT_8BIT) {
        if (record.buf_end - at < 1)
            return false;
        // Scales 8-bit samples to the 16-bit range: -128 becomes -32,768 and 127 becomes 32,512.
        sample = s32(static_cast<s8>(*at)) * 256;
        record.buf_curr = at + 1;
        return true;
    }
    // A single byte left over at the end is not a 16-bit sample, so the buffer counts as used up.
    if (record.buf_end - at < 2)
        return false;
    s16 value;
    // Copied byte by byte because the buffer may start at an odd address, where reading through an
    // s16 pointer would be undefined.
    std::memcpy(&value, at, sizeof value);
    sample = value;
    record.buf_curr = at + 2;
    return true;
}

inline bool AudioMixer::readSample(std::size_t index, bool &refusedThisFrame, s32 &sample)
{
    if (takeBuffered(records_[index], sample))
        return true;
    return refill(index, refusedThisFrame, sample);
}

// Asks the callback for a new buffer and takes its first sample. If the callback supplies none,
// refusedThisFrame is set and the second round returns false. On each failure sample is 0, so a
// streaming voice plays silence.
bool AudioMixer::refill(std::size_t index, bool &refusedThisFrame, s32 &sample)
{
    ZENSOPB &record = records_[index];
    const std::uint64_t generation = voices_[index].generation;
    for (;;) {
        sample = 0;
        // One unanswered request a frame: the voice asks again at the next frame.
        if (!(record.flags & ZENSO_PB_STREAM) || refusedThisFrame)
            return false;
        if (!callBack(index, ZENSO_VOICE_STATE_STREAM) || voices_[index].generation != generation)
            return false;
        // The callback may have stopped the voice even though it was not freed; then no sample may
        // be taken from its buffer.
        if (!(record.flags & ZENSO_PB_RUNNING))
            return false;
        if (takeBuffered(record, sample))
            return true;
        refusedThisFrame = true;
    }
}

// The outer loop handles one stretch of output between callbacks. When a callback has run, the
// inner loop breaks off and the next round loads frequency, volumes and resampler state again, so
// changes made there apply from the next output frame.
void AudioMixer::mixVoice(std::size_t index, std::array<s32, 2 * kFramesPerMix> &mix)
{
    ZENSOPB &record = records_[index];
    Voice &voice = voices_[index];
    const std::uint64_t generation = voice.generation;
    bool refused = false;
    auto alive = [&] { return voice.generation == generation && (record.flags & ZENSO_PB_RUNNING); };
    // A one-shot voice ends when the sample it stands on lies past its buffer.
    auto stop = [&] {
        record.flags &= ~u32(ZENSO_PB_RUNNING);
        voice.primed = false;
    };

    std::size_t j = 0;
    while (j < kFramesPerMix && alive()) {
        // The cap is 384,000 Hz, so one output frame moves on by at most eight source samples.
        const std::uint32_t frequency = std::min<std::uint32_t>(record.frequency, kMaxFrequency);
        if (frequency == 0)
            return;
        if (!voice.primed) {
            s32 first = 0;
            const bool had = readSample(index, refused, first);
            if (!alive())
                return;
            if (!had && !(record.flags & ZENSO_PB_STREAM)) {
                stop();
                return;
            }
            voice.current = first;
            // With a buffer of one sample, next becomes 0 and nextMissing true: a voice that does
            // not stream still plays that sample, fading towards zero, before it ends.
            voice.nextMissing = !readSample(index, refused, voice.next);
            if (!alive())
                return;
            voice.fraction = 0;
            voice.primed = true;
        }

        // Only the voice's callback can change the voice while it mixes, so until it is
        // called the resampler and the volumes stay in locals.
        const s32 left = std::min<s32>(record.volume_left, 255);
        const s32 right = std::min<s32>(record.volume_right, 255);
        const std::uint64_t callbacks = callbacks_;
        s32 current = voice.current;
        s32 next = voice.next;
        std::uint32_t fraction = voice.fraction;
        bool nextMissing = voice.nextMissing;
        // primed is left out on purpose: if the callback cleared it, the voice has to be filled
        // afresh from its buffer, and the values stored here are then replaced.
        auto keep = [&] {
            voice.current = current;
            voice.next = next;
            voice.fraction = fraction;
            voice.nextMissing = nextMissing;
        };
        bool ended = false;
        // Full volume on both sides, as the program plays, multiplies by 255 and divides by
        // 255 again, which gives the value itself: that loop does neither.
        auto frames = [&](auto fullVolume) {
            while (j < kFramesPerMix) {
                // Needs 64 bits: two samples can differ by 65,535, and times a fraction of 47,999
                // that passes the 32-bit limit. With current 100, next 300 and fraction 24,000 the
                // value is 200.
                const std::int64_t step = std::int64_t(next) - current;
                const s32 value = current + s32(step * fraction / kOutputRate);
                if constexpr (decltype(fullVolume)::value) {
                    mix[2 * j] += value;
                    mix[2 * j + 1] += value;
                } else {
                    mix[2 * j] += value * left / 255;
                    mix[2 * j + 1] += value * right / 255;
                }

                fraction += frequency;
                // Moves on by whole source samples. At 24,000 Hz a new sample is due on each
                // second output frame; at 96,000 Hz the loop runs twice per frame.
                while (fraction >= kOutputRate) {
                    fraction -= kOutputRate;
                    current = next;
                    // The sample just moved into current was read past the end, so a one-shot
                    // voice is finished, while a streaming voice goes on through zeros.
                    if (nextMissing && !(record.flags & ZENSO_PB_STREAM)) {
                        ended = true;
                        break;
                    }
                    nextMissing = !readSample(index, refused, next);
                    // The comparison of counts is the cheap test; whether the voice still runs can
                    // have changed only if a callback was called.
                    if (callbacks_ != callbacks && !alive())
                        return false;
                }
                // Counted before the break, since this output frame is already in mix and must not
                // be added again in the next round.
                ++j;
                if (ended || callbacks_ != callbacks)
                    break;
            }
            return true;
        };
        // The volume test is made once per stretch, not once per output frame; each choice uses
        // its own compiled form of the loop.
        const bool going = left == 255 && right == 255 ? frames(std::true_type{}) : frames(std::false_type{});
        keep();
        if (!going)
            return;
        if (ended) {
            stop();
            return;
        }
    }
}

// ---- voice calls ----------------------------------------------------------------------------

bool AudioMixer::resolve(ZENSOPB *pb, Target &target)
{
    if (!pb) {
        ++nullVoiceCalls_;
        return false;
    }
    // During a callback the program holds the copy, which is not in records_, so it is matched
    // here. Once the callback has freed the voice, further calls on the copy count as stale.
    if (inCallback_ && pb == &callbackCopy_) {
        if (voices_[callbackVoice_].generation != callbackGeneration_) {
            ++staleVoiceCalls_;
            return false;
        }
        target = Target{pb, callbackVoice_};
        return true;
    }
    // pb is compared with the known records and not dereferenced, so a pointer that names no voice
    // is only counted.
    for (std::size_t i = 0; i < kVoices; ++i) {
        if (pb == &records_[i]) {
            if (!(records_[i].flags & ZENSO_PB_ALLOCATED))
                break;
            target = Target{pb, i};
            return true;
        }
    }
    ++staleVoiceCalls_;
    return false;
}

// Masked as the library's own calls are, so that a mixing frame never sees a voice half
// changed.
template <typename Change>
void AudioMixer::change(ZENSOPB *pb, Change &&apply)
{
    // The section lasts until the function returns, so it covers both the lookup and the change.
    MaskedSection masked(machine_);
    Target target;
    if (resolve(pb, target))
        apply(*target.record, voices_[target.voice], target.voice);
}

// Takes the lowest free voice and gives it defaults: stopped, not streaming, 16-bit, 48,000 Hz and
// full volume. Returns null before init or when no voice is free.
ZENSOPB *AudioMixer::allocate(ZENSOVoiceCallback callback)
{
    MaskedSection masked(machine_);
    if (!started_)
        return nullptr;
    for (std::size_t i = 0; i < kVoices; ++i) {
        ZENSOPB &record = records_[i];
        if (record.flags & ZENSO_PB_ALLOCATED)
            continue;
        record = ZENSOPB{};
        record.index = u32(i);
        record.flags = ZENSO_PB_ALLOCATED;
        record.format = ZENSO_VOICE_FORMAT_16BIT;
        record.frequency = kOutputRate;
        record.volume_left = 255;
        record.volume_right = 255;
        record.callback = callback;
        // Carried over because Voice{} resets it to 0; a repeated number could make a voice freed
        // and allocated again within a callback look unchanged.
        const std::uint64_t generation = voices_[i].generation + 1;
        voices_[i] = Voice{};
        voices_[i].generation = generation;
        return &record;
    }
    return nullptr;
}

void AudioMixer::free(ZENSOPB *pb)
{
    change(pb, [this](ZENSOPB &, Voice &voice, std::size_t index) {
        // Clears the voice's own record and not the one passed in, which during a callback is only
        // the copy. The new generation then keeps callBack from writing that copy back.
        records_[index] = ZENSOPB{};
        records_[index].index = u32(index);
        ++voice.generation;
        voice.primed = false;
    });
}

void AudioMixer::setFormat(ZENSOPB *pb, u32 format)
{
    // An unknown format leaves the voice as it was.
    change(pb, [format](ZENSOPB &record, Voice &, std::size_t) {
        if (format == ZENSO_VOICE_FORMAT_8BIT || format == ZENSO_VOICE_FORMAT_16BIT)
            record.format = format;
    });
}

void AudioMixer::setFrequency(ZENSOPB *pb, u32 frequency)
{
    // Stored as given: mixVoice applies the upper cap, and at 0 the voice adds nothing and stays
    // where it is in its buffer.
    change(pb, [frequency](ZENSOPB &record, Voice &, std::size_t) { record.frequency = frequency; });
}

void AudioMixer::setVolume(ZENSOPB *pb, u16 left, u16 right)
{
    change(pb, [left, right](ZENSOPB &record, Voice &, std::size_t) {
        // Values above 255 count as full volume, so 300 is stored as 255.
        record.volume_left = std::min<u16>(left, 255);
        record.volume_right = std::min<u16>(right, 255);
    });
}

void AudioMixer::setStream(ZENSOPB *pb, bool stream)
{
    change(pb, [stream](ZENSOPB &record, Voice &, std::size_t) {
        if (stream)
            record.flags |= ZENSO_PB_STREAM;
        else
            record.flags &= ~u32(ZENSO_PB_STREAM);
    });
}

void AudioMixer::setStop(ZENSOPB *pb, bool stop)
{
    change(pb, [stop](ZENSOPB &record, Voice &voice, std::size_t) {
        // running equals stop exactly when the call changes the state: a running voice told to
        // stop, or a stopped one told to start. Repeating the present state leaves the resampler
        // alone.
        const bool running = record.flags & ZENSO_PB_RUNNING;
        // A voice that starts again starts afresh from its buffer.
        if (running == stop)
            voice.primed = false;
        if (stop)
            record.flags &= ~u32(ZENSO_PB_RUNNING);
        else
            record.flags |= ZENSO_PB_RUNNING;
    });
}

void AudioMixer::setBuffer(ZENSOPB *pb, const void *buffer, u32 length)
{
    change(pb, [buffer, length](ZENSOPB &record, Voice &voice, std::size_t) {
        ++voice.buffersSet;
        const u8 *start = static_cast<const u8 *>(buffer);
        record.buf_start = start;
        record.buf_curr = start;
        // A null buffer gets a null end whatever the length, so takeBuffered finds no sample in
        // it.
        record.buf_end = start ? start + length : nullptr;
        // A streaming voice goes on from where its stream stands; any other voice plays
        // the new buffer from its first sample.
        if (!(record.flags & ZENSO_PB_STREAM))
            voice.primed = false;
    });
}

// ---- bench view -----------------------------------------------------------------------------

std::size_t AudioMixer::voicesAllocated() const
{
    return std::size_t(std::count_if(records_.begin(), records_.end(),
                                     [](const ZENSOPB &r) { return (r.flags & ZENSO_PB_ALLOCATED) != 0; }));
}

std::size_t AudioMixer::voicesRunning() const
{
    return std::size_t(std::count_if(records_.begin(), records_.end(), [](const ZENSOPB &r) {
        return (r.flags & ZENSO_PB_ALLOCATED) && (r.flags & ZENSO_PB_RUNNING);
    }));
}

AudioMixer::VoiceView AudioMixer::voice(std::size_t index) const
{
    // at() throws std::out_of_range for an index beyond the last voice.
    const ZENSOPB &record = records_.at(index);
    const Voice &voice = voices_.at(index);
    VoiceView view;
    view.allocated = record.flags & ZENSO_PB_ALLOCATED;
    // A free voice shows default values only, even though its call counters are kept until the
    // next allocation.
    if (!view.allocated)
        return view;
    view.running = record.flags & ZENSO_PB_RUNNING;
    view.stream = record.flags & ZENSO_PB_STREAM;
    view.format = record.format;
    view.frequency = record.frequency;
    view.volumeLeft = record.volume_left;
    view.volumeRight = record.volume_right;
    view.buffer = record.buf_start;
    if (record.buf_curr && record.buf_end && record.buf_end > record.buf_curr)
        view.bytesLeft = std::size_t(record.buf_end - record.buf_curr);
    view.runningCalls = voice.runningCalls;
    view.streamCalls = voice.streamCalls;
    view.buffersSet = voice.buffersSet;
    return view;
}

} // namespace sim
