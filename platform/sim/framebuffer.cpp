/*
 * Tests an address against the cached and uncached ranges, each excluding the byte just past its
 * end.
 */
#include "framebuffer.h"

namespace sim {

bool Framebuffer::contains(const void *address) const
{
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    const auto cached = reinterpret_cast<std::uintptr_t>(base_);
    return (p >= cached && p < cached + size_) ||
           (p >= cached + kUncachedOffset && p < cached + kUncachedOffset + size_);
}

} // namespace sim
