// Test-side API of the virtual I/O units over the machine's shared state.
#include "keltsim_io.h"

#include <stdexcept>
#include <string>
#include <thread>

#include "fpga.h"
#include "io_units.h"
#include "machine_state.h"

namespace keltsim {

using namespace units;

struct IoSim::Impl {
    StateMapping mapping_;
    const Machine *machine_;

    MachineState *s() const { return mapping_.state(); }

    // A board index is accepted only when it lies in 0 to kStateBoards - 1 and its slot in the
    // shared state is marked used; the stored model number is cast back to Model.
    Model model(int board) const {
        if (board < 0 || board >= kStateBoards || !s()->boards[board].used)
            throw std::invalid_argument("keltsim io: no board " + std::to_string(board));
        return static_cast<Model>(s()->boards[board].model);
    }
    // Returns the map so that callers can derive event registers from it; for KELT unit 0, for
    // example, event_register(3) is 0x20000000 + (3 << 24) = 0x23000000.
    InputUnitMap input_unit(int board, unsigned unit) const {
        InputUnitMap map{};
        if (!input_unit_map(model(board), unit, &map))
            throw std::invalid_argument("keltsim io: the board has no digital input unit " +
                                        std::to_string(unit));
        return map;
    }
    // Only the unit's existence is checked here; the map itself is dropped because the output
    // state functions take the unit number.
    void output_unit(int board, unsigned unit) const {
        OutputUnitMap map{};
        if (!output_unit_map(model(board), unit, &map))
            throw std::invalid_argument("keltsim io: the board has no digital output unit " +
                                        std::to_string(unit));
    }
    bool wait_for_waiter(int board, uint32_t event_register, uint32_t mask_register,
                         std::chrono::milliseconds timeout) const;
    void multiplexer(int board) const {
        if (!has_multiplexer(model(board)))
            throw std::invalid_argument("keltsim io: the board has no multiplexer");
    }
};

IoSim::IoSim(const Machine &machine)
    : impl_(new Impl{StateMapping::attach(machine.dir()), &machine}) {}
IoSim::~IoSim() = default;
IoSim::IoSim(IoSim &&) noexcept = default;
IoSim &IoSim::operator=(IoSim &&) noexcept = default;

// The lock is held across the check, the change and the wake, so no other process sees a
// half-applied level change; wake_all lets blocked readers re-examine the state after the new
// levels.
void IoSim::set_inputs(int board, unsigned unit, uint8_t levels) {
    StateLock lock(impl_->s());
    impl_->input_unit(board, unit);
    set_input_levels(impl_->s(), board, unit, levels);
    wake_all(impl_->s());
}

uint8_t IoSim::inputs(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->input_unit(board, unit);
    return input_levels(impl_->s(), board, unit);
}

// Register 3 of the event block is the blocking event read, so the count is taken for that
// address.
int IoSim::queued_input_events(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    const InputUnitMap map = impl_->input_unit(board, unit);
    return count_events(impl_->s(), board, map.event_register(3));
}

uint16_t IoSim::output_values(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->output_unit(board, unit);
    return output_data(impl_->s(), board, unit);
}

uint32_t IoSim::output_source(int board, unsigned unit, unsigned output) const {
    StateLock lock(impl_->s());
    impl_->output_unit(board, unit);
    return units::output_source(impl_->s(), board, unit, output);
}

uint8_t IoSim::outputs(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->output_unit(board, unit);
    return output_levels(impl_->s(), board, unit);
}

// The multiplexer check comes first, so a board without one reports that before any range error on
// source (valid 0 to 63).
void IoSim::set_signal(int board, unsigned source, bool level) {
    StateLock lock(impl_->s());
    impl_->multiplexer(board);
    if (source >= kMuxSources)
        throw std::invalid_argument("keltsim io: sources are 0 to 63");
    set_mux_signal(impl_->s(), board, source, level);
    wake_all(impl_->s());
}

unsigned IoSim::connection(int board, unsigned line) const {
    StateLock lock(impl_->s());
    impl_->multiplexer(board);
    return mux_connection(impl_->s(), board, line);
}

uint32_t IoSim::lines(int board) const {
    StateLock lock(impl_->s());
    impl_->multiplexer(board);
    return mux_line_levels(impl_->s(), board, 0);
}

// 0xC3000000 is the multiplexer's blocking event read.
int IoSim::queued_mux_events(int board) const {
    StateLock lock(impl_->s());
    impl_->multiplexer(board);
    return count_events(impl_->s(), board, 0xC3000000);
}

// Waits for a blocked read of event_register while the mask register enables events: a drain
// of latched events (mask 0) is not a waiter.
bool IoSim::Impl::wait_for_waiter(int board, uint32_t event_register, uint32_t mask_register,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero or elapsed timeout returns false at once, before any pending read is looked at.
        if (left.count() <= 0)
            return false;
        // A pending read of the register alone is not enough: under the lock, the mask register
        // (read with select 1) must be nonzero and a used pending record for this board and
        // address must still be there. Otherwise it polls again after 2 ms until the deadline.
        if (machine_->wait_for_pending_reads(1, left, board, event_register)) {
            StateLock lock(s());
            if (register_value(s(), board, mask_register, 1) != 0) {
                for (const PendingRecord &p : s()->pending) {
                    if (p.used && p.board == board && p.address == event_register)
                        return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The map is copied out and the lock released before waiting, since the wait can last up to
// timeout.
bool IoSim::wait_for_input_waiter(int board, unsigned unit,
                                  std::chrono::milliseconds timeout) const {
    InputUnitMap map{};
    {
        StateLock lock(impl_->s());
        map = impl_->input_unit(board, unit);
    }
    // Register 3 is the event read and register 2 the edge mask.
    return impl_->wait_for_waiter(board, map.event_register(3), map.event_register(2), timeout);
}

bool IoSim::wait_for_mux_waiter(int board, std::chrono::milliseconds timeout) const {
    {
        StateLock lock(impl_->s());
        impl_->multiplexer(board);
    }
    // The multiplexer's event read (0xC3000000) and mask (0xC2000000).
    return impl_->wait_for_waiter(board, 0xC3000000, 0xC2000000, timeout);
}

} // namespace keltsim
