// What the bench did to the machine, in order, with the simulated time and the pass of
// the main loop at which it happened: the story a failure report tells.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace soak {

class EventLog {
public:
    struct Entry {
        double seconds;
        std::uint64_t pass;
        std::string text;
    };

    void add(double seconds, std::uint64_t pass, std::string text)
    {
        entries_.push_back(Entry{seconds, pass, std::move(text)});
    }

    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry> &entries() const { return entries_; }

    // The last `count` entries (all of them for 0).
    void print(std::FILE *out, std::size_t count = 0) const
    {
        const std::size_t first = count == 0 || count >= entries_.size() ? 0 : entries_.size() - count;
        if (first > 0)
            std::fprintf(out, "  ... %zu earlier events (--full-log prints them all)\n", first);
        for (std::size_t i = first; i < entries_.size(); ++i)
            std::fprintf(out, "  %12.6f s  pass %-8llu %s\n", entries_[i].seconds,
                         static_cast<unsigned long long>(entries_[i].pass), entries_[i].text.c_str());
    }

private:
    std::vector<Entry> entries_;
};

} // namespace soak
