// Test-side API of the virtual digital inputs, digital outputs and signal multiplexer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "keltsim.h"

// Stimuli and observations of the I/O units of a virtual controller (register maps:
// sim/units/io_units.h). Units are numbered as the library numbers them: on KELT2, KELT5 and
// DRC0 the I/O-module slot, on DRN2 0 for the board's own I/O and 1 for the module, on KELT 0.
//
// Everything lives in the machine's shared state, so every process of the machine sees the same
// levels. Thread-safety: thread-safe and process-safe (each call holds the machine lock).
namespace keltsim {

class IoSim {
public:
    // machine must outlive the IoSim.
    explicit IoSim(const Machine &machine);
    ~IoSim();
    IoSim(IoSim &&) noexcept;
    IoSim &operator=(IoSim &&) noexcept;
    IoSim(const IoSim &) = delete;
    IoSim &operator=(const IoSim &) = delete;

    // --- Digital inputs
    // --------------------------------------------------------------------------- Drives the eight
    // inputs of a unit. Each edge that the unit's event mask selects queues an event word (levels,
    // and the causing inputs from bit 8) for its blocking event read; the multiplexer lines that
    // follow these inputs change too. Throws std::invalid_argument for a board or unit the board
    // does not have.
    void set_inputs(int board, unsigned unit, uint8_t levels);
    uint8_t inputs(int board, unsigned unit) const;
    // Events queued and not yet read.
    int queued_input_events(int board, unsigned unit) const;

    // --- Digital outputs (observation)
    // ------------------------------------------------------------ The data register's values (bits
    // 0-15) after every masked write so far.
    uint16_t output_values(int board, unsigned unit) const;
    // The source register of one output: bits 0-4 source (0 data register, n + 1 multiplexer line
    // n), bit 16 inversion.
    uint32_t output_source(int board, unsigned unit, unsigned output) const;
    // Levels at the eight output pins: the data bit or the multiplexer line, inverted as set.
    uint8_t outputs(int board, unsigned unit) const;

    // --- Multiplexer
    // ------------------------------------------------------------------------------ Drives a
    // source that is neither a constant nor a digital input (strobe, SYNC, trigger generator, I/O
    // scheduler signals: codes 10-33 and 42-63).
    void set_signal(int board, unsigned source, bool level);
    // The source code connected to a line (0 = off until connected).
    unsigned connection(int board, unsigned line) const;
    // Levels of lines 0-31.
    uint32_t lines(int board) const;
    int queued_mux_events(int board) const;

    // Waits until a read of the unit's event register (or the multiplexer's) is blocked in the
    // driver while the unit's mask enables events (a drain of latched events does not count); true
    // when it happened within timeout.
    bool wait_for_input_waiter(int board, unsigned unit, std::chrono::milliseconds timeout) const;
    bool wait_for_mux_waiter(int board, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
