#include "exi_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "machine.h"
#include "masked_section.h"

namespace sim {

namespace {
constexpr std::uintptr_t kDmaAlignment = 32;
} // namespace

Machine &ExiBus::Channel::machine() { return bus_.machine_; }

void ExiBus::Channel::raiseInterrupt()
{
    latched = true;
    bus_.updateDelivery(*this);
}

void ExiBus::Channel::clearInterrupt() { latched = false; }

ExiBus::ExiBus(Machine &machine, const ExiConfig &config)
    : machine_(machine), settleTicks_(machine.seconds(config.settleSeconds)),
      channels_{{Channel(*this, 0), Channel(*this, 1)}}
{
}

ExiBus::~ExiBus()
{
    for (Channel &c : channels_) {
        if (c.device)
            c.device->pulledOut();
        c.device.reset();
        c.retired.reset();
    }
}

// ---- devices ---------------------------------------------------------------------------

void ExiBus::insert(int chan, std::unique_ptr<ExiDevice> device)
{
    // A reference handed back for a slot that does not exist would dangle.
    if (!validChannel(chan))
        throw std::out_of_range("sim: no EXI slot for channel " + std::to_string(chan));
    if (!device)
        return;
    Channel &c = channels_[std::size_t(chan)];
    remove(chan);
    c.retired.reset();
    c.device = std::move(device);
    c.insertedAt = machine_.now();
    ++c.insertion;
    c.device->pluggedIn(c);
}

void ExiBus::remove(int chan)
{
    if (!validChannel(chan))
        return;
    Channel &c = channels_[std::size_t(chan)];
    if (!c.device)
        return;
    c.device->pulledOut();
    c.retired = std::move(c.device);
    c.latched = false;
    if (c.dma && !c.dma->deviceLostAt)
        c.dma->deviceLostAt = machine_.now();

    if (c.owner == Owner::Driver) {
        const EXICallback callback = c.removalCallback;
        c.ended = {true, callback != nullptr, false};
        c.owner = Owner::None;
        c.removalCallback = nullptr;
        c.attachedId.reset();
        c.interruptsMasked = true;
        scheduleRemovalCallback(c, callback);
    } else if (c.owner == Owner::Foreign) {
        c.owner = Owner::None;
        c.attachedId.reset();
    }
}

ExiDevice *ExiBus::device(int chan)
{
    return validChannel(chan) ? channels_[std::size_t(chan)].device.get() : nullptr;
}

void ExiBus::scheduleRemovalCallback(Channel &c, EXICallback callback)
{
    if (!callback)
        return;
    machine_.scheduleIn(0, [this, &c, callback] { deliverRemoval(c, callback); });
}

// The driver's exchange runs to its deselect, which reports the device gone; only after
// that does it hear of the removal. Looked at again on every delivery: the handler that
// owned the deselect may have selected the channel again before this came round.
void ExiBus::deliverRemoval(Channel &c, EXICallback callback)
{
    if (c.selectedDev >= 0) {
        c.heldBack.push_back(callback);
        return;
    }
    c.ended.undelivered = false;
    callback(c.channel(), 0);
}

// A lock the driver takes or waits for after the removal, before it attaches or detaches
// again, belongs to the ended attachment as much as one it held at the removal: a mount
// that attached and then queued for the lock is still that mount.
bool ExiBus::workingOnEndedAttachment(const Channel &c) const
{
    if (!c.ended.open)
        return false;
    return c.ended.undelivered || c.ended.inUnlockCallback || c.holder == 0 ||
           std::any_of(c.waiters.begin(), c.waiters.end(), [](const Waiter &w) { return w.dev == 0 && w.callback; });
}

void ExiBus::misuse(const char *call, int chan, const char *what) const
{
    std::fprintf(stderr, "sim: %s(%d) %s, at tick %llu\n", call, chan, what,
                 static_cast<unsigned long long>(machine_.now()));
    std::abort();
}

bool ExiBus::identified(const Channel &c) const
{
    return c.device && machine_.now() >= c.insertedAt + settleTicks_;
}

// ---- other parties -----------------------------------------------------------------------

void ExiBus::holdLock(int chan, Tick duration)
{
    if (!validChannel(chan))
        return;
    Channel &c = channels_[std::size_t(chan)];
    if (c.holder < 0)
        grantHold(c, duration);
    else
        c.waiters.push_back(Waiter{1, nullptr, duration});
}

void ExiBus::grantHold(Channel &c, Tick duration)
{
    c.holder = 1;
    c.benchHolds = true;
    const std::uint64_t token = ++c.holdToken;
    machine_.scheduleIn(duration, [this, &c, token] {
        // Somebody else's unlock may have ended this hold early; the lock is then theirs.
        if (c.holder == 1 && c.holdToken == token)
            release(c);
    });
}

void ExiBus::foreignAttach(int chan)
{
    if (!validChannel(chan))
        return;
    Channel &c = channels_[std::size_t(chan)];
    if (c.owner != Owner::None)
        return;
    c.owner = Owner::Foreign;
    if (identified(c))
        c.attachedId = c.device->id();
}

void ExiBus::foreignDetach(int chan)
{
    if (!validChannel(chan))
        return;
    Channel &c = channels_[std::size_t(chan)];
    if (c.owner != Owner::Foreign)
        return;
    c.owner = Owner::None;
    c.attachedId.reset();
}

void ExiBus::setIdUnreadable(int chan, bool on)
{
    if (validChannel(chan))
        channels_[std::size_t(chan)].idUnreadable = on;
}

// ---- inspection ----------------------------------------------------------------------------

bool ExiBus::locked(int chan) const { return lockHolder(chan) >= 0; }

int ExiBus::lockHolder(int chan) const { return validChannel(chan) ? channels_[std::size_t(chan)].holder : -1; }

bool ExiBus::selected(int chan) const
{
    return validChannel(chan) && channels_[std::size_t(chan)].selectedDev >= 0;
}

bool ExiBus::attached(int chan) const
{
    return validChannel(chan) && channels_[std::size_t(chan)].owner != Owner::None;
}

bool ExiBus::interruptLatched(int chan) const { return validChannel(chan) && channels_[std::size_t(chan)].latched; }

EXICallback ExiBus::exiCallback(int chan) const
{
    return validChannel(chan) ? channels_[std::size_t(chan)].exiCallback : nullptr;
}

std::uint64_t ExiBus::dmaCount(int chan) const
{
    return validChannel(chan) ? channels_[std::size_t(chan)].dmaCount : 0;
}

// Clock code c is 2^c MHz, one bit per clock.
Tick ExiBus::dmaTicks(u32 length, int clock) const
{
    const std::uint64_t bitsPerSecond = 1000000ull << clock;
    return std::uint64_t(length) * 8u * machine_.ticksPerSecond() / bitsPerSecond;
}

// ---- lock ------------------------------------------------------------------------------------

s32 ExiBus::lock(s32 chan, s32 dev, EXICallback unlockCb)
{
    if (!validChannel(chan) || dev < 0 || dev >= kDevices)
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.holder < 0) {
        c.holder = dev;
        c.benchHolds = false;
        return 1;
    }
    if (unlockCb) {
        auto queued = std::find_if(c.waiters.begin(), c.waiters.end(),
                                   [dev](const Waiter &w) { return w.dev == dev && !w.holdFor; });
        if (queued != c.waiters.end())
            queued->callback = unlockCb;
        else
            c.waiters.push_back(Waiter{dev, unlockCb, std::nullopt});
    }
    return 0;
}

s32 ExiBus::unlock(s32 chan)
{
    if (!validChannel(chan))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    // Releasing somebody else's lock would hand the bus to the next waiter in the middle
    // of that party's exchange: on the console, a corrupted transfer far from its cause.
    if (c.holder < 0)
        misuse("EXI_Unlock", chan, "while nobody holds the channel's lock");
    if (c.benchHolds)
        misuse("EXI_Unlock", chan, "while another device of the channel holds its lock");
    release(c);
    return 1;
}

// The first waiter runs at once, inside the release, with interrupts masked and the lock
// free: an unlock callback usually takes the lock itself, and may release it again
// before it returns.
void ExiBus::release(Channel &c)
{
    MaskedSection masked(machine_);
    c.holder = -1;
    c.benchHolds = false;
    ++c.holdToken;
    if (!c.waiters.empty()) {
        const Waiter first = c.waiters.front();
        c.waiters.pop_front();
        if (first.holdFor) {
            grantHold(c, *first.holdFor);
        } else {
            const bool driver = first.dev == 0 && c.ended.open;
            if (driver)
                c.ended.inUnlockCallback = true;
            first.callback(c.channel(), first.dev);
            if (driver)
                c.ended.inUnlockCallback = false;
        }
    }
    // A bench hold needs no callback: it takes the lock whenever it finds it free.
    if (c.holder < 0) {
        auto hold = std::find_if(c.waiters.begin(), c.waiters.end(), [](const Waiter &w) { return w.holdFor.has_value(); });
        if (hold != c.waiters.end()) {
            const Tick duration = *hold->holdFor;
            c.waiters.erase(hold);
            grantHold(c, duration);
        }
    }
    updateDelivery(c);
}

// ---- select and transfers -----------------------------------------------------------------

// Removal callbacks that came due while the channel was selected, now that it is not.
void ExiBus::scheduleHeldBack(Channel &c)
{
    for (EXICallback callback : c.heldBack)
        scheduleRemovalCallback(c, callback);
    c.heldBack.clear();
}

// Apart from the transfer itself, so that the usual transfer without a callback does
// not pay for the registers this one needs.
void ExiBus::scheduleImmCallback(Channel &c, EXICallback tcCb)
{
    const int device = c.selectedDev;
    const std::uint64_t serial = c.imm->serial;
    machine_.scheduleIn(0, [this, &c, tcCb, device, serial] {
        if (c.imm && c.imm->serial == serial)
            finishImm(c);
        tcCb(c.channel(), device);
    });
}

s32 ExiBus::dma(s32 chan, void *data, u32 length, u32 mode, EXICallback tcCb)
{
    if (!validChannel(chan) || !data || length == 0 || length % kDmaAlignment != 0 ||
        reinterpret_cast<std::uintptr_t>(data) % kDmaAlignment != 0 || (mode != EXI_READ && mode != EXI_WRITE))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.selectedDev < 0 || c.imm || c.dma)
        return 0;
    ExiDevice *dev = selectedDevice(c);

    Dma &transfer = c.dma.emplace();
    transfer.data = static_cast<u8 *>(data);
    transfer.length = length;
    transfer.mode = mode;
    transfer.callback = tcCb;
    transfer.device = c.selectedDev;
    transfer.start = machine_.now();
    transfer.end = transfer.start + dmaTicks(length, c.clock);
    if (mode == EXI_READ) {
        transfer.bytes = std::move(c.dmaStaging);  // its storage, kept from the last DMA
        transfer.bytes.assign(length, 0xFF);
        if (dev)
            dev->dmaRead(transfer.bytes.data(), length);
        if (!machine_.cache().lastCovers(data, length))
            ++dmaWithoutInvalidate_;
    } else if (dev) {
        dev->dmaWrite(transfer.data, length);
    }
    ++c.dmaCount;
    machine_.schedule(c.dma->end, [this, &c] { completeDma(c); });
    return 1;
}

void ExiBus::completeDma(Channel &c)
{
    Dma transfer = std::move(*c.dma);
    c.dma.reset();
    if (transfer.mode == EXI_READ) {
        // What was still to come when the device went is whatever the open bus gives.
        if (transfer.deviceLostAt) {
            const Tick span = transfer.end - transfer.start;
            const Tick done = *transfer.deviceLostAt - transfer.start;
            const std::size_t kept = span ? std::size_t(done * transfer.length / span) : transfer.length;
            std::fill(transfer.bytes.begin() + std::ptrdiff_t(std::min<std::size_t>(kept, transfer.length)),
                      transfer.bytes.end(), u8(0xFF));
        }
        if (dmaWatch_)
            dmaWatch_(c.channel(), transfer.data, transfer.length);
        std::memcpy(transfer.data, transfer.bytes.data(), transfer.length);
        c.dmaStaging = std::move(transfer.bytes);
    }
    if (transfer.callback)
        transfer.callback(c.channel(), transfer.device);
}

// ---- state, identity, attachment ----------------------------------------------------------

s32 ExiBus::getState(s32 chan) const
{
    if (!validChannel(chan))
        return 0;
    const Channel &c = channels_[std::size_t(chan)];
    s32 flags = 0;
    if (c.dma)
        flags |= EXI_FLAG_DMA;
    if (c.imm)
        flags |= EXI_FLAG_IMM;
    if (c.selectedDev >= 0)
        flags |= EXI_FLAG_SELECT;
    if (c.owner != Owner::None)
        flags |= EXI_FLAG_ATTACH;
    if (c.holder >= 0)
        flags |= EXI_FLAG_LOCKED;
    return flags;
}

s32 ExiBus::getId(s32 chan, s32 dev, u32 *id) const
{
    if (!validChannel(chan) || dev != 0 || !id)
        return 0;
    const Channel &c = channels_[std::size_t(chan)];
    if (c.idUnreadable)
        return 0;
    if (c.attachedId) {
        *id = *c.attachedId;
        return 1;
    }
    if (!identified(c))
        return 0;
    *id = c.device->id();
    return 1;
}

s32 ExiBus::attach(s32 chan, EXICallback extCb)
{
    if (!validChannel(chan))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    if (c.owner != Owner::None || !identified(c))
        return 0;
    c.owner = Owner::Driver;
    c.ended = {};
    c.removalCallback = extCb;
    c.attachedId = c.device->id();
    c.interruptsMasked = false;
    updateDelivery(c);
    return 1;
}

s32 ExiBus::detach(s32 chan)
{
    if (!validChannel(chan))
        return 0;
    Channel &c = channels_[std::size_t(chan)];
    c.ended = {};
    if (c.owner != Owner::Driver)
        return 0;
    c.owner = Owner::None;
    c.removalCallback = nullptr;
    c.attachedId.reset();
    c.interruptsMasked = true;
    c.latched = false;
    return 1;
}

EXICallback ExiBus::registerExiCallback(s32 chan, EXICallback exiCb)
{
    if (!validChannel(chan))
        return nullptr;
    Channel &c = channels_[std::size_t(chan)];
    const EXICallback old = c.exiCallback;
    c.exiCallback = exiCb;
    updateDelivery(c);
    return old;
}

s32 ExiBus::probe(s32 chan) const
{
    if (!validChannel(chan))
        return 0;
    const Channel &c = channels_[std::size_t(chan)];
    return !workingOnEndedAttachment(c) && identified(c) ? 1 : 0;
}

s32 ExiBus::probeEx(s32 chan) const
{
    if (!validChannel(chan))
        return -1;
    const Channel &c = channels_[std::size_t(chan)];
    if (!c.device)
        return -1;
    return probe(chan) == 1 ? 1 : 0;
}

// ---- device interrupt ------------------------------------------------------------------------

void ExiBus::updateDelivery(Channel &c)
{
    const bool deliverable = c.latched && c.exiCallback && c.holder < 0 && !c.interruptsMasked;
    if (deliverable && !c.deliveryEvent)
        c.deliveryEvent = machine_.scheduleIn(0, [this, &c] { deliverInterrupt(c); });
}

// Delivery is decided when the interrupt is taken, not when it was raised: a lock taken
// meanwhile holds it back until the unlock.
void ExiBus::deliverInterrupt(Channel &c)
{
    c.deliveryEvent.reset();
    if (!c.latched || !c.exiCallback || c.holder >= 0 || c.interruptsMasked)
        return;
    c.latched = false;
    c.exiCallback(c.channel(), 0);
}

} // namespace sim
