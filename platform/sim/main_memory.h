// The console's main memory: one block of host memory reachable at two addresses
// 0x40000000 apart, as the console's cached and uncached views of its memory are. The
// frame buffer and the program's heap both live in it, so where they land is an offset
// into this block and nothing the host's allocator decides; the program adds the
// uncached offset to its frame buffer's address and draws through the result, so both
// views must be one memory.
//
// A process forked from one with a machine (the soak and the sweep do it) gets its own
// copy of main memory, as it gets a copy of everything else: the views are a shared
// mapping, which a fork would otherwise leave shared between parent and child.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class MainMemory {
public:
    static constexpr std::uintptr_t kUncachedOffset = 0x40000000;
    // The consoles' main memory: 24 MiB.
    static constexpr std::size_t kDefaultBytes = 24u << 20;

    // Empty (size 0) when `bytes` is 0 or the host cannot map it.
    explicit MainMemory(std::size_t bytes);
    ~MainMemory();
    MainMemory(const MainMemory &) = delete;
    MainMemory &operator=(const MainMemory &) = delete;

    // The cached view; its start is page aligned, so offsets keep their alignment.
    unsigned char *base() const { return base_; }
    std::size_t size() const { return size_; }
    // Whether [address, address + length) lies in the cached view.
    bool holds(const void *address, std::size_t length = 1) const;

    // Marks bytes of both views as off limits, or back in use, for the address sanitizer
    // (nothing in other builds): program code that reaches past its block, or into one it
    // gave back, is then stopped where it does it.
    void seal(const void *address, std::size_t length) const;
    void unseal(const void *address, std::size_t length) const;

private:
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    unsigned char *base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // size rounded up to whole pages
    int fd_ = -1;
    int copyForChild_ = -1;  // made just before a fork
};

} // namespace sim
