// The serial EEPROM slave: pointer, page latch, write cycle and its faults.
#include "i2c_eeprom.h"

#include <cstring>

namespace keltsim::storage {

// The memory reads as erased (all 0xFF), no write cycle is pending, the faults are cleared and the
// cycle length returns to the default.
void eeprom_power_on(i2c::SlaveRecord *slave) {
    std::memset(slave->memory, 0xFF, sizeof slave->memory);
    slave->pointer = 0;
    slave->expect_pointer = 0;
    slave->eeprom_latched = 0;
    slave->eeprom_busy = 0;
    slave->eeprom_cycle = kDefaultEepromCycle;
    slave->eeprom_stuck = 0;
    slave->eeprom_silent = 0;
}

bool eeprom_address(i2c::SlaveRecord *slave, bool read) {
    // Each refused attempt counts the cycle down unless stuck. With a cycle of 2: attempts one and
    // two are refused (2 to 1, then 1 to 0), and the third is acknowledged.
    if (slave->eeprom_busy > 0) {
        if (!slave->eeprom_stuck)
            --slave->eeprom_busy;
        return false;
    }
    // In a write transfer the first data byte sets the pointer; a read starts at the current
    // pointer.
    slave->expect_pointer = read ? 0 : 1;
    slave->eeprom_latched = 0;
    return true;
}

void eeprom_write(i2c::SlaveRecord *slave, uint8_t byte) {
    if (slave->expect_pointer) {
        slave->pointer = byte;
        slave->expect_pointer = 0;
        return;
    }
    // Example: pointer 0x0E gives column 6 in page 0x08; the next byte goes to column 7 (0x0F),
    // and the one after wraps back to 0x08.
    const unsigned column = slave->pointer % kEepromPageBytes;
    slave->eeprom_page[column] = byte;
    slave->eeprom_latched |= static_cast<uint8_t>(1u << column);
    // The pointer wraps inside the page.
    slave->pointer = static_cast<uint8_t>((slave->pointer & ~(kEepromPageBytes - 1)) |
                                          ((column + 1) % kEepromPageBytes));
}

void eeprom_end(i2c::SlaveRecord *slave, bool was_read) {
    // A read, or a write that sent only the pointer byte, starts no write cycle.
    if (was_read || slave->eeprom_latched == 0)
        return;
    const unsigned base = slave->pointer & ~(kEepromPageBytes - 1);
    // While silent faults remain, the page is dropped but the write cycle still runs; ~0u never
    // counts down, so every write is lost.
    if (slave->eeprom_silent > 0) {
        if (slave->eeprom_silent != ~0u)
            --slave->eeprom_silent;
    } else {
        for (unsigned i = 0; i < kEepromPageBytes; ++i)
            if (slave->eeprom_latched & (1u << i))
                slave->memory[base + i] = slave->eeprom_page[i];
    }
    slave->eeprom_latched = 0;
    // A stuck EEPROM gets busy 1, which eeprom_address never counts down, so every address stays
    // refused.
    slave->eeprom_busy = slave->eeprom_stuck ? 1 : slave->eeprom_cycle;
}

} // namespace keltsim::storage
