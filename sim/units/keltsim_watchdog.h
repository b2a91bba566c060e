// Test-side API of the boards' watchdogs (register map and behaviour: sim/units/watchdog_model.h).
#pragma once

#include <cstdint>
#include <memory>

#include "keltsim.h"

namespace keltsim {

// The watchdog lives in the machine's shared state and expires on the shared monotonic clock,
// checked whenever a request reaches its board. poll() checks it as such a request would, for a
// test or tool that wants to see a due expiry without touching the board's registers.
// Thread-safety: thread-safe and process-safe (each call holds the machine lock).
class WatchdogSim {
public:
    struct State {
        bool armed = false;       // counting down
        bool multiplexer = false; // armed with the multiplexer reaction (else cold reset)
        uint32_t timeout_ms = 0;  // of the last arming or disarming word
        int64_t left_ms = 0;      // until expiry, when armed
        bool fired = false;       // the fired flag (multiplexer reaction)
        bool expired = false;     // this poll let it expire
    };

    // machine must outlive the WatchdogSim.
    explicit WatchdogSim(const Machine &machine);
    ~WatchdogSim();
    WatchdogSim(WatchdogSim &&) noexcept;
    WatchdogSim &operator=(WatchdogSim &&) noexcept;
    WatchdogSim(const WatchdogSim &) = delete;
    WatchdogSim &operator=(const WatchdogSim &) = delete;

    // Runs a due expiry of the board's watchdog, then reports its state. Throws
    // std::invalid_argument for a board the machine does not have.
    State poll(int board);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
