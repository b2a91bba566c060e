// Test-side API of the boards' watchdogs over the machine's shared state.
#include "keltsim_watchdog.h"

#include <stdexcept>
#include <string>

#include "machine_state.h"
#include "watchdog_model.h"

namespace keltsim {

// Holds the attached mapping of the machine's shared state; each call reaches MachineState through
// it, under that state's lock.
struct WatchdogSim::Impl {
    StateMapping mapping_;
};

WatchdogSim::WatchdogSim(const Machine &machine)
    : impl_(new Impl{StateMapping::attach(machine.dir())}) {}
WatchdogSim::~WatchdogSim() = default;
WatchdogSim::WatchdogSim(WatchdogSim &&) noexcept = default;
WatchdogSim &WatchdogSim::operator=(WatchdogSim &&) noexcept = default;

// The lock is taken before the board check, so the board cannot change between the check and the
// reads, and it is released by scope even when the check throws. The due expiry runs before status
// is read, so the reported state already reflects an expiry this poll caused.
WatchdogSim::State WatchdogSim::poll(int board) {
    MachineState *s = impl_->mapping_.state();
    StateLock lock(s);
    if (board < 0 || board >= kStateBoards || !s->boards[board].used)
        throw std::invalid_argument("keltsim watchdog: no board " + std::to_string(board));
    State state;
    state.expired = watchdog::expire_if_due(s, board);
    const watchdog::Status status = watchdog::status(s, board);
    state.armed = status.mode != watchdog::Mode::Off;
    state.multiplexer = status.mode == watchdog::Mode::Multiplexer;
    state.timeout_ms = status.timeout_ms;
    state.left_ms = status.left_ms;
    state.fired = status.fired;
    return state;
}

} // namespace keltsim
