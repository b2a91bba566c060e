// Bus conditions and byte steps, dispatched to the register-pointer slaves and microcontrollers.
#include "i2c_bus.h"

#include "storage/i2c_eeprom.h"
#include "tiva_mcu.h"

namespace keltsim::i2c {

namespace {

// Returns a reference into the shared machine state, so every change made through it outlives the
// call and is seen by every process.
BusRecord &bus_of(I2cState *state, int board, int bus) { return state->buses[board][bus]; }

// A linear search that takes the first used slot matching board, bus and address; slots of kind
// None are empty, and -1 means no slave answers.
int find_slave(const I2cState *state, int board, int bus, uint8_t address) {
    for (int i = 0; i < kSlaves; ++i) {
        const SlaveRecord &s = state->slaves[i];
        if (s.kind != SlaveKind::None && s.board == board && s.bus == bus && s.address == address)
            return i;
    }
    return -1;
}

// Takes one hit of a matching fault; true when the step is to be refused.
bool fault_hits(I2cState *state, FaultKind kind, int board, int bus, uint8_t address,
                uint32_t data_byte) {
    // Only the first matching fault is used; a NackData fault also needs its after value to equal
    // the count of data bytes already accepted in this transfer, so after 1 refuses the second
    // byte.
    for (FaultRecord &f : state->faults) {
        if (f.kind != kind || f.board != board || f.bus != bus || f.address != address)
            continue;
        if (kind == FaultKind::NackData && f.after != data_byte)
            continue;
        // A remaining count of ~0u never runs out; otherwise a count of 2 refuses two steps, and
        // the record is then reset to an empty slot.
        if (f.remaining != ~0u && --f.remaining == 0)
            f = FaultRecord{};
        return true;
    }
    return false;
}

McuRecord *mcu_of(I2cState *state, const SlaveRecord &slave) {
    return (slave.kind == SlaveKind::Mcu && slave.mcu >= 0 && slave.mcu < kMcus)
               ? &state->mcus[slave.mcu]
               : nullptr;
}

// The addressed slave sees the end of its transfer.
void end_transfer(I2cState *state, BusRecord &b) {
    // Only a slave that acknowledged its address is told of the end, with the direction of the
    // transfer; the bus record is then reset in every case.
    if (b.phase == Phase::Addressed && b.slave >= 0) {
        SlaveRecord &slave = state->slaves[b.slave];
        if (McuRecord *mcu = mcu_of(state, slave))
            mcu_end(mcu, b.read != 0);
        if (slave.kind == SlaveKind::Eeprom)
            storage::eeprom_end(&slave, b.read != 0);
    }
    b.phase = Phase::Idle;
    b.slave = -1;
    b.read = 0;
    b.data_bytes = 0;
}

} // namespace

bool bus_start(I2cState *state, int board, int bus, uint8_t address_byte) {
    BusRecord &b = bus_of(state, board, bus);
    // Ending the previous transfer first makes a repeated start act like a stop followed by a
    // start.
    end_transfer(state, b);
    const uint8_t address = address_byte >> 1;
    const bool read = (address_byte & 1) != 0;
    // Setting Started before the lookup means a refused address leaves the bus in a phase where
    // bus_write and bus_read both fail.
    b.phase = Phase::Started;
    b.read = read ? 1 : 0;
    const int index = find_slave(state, board, bus, address);
    if (index < 0 || fault_hits(state, FaultKind::NackAddress, board, bus, address, 0))
        return false;
    SlaveRecord &slave = state->slaves[index];
    if (slave.kind == SlaveKind::Register) {
        // A write begins with the pointer byte; a read continues from the pointer left by the last
        // transfer.
        slave.expect_pointer = read ? 0 : 1;
    } else if (slave.kind == SlaveKind::Eeprom) {
        if (!storage::eeprom_address(&slave, read))
            return false;
    } else if (McuRecord *mcu = mcu_of(state, slave)) {
        if (!mcu_address(mcu, read))
            return false;
    }
    b.phase = Phase::Addressed;
    b.slave = static_cast<int8_t>(index);
    return true;
}

bool bus_write(I2cState *state, int board, int bus, uint8_t byte) {
    BusRecord &b = bus_of(state, board, bus);
    if (b.phase != Phase::Addressed || b.read)
        return false;
    SlaveRecord &slave = state->slaves[b.slave];
    // The fault is checked before the count is increased, so the count is the zero-based index of
    // this byte.
    if (fault_hits(state, FaultKind::NackData, board, bus, slave.address, b.data_bytes))
        return false;
    ++b.data_bytes;
    if (slave.kind == SlaveKind::Register) {
        if (slave.expect_pointer) {
            slave.pointer = byte;
            slave.expect_pointer = 0;
        } else {
            slave.memory[slave.pointer++] = byte; // the pointer wraps at 256
        }
        return true;
    }
    if (slave.kind == SlaveKind::Eeprom) {
        storage::eeprom_write(&slave, byte);
        return true;
    }
    McuRecord *mcu = mcu_of(state, slave);
    return mcu != nullptr && mcu_write(mcu, byte);
}

bool bus_read(I2cState *state, int board, int bus, uint8_t *byte) {
    BusRecord &b = bus_of(state, board, bus);
    if (b.phase != Phase::Addressed || !b.read)
        return false;
    SlaveRecord &slave = state->slaves[b.slave];
    ++b.data_bytes;
    // EEPROM reads share the memory and pointer path of register slaves, while EEPROM writes go
    // through the storage model.
    if (slave.kind == SlaveKind::Register || slave.kind == SlaveKind::Eeprom) {
        *byte = slave.memory[slave.pointer++];
        return true;
    }
    McuRecord *mcu = mcu_of(state, slave);
    if (mcu == nullptr)
        return false;
    *byte = mcu_read(mcu);
    return true;
}

// Consumes a fault hit without touching any bus record.
bool address_refused(I2cState *state, int board, int bus, uint8_t address) {
    return fault_hits(state, FaultKind::NackAddress, board, bus, address, 0);
}

void bus_stop(I2cState *state, int board, int bus) {
    end_transfer(state, bus_of(state, board, bus));
}

} // namespace keltsim::i2c
