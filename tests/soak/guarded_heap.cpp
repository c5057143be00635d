/*
 * Puts guard bytes around each block the program allocates and holds freed blocks back for a
 * while, so that stray writes can be found by looking for changed bytes. The static
 * programMalloc() and programFree() reach the one existing instance through g_current. A block
 * goes from live_ to quarantine_ on release and from there back to the console heap, its fill
 * pattern changing on the way. damage() compares a block with the patterns its state calls for,
 * and check() applies it to the blocks held. The heap must exist before the program allocates,
 * because a block it did not give out is reported when freed.
 */
#include "guarded_heap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_libc.h"

namespace soak {

namespace {
GuardedHeap *g_current = nullptr;

// Index of the first byte in [data, data + length) that is not `value`, or `length`.
std::size_t firstOther(const std::uint8_t *data, std::size_t length, std::uint8_t value)
{
    // Compares 256 bytes at a time and looks at single bytes only in the chunk that differs. With
    // a wrong byte at 300 of 600, the first chunk matches, the second does not, and the byte loop
    // walks from 256 to 300.
    std::uint8_t chunk[256];
    std::memset(chunk, value, sizeof chunk);
    std::size_t i = 0;
    while (i < length) {
        const std::size_t n = std::min(sizeof chunk, length - i);
        if (std::memcmp(data + i, chunk, n) != 0)
            break;
        i += n;
    }
    while (i < length && data[i] == value)
        ++i;
    return i;
}

std::string hex(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}
} // namespace

GuardedHeap::GuardedHeap(std::uint64_t seed, sim::ConsoleHeap &heap)
    : heap_(heap), placement_(seed ^ 0x6865617000000000ull)
{
    if (g_current) {
        std::fprintf(stderr, "soak: only one guarded heap may exist at a time\n");
        std::abort();
    }
    g_current = this;
}

GuardedHeap::~GuardedHeap()
{
    // From here on programMalloc() and programFree() go to the console's own functions. Blocks the
    // program never freed are given back too, so its pointers to them end with this heap.
    if (g_current == this)
        g_current = nullptr;
    for (Block &b : live_)
        heap_.release(b.storage);
    for (Block &b : quarantine_)
        heap_.release(b.storage);
}

GuardedHeap *GuardedHeap::current() { return g_current; }

void *GuardedHeap::programMalloc(std::size_t size)
{
    return g_current ? g_current->allocate(size) : korvel_program_malloc(size);
}

void GuardedHeap::programFree(void *block)
{
    if (g_current)
        g_current->release(block);
    else
        korvel_program_free(block);
}

void *GuardedHeap::allocate(std::size_t size)
{
    // Drawn before the allocation is tried, so a request that fails still moves the sequence on.
    static constexpr std::size_t kOffsets[4] = {0, 8, 16, 24};
    const std::size_t offset = kOffsets[placement_() % 4];

    Block block;
    // The extra 32 bytes pay for rounding up, which takes at most 31. With storage at 0x1008,
    // offset 8 and size 100, raw is 0x1068, aligned 0x1080 and user 0x1088, so `before` is 128.
    // The block then uses 128 + 100 + 96 = 324 of its 332 bytes.
    const std::size_t total = 32 + kGuardBytes + offset + size + kGuardBytes;
    block.storage = static_cast<std::uint8_t *>(heap_.allocate(total));
    if (!block.storage)
        return nullptr;
    std::memset(block.storage, kGuardPattern, total);
    const auto raw = reinterpret_cast<std::uintptr_t>(block.storage) + kGuardBytes;
    const std::uintptr_t aligned = (raw + 31) & ~std::uintptr_t(31);
    block.user = reinterpret_cast<std::uint8_t *>(aligned + offset);
    block.size = size;
    block.before = static_cast<std::size_t>(block.user - block.storage);
    block.serial = ++allocations_;
    // Memory from malloc holds whatever it held; a pattern stands for that.
    std::memset(block.user, 0x5A, size);
    void *user = block.user;
    live_.push_back(std::move(block));
    return user;
}

void GuardedHeap::release(void *p)
{
    if (!p)
        return;
    auto it = std::find_if(live_.begin(), live_.end(), [p](const Block &b) { return b.user == p; });
    if (it == live_.end()) {
        // A second free is recognised only while the block is in quarantine; later it reads as a
        // block never given. The first bad free is kept for good, and check() returns it ahead of
        // anything else.
        const bool quarantined = std::any_of(quarantine_.begin(), quarantine_.end(),
                                             [p](const Block &b) { return b.user == p; });
        if (!badFree_)
            badFree_ = std::string(quarantined ? "second free of " : "free of a block this heap never gave: ") + hex(p);
        return;
    }
    ++releases_;
    Block block = std::move(*it);
    live_.erase(it);
    // Only the user bytes are repainted. The guards stay as they are, so an overrun made while the
    // block was live can still be found in quarantine.
    std::memset(block.user, kFreedPattern, block.size);
    quarantine_.push_back(std::move(block));
    if (quarantine_.size() > kQuarantineBlocks) {
        // The oldest goes back to the console heap, checked one last time on its way out.
        if (auto problem = damage(quarantine_.front(), true); problem && !badFree_)
            badFree_ = *problem;
        heap_.release(quarantine_.front().storage);
        quarantine_.pop_front();
    }
}

bool GuardedHeap::isLive(const void *p) const
{
    return std::any_of(live_.begin(), live_.end(), [p](const Block &b) { return b.user == p; });
}

bool GuardedHeap::holdsLive(const void *address, std::size_t length) const
{
    const auto *p = static_cast<const std::uint8_t *>(address);
    return std::any_of(live_.begin(), live_.end(), [p, length](const Block &b) {
        // Comparing the room left with `length` avoids an address + length that could wrap. In a
        // block of 100 bytes, byte 60 leaves 40: a length of 32 fits, 48 does not.
        return p >= b.user && std::size_t(p - b.user) <= b.size && b.size - std::size_t(p - b.user) >= length;
    });
}

std::vector<const void *> GuardedHeap::liveBlocks() const
{
    std::vector<const void *> out;
    for (const Block &b : live_)
        out.push_back(b.user);
    return out;
}

std::string GuardedHeap::describe(const Block &block)
{
    return "block #" + std::to_string(block.serial) + " at " + hex(block.user) + " (" + std::to_string(block.size) +
           " bytes)";
}

// The front guard is scanned from its far end, so with 128 bytes ahead of the user data and the
// first change at index 120 the report says 8 bytes before. Behind the block, 0 means the very
// next byte. A write that happens to store the pattern's own value goes unseen. The contents of a
// live block belong to the program, so they are compared only once it is freed.
std::optional<std::string> GuardedHeap::damage(const Block &block, bool freed)
{
    const std::uint8_t *start = block.storage;
    if (std::size_t i = firstOther(start, block.before, kGuardPattern); i < block.before)
        return "write " + std::to_string(block.before - i) + " bytes before " + describe(block);
    if (std::size_t i = firstOther(block.user + block.size, kGuardBytes, kGuardPattern); i < kGuardBytes)
        return "write " + std::to_string(i) + " bytes past the end of " + describe(block);
    if (freed)
        if (std::size_t i = firstOther(block.user, block.size, kFreedPattern); i < block.size)
            return "write at byte " + std::to_string(i) + " of freed " + describe(block);
    return std::nullopt;
}

std::optional<std::string> GuardedHeap::check(bool withQuarantine) const
{
    if (badFree_)
        return badFree_;
    for (const Block &b : live_)
        if (auto problem = damage(b, false))
            return problem;
    if (withQuarantine)
        for (const Block &b : quarantine_)
            if (auto problem = damage(b, true))
                return problem;
    return std::nullopt;
}

} // namespace soak
