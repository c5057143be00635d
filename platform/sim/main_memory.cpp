#include "main_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(address, length) ASAN_POISON_MEMORY_REGION(address, length)
#define SIM_UNPOISON(address, length) ASAN_UNPOISON_MEMORY_REGION(address, length)
#else
#define SIM_POISON(address, length) ((void)(address), (void)(length))
#define SIM_UNPOISON(address, length) ((void)(address), (void)(length))
#endif

namespace sim {

namespace {
// The main memory of the process's machine; there is one machine at a time.
MainMemory *g_live = nullptr;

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

MainMemory::MainMemory(std::size_t bytes)
{
    if (bytes == 0)
        return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (bytes + page - 1) / page * page;
    if (mapped > kUncachedOffset)
        return;
    const int fd = memfd_create("main-memory", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
        close(fd);
        return;
    }
    auto *base = static_cast<unsigned char *>(reserve(kUncachedOffset + mapped));
    if (!base) {
        close(fd);
        return;
    }
    if (!mapView(base, mapped, fd) || !mapView(base + kUncachedOffset, mapped, fd)) {
        munmap(base, kUncachedOffset + mapped);
        close(fd);
        return;
    }
    base_ = base;
    size_ = bytes;
    mapped_ = mapped;
    fd_ = fd;
    seal(base_, size_);
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); });
    g_live = this;
}

MainMemory::~MainMemory()
{
    if (!base_)
        return;
    if (g_live == this)
        g_live = nullptr;
    // The host may map something else here later; it must not find it sealed.
    unseal(base_, size_);
    munmap(base_, kUncachedOffset + mapped_);
    close(fd_);
}

void MainMemory::beforeFork()
{
    MainMemory *m = g_live;
    if (!m)
        return;
    // Only the pages written so far are copied: the rest of the object is a hole.
    const int copy = memfd_create("main-memory", MFD_CLOEXEC);
    if (copy < 0)
        return;
    bool copied = ftruncate(copy, static_cast<off_t>(m->mapped_)) == 0;
    for (off_t at = 0; copied;) {
        const off_t data = lseek(m->fd_, at, SEEK_DATA);
        if (data < 0)
            break;  // no data past `at`
        const off_t hole = lseek(m->fd_, data, SEEK_HOLE);
        if (hole < 0)
            copied = false;
        // In the kernel, from object to object: no host buffer is read, which the
        // address sanitizer would find sealed in places.
        for (loff_t from = data, to = data; copied && from < hole;) {
            const ssize_t n = copy_file_range(m->fd_, &from, copy, &to, std::size_t(hole - from), 0);
            if (n > 0)
                continue;
            // Hosts that cannot copy so write it out of the view instead.
            const ssize_t w = pwrite(copy, m->base_ + from, std::size_t(hole - from), from);
            copied = w > 0;
            from += w;
            to = from;
        }
        at = hole;
    }
    if (!copied) {
        close(copy);
        return;
    }
    m->copyForChild_ = copy;
}

void MainMemory::afterForkInParent()
{
    if (g_live && g_live->copyForChild_ >= 0) {
        close(g_live->copyForChild_);
        g_live->copyForChild_ = -1;
    }
}

void MainMemory::afterForkInChild()
{
    MainMemory *m = g_live;
    if (!m || m->copyForChild_ < 0)
        return;
    if (mapView(m->base_, m->mapped_, m->copyForChild_) &&
        mapView(m->base_ + kUncachedOffset, m->mapped_, m->copyForChild_)) {
        close(m->fd_);
        m->fd_ = m->copyForChild_;
    } else {
        close(m->copyForChild_);
    }
    m->copyForChild_ = -1;
}

bool MainMemory::holds(const void *address, std::size_t length) const
{
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(base_);
    return base_ && p >= start && length <= size_ && p - start <= size_ - length;
}

void MainMemory::seal(const void *address, std::size_t length) const
{
    SIM_POISON(address, length);
    SIM_POISON(static_cast<const unsigned char *>(address) + kUncachedOffset, length);
}

void MainMemory::unseal(const void *address, std::size_t length) const
{
    SIM_UNPOISON(address, length);
    SIM_UNPOISON(static_cast<const unsigned char *>(address) + kUncachedOffset, length);
}

} // namespace sim
