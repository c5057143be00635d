// Four controller ports whose held buttons the bench sets, and the controller driver's
// view of them: a scan reads every connected port and works out which buttons went
// down since the scan before (the driver starts from no buttons down).
#pragma once

#include <array>
#include <cstdint>

#include "korvel.h"

namespace sim {

class Machine;

class Pads {
public:
    static constexpr int kPorts = 4;

    explicit Pads(Machine &machine) : machine_(machine) {}

    // ---- the platform calls --------------------------------------------------------------
    u32 init();             // forgets what earlier scans saw
    u32 scan();             // a bit per connected port
    u16 buttonsDown(int port) const;  // went down at the last scan; 0 for a bad or empty port

    // ---- bench (ports 0-3; others are ignored) ----------------------------------------------
    void setHeld(int port, u16 buttons);  // held from now on
    void press(int port, u16 buttons);
    void release(int port, u16 buttons);
    // Held until a scan has seen them, then released one retrace period after that scan,
    // so a short press is never lost between two scans of a slow loop.
    void tap(int port, u16 buttons);
    void setConnected(int port, bool connected);  // all four are connected at first
    u16 held(int port) const;
    bool connected(int port) const;
    std::uint64_t scans() const { return scans_; }

private:
    struct Port {
        bool connected = true;
        u16 held = 0;
        u16 seen = 0;     // held at the last scan
        u16 down = 0;     // went down at the last scan
        u16 tapped = 0;   // to be released once a scan has seen them
    };

    static bool valid(int port) { return port >= 0 && port < kPorts; }

    Machine &machine_;
    std::array<Port, kPorts> ports_{};
    std::uint64_t scans_ = 0;
};

} // namespace sim
