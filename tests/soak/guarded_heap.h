// The program's heap under watch: every block carries guard bytes on both sides, and
// freed blocks stay poisoned in a quarantine for a while, so a write past either end of
// a capture buffer, or a DMA into one that was already given back, shows up at the next
// check instead of corrupting something far away.
//
// It is a layer over the console's own heap: each block, guards and all, is one block of
// the console heap, and a quarantined block stays taken there until it leaves the
// quarantine, so nothing else can land on it meanwhile. Block starts are placed 0, 8,
// 16 or 24 bytes past a 32-byte boundary, chosen from a seed, so the capture ring
// starts at the buffer itself or up to 24 bytes into it, as with any allocator the
// console may have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console_heap.h"

namespace soak {

class GuardedHeap {
public:
    static constexpr std::size_t kGuardBytes = 96;
    static constexpr std::uint8_t kGuardPattern = 0xA5;
    static constexpr std::uint8_t kFreedPattern = 0xDD;
    static constexpr std::size_t kQuarantineBlocks = 16;

    GuardedHeap(std::uint64_t seed, sim::ConsoleHeap &heap);
    ~GuardedHeap();
    GuardedHeap(const GuardedHeap &) = delete;
    GuardedHeap &operator=(const GuardedHeap &) = delete;

    // The heap the program's malloc and free go to: the one that exists, or the console's
    // when there is none.
    static GuardedHeap *current();
    static void *programMalloc(std::size_t size);
    static void programFree(void *block);

    void *allocate(std::size_t size);
    void release(void *block);

    // The first damage found: a guard byte overwritten, a quarantined block written to
    // (looked at only `withQuarantine`: it costs a pass over every freed block), or a
    // free of something this heap did not hand out. Empty when all is well.
    std::optional<std::string> check(bool withQuarantine = true) const;

    std::size_t liveCount() const { return live_.size(); }
    bool isLive(const void *block) const;
    // Whether [address, address + length) lies inside one live block's own bytes (guards
    // excluded): where a DMA into a capture buffer must land.
    bool holdsLive(const void *address, std::size_t length) const;
    std::vector<const void *> liveBlocks() const;
    std::uint64_t allocations() const { return allocations_; }
    std::uint64_t releases() const { return releases_; }

private:
    struct Block {
        std::uint8_t *storage = nullptr;  // the console heap's block
        std::uint8_t *user = nullptr;
        std::size_t size = 0;
        std::size_t before = 0;  // guard bytes ahead of `user` (at least kGuardBytes)
        std::uint64_t serial = 0;
    };

    static std::optional<std::string> damage(const Block &block, bool freed);
    static std::string describe(const Block &block);

    sim::ConsoleHeap &heap_;
    std::mt19937_64 placement_;
    std::vector<Block> live_;
    std::deque<Block> quarantine_;
    std::uint64_t allocations_ = 0;
    std::uint64_t releases_ = 0;
    std::optional<std::string> badFree_;
};

} // namespace soak
