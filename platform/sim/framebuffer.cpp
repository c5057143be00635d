#include "framebuffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {
// Both views and the gap between them are taken in one reservation, so nothing else of
// the process can land at the alias address.
void *reserve(std::size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool mapView(void *at, std::size_t bytes, int fd)
{
    return mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
}
} // namespace

std::unique_ptr<Framebuffer> Framebuffer::create(std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (bytes + page - 1) / page * page;
    if (mapped > kUncachedOffset)
        return nullptr;

    const int fd = memfd_create("framebuffer", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
        close(fd);
        return nullptr;
    }
    auto *base = static_cast<unsigned char *>(reserve(kUncachedOffset + mapped));
    if (!base) {
        close(fd);
        return nullptr;
    }
    if (!mapView(base, mapped, fd) || !mapView(base + kUncachedOffset, mapped, fd)) {
        munmap(base, kUncachedOffset + mapped);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Framebuffer>(new Framebuffer(base, bytes, mapped, fd));
}

Framebuffer::~Framebuffer()
{
    munmap(base_, kUncachedOffset + mapped_);
    close(fd_);
}

bool Framebuffer::contains(const void *address) const
{
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    const auto cached = reinterpret_cast<std::uintptr_t>(base_);
    return (p >= cached && p < cached + size_) ||
           (p >= cached + kUncachedOffset && p < cached + kUncachedOffset + size_);
}

} // namespace sim
