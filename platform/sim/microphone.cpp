/*
 * Answers bus transfers with a small command state machine while a timed event fills a ring of
 * sample buffers. A select resets the state machine, the first byte written picks a command, and
 * that command arms a status read, a status write or one DMA read. The configuration word links
 * the two sides: a status write that changes it can stop or restart the sampling event, whose
 * handler stores a buffer, raises the slot's interrupt and schedules the next. Pending events
 * capture this object, so they are cancelled before it leaves its slot or is destroyed.
 */
#include "microphone.h"

#include <algorithm>
#include <cstring>

#include "machine.h"

namespace sim {

namespace {
unsigned faultBit(Microphone::Fault fault) { return 1u << static_cast<unsigned>(fault); }
} // namespace

Microphone::Microphone() : source_(std::make_unique<ToneSource>(440.0, 0.5)) {}

Microphone::~Microphone() { cancelEvents(); }

// Null becomes a silent source, so `bufferComplete` can call `source_` without a test.
void Microphone::setSource(std::unique_ptr<SoundSource> source)
{
    source_ = source ? std::move(source) : std::make_unique<SilenceSource>();
}

void Microphone::pressButton(unsigned bits) { button_ = bits & 0xF; }

void Microphone::releaseButton() { button_ = 0; }

bool Microphone::fault(Fault which) const { return (faults_ & faultBit(which)) != 0; }

void Microphone::setFault(Fault which, bool on)
{
    // Setting a fault to the state it already has must do nothing, or a repeated Drift would flip
    // the pattern bit an extra time.
    if (fault(which) == on)
        return;
    // The bit changes before the switch because `startCadence` refuses to run while Stall is set.
    if (on)
        faults_ |= faultBit(which);
    else
        faults_ &= ~faultBit(which);

    switch (which) {
    case Fault::Stall:
        if (on)
            stopCadence();
        else
            startCadence();
        break;
    case Fault::Drift:
        if (on) {
            drift();
            startDrift();
        } else {
            stopDrift();
        }
        break;
    default:
        break;
    }
}

u16 Microphone::statusRegister() const
{
    u16 word = config_;
    if (errorFlag_ || fault(Fault::ErrorFlag))
        word |= kErrorFlag;
    word |= static_cast<u16>((button_ & 0xF) << 5);
    if (idBit_)
        word |= kIdBit;
    return word;
}

unsigned Microphone::rateHz() const
{
    static constexpr unsigned kRates[4] = {11025, 22050, 44100, 44100};
    return kRates[(config_ >> 11) & 3];
}

unsigned Microphone::bufferBytes() const
{
    static constexpr unsigned kSizes[4] = {32, 64, 128, 128};
    return kSizes[(config_ >> 13) & 3];
}

void Microphone::setSampleTap(std::function<void(const s16 *, std::size_t)> tap) { tap_ = std::move(tap); }

u32 Microphone::id() const { return fault(Fault::IdBusy) ? 0 : kId; }

// Power comes with the slot: every insertion starts from the reset state.
void Microphone::pluggedIn(ExiSlot &slot)
{
    ExiDevice::pluggedIn(slot);
    machine_ = &slot.machine();
    config_ = 0;
    errorFlag_ = false;
    dropBuffers();
    phase_ = Phase::Done;
    // The fault outlives a removal but its timer does not, so insertion starts the timer again;
    // the first flip then comes a full period later.
    if (fault(Fault::Drift))
        startDrift();
}

void Microphone::pulledOut()
{
    // Must precede clearing `machine_`, without which the stop methods cannot take their events
    // out of the queue.
    cancelEvents();
    machine_ = nullptr;
    ExiDevice::pulledOut();
}

void Microphone::cancelEvents()
{
    stopCadence();
    stopDrift();
}

// A new select abandons a half-written status word and disarms both reads, so a read must follow
// its command within the same selection.
void Microphone::selected()
{
    phase_ = Phase::Command;
    statusReadArmed_ = false;
    statusReadIndex_ = 0;
    dataReadArmed_ = false;
}

void Microphone::write(const u8 *data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const u8 byte = data[i];
        switch (phase_) {
        case Phase::Command:
            // Done is set first because the write-status command moves the phase on to StatusHigh.
            phase_ = Phase::Done;
            command(byte);
            break;
        case Phase::StatusHigh:
            writeWord_ = static_cast<u16>(byte << 8);
            phase_ = Phase::StatusLow;
            break;
        case Phase::StatusLow:
            writeWord_ = static_cast<u16>(writeWord_ | byte);
            phase_ = Phase::Done;
            writeStatus(writeWord_);
            break;
        case Phase::Done:
            break;  // bytes after a complete command mean nothing to the device
        }
    }
}

void Microphone::command(u8 byte)
{
    switch (byte) {
    case kCommandReset:
        reset();
        break;
    case kCommandReadStatus:
        statusReadArmed_ = true;
        statusReadIndex_ = 0;
        break;
    case kCommandWriteStatus:
        phase_ = Phase::StatusHigh;
        break;
    case kCommandReadData:
        dataReadArmed_ = true;
        break;
    default:
        break;
    }
}

void Microphone::read(u8 *data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (!statusReadArmed_ || statusReadIndex_ > 1) {
            data[i] = 0xFF;
            continue;
        }
        // The word is sampled once, at the high byte, so both halves belong to the same moment
        // even when they are fetched by separate calls.
        if (statusReadIndex_ == 0) {
            statusReadWord_ = statusRegister();
            data[i] = static_cast<u8>(statusReadWord_ >> 8);
            // The flag has been reported once it has gone out with the high byte.
            if (statusReadWord_ & kErrorFlag)
                errorFlag_ = false;
        } else {
            data[i] = static_cast<u8>(statusReadWord_ & 0xFF);
        }
        ++statusReadIndex_;
    }
}

void Microphone::dmaRead(u8 *data, std::size_t length)
{
    if (!dataReadArmed_) {
        std::memset(data, 0xFF, length);
        return;
    }
    // One command pays for one transfer; a second without a new command reads 0xFF.
    dataReadArmed_ = false;
    if (waiting_ == 0) {
        std::memset(data, 0, length);  // silence where there is no buffer
        return;
    }
    const HardwareBuffer &buffer = complete_[oldest_];
    // Whole samples only. A 64-byte read of a 32-byte buffer gets 32 bytes of sound and 32 of
    // zeros; a read shorter than the buffer loses the remainder, since the buffer is dropped
    // either way.
    const std::size_t bytes = std::min(length / sizeof(s16), buffer.count) * sizeof(s16);
    std::memcpy(data, buffer.samples.data(), bytes);  // the processor's own s16 layout
    if (bytes < length)
        std::memset(data + bytes, 0, length - bytes);  // silence after a short buffer
    dropOldest();
    ++buffersRead_;
    // Raised again for the buffers still queued, so the host can drain them one interrupt at a
    // time.
    if (waiting_ != 0 && slot())
        slot()->raiseInterrupt();
}

void Microphone::writeStatus(u16 word)
{
    if (fault(Fault::IgnoreWrites))
        return;
    const u16 before = config_;
    config_ = static_cast<u16>(word & kHostBits);
    configChanged(before);
}

void Microphone::reset()
{
    config_ = 0;
    errorFlag_ = false;
    dropBuffers();
    stopCadence();
    if (slot())
        slot()->clearInterrupt();
}

void Microphone::configChanged(u16 before)
{
    // Sampling flag, size code and rate code. Writes that touch only gain or the out pattern leave
    // the timing alone.
    constexpr u16 kCadenceBits = kSamplingFlag | 0x6000 | 0x1800;
    if ((before & kCadenceBits) == (config_ & kCadenceBits))
        return;
    stopCadence();
    startCadence();
}

void Microphone::startCadence()
{
    // The `bufferEvent_` test keeps at most one buffer event pending.
    if (!sampling() || fault(Fault::Stall) || !machine_ || bufferEvent_)
        return;
    cadenceStart_ = machine_->now();
    samplesTaken_ = 0;
    scheduleBuffer();
}

void Microphone::stopCadence()
{
    if (bufferEvent_ && machine_)
        machine_->cancel(*bufferEvent_);
    bufferEvent_.reset();
}

void Microphone::scheduleBuffer()
{
    const std::uint64_t samplesAtEnd = samplesTaken_ + bufferBytes() / sizeof(s16);
    // Multiplying the running total before dividing keeps rounding from piling up. At 60,750,000
    // ticks, 11025 Hz and 16 samples, the fourth buffer ends at 352653, where four rounded steps
    // of 88163 would give 352652.
    const Tick when = cadenceStart_ + samplesAtEnd * machine_->ticksPerSecond() / rateHz();
    bufferEvent_ = machine_->schedule(when, [this] { bufferComplete(); });
}

void Microphone::bufferComplete()
{
    bufferEvent_.reset();
    const unsigned rate = rateHz();
    const std::size_t count = bufferBytes() / sizeof(s16);
    const bool fullGain = (config_ & 0x0400) != 0;
    std::array<s16, kMaxBufferSamples> filled;
    source_->fill(filled.data(), count, rate);
    // Without the gain bit samples are quartered: 1000 becomes 250.
    if (!fullGain) {
        for (std::size_t i = 0; i < count; ++i)
            filled[i] = static_cast<s16>(filled[i] >> 2);
    }
    // Counted before the tap runs, because a tap that restarts the cadence sets this total back to
    // zero.
    samplesTaken_ += count;
    ++buffersFilled_;
    if (tap_)
        tap_(filled.data(), count);

    // A full ring gives up its oldest buffer. With `oldest_` 1 and `waiting_` 4, the drop leaves 2
    // and 3, and the new buffer goes to slot (2 + 3) % 4 = 1, the one just freed.
    if (waiting_ == kBufferedHardwareBuffers) {
        dropOldest();
        ++overruns_;
        errorFlag_ = true;
    }
    HardwareBuffer &newest = complete_[(oldest_ + waiting_) % kBufferedHardwareBuffers];
    std::copy_n(filled.begin(), count, newest.samples.begin());
    newest.count = count;
    ++waiting_;
    // The tap may have pulled the device out or reset it; only a device still sampling
    // in its slot goes on.
    if (slot())
        slot()->raiseInterrupt();
    // An event already pending here means the tap restarted the cadence.
    if (machine_ && sampling() && !fault(Fault::Stall) && !bufferEvent_)
        scheduleBuffer();
}

// Callers make sure a buffer is waiting, as the unsigned count would wrap below zero.
void Microphone::dropOldest()
{
    oldest_ = (oldest_ + 1) % kBufferedHardwareBuffers;
    --waiting_;
}

void Microphone::dropBuffers()
{
    oldest_ = 0;
    waiting_ = 0;
}

void Microphone::startDrift()
{
    if (!machine_ || driftEvent_)
        return;
    driftEvent_ = machine_->scheduleIn(machine_->seconds(kDriftPeriodSeconds), [this] {
        // Cleared first, or `startDrift` would take the fired event for a pending one and the
        // flips would stop.
        driftEvent_.reset();
        drift();
        startDrift();
    });
}

void Microphone::stopDrift()
{
    if (driftEvent_ && machine_)
        machine_->cancel(*driftEvent_);
    driftEvent_.reset();
}

// Changes `config_` directly, so it works even while status writes are ignored, and never disturbs
// the cadence.
void Microphone::drift() { config_ ^= 0x0001; }

} // namespace sim
