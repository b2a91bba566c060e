// The FPGA side of the I/O schedulers: entry FIFOs consumed at counter positions.
#pragma once

#include <cstdint>
#include <vector>

#include "board_models.h"

// Register map (one block shared by every scheduler of a controller; the scheduler index u
// travels in bits 28-31 of every value and read select):
//   0xB0000000 write: control word (bit 0 stopped, 1-2 compare source, 3 counter freeze, 4
//              trigger inverted, 5-9 trigger source, 12-14 edge mode + 2 or, in the encoder
//              mode, the direction, 15-19 encoder source, 20-24 reset source, 25 reset inverted,
//              26 reset edge-sensitive, 27 automatic requeue)
//   0xB1000000 write: FIFO entry (bits 0-23 compare value, 24-27 output bits)
//   0xB2000000 write: output delay in us; 0xB3000000 write: on-time in us + 0x1000000 (0: hold)
//   0xB4000000 read: select 1 capability and status (bits 0-7 fill level, 8-11 the number of
//              schedulers, 12-15 outputs, 16-23 capacity, 24-27 log2 of the capacity); 0x40 the
//              fill level; 1 << c counter c (1 trigger events, 2 encoder, 3 timer, 4 and 5 the
//              encoder and timer positions of the last pulse).
// While running, the head entry fires when the compare source's counter reaches its compare
// value (low 24 bits): its outputs go high for the on-time after the delay (timer
// microseconds), and with automatic requeue it goes back to the tail. Counters stand still while
// frozen. Stopping or starting empties the FIFO and clears the counters.
namespace keltsim::io_scheduler {

extern const RegisterHandler kHandlers[5];
inline constexpr HandlerTable kTable = {kHandlers, 5};

constexpr unsigned kMaxSchedulers = 16;
constexpr unsigned kMaxStoredEntries = 256; // a larger reported capacity holds this many
constexpr unsigned kPulseHistory = 32;

enum class Counter { Trigger, Encoder, Timer };

struct Pulse {
    uint32_t position; // the compare value reached
    uint32_t outputs;  // output bits of the entry
    uint32_t timer_us; // the scheduler's timer when it fired
    uint32_t delay_us;
    uint32_t on_time_us; // 0: until the next pulse
};

// State operations; the caller holds the machine lock.
// Moves a counter of scheduler u by steps (trigger events, encoder steps, microseconds); pulses
// fire at every position passed. The encoder counts down in the reverse direction.
void advance(MachineState *state, int board, unsigned u, Counter counter, int64_t steps);
// Capability bits 12-27 of scheduler u (outputs, capacity); 0 restores the default (two
// outputs, 16 entries, extended features).
void set_capability(MachineState *state, int board, unsigned u, uint32_t bits);
std::vector<Pulse> pulses(const MachineState *state, int board, unsigned u);
unsigned fill_level(const MachineState *state, int board, unsigned u);
bool running(const MachineState *state, int board, unsigned u);
// Output levels (bit i = output i) at the scheduler's timer now.
uint32_t output_levels(const MachineState *state, int board, unsigned u);

} // namespace keltsim::io_scheduler
