// The processor's data cache as far as the program touches it: invalidations are
// recorded so the bench can check that every DMA target was invalidated first.
#pragma once

#include <cstdint>
#include <vector>

#include "event_queue.h"

namespace sim {

class DataCache {
public:
    struct Range {
        std::uintptr_t start;
        std::uint32_t length;
        Tick time;
    };

    void invalidate(const void *start, std::uint32_t length, Tick time)
    {
        ++count_;
        last_ = Range{reinterpret_cast<std::uintptr_t>(start), length, time};
        hasLast_ = true;
        if (logging_)
            log_.push_back(last_);
    }

    // Whether the latest invalidation covered [start, start + length).
    bool lastCovers(const void *start, std::uint32_t length) const
    {
        const auto p = reinterpret_cast<std::uintptr_t>(start);
        return hasLast_ && length != 0 && last_.start <= p && p + length <= last_.start + last_.length;
    }

    std::uint64_t count() const { return count_; }
    void setLogging(bool on) { logging_ = on; }
    const std::vector<Range> &log() const { return log_; }

private:
    std::uint64_t count_ = 0;
    Range last_{};
    bool hasLast_ = false;
    bool logging_ = false;
    std::vector<Range> log_;
};

} // namespace sim
