// A frame buffer in main memory, reachable through both of its views: the cached
// address the system library hands out, and that address + 0x40000000, the uncached
// alias the program draws through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "main_memory.h"

namespace sim {

class Framebuffer {
public:
    static constexpr std::uintptr_t kUncachedOffset = MainMemory::kUncachedOffset;

    Framebuffer(void *cached, std::size_t size) : base_(static_cast<unsigned char *>(cached)), size_(size) {}

    void *cached() const { return base_; }
    void *uncached() const { return base_ + kUncachedOffset; }
    std::size_t size() const { return size_; }
    // Whether `address` lies in either view.
    bool contains(const void *address) const;

private:
    unsigned char *base_;
    std::size_t size_;
};

} // namespace sim
