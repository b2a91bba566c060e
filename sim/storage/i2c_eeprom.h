// A 24Cxx-style serial EEPROM as an I2C slave: 256 bytes, 8-byte pages, write cycles.
#pragma once

#include "i2c/i2c_state.h"

namespace keltsim::storage {

// The slave's memory, register pointer and write state live in its SlaveRecord (machine state).
// A write transfer is the address byte, then data bytes that wrap inside their 8-byte page; the
// page is stored at the stop, and a write cycle follows during which the EEPROM acknowledges no
// address (acknowledge polling). Reads run on from the pointer and wrap at 256.
// All functions require the I2C lock.

constexpr uint32_t kEepromPageBytes = 8;
constexpr uint8_t kDefaultEepromCycle = 2; // refused address attempts after each write

void eeprom_power_on(i2c::SlaveRecord *slave);
// Start with the slave's address: false (no acknowledge) while a write cycle runs.
bool eeprom_address(i2c::SlaveRecord *slave, bool read);
void eeprom_write(i2c::SlaveRecord *slave, uint8_t byte);
// Stop or repeated start: a write transfer with data starts the write cycle.
void eeprom_end(i2c::SlaveRecord *slave, bool was_read);

} // namespace keltsim::storage
