// The program's heap, in the console's main memory. Where a block lands depends only on
// the calls the program has made, never on the host, so a run's capture rings, and
// everything the screen shows of them, are the same in every build.
//
// Placement, which tests may count on:
//   - malloc and calloc blocks are taken first fit, in address order, from the start of
//     main memory; each is an 8-byte header followed by its data, rounded up to 8 bytes,
//     so the first block's data is 8 bytes past the (page-aligned) start, and a block
//     given back leaves its room to the next request that fits;
//   - the frame buffer is taken from the top of the highest free range, its start on a
//     32-byte boundary, with no header;
//   - nothing is cleared but by calloc: memory holds what it last held (zeros at first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "main_memory.h"

namespace sim {

class ConsoleHeap {
public:
    static constexpr std::size_t kHeaderBytes = 8;
    static constexpr std::size_t kAlignment = 8;
    static constexpr std::size_t kFramebufferAlignment = 32;

    explicit ConsoleHeap(MainMemory &memory) : memory_(memory) {}
    ConsoleHeap(const ConsoleHeap &) = delete;
    ConsoleHeap &operator=(const ConsoleHeap &) = delete;

    // ---- what the program's C library and the system library ask for ------------------
    // Null when no free range can hold it. A request of 0 bytes gets a block of its own.
    void *allocate(std::size_t bytes);
    void *allocateZeroed(std::size_t count, std::size_t size);
    // Null is ignored. Anything else this heap did not hand out, or has had back already,
    // fails the run: on the console it would corrupt the heap.
    void release(void *data);
    void *allocateFramebuffer(std::size_t bytes);

    // ---- bench ----------------------------------------------------------------------------
    struct Block {
        unsigned char *data = nullptr;
        std::size_t size = 0;  // as asked for
        bool framebuffer = false;
        std::uint64_t serial = 0;  // 1 for the first block of the run
    };
    // The live block whose data holds all of [address, address + length), if any: a DMA
    // target, say, must lie inside one.
    std::optional<Block> blockHolding(const void *address, std::size_t length) const;
    std::vector<Block> liveBlocks() const;
    std::uint64_t allocations() const { return serial_; }
    std::uint64_t releases() const { return releases_; }
    unsigned char *base() const { return memory_.base(); }

private:
    struct Extent {
        std::size_t length;  // header and data, rounded up
        Block block;
    };

    // Offset of the lowest free range's start that holds `length`; of the highest start,
    // on an `alignment` boundary, that `length` fits above in a free range.
    std::optional<std::size_t> lowestFit(std::size_t length) const;
    std::optional<std::size_t> highestFit(std::size_t length, std::size_t alignment) const;
    void *place(std::size_t offset, std::size_t length, std::size_t header, std::size_t size, bool framebuffer);

    MainMemory &memory_;
    std::map<std::size_t, Extent> live_;  // by start offset
    std::uint64_t serial_ = 0;
    std::uint64_t releases_ = 0;
};

} // namespace sim
