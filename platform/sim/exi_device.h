// What a device plugged into an EXI slot sees of the bus, and what the bus asks of it.
//
// The bus owns the protocol (lock, chip select, transfers, interrupts); a device only
// answers the bytes it is given and raises its line when it wants service. All calls
// into a device come from the bus, in whatever context the platform call that caused
// them runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel.h"

namespace sim {

class Machine;

// The slot a device sits in, as the device sees it.
class ExiSlot {
public:
    virtual ~ExiSlot() = default;
    virtual Machine &machine() = 0;
    virtual int channel() const = 0;
    // The device's interrupt line: the bus latches a raise until it is delivered.
    virtual void raiseInterrupt() = 0;
    virtual void clearInterrupt() = 0;
};

class ExiDevice {
public:
    virtual ~ExiDevice() = default;

    // What EXI_GetID reports once the device has settled.
    virtual u32 id() const = 0;

    // Insertion and removal. A device schedules nothing while it is out of a slot.
    virtual void pluggedIn(ExiSlot &slot) { slot_ = &slot; }
    virtual void pulledOut() { slot_ = nullptr; }
    bool inSlot() const { return slot_ != nullptr; }

    // One selection of the chip: every byte between select and deselect belongs to it.
    virtual void selected() {}
    virtual void deselected() {}

    // Immediate transfers, first byte first.
    virtual void write(const u8 *data, std::size_t length) = 0;
    virtual void read(u8 *data, std::size_t length) = 0;

    // DMA transfers. The bus takes a read's bytes when the DMA starts and writes them to
    // memory when its bus time has passed.
    virtual void dmaRead(u8 *data, std::size_t length) { read(data, length); }
    virtual void dmaWrite(const u8 *data, std::size_t length) { write(data, length); }

protected:
    ExiSlot *slot() const { return slot_; }

private:
    ExiSlot *slot_ = nullptr;
};

} // namespace sim
