// Talks to a device the way a driver does: lock, select, immediate transfers with a
// sync after each, deselect, unlock. Shared by the tests of the bus and its devices.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvel.h"
#include "machine.h"

namespace exitest {

constexpr s32 kClock16MHz = EXI_SPEED16MHZ;

// Outcome of one exchange: whether every step succeeded, and what the deselect said.
struct Exchange {
    bool transfersOk = true;
    s32 deselect = 0;
    bool ok() const { return transfersOk && deselect != 0; }
};

// Sends `command` and then reads `readLength` bytes into `received`, as one selection.
inline Exchange exchange(s32 chan, const std::vector<u8> &command, u8 *received = nullptr, u32 readLength = 0)
{
    Exchange result;
    const u32 level = IRQ_Disable();
    EXPECT_EQ(EXI_Lock(chan, 0, nullptr), 1) << "channel " << chan << " is locked";
    EXPECT_EQ(EXI_Select(chan, 0, kClock16MHz), 1);
    std::vector<u8> bytes = command;
    result.transfersOk &= EXI_Imm(chan, bytes.data(), u32(bytes.size()), EXI_WRITE, nullptr) != 0;
    result.transfersOk &= EXI_Sync(chan) != 0;
    if (readLength) {
        result.transfersOk &= EXI_Imm(chan, received, readLength, EXI_READ, nullptr) != 0;
        result.transfersOk &= EXI_Sync(chan) != 0;
    }
    result.deselect = EXI_Deselect(chan);
    EXI_Unlock(chan);
    IRQ_Restore(level);
    return result;
}

inline u16 readStatus(s32 chan)
{
    u8 bytes[2] = {0, 0};
    EXPECT_TRUE(exchange(chan, {0x40}, bytes, 2).ok());
    return static_cast<u16>((bytes[0] << 8) | bytes[1]);
}

inline void writeStatus(s32 chan, u16 word)
{
    EXPECT_TRUE(exchange(chan, {0x80, u8(word >> 8), u8(word & 0xFF)}).ok());
}

inline void resetDevice(s32 chan) { EXPECT_TRUE(exchange(chan, {0xFF}).ok()); }

// Status words of the microphone.
constexpr u16 kSampling = 0x8000;
constexpr u16 kGain = 0x0400;
constexpr u16 sizeCode(unsigned bytes) { return bytes == 32 ? 0x0000 : bytes == 64 ? 0x2000 : 0x4000; }
constexpr u16 rateCode(unsigned hz) { return hz == 11025 ? 0x0000 : hz == 22050 ? 0x0800 : 0x1000; }

} // namespace exitest
