// The FPGA side of the status LEDs and their blink generators.
#pragma once

#include <cstdint>

#include "board_models.h"

// Register map (KELT, KELT2, KELT5): 0x1A000000 holds the LED bytes of positions 0-3, 0x1B000000
// those of positions 4-7 (LED i at position i + 2); each byte: bits 0-6 the mode (0 off, 1 on,
// 2/3 blink generator 0/1, 4-11 activity signals), bit 7 write enable (a byte without it leaves
// its LED alone). 0x1C000000 and 0x1D000000: blink generators 0 and 1 (bits 0-7 pulses - 1, 8-15
// on-time, 16-23 off-time, 24-31 pause, each in 100 ms steps - 1).
namespace keltsim::led {

extern const RegisterHandler kHandlers[2];
inline constexpr HandlerTable kTable = {kHandlers, 2};

constexpr unsigned kLeds = 6;

struct Generator {
    unsigned pulses;
    unsigned on_ms;
    unsigned off_ms;
    unsigned pause_ms;
};

// The caller holds the machine lock.
unsigned mode(const MachineState *state, int board, unsigned led);
Generator generator(const MachineState *state, int board, unsigned g);
// Whether the LED is lit t_ms into its generator's period (activity modes: never).
bool lit(const MachineState *state, int board, unsigned led, uint64_t t_ms);

} // namespace keltsim::led
