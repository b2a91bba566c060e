// The FPGA behind a device file: register file, model handlers, blocking registers and events.
#pragma once

#include <cstdint>

#include "board_models.h"

namespace keltsim {

struct MachineState;

// All functions require the machine lock.

// Stored value of (board, address, select); 0 when never written.
uint32_t register_value(const MachineState *state, int board, uint32_t address, uint32_t select);
// Stores a value; false when the register file is full.
bool store_register(MachineState *state, int board, uint32_t address, uint32_t select,
                    uint32_t value);

bool is_blocking(const MachineState *state, int board, uint32_t address);
// False when the table is full.
bool set_blocking(MachineState *state, int board, uint32_t address, bool blocking);

// Queues an event value for (board, address); false when the queue is full.
bool post_event(MachineState *state, int board, uint32_t address, uint32_t value);
// Takes the oldest event of (board, address); false when none is queued.
bool take_event(MachineState *state, int board, uint32_t address, uint32_t *value);
int count_events(const MachineState *state, int board, uint32_t address);

// Logs something the board did on its own (keltsim::Op::Event, the text as its name).
void log_event(MachineState *state, int board, const char *text);
// A cold reset of the board: its registers lose what was written to them and hold the model's
// power-on values again, its queued events are dropped. What describes the board stays: the
// FPGA identification registers, the module-ID, attachment, routing and I/O-scheduler registers
// (the modules and boards plugged in). The memories and I2C devices behind it are untouched.
void power_on_reset(MachineState *state, int board);

// A write packet reaching the board's FPGA. Both requests first let the board's watchdog expire
// when it is due.
void fpga_write(MachineState *state, int board, uint32_t address, uint32_t select, uint32_t value);
// A read request reaching the board's FPGA (asked again after each change while it waits). A
// register made blocking (set_blocking) answers from its event queue before any model handler.
ReadAnswer fpga_read(MachineState *state, int board, uint32_t address, uint32_t select,
                     int device_id, uint32_t *value);

} // namespace keltsim
