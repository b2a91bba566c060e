// The I2C bus of a virtual FPGA master: conditions, address and data steps, slaves and faults.
#pragma once

#include <cstdint>

#include "i2c_state.h"

namespace keltsim::i2c {

// The conditions and byte steps both FPGA masters perform on a bus (board, bus: a simple-master
// channel or kFullBus). The bus state lives in the machine, so the steps of one transfer may come
// from any process. All functions require the I2C lock.

// Start (or repeated start) with the address byte (address << 1 | R/W). True when a slave
// acknowledged; a repeated start first ends the transfer in progress for its slave.
bool bus_start(I2cState *state, int board, int bus, uint8_t address_byte);
// Sends one byte to the addressed slave; true when acknowledged. False also when no slave is
// addressed for writing (bus error).
bool bus_write(I2cState *state, int board, int bus, uint8_t byte);
// Receives one byte from the addressed slave; false when no slave is addressed for reading.
bool bus_read(I2cState *state, int board, int bus, uint8_t *byte);
// Takes one hit of a no-acknowledge fault of address (for devices modelled outside the slave
// table); true when the address is to be refused.
bool address_refused(I2cState *state, int board, int bus, uint8_t address);
// Stop condition: the slave sees the end of its transfer; the bus is idle.
void bus_stop(I2cState *state, int board, int bus);

} // namespace keltsim::i2c
