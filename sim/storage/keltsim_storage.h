// Test-side API of the boards' non-volatile memories: contents, timing and faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "keltsim.h"

// The memories behind the FPGA registers, as the board models carry them:
//   - the SPI NOR configuration flash (16 MB, 64 KB sectors, 256-byte pages, write-enable
//     latch, status register with write-in-progress, four-byte address mode) behind the SPI
//     master of KELT2, KELT2_CL, DRC0, PCIE_CL, KELT5 and KELT5_CL;
//   - the EEPROM of the KELT behind its register mirror (256 bytes; erase, program, reload);
//   - the on-chip flash of the DRN2 (four sectors, per-sector write protection);
//   - a 24Cxx-style serial EEPROM (256 bytes, 8-byte pages, write cycle with acknowledge
//     polling) as a slave of a board's I2C master;
//   - faults of the PoE microcontroller's flash (its memory is reached through keltsim::I2cSim).
// Contents live in the machine directory (files "storage.state" and "i2c.state"), so they
// persist across the processes of one machine. Machine::reset() does not touch them: a fixture
// calls StorageSim::reset().
//
// Faults: stuck busy (an erase or program never finishes), programs that report success and
// write nothing, and a power cut after a number of storage requests (the board's memories then
// answer nothing: writes are lost, reads stay unanswered until the driver's time-out).
//
// Thread safety: every function is thread-safe and process-safe.

namespace keltsim {

class StorageSim {
public:
    static constexpr uint32_t kForever = ~0u;

    explicit StorageSim(const Machine &machine);
    ~StorageSim();
    StorageSim(StorageSim &&) noexcept;
    StorageSim &operator=(StorageSim &&) noexcept;
    StorageSim(const StorageSim &) = delete;
    StorageSim &operator=(const StorageSim &) = delete;

    // Every memory erased, default timing, no faults.
    void reset();

    // --- SPI configuration flash -----------------------------------------------------------------
    std::vector<uint8_t> flash(int board, uint32_t address, size_t count) const;
    void set_flash(int board, uint32_t address, const std::vector<uint8_t> &bytes);
    bool four_byte_mode(int board) const;
    void set_four_byte_mode(int board, bool on);
    bool write_enabled(int board) const;
    // Commands ended on the board's SPI master.
    uint32_t spi_commands(int board) const;
    // How often a thread's SPI master request broke into another thread's open command sequence
    // (from its first request until the flash is deselected, not write-enabled and not busy:
    // write enable, page program or erase and the busy polls make one sequence), which then
    // passes to the intruder; each is also logged as an event ("SPI request inside another
    // thread's command"). Threads of any process count; a thread killed inside a sequence leaves
    // it open.
    uint32_t foreign_spi_requests(int board) const;

    // --- KELT EEPROM behind the register mirror
    // ----------------------------------------------------
    std::vector<uint8_t> mirror_eeprom(int board, uint32_t address, size_t count) const;
    void set_mirror_eeprom(int board, uint32_t address, const std::vector<uint8_t> &bytes);
    // The FPGA's copy (what register reads answer).
    std::vector<uint8_t> mirror(int board, uint32_t address, size_t count) const;

    // --- DRN2 on-chip flash
    // --------------------------------------------------------------------------
    std::vector<uint8_t> ufm(int board, uint32_t address, size_t count) const;
    void set_ufm(int board, uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t ufm_control(int board) const;

    // --- Timing and faults of a board's memory (whichever it has)
    // ----------------------------------- Status reads that still see busy after a program and
    // after an erase.
    void set_busy_polls(int board, uint32_t program, uint32_t erase);
    void set_stuck_busy(int board, bool stuck);
    // The next `times` programs (page programs, EEPROM saves, on-chip flash words) after `skip`
    // working ones report success and write nothing.
    void fail_programs_silently(int board, uint32_t times = 1, uint32_t skip = 0);
    // The power fails after `requests` more storage register requests of the board.
    void cut_power_after(int board, uint32_t requests);
    bool power_cut(int board) const;
    // Power back: the memories keep their content; command state and faults are cleared.
    void restore_power(int board);

    // --- Serial EEPROM on an I2C bus (default: the full master, address 0x50)
    // ------------------------
    void add_i2c_eeprom(int board, uint8_t address = 0x50);
    std::vector<uint8_t> i2c_eeprom(int board, size_t address, size_t count,
                                    uint8_t slave = 0x50) const;
    void set_i2c_eeprom(int board, size_t address, const std::vector<uint8_t> &bytes,
                        uint8_t slave = 0x50);
    // Refused address attempts after each write; stuck: the next write cycle never ends (until
    // unstuck); writes that are lost.
    void set_i2c_eeprom_cycle(int board, uint8_t attempts, uint8_t slave = 0x50);
    void set_i2c_eeprom_stuck(int board, bool stuck, uint8_t slave = 0x50);
    void fail_i2c_eeprom_writes(int board, uint32_t times = 1, uint8_t slave = 0x50);

    // --- The PoE microcontroller's flash (the microcontroller is added through I2cSim)
    // -------------
    void fail_mcu_programs_silently(int board, unsigned position, uint32_t times = 1);
    // The microcontroller loses its power after `commands` more commands have completed.
    void cut_mcu_power_after(int board, unsigned position, uint32_t commands);
    // Power back: the microcontroller boots (keltsim::I2cSim describes the boot flow).
    void restore_mcu_power(int board, unsigned position);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
