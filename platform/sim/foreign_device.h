// Some other EXI device in a memory-card slot: it identifies with its own ID, takes no
// command, reads as 0xFF and never interrupts.
#pragma once

#include <cstring>

#include "exi_device.h"

namespace sim {

class ForeignDevice : public ExiDevice {
public:
    explicit ForeignDevice(u32 id) : id_(id) {}

    u32 id() const override { return id_; }
    void write(const u8 *, std::size_t) override {}
    void read(u8 *data, std::size_t length) override;

private:
    u32 id_;
};

} // namespace sim
