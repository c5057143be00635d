// The text console drawn over the frame buffer; its grid of characters is the screen.
// (Skeleton: filled in by its own change.)
#pragma once

namespace sim {

class Machine;

class TextConsole {
public:
    explicit TextConsole(Machine &machine) : machine_(machine) {}

private:
    Machine &machine_;
};

} // namespace sim
