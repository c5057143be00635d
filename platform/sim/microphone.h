// The microphone: a 16-bit status register, four commands, and a sampler that fills
// hardware buffers from a sound source and interrupts once per full buffer.
//
// Status register: 15 sampling flag, 14-13 buffer-size code (32/64/128/128 bytes),
// 12-11 rate code (11025/22050/44100/44100 Hz), 10 gain bit, 9 error flag, 8-5 button
// bits, 4 ID bit, 3-0 out pattern. The host writes bits 15-10 and 3-0; the error flag,
// the button bits and the ID bit are the device's own. Reset value 0x0000, with the ID
// bit as the bench set it: a property of this microphone, kept across resets and slots.
// The error flag is set by an overrun and clears once a status read has reported it.
//
// Cadence: while sampling, sample n is taken at start + floor(n x tickRate / rate), and
// hardware buffer k (samples kS to kS+S-1) is complete when its last sample's period has
// ended, at start + floor((k+1) S x tickRate / rate). One event per buffer; the time is
// computed from the sample count, so it never drifts. A change of rate or buffer size
// while sampling restarts the cadence from that moment.
//
// Faults:
//   stall          the sampling flag stays set but no buffer completes and nothing
//                  interrupts; switching it off restarts the cadence from that moment
//   ignore-writes  status writes have no effect
//   error-flag     bit 9 always reads set
//   drift          bit 0 of the out pattern flips when the fault is switched on and
//                  every 100 ms of simulated time while it stays on
//   id-busy        the device identifies as ID 0
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "event_queue.h"
#include "exi_device.h"
#include "sound_source.h"

namespace sim {

class Microphone : public ExiDevice {
public:
    static constexpr u32 kId = 0x0A000000;
    static constexpr std::size_t kBufferedHardwareBuffers = 4;
    static constexpr double kDriftPeriodSeconds = 0.100;

    enum class Fault { Stall, IgnoreWrites, ErrorFlag, Drift, IdBusy };

    // Command bytes, the first byte after a select.
    static constexpr u8 kCommandReset = 0xFF;
    static constexpr u8 kCommandReadStatus = 0x40;
    static constexpr u8 kCommandWriteStatus = 0x80;
    static constexpr u8 kCommandReadData = 0x20;

    Microphone();
    ~Microphone() override;

    // ---- bench -------------------------------------------------------------------------
    void setSource(std::unique_ptr<SoundSource> source);  // default: tone 440 Hz, 0.5; null: silence
    void pressButton(unsigned bits = 1);                   // 1-15, shown in status bits 8-5
    void releaseButton();
    void setIdBit(bool on) { idBit_ = on; }                // status bit 4, clear unless set here
    void setFault(Fault fault, bool on);
    bool fault(Fault fault) const;
    u16 statusRegister() const;
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t buffersFilled() const { return buffersFilled_; }
    std::uint64_t buffersRead() const { return buffersRead_; }
    std::size_t buffersWaiting() const { return waiting_; }
    bool sampling() const { return (config_ & kSamplingFlag) != 0; }
    unsigned rateHz() const;
    unsigned bufferBytes() const;
    // Sees every sample the microphone produces (after gain), in order.
    void setSampleTap(std::function<void(const s16 *samples, std::size_t count)> tap);

    // ---- the bus side --------------------------------------------------------------------
    u32 id() const override;
    void pluggedIn(ExiSlot &slot) override;
    void pulledOut() override;
    void selected() override;
    void write(const u8 *data, std::size_t length) override;
    void read(u8 *data, std::size_t length) override;
    void dmaRead(u8 *data, std::size_t length) override;

private:
    static constexpr u16 kSamplingFlag = 0x8000;
    static constexpr u16 kHostBits = 0xFC0F;
    static constexpr u16 kErrorFlag = 0x0200;
    static constexpr u16 kIdBit = 0x0010;

    enum class Phase { Command, StatusHigh, StatusLow, Done };

    void command(u8 byte);
    void writeStatus(u16 word);
    void reset();
    void configChanged(u16 before);
    void startCadence();
    void stopCadence();
    void scheduleBuffer();
    void bufferComplete();
    void startDrift();
    void stopDrift();
    void drift();
    void cancelEvents();
    void dropOldest();
    void dropBuffers();

    u16 config_ = 0;  // host bits only
    bool errorFlag_ = false;
    unsigned button_ = 0;
    bool idBit_ = false;
    unsigned faults_ = 0;

    Phase phase_ = Phase::Command;
    u16 writeWord_ = 0;
    bool statusReadArmed_ = false;
    int statusReadIndex_ = 0;
    u16 statusReadWord_ = 0;
    bool dataReadArmed_ = false;

    std::unique_ptr<SoundSource> source_;
    std::function<void(const s16 *, std::size_t)> tap_;
    // Complete hardware buffers, oldest first from `oldest_`, in a ring that allocates
    // nothing as buffers come and go.
    static constexpr std::size_t kMaxBufferSamples = 128 / sizeof(s16);
    struct HardwareBuffer {
        std::array<s16, kMaxBufferSamples> samples;
        std::size_t count;
    };
    std::array<HardwareBuffer, kBufferedHardwareBuffers> complete_{};
    std::size_t oldest_ = 0;
    std::size_t waiting_ = 0;

    Machine *machine_ = nullptr;  // while in a slot
    Tick cadenceStart_ = 0;
    std::uint64_t samplesTaken_ = 0;
    std::optional<EventQueue::Id> bufferEvent_;
    std::optional<EventQueue::Id> driftEvent_;

    std::uint64_t overruns_ = 0;
    std::uint64_t buffersFilled_ = 0;
    std::uint64_t buffersRead_ = 0;
};

} // namespace sim
