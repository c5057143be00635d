/*
 * Hands ownership of each new device to the bus, and finds a microphone again by the type of what
 * the channel holds.
 */
#include "slot_devices.h"

#include <memory>

#include "foreign_device.h"

namespace sim {

Microphone &insertMicrophone(ExiBus &bus, int chan)
{
    auto mic = std::make_unique<Microphone>();
    // Taken before the move empties the pointer.
    Microphone &ref = *mic;
    bus.insert(chan, std::move(mic));
    return ref;
}

void insertDevice(ExiBus &bus, int chan, u32 id) { bus.insert(chan, std::make_unique<ForeignDevice>(id)); }

Microphone *microphoneIn(ExiBus &bus, int chan) { return dynamic_cast<Microphone *>(bus.device(chan)); }

} // namespace sim
