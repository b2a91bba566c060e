// Test-side API of the boards' non-volatile memories.
#include "keltsim_storage.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "i2c/i2c_state.h"
#include "i2c/tiva_mcu.h"
#include "storage/i2c_eeprom.h"
#include "storage/storage_state.h"

namespace keltsim {

using storage::BoardStorage;
using storage::StorageLock;
using storage::StorageState;

// Holds both state mappings. Flash, mirror, on-chip flash and fault calls lock the storage state;
// serial EEPROM and microcontroller calls lock the I2C state instead.
struct StorageSim::Impl {
    storage::StorageMapping storage;
    i2c::I2cMapping i2c;

    StorageState *s() const { return storage.state(); }

    // Used both to look up a record and, where the result is discarded, purely for its range check
    // before the per-board arrays are indexed.
    BoardStorage &board(int b) const {
        if (b < 0 || b >= storage::kBoards)
            throw std::out_of_range("keltsim storage: no board " + std::to_string(b));
        return s()->boards[b];
    }

    // The array cells [address, address + count) of a memory of size bytes.
    static void check(uint64_t address, uint64_t count, uint64_t size) {
        // The sum is computed in 64 bits; for example, address 250 with count 8 on a 256-byte
        // memory throws.
        if (address + count > size)
            throw std::out_of_range("keltsim storage: range outside memory");
    }
    // Copies cell by cell through storage::load into a fresh vector; count 0 returns an empty
    // vector.
    std::vector<uint8_t> read(const uint8_t *memory, uint64_t size, uint64_t address,
                              size_t count) const {
        check(address, count, size);
        std::vector<uint8_t> out(count);
        for (size_t i = 0; i < count; ++i)
            out[i] = storage::load(&memory[address + i]);
        return out;
    }
    static void write(uint8_t *memory, uint64_t size, uint64_t address,
                      const std::vector<uint8_t> &bytes) {
        check(address, bytes.size(), size);
        for (size_t i = 0; i < bytes.size(); ++i)
            storage::store(&memory[address + i], bytes[i]);
    }

    // Returns the first EEPROM record on the board's full bus with that slave address.
    i2c::SlaveRecord *eeprom(int board, uint8_t address) const {
        i2c::I2cState *st = i2c.state();
        for (i2c::SlaveRecord &slave : st->slaves)
            if (slave.kind == i2c::SlaveKind::Eeprom && slave.board == board &&
                slave.bus == i2c::kFullBus && slave.address == address)
                return &slave;
        throw std::invalid_argument("keltsim storage: no EEPROM at that address");
    }

    // Records whose used flag is clear are skipped, so a freed entry is never returned.
    i2c::McuRecord *mcu(int board, unsigned position) const {
        for (i2c::McuRecord &m : i2c.state()->mcus)
            if (m.used && m.board == board && m.position == position)
                return &m;
        throw std::invalid_argument("keltsim storage: no microcontroller at that position");
    }
};

// Both states come from files in the machine's directory, so other processes of the same machine
// see the same contents.
StorageSim::StorageSim(const Machine &machine) : impl_(std::make_unique<Impl>()) {
    impl_->storage = storage::StorageMapping::attach(machine.dir());
    impl_->i2c = i2c::I2cMapping::attach(machine.dir());
}

StorageSim::~StorageSim() = default;
StorageSim::StorageSim(StorageSim &&) noexcept = default;
StorageSim &StorageSim::operator=(StorageSim &&) noexcept = default;

// Only the storage state is cleared; serial EEPROMs and microcontrollers in the I2C state are
// untouched.
void StorageSim::reset() {
    StorageLock lock(impl_->s());
    storage::clear_storage_state(impl_->s());
}

// --- SPI flash
// -------------------------------------------------------------------------------------

std::vector<uint8_t> StorageSim::flash(int board, uint32_t address, size_t count) const {
    StorageLock lock(impl_->s());
    // Called only for its bounds check, so an invalid board throws before flash[board] is indexed.
    impl_->board(board);
    return impl_->read(impl_->s()->flash[board], storage::kFlashBytes, address, count);
}

void StorageSim::set_flash(int board, uint32_t address, const std::vector<uint8_t> &bytes) {
    StorageLock lock(impl_->s());
    impl_->board(board);
    Impl::write(impl_->s()->flash[board], storage::kFlashBytes, address, bytes);
}

bool StorageSim::four_byte_mode(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).spi.four_byte != 0;
}

void StorageSim::set_four_byte_mode(int board, bool on) {
    StorageLock lock(impl_->s());
    // Sets the mode directly, without the SPI command a driver would send.
    impl_->board(board).spi.four_byte = on ? 1 : 0;
}

bool StorageSim::write_enabled(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).spi.write_enabled != 0;
}

uint32_t StorageSim::spi_commands(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).spi.commands;
}

uint32_t StorageSim::foreign_spi_requests(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).spi.foreign_requests;
}

// --- KELT mirror
// ----------------------------------------------------------------------------------

std::vector<uint8_t> StorageSim::mirror_eeprom(int board, uint32_t address, size_t count) const {
    StorageLock lock(impl_->s());
    impl_->board(board);
    return impl_->read(impl_->s()->mirror_eeprom[board], storage::kMirrorBytes, address, count);
}

void StorageSim::set_mirror_eeprom(int board, uint32_t address, const std::vector<uint8_t> &bytes) {
    StorageLock lock(impl_->s());
    BoardStorage &b = impl_->board(board);
    // Both the EEPROM and the FPGA's copy are written, so register reads see the new bytes without
    // a power cycle.
    Impl::write(impl_->s()->mirror_eeprom[board], storage::kMirrorBytes, address, bytes);
    // The FPGA loads its copy at power-on.
    Impl::write(b.mirror.mirror, storage::kMirrorBytes, address, bytes);
}

std::vector<uint8_t> StorageSim::mirror(int board, uint32_t address, size_t count) const {
    StorageLock lock(impl_->s());
    // Reads the FPGA's copy, which differs from mirror_eeprom after writes the FPGA has not yet
    // saved or reloaded.
    return impl_->read(impl_->board(board).mirror.mirror, storage::kMirrorBytes, address, count);
}

// --- DRN2 on-chip flash
// ----------------------------------------------------------------------------

std::vector<uint8_t> StorageSim::ufm(int board, uint32_t address, size_t count) const {
    StorageLock lock(impl_->s());
    impl_->board(board);
    return impl_->read(impl_->s()->ufm[board], storage::kUfmBytes, address, count);
}

void StorageSim::set_ufm(int board, uint32_t address, const std::vector<uint8_t> &bytes) {
    StorageLock lock(impl_->s());
    impl_->board(board);
    Impl::write(impl_->s()->ufm[board], storage::kUfmBytes, address, bytes);
}

uint32_t StorageSim::ufm_control(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).ufm.control;
}

// --- Timing and faults
// -------------------------------------------------------------------------------

void StorageSim::set_busy_polls(int board, uint32_t program, uint32_t erase) {
    StorageLock lock(impl_->s());
    BoardStorage &b = impl_->board(board);
    // Numbers of status reads that still report busy after each program or erase.
    b.program_polls = program;
    b.erase_polls = erase;
}

void StorageSim::set_stuck_busy(int board, bool stuck) {
    StorageLock lock(impl_->s());
    impl_->board(board).faults.stuck_busy = stuck ? 1 : 0;
}

void StorageSim::fail_programs_silently(int board, uint32_t times, uint32_t skip) {
    StorageLock lock(impl_->s());
    // The skip count runs first: with times 1 and skip 2, the third program is the one that fails.
    impl_->board(board).faults.silent_programs = times;
    impl_->board(board).faults.silent_skip = skip;
}

void StorageSim::cut_power_after(int board, uint32_t requests) {
    StorageLock lock(impl_->s());
    impl_->board(board).faults.power_cut_after = requests;
}

bool StorageSim::power_cut(int board) const {
    StorageLock lock(impl_->s());
    return impl_->board(board).faults.power_cut != 0;
}

// Memory arrays keep their bytes. Faults return to defaults with power_cut_after set to kForever,
// so no new cut is pending, and the SPI, mirror and on-chip flash command states are reset.
void StorageSim::restore_power(int board) {
    StorageLock lock(impl_->s());
    BoardStorage &b = impl_->board(board);
    b.faults = storage::StorageFaults{};
    b.faults.power_cut_after = storage::kForever;
    b.spi = storage::SpiRecord{};
    b.mirror.enabled = 0;
    b.mirror.busy_left = 0;
    b.mirror.status = 0;
    // The FPGA reloads its copy from the EEPROM.
    std::copy_n(impl_->s()->mirror_eeprom[board], storage::kMirrorBytes, b.mirror.mirror);
    // Writes the on-chip flash control register as all ones.
    b.ufm.control = 0xFFFFFFFF;
    b.ufm.busy_left = 0;
    b.ufm.status = 0;
}

// --- Serial EEPROM
// -------------------------------------------------------------------------------------

void StorageSim::add_i2c_eeprom(int board, uint8_t address) {
    i2c::I2cState *st = impl_->i2c.state();
    i2c::I2cLock lock(st);
    // Takes the first free record (kind None), clears it whole, then fills it in; mcu -1 ties it
    // to no microcontroller.
    for (i2c::SlaveRecord &slave : st->slaves) {
        if (slave.kind != i2c::SlaveKind::None)
            continue;
        slave = i2c::SlaveRecord{};
        slave.kind = i2c::SlaveKind::Eeprom;
        slave.board = static_cast<uint8_t>(board);
        slave.bus = i2c::kFullBus;
        slave.address = address;
        slave.mcu = -1;
        storage::eeprom_power_on(&slave);
        return;
    }
    // Thrown when no record is free.
    throw std::length_error("keltsim storage: I2C slave table full");
}

std::vector<uint8_t> StorageSim::i2c_eeprom(int board, size_t address, size_t count,
                                            uint8_t slave) const {
    i2c::I2cLock lock(impl_->i2c.state());
    // The range is checked before the EEPROM lookup, so an out-of-range request throws
    // out_of_range even for a missing slave.
    Impl::check(address, count, i2c::kRegisterSlaveBytes);
    const i2c::SlaveRecord *s = impl_->eeprom(board, slave);
    return std::vector<uint8_t>(s->memory + address, s->memory + address + count);
}

void StorageSim::set_i2c_eeprom(int board, size_t address, const std::vector<uint8_t> &bytes,
                                uint8_t slave) {
    i2c::I2cLock lock(impl_->i2c.state());
    Impl::check(address, bytes.size(), i2c::kRegisterSlaveBytes);
    // Writes memory directly: the pointer, page latch and write cycle are untouched, and
    // silent-write faults do not apply.
    std::copy(bytes.begin(), bytes.end(), impl_->eeprom(board, slave)->memory + address);
}

void StorageSim::set_i2c_eeprom_cycle(int board, uint8_t attempts, uint8_t slave) {
    i2c::I2cLock lock(impl_->i2c.state());
    // Takes effect at the next write that ends; a cycle already running keeps its remaining count.
    impl_->eeprom(board, slave)->eeprom_cycle = attempts;
}

void StorageSim::set_i2c_eeprom_stuck(int board, bool stuck, uint8_t slave) {
    i2c::I2cLock lock(impl_->i2c.state());
    impl_->eeprom(board, slave)->eeprom_stuck = stuck ? 1 : 0;
}

void StorageSim::fail_i2c_eeprom_writes(int board, uint32_t times, uint8_t slave) {
    i2c::I2cLock lock(impl_->i2c.state());
    // With ~0u, every later write is lost.
    impl_->eeprom(board, slave)->eeprom_silent = times;
}

// --- Microcontroller flash
// -----------------------------------------------------------------------------

void StorageSim::fail_mcu_programs_silently(int board, unsigned position, uint32_t times) {
    i2c::I2cLock lock(impl_->i2c.state());
    impl_->mcu(board, position)->silent_programs = times;
}

void StorageSim::cut_mcu_power_after(int board, unsigned position, uint32_t commands) {
    i2c::I2cLock lock(impl_->i2c.state());
    i2c::McuRecord *m = impl_->mcu(board, position);
    m->commands_left = commands;
    // With 0 the microcontroller goes off at once; otherwise it counts down the given number of
    // commands.
    m->powered_off = commands == 0 ? 1 : 0;
}

void StorageSim::restore_mcu_power(int board, unsigned position) {
    i2c::I2cLock lock(impl_->i2c.state());
    i2c::McuRecord *m = impl_->mcu(board, position);
    // The countdown and power-off flag are cleared before booting, so the boot runs as a PowerOn
    // event on a powered microcontroller.
    m->commands_left = 0;
    m->powered_off = 0;
    i2c::mcu_boot(m, i2c::McuEventKind::PowerOn);
}

} // namespace keltsim
