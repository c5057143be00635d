/*
 * The bench's setters change a port's masks at any time, but what buttonsDown() returns moves only
 * when scan() or init() runs. scan() compares the held buttons with those of the scan before and,
 * for taps it has now seen, has the machine call release() later. Ports out of range are ignored
 * or read as zero.
 */
#include "pads.h"

#include "machine.h"

namespace sim {

u32 Pads::init()
{
    for (Port &p : ports_)
        p.seen = p.down = 0;
    return 1;
}

u32 Pads::scan()
{
    ++scans_;
    u32 present = 0;
    for (int i = 0; i < kPorts; ++i) {
        Port &p = ports_[std::size_t(i)];
        if (!p.connected) {
            // With nothing remembered, a button still held when the port is connected again counts
            // as newly down.
            p.seen = p.down = 0;
            continue;
        }
        present |= 1u << i;
        // With held 0x0101 and seen 0x0100, down becomes 0x0001.
        p.down = static_cast<u16>(p.held & ~p.seen);
        p.seen = p.held;
        if (const u16 seenTaps = p.tapped & p.held) {
            // Cleared here so that the next scan does not schedule a second release.
            p.tapped = static_cast<u16>(p.tapped & ~seenTaps);
            machine_.scheduleIn(machine_.video().retracePeriod(), [this, i, seenTaps] { release(i, seenTaps); });
        }
    }
    return present;
}

u16 Pads::buttonsDown(int port) const { return valid(port) ? ports_[std::size_t(port)].down : 0; }

void Pads::setHeld(int port, u16 buttons)
{
    if (valid(port))
        ports_[std::size_t(port)].held = buttons;
}

void Pads::press(int port, u16 buttons)
{
    if (valid(port))
        ports_[std::size_t(port)].held |= buttons;
}

void Pads::release(int port, u16 buttons)
{
    if (valid(port))
        ports_[std::size_t(port)].held = static_cast<u16>(ports_[std::size_t(port)].held & ~buttons);
}

void Pads::tap(int port, u16 buttons)
{
    if (!valid(port))
        return;
    press(port, buttons);
    ports_[std::size_t(port)].tapped |= buttons;
}

void Pads::setConnected(int port, bool connected)
{
    if (valid(port))
        ports_[std::size_t(port)].connected = connected;
}

u16 Pads::held(int port) const { return valid(port) ? ports_[std::size_t(port)].held : 0; }

bool Pads::connected(int port) const { return valid(port) && ports_[std::size_t(port)].connected; }

} // namespace sim
