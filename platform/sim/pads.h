// Four controller ports whose held buttons the bench sets.
// (Skeleton: filled in by its own change.)
#pragma once

namespace sim {

class Machine;

class Pads {
public:
    explicit Pads(Machine &machine) : machine_(machine) {}

private:
    Machine &machine_;
};

} // namespace sim
