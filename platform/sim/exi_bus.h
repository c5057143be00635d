// The EXI bus: channels 0 and 1 (memory-card slots A and B), device 0 of each.
//
// Per channel the bus keeps the lock (holder device, one queued unlock callback per
// device), chip select and clock, the transfer in progress, the attachment with its
// removal callback, the registered device-interrupt callback and the device's latched
// interrupt. Everything that happens later (a DMA's completion, a device interrupt, a
// removal callback, the end of a bench lock hold) is an event in the machine's queue and
// so runs in interrupt context.
//
// Where the console leaves things open, this bus chooses:
// - An immediate transfer carries 1 to 4 bytes; its device exchange happens at EXI_Imm,
//   a read's bytes land in the caller's buffer at EXI_Sync. EXI_Sync waits for immediate
//   transfers only: with a DMA running it returns 0, the DMA reporting through its callback.
// - A DMA reads from (mode 0) or writes to (mode 1) the device, 32-byte aligned, a
//   nonzero multiple of 32 bytes. A deselect while it runs does not stop it.
// - EXI_Detach and a removal mask the channel's device interrupt until the next
//   EXI_Attach; the line still latches meanwhile.
// - A removal ends the attachment at once; only the removal callback waits for the
//   channel to be deselected. Whether it waits is decided each time it would be
//   delivered, so one that comes due while the channel is selected (again) waits for
//   the next deselect, however many exchanges start in between.
// - A selection belongs to the device that was in the slot at the select: bytes of a
//   device put in afterwards never reach it, and the deselect reports the selected
//   device gone even when another has been put in meanwhile.
// - EXI_GetID of an attached channel answers the ID the device gave at the attach, so
//   a device whose ID reads differently later is still the one the driver attached for.
// - EXI_Unlock of a lock that nobody holds, or that the bench holds as another device,
//   is a fault of the caller: the run stops with a message naming the call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "event_queue.h"
#include "exi_device.h"
#include "korvel.h"

namespace sim {

class Machine;

struct ExiConfig {
    double settleSeconds = 0.010;  // after an insertion EXI_ProbeEx answers 0 for this long
};

class ExiBus {
public:
    static constexpr int kChannels = 2;
    static constexpr int kDevices = 3;  // device numbers on a channel's chip selects
    static constexpr u32 kImmMaxBytes = 4;
    static constexpr int kClockCodes = 6;  // 1 to 32 MHz

    ExiBus(Machine &machine, const ExiConfig &config);
    ~ExiBus();
    ExiBus(const ExiBus &) = delete;
    ExiBus &operator=(const ExiBus &) = delete;

    // ---- devices, at the current simulated time ------------------------------------------
    // Whatever was in the slot is pulled out first. A channel other than 0 or 1 throws
    // std::out_of_range. A pulled device stays readable
    // through the reference the bench had until the next insertion on its channel.
    void insert(int chan, std::unique_ptr<ExiDevice> device);
    void remove(int chan);  // pulls whatever is in; nothing if empty
    ExiDevice *device(int chan);

    // ---- other parties of the bus ----------------------------------------------------------
    // Another device of the channel (device 1) takes the lock now, or as soon as it is
    // free, and releases it `duration` later, running a queued unlock callback exactly
    // as EXI_Unlock does.
    void holdLock(int chan, Tick duration);
    void foreignAttach(int chan);  // another driver attaches the channel
    void foreignDetach(int chan);
    // EXI_GetID answers "no ID" while this is on, for whatever device is in the slot.
    void setIdUnreadable(int chan, bool on);

    // ---- inspection --------------------------------------------------------------------------
    bool locked(int chan) const;
    int lockHolder(int chan) const;  // device number, -1 when free
    bool selected(int chan) const;
    bool attached(int chan) const;   // 0x08 of EXI_GetState
    bool interruptLatched(int chan) const;
    EXICallback exiCallback(int chan) const;
    std::uint64_t dmaCount(int chan) const;
    // Called at each DMA completion, before the bytes land in memory.
    using DmaWatch = std::function<void(int chan, const void *target, u32 length)>;
    void setDmaWatch(DmaWatch watch) { dmaWatch_ = std::move(watch); }
    // DMAs whose target the latest cache invalidation did not cover.
    std::uint64_t dmaWithoutInvalidate() const { return dmaWithoutInvalidate_; }
    Tick dmaTicks(u32 length, int clock) const;  // bus time of a DMA at a clock code

    // ---- the platform calls ------------------------------------------------------------------
    s32 lock(s32 chan, s32 dev, EXICallback unlockCb);
    s32 unlock(s32 chan);
    // Select, deselect, immediate transfer and sync are defined below, inline: a driver's
    // every register access is a run of them, and each is a few tests and stores.
    s32 select(s32 chan, s32 dev, s32 clock);
    s32 deselect(s32 chan);
    s32 imm(s32 chan, void *data, u32 length, u32 mode, EXICallback tcCb);
    s32 sync(s32 chan);
    s32 dma(s32 chan, void *data, u32 length, u32 mode, EXICallback tcCb);
    s32 getState(s32 chan) const;
    s32 getId(s32 chan, s32 dev, u32 *id) const;
    s32 attach(s32 chan, EXICallback extCb);
    s32 detach(s32 chan);
    EXICallback registerExiCallback(s32 chan, EXICallback exiCb);
    s32 probe(s32 chan) const;
    s32 probeEx(s32 chan) const;

private:
    enum class Owner { None, Driver, Foreign };

    // One waiter for the lock: a queued unlock callback of a device, or a bench hold.
    struct Waiter {
        int dev;
        EXICallback callback;            // null for a bench hold
        std::optional<Tick> holdFor;     // set for a bench hold
    };

    struct Imm {
        u8 *data;
        u32 length;
        u32 mode;
        std::array<u8, 4> received;  // a read's bytes, landed in `data` by the sync
        std::uint64_t serial;
    };

    struct Dma {
        u8 *data = nullptr;
        u32 length = 0;
        u32 mode = 0;
        EXICallback callback = nullptr;
        int device = 0;
        Tick start = 0;
        Tick end = 0;
        std::vector<u8> bytes;  // what the device gave, written to memory at the end
        std::optional<Tick> deviceLostAt;
    };

    class Channel : public ExiSlot {
    public:
        Channel(ExiBus &bus, int index) : bus_(bus), index_(index) {}
        Machine &machine() override;
        int channel() const override { return index_; }
        void raiseInterrupt() override;
        void clearInterrupt() override;

        std::unique_ptr<ExiDevice> device;
        std::unique_ptr<ExiDevice> retired;  // the last device pulled out
        Tick insertedAt = 0;
        std::uint64_t insertion = 0;  // counts the devices put in, so a selection knows its own
        bool idUnreadable = false;

        int holder = -1;
        bool benchHolds = false;  // the lock is the bench's hold, not a caller's
        std::deque<Waiter> waiters;
        std::uint64_t holdToken = 0;  // tells a bench hold's release from a later holder's

        int selectedDev = -1;
        std::uint64_t selectedInsertion = 0;  // of device 0 at the select; 0 for an empty slot
        int clock = 0;
        std::optional<Imm> imm;
        std::uint64_t immSerial = 0;
        std::optional<Dma> dma;
        std::vector<u8> dmaStaging;  // a finished DMA's buffer, reused by the next one

        Owner owner = Owner::None;
        // A removal ended the driver's attachment, which stays the driver's latest until
        // it attaches or detaches the channel. While its removal callback is undelivered,
        // or the driver holds the lock, waits for it or runs its unlock callback, the
        // driver is still at work on that attachment: EXI_Probe and EXI_ProbeEx then say
        // nothing usable is there, whatever has been put in meanwhile, so that the driver
        // never carries an exchange of the old attachment on with a new device.
        struct EndedAttachment {
            bool open = false;
            bool undelivered = false;       // its removal callback
            bool inUnlockCallback = false;  // the driver's, run by a release
        } ended;
        EXICallback removalCallback = nullptr;
        std::optional<u32> attachedId;  // the ID of the insertion the channel was attached for
        bool interruptsMasked = false;
        std::vector<EXICallback> heldBack;  // removal callbacks due while selected

        EXICallback exiCallback = nullptr;
        bool latched = false;
        std::optional<EventQueue::Id> deliveryEvent;

        std::uint64_t dmaCount = 0;

    private:
        ExiBus &bus_;
        int index_;
    };

    static bool validChannel(s32 chan) { return chan >= 0 && chan < kChannels; }
    bool identified(const Channel &c) const;
    void release(Channel &c);
    void grantHold(Channel &c, Tick duration);
    void updateDelivery(Channel &c);
    void deliverInterrupt(Channel &c);
    void scheduleRemovalCallback(Channel &c, EXICallback callback);
    void deliverRemoval(Channel &c, EXICallback callback);
    bool workingOnEndedAttachment(const Channel &c) const;
    ExiDevice *selectedDevice(Channel &c)
    {
        return c.selectedDev == 0 && c.insertion == c.selectedInsertion ? c.device.get() : nullptr;
    }
    void scheduleHeldBack(Channel &c);
    [[noreturn]] void misuse(const char *call, int chan, const char *what) const;
    void finishImm(Channel &c);
    [[gnu::noinline]] void scheduleImmCallback(Channel &c, EXICallback tcCb);
    void completeDma(Channel &c);

    Machine &machine_;
    Tick settleTicks_;  // the settling time, worked out once rather than at every probe
    std::array<Channel, kChannels> channels_;
    std::uint64_t dmaWithoutInvalidate_ = 0;
    DmaWatch dmaWatch_;
};

// ---- select and transfers, inline ---------------------------------------------------------

inline s32 ExiBus::select(s32 chan, s32 dev, s32 clock)
{
    if (!validChannel(chan) || dev < 0 || dev >= kDevices || clock < 0 || clock >= kClockCodes)
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.selectedDev >= 0 || c.holder != dev)
        return 0;
    c.selectedDev = dev;
    c.selectedInsertion = dev == 0 && c.device ? c.insertion : 0;
    c.clock = clock;
    if (ExiDevice *device = selectedDevice(c))
        device->selected();
    return 1;
}

inline s32 ExiBus::deselect(s32 chan)
{
    if (!validChannel(chan))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.selectedDev < 0)
        return 0;
    ExiDevice *device = selectedDevice(c);
    if (device)
        device->deselected();
    c.selectedDev = -1;
    c.imm.reset();
    if (!c.heldBack.empty()) [[unlikely]]
        scheduleHeldBack(c);
    return device ? 1 : 0;
}

inline s32 ExiBus::imm(s32 chan, void *data, u32 length, u32 mode, EXICallback tcCb)
{
    if (!validChannel(chan) || !data || length == 0 || length > kImmMaxBytes || mode > EXI_READWRITE)
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.selectedDev < 0 || c.imm || c.dma)
        return 0;
    ExiDevice *dev = selectedDevice(c);
    Imm &transfer = c.imm.emplace(Imm{static_cast<u8 *>(data), length, mode, {0xFF, 0xFF, 0xFF, 0xFF}, ++c.immSerial});
    if (mode != EXI_READ && dev)
        dev->write(transfer.data, length);
    if (mode != EXI_WRITE && dev)
        dev->read(transfer.received.data(), length);
    if (tcCb)
        scheduleImmCallback(c, tcCb);
    return 1;
}

inline s32 ExiBus::sync(s32 chan)
{
    if (!validChannel(chan))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (!c.imm)
        return 0;
    finishImm(c);
    return 1;
}

inline void ExiBus::finishImm(Channel &c)
{
    // At most four bytes: copied one by one rather than through the library's memcpy.
    if (c.imm->mode != EXI_WRITE) {
        for (u32 i = 0; i < c.imm->length; ++i)
            c.imm->data[i] = c.imm->received[i];
    }
    c.imm.reset();
}

} // namespace sim
