// The bench's side of the memory-card slots: it makes the console's device models and
// plugs them in through the device interface, so the bus itself knows devices only by
// that interface.
#pragma once

#include "exi_bus.h"
#include "korvel.h"
#include "microphone.h"

namespace sim {

// A new microphone in the slot (whatever was there is pulled out first). The reference
// stays valid until the next insertion on the channel.
Microphone &insertMicrophone(ExiBus &bus, int chan);
// Some other EXI device, answering `id`.
void insertDevice(ExiBus &bus, int chan, u32 id);
// The microphone in the slot; null when the slot is empty or holds another device.
Microphone *microphoneIn(ExiBus &bus, int chan);

} // namespace sim
