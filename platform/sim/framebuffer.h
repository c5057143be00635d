// Frame buffer memory, reachable at two addresses 0x40000000 apart, as the console's
// cached and uncached views of the same memory are. The program adds the offset to the
// address it is given and draws through the result, so both views must be one memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim {

class Framebuffer {
public:
    static constexpr std::uintptr_t kUncachedOffset = 0x40000000;

    // Null when the host cannot map it (no room for the reserved range, no memfd).
    static std::unique_ptr<Framebuffer> create(std::size_t bytes);
    ~Framebuffer();
    Framebuffer(const Framebuffer &) = delete;
    Framebuffer &operator=(const Framebuffer &) = delete;

    void *cached() const { return base_; }
    void *uncached() const { return base_ + kUncachedOffset; }
    std::size_t size() const { return size_; }
    // Whether `address` lies in either view.
    bool contains(const void *address) const;

private:
    Framebuffer(unsigned char *base, std::size_t size, std::size_t mapped, int fd)
        : base_(base), size_(size), mapped_(mapped), fd_(fd)
    {
    }

    unsigned char *base_;
    std::size_t size_;
    std::size_t mapped_;  // size rounded up to whole pages
    int fd_;
};

} // namespace sim
