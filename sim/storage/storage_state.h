// Layout and mapping of the non-volatile memories of a virtual machine's boards.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "shared_mapping.h"

namespace keltsim::storage {

constexpr int kBoards = 16;
// SPI configuration flash of a board: 16 MB (the 24-bit address space), 64 KB sectors,
// 256-byte pages.
constexpr uint32_t kFlashBytes = 0x1000000;
constexpr uint32_t kFlashSector = 0x10000;
constexpr uint32_t kFlashPage = 0x100;
constexpr uint32_t kSpiDataBytes = 0x110; // bytes kept of one command's data
// KELT: the EEPROM behind the register mirror.
constexpr uint32_t kMirrorBytes = 0x100;
// DRN2: on-chip flash, four sectors.
constexpr uint32_t kUfmBytes = 0x39800;

constexpr uint64_t kStorageMagic = 0x4b454c544e564d31ull; // "KELTNVM1"
constexpr uint32_t kStorageLayout = 2;

// Defaults: status reads that still see the flash busy after a program or an erase.
constexpr uint32_t kDefaultProgramPolls = 1;
constexpr uint32_t kDefaultErasePolls = 3;
constexpr uint32_t kForever = ~0u;

struct SpiRecord {
    uint8_t selected; // a command word arrived; chip select stays low until the end read
    uint8_t opcode;
    uint8_t write_enabled; // write-enable latch
    uint8_t four_byte;     // four-byte address mode
    uint32_t address;      // the command word's 24 address bits
    uint32_t data_count;   // data bytes received in this command
    uint32_t busy_left;    // status reads that still see a write in progress
    uint8_t data[kSpiDataBytes];
    uint32_t commands; // commands ended (since power-on of the machine or reset)
    // The thread whose command sequence is open: from its first request until chip select is
    // released with the flash neither write-enabled nor busy (write enable, program or erase and
    // the status reads until it is done make one sequence). 0: none.
    int32_t owner;
    uint32_t foreign_requests; // requests of other threads that broke into such a sequence
};

struct MirrorRecord {
    uint8_t mirror[kMirrorBytes]; // the FPGA's register copy (complemented, as the memories)
    uint8_t enabled;              // between the enable and disable commands
    uint8_t status;               // bit 7: the last erase or program has finished
    uint8_t pad[2];
    uint32_t busy_left; // status latches before the running step finishes
};

struct UfmRecord {
    uint32_t control;       // bits 23 + s: sector s protected
    uint32_t upper;         // upper half latched by tag 2
    uint32_t word_address;  // tag 3
    uint32_t status;        // bits 0-1 busy, 3 write ok, 4 erase ok
    uint32_t busy_left;     // status reads that still see busy
    uint8_t program_failed; // a word of the running write was refused
    uint8_t pad[3];
};

// Faults of a board's storage, whatever its medium.
struct StorageFaults {
    uint8_t stuck_busy; // the medium never finishes an erase or program
    uint8_t power_cut;  // the medium answers nothing any more
    uint8_t pad[2];
    uint32_t silent_programs; // programs that report success and write nothing (kForever)
    uint32_t silent_skip;     // programs that still work before those fail
    uint32_t power_cut_after; // storage requests still answered before the cut (kForever)
};

struct BoardStorage {
    SpiRecord spi;
    MirrorRecord mirror;
    UfmRecord ufm;
    StorageFaults faults;
    uint32_t program_polls;
    uint32_t erase_polls;
};

// Erased memory reads 0xFF; the arrays keep the complement, so a new (zero-filled, sparse) file
// is an erased machine.
struct StorageState {
    uint64_t magic;
    uint32_t layout;
    uint32_t size;
    pthread_mutex_t mutex; // robust, process-shared; guards everything below
    BoardStorage boards[kBoards];
    uint8_t mirror_eeprom[kBoards][kMirrorBytes];
    uint8_t ufm[kBoards][kUfmBytes];
    alignas(4096) uint8_t flash[kBoards][kFlashBytes]; // page-aligned: reset drops its pages
};

static_assert(std::is_standard_layout<StorageState>::value, "shared state must be standard-layout");

// Holds the storage state's robust mutex.
class StorageLock {
public:
    explicit StorageLock(StorageState *state);
    ~StorageLock();
    StorageLock(const StorageLock &) = delete;
    StorageLock &operator=(const StorageLock &) = delete;

private:
    StorageState *state_;
};

// A mapping of "<dir>/storage.state", created (erased) on first use by any process. Owns the
// mapping; movable.
class StorageMapping {
public:
    // Throws std::runtime_error when the file cannot be created or mapped.
    static StorageMapping attach(const std::string &dir);
    StorageState *state() const { return mapping_.get(); }

private:
    SharedMapping<StorageState> mapping_;
};

// The storage state of this process's machine; null when there is none.
StorageState *process_storage_state();

// Byte access to the complemented arrays.
inline uint8_t load(const uint8_t *cell) { return static_cast<uint8_t>(~*cell); }
inline void store(uint8_t *cell, uint8_t value) { *cell = static_cast<uint8_t>(~value); }

// Back to erased media with default timing and no faults (caller holds the lock). The storage
// arrays of all boards are erased; only the touched pages of the file are written.
void clear_storage_state(StorageState *state);

} // namespace keltsim::storage
