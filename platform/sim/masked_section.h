// A scope with the processor's interrupts masked, as the system library's own calls mask
// them around a change that an interrupt must never see half made. Leaving the scope
// restores the previous state, which delivers whatever came due meanwhile when that
// state was enabled.
#pragma once

#include <cstdint>

#include "machine.h"

namespace sim {

class MaskedSection {
public:
    explicit MaskedSection(Machine &machine) : machine_(machine), level_(machine.irqDisable()) {}
    ~MaskedSection() { machine_.irqRestore(level_); }
    MaskedSection(const MaskedSection &) = delete;
    MaskedSection &operator=(const MaskedSection &) = delete;

private:
    Machine &machine_;
    std::uint32_t level_;
};

} // namespace sim
