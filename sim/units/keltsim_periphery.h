// Test-side API of the virtual I/O schedulers, status LEDs, status display, RS-422 lines and
// RS-232 ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keltsim.h"

// Stimuli and observations of these units of a virtual controller (register maps: the model
// headers next to this one). Everything lives in the machine's shared state, so every process of
// the machine sees the same. Throws std::invalid_argument for a board that lacks the unit.
// Thread-safety: thread-safe and process-safe (each call holds the machine lock).
namespace keltsim {

struct SchedulerPulse {
    uint32_t position;   // the compare value the counter reached
    uint32_t outputs;    // the entry's output bits
    uint32_t timer_us;   // the scheduler's timer when it fired
    uint32_t delay_us;   // outputs went high this long after...
    uint32_t on_time_us; // ...for this long (0: until the next pulse)
};

struct LedGenerator {
    unsigned pulses;
    unsigned on_ms;
    unsigned off_ms;
    unsigned pause_ms;
};

class PeripherySim {
public:
    // machine must outlive the PeripherySim.
    explicit PeripherySim(const Machine &machine);
    ~PeripherySim();
    PeripherySim(PeripherySim &&) noexcept;
    PeripherySim &operator=(PeripherySim &&) noexcept;
    PeripherySim(const PeripherySim &) = delete;
    PeripherySim &operator=(const PeripherySim &) = delete;

    // --- I/O schedulers (unit = scheduler index)
    // -------------------------------------------------- Capability bits 12-27 the FPGA reports
    // (bits 12-15 outputs, 16-23 capacity, 24-27 log2 of the capacity); 0 restores the default: two
    // outputs, 16 entries, extended features.
    void set_scheduler_capability(int board, unsigned unit, uint32_t bits);
    // Moves the scheduler's counters: trigger events, encoder steps (negative: backwards), timer
    // microseconds. Entries fire at every position passed while the scheduler runs.
    void trigger(int board, unsigned unit, unsigned events);
    void move_encoder(int board, unsigned unit, int64_t steps);
    void advance_timer(int board, unsigned unit, uint64_t microseconds);
    // Pulses fired since the scheduler was started (the newest 32), oldest first.
    std::vector<SchedulerPulse> scheduler_pulses(int board, unsigned unit) const;
    unsigned scheduler_fill_level(int board, unsigned unit) const;
    bool scheduler_running(int board, unsigned unit) const;
    // Output levels at the scheduler's timer now.
    uint32_t scheduler_outputs(int board, unsigned unit) const;

    // --- Status LEDs
    // ------------------------------------------------------------------------------
    unsigned led_mode(int board, unsigned led) const;
    LedGenerator led_generator(int board, unsigned generator) const;
    // Whether the LED is lit t_ms into its blink period.
    bool led_lit(int board, unsigned led, uint64_t t_ms) const;

    // --- Status display
    // --------------------------------------------------------------------------- A visible line
    // (16 characters) as the display shows it, and its character codes.
    std::string display_line(int board, unsigned line) const;
    std::string display_codes(int board, unsigned line) const;
    // Bit t: auto text t enabled (0 on-time, 1 POST code, 2 temperature).
    unsigned display_auto_texts(int board) const;
    bool display_software_access(int board) const;

    // --- RS-422
    // -----------------------------------------------------------------------------------
    void set_rs422_inputs(int board, uint32_t levels);
    uint32_t rs422_values(int board) const;
    uint32_t rs422_source(int board, unsigned output) const;
    uint32_t rs422_outputs(int board) const;

    // --- RS-232
    // -----------------------------------------------------------------------------------
    uint32_t rs232_configuration(int board, unsigned port) const;
    // Bytes arriving at the port from the far end; returns how many the FIFO took (none while the
    // port is not enabled).
    size_t rs232_send(int board, unsigned port, const std::string &bytes);
    unsigned rs232_waiting(int board, unsigned port) const;
    // Bytes the port sent since they were last taken.
    std::string rs232_take_sent(int board, unsigned port);
    // Takes sent bytes until n arrived or timeout passed; returns what came.
    std::string rs232_wait_sent(int board, unsigned port, size_t n,
                                std::chrono::milliseconds timeout);
    // Waits until a receive request of the port is blocked in the driver.
    bool wait_for_rs232_reader(int board, unsigned port, std::chrono::milliseconds timeout) const;
    // Ends the port's blocked receive requests as a driver cancel does (ECANCELED); the number
    // ended.
    int cancel_rs232_reads(int board, unsigned port);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
