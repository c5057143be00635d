/*
 * Answers every read, immediate or DMA, with 0xFF bytes.
 */
#include "foreign_device.h"

namespace sim {

void ForeignDevice::read(u8 *data, std::size_t length) { std::memset(data, 0xFF, length); }

} // namespace sim
