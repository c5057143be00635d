/*
 * Finds room in simulated main memory by walking the gaps between live extents, which a map keeps
 * sorted by start offset. Program blocks search upward and frame buffers downward; both then go
 * through one step that records the extent and unseals its data. There is no free list: erasing an
 * extent is what reopens its gap.
 */
#include "console_heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {
// Rounds up to a multiple of `to`: 13 to a multiple of 8 gives 20 / 8 * 8 = 16.
constexpr std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
} // namespace

std::optional<std::size_t> ConsoleHeap::lowestFit(std::size_t length) const
{
    std::size_t cursor = 0;
    for (const auto &[start, extent] : live_) {
        // Extents are sorted and never overlap, so start is at least cursor and the unsigned
        // difference cannot wrap.
        if (start - cursor >= length)
            return cursor;
        cursor = start + extent.length;
    }
    if (cursor <= memory_.size() && memory_.size() - cursor >= length)
        return cursor;
    return std::nullopt;
}

std::optional<std::size_t> ConsoleHeap::highestFit(std::size_t length, std::size_t alignment) const
{
    std::size_t end = memory_.size();
    for (auto it = live_.rbegin();; ++it) {
        const std::size_t start = it == live_.rend() ? 0 : it->first + it->second.length;
        if (end >= start && end - start >= length) {
            // Aligning downward can slip below the gap: for length 64 in 40 to 104, 40 becomes 32,
            // so the gap is passed over.
            const std::size_t at = (end - length) / alignment * alignment;
            if (at >= start)
                return at;
        }
        // The rend pass tests the gap below the lowest block before giving up.
        if (it == live_.rend())
            return std::nullopt;
        end = it->first;
    }
}

void *ConsoleHeap::place(std::size_t offset, std::size_t length, std::size_t header, std::size_t size,
                         bool framebuffer)
{
    Block block{memory_.base() + offset + header, size, framebuffer, ++serial_};
    live_.emplace(offset, Extent{length, block});
    memory_.unseal(block.data, size);
    return block.data;
}

void *ConsoleHeap::allocate(std::size_t bytes)
{
    // Checked before rounding, so a huge request cannot wrap around to a small length.
    if (bytes > memory_.size())
        return nullptr;
    const std::size_t length = kHeaderBytes + roundUp(bytes == 0 ? 1 : bytes, kAlignment);
    const auto offset = lowestFit(length);
    if (!offset)
        return nullptr;
    return place(*offset, length, kHeaderBytes, bytes, false);
}

void *ConsoleHeap::allocateZeroed(std::size_t count, std::size_t size)
{
    // Dividing avoids overflow in count * size; a zero size must skip the division.
    if (size != 0 && count > memory_.size() / size)
        return nullptr;
    void *data = allocate(count * size);
    if (data)
        std::memset(data, 0, count * size);
    return data;
}

void ConsoleHeap::release(void *data)
{
    if (!data)
        return;
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->second.block.data != data || it->second.block.framebuffer)
            continue;
        // Sealing comes first because erasing destroys the extent that holds the size.
        memory_.seal(data, it->second.block.size);
        live_.erase(it);
        ++releases_;
        return;
    }
    std::fprintf(stderr, "sim: free(%p): not a block the console heap has handed out and not had back\n", data);
    std::abort();
}

void *ConsoleHeap::allocateFramebuffer(std::size_t bytes)
{
    if (bytes == 0 || bytes > memory_.size())
        return nullptr;
    const std::size_t length = roundUp(bytes, kFramebufferAlignment);
    const auto offset = highestFit(length, kFramebufferAlignment);
    if (!offset)
        return nullptr;
    return place(*offset, length, 0, bytes, true);
}

std::optional<ConsoleHeap::Block> ConsoleHeap::blockHolding(const void *address, std::size_t length) const
{
    if (!memory_.holds(address, length))
        return std::nullopt;
    const auto offset = static_cast<std::size_t>(static_cast<const unsigned char *>(address) - memory_.base());
    // The last extent starting at or before the address is the only one that can hold it.
    auto it = live_.upper_bound(offset);
    if (it == live_.begin())
        return std::nullopt;
    const Block &block = std::prev(it)->second.block;
    const auto from = static_cast<const unsigned char *>(address);
    // An address in the header precedes the data and fails. With size 100, 10 bytes from offset 90
    // fit, 11 do not.
    if (from < block.data || std::size_t(from - block.data) > block.size || block.size - std::size_t(from - block.data) < length)
        return std::nullopt;
    return block;
}

std::vector<ConsoleHeap::Block> ConsoleHeap::liveBlocks() const
{
    std::vector<Block> blocks;
    for (const auto &[start, extent] : live_)
        blocks.push_back(extent.block);
    return blocks;
}

} // namespace sim
