// Layout and mapping of the shared I2C state of a virtual machine (buses, slaves,
// microcontrollers).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "robust_mutex.h"
#include "shared_mapping.h"

namespace keltsim::i2c {

// Capacities of the fixed tables.
constexpr int kBoards = 16;
constexpr int kSimpleBuses = 16;       // simple-master channels 0..15 of a board
constexpr int kFullBus = kSimpleBuses; // the full master of a board
constexpr int kBuses = kSimpleBuses + 1;
constexpr int kSlaves = 32;
constexpr int kMcus = 4;
constexpr int kFaults = 16;
constexpr int kFrameBytes = 264; // a microcontroller frame is at most 257 bytes
constexpr int kFrameLog = 128;
constexpr int kRegisterSlaveBytes = 256;
constexpr uint32_t kMcuRamBytes = 0x10000; // 16-bit memory addresses
constexpr uint32_t kMcuFlashBytes = 0x100000;
constexpr int kMcuEventLog = 256;

constexpr uint64_t kI2cMagic = 0x4b454c5449324331ull; // "KELTI2C1"
constexpr uint32_t kI2cLayout = 5;

enum class Phase : uint8_t {
    Idle,      // no transfer
    Started,   // start sent, the address was not acknowledged
    Addressed, // a slave acknowledged its address
};

enum class SlaveKind : uint8_t { None, Register, Mcu, Eeprom };

enum class FaultKind : uint8_t { None, NackAddress, NackData };

struct BusRecord {
    Phase phase;
    uint8_t read;        // direction of the addressed transfer
    int8_t slave;        // index in slaves, -1 when none
    uint8_t stalled;     // every step waits (a slave holds the clock low)
    uint32_t data_bytes; // bytes sent or received in the current transfer
    uint32_t steps;      // register requests that reached this bus
    uint32_t last_delay; // simple master: delay clocks of the latest transfer
};

struct SlaveRecord {
    SlaveKind kind;
    uint8_t board;
    uint8_t bus;
    uint8_t address;        // 7-bit
    uint8_t pointer;        // register slave: register pointer
    uint8_t expect_pointer; // register slave: the next written byte sets the pointer
    uint8_t pad[2];
    int32_t mcu; // microcontroller: index in mcus
    uint8_t memory[kRegisterSlaveBytes];
    // Serial EEPROM (sim/storage/i2c_eeprom.h): the page being written and the write cycle.
    uint8_t eeprom_page[8];
    uint8_t eeprom_latched; // bit i: byte i of the page was written in this transfer
    uint8_t eeprom_busy;    // address attempts still refused by the running write cycle
    uint8_t eeprom_cycle;   // address attempts one write cycle lasts
    uint8_t eeprom_stuck;   // fault: the write cycle never ends
    uint32_t eeprom_silent; // fault: write cycles that end without storing (~0u: all)
};

struct FaultRecord {
    FaultKind kind;
    uint8_t board;
    uint8_t bus;
    uint8_t address;
    uint32_t after;     // NackData: the data byte (0-based) that is refused
    uint32_t remaining; // ~0u: for ever
};

// A frame the microcontroller received (its command and what it carried).
struct FrameRecord {
    uint8_t command;
    uint8_t length; // the length byte
    uint8_t valid;  // well formed and executed
    uint8_t pad;
    uint32_t address;  // memory frames: the 16-bit address
    uint32_t argument; // command frames: the 32-bit argument; read frames: the count
    uint32_t status;   // command frames: status at completion (0 while running)
};

// What happened to a microcontroller's flash and firmware (see keltsim::McuEvent).
enum class McuEventKind : uint8_t {
    PowerOn,      // power came (back)
    Restart,      // restart command 50
    Erase,        // argument: the block erased
    Program,      // argument: the block programmed (also one a fault made write nothing)
    Booted,       // the boot loader started the firmware file; argument: its version
    InBootLoader, // no valid firmware file: the boot loader keeps running
    NoBootLoader, // block 0 holds no boot loader: the microcontroller stopped
};

struct McuEventRecord {
    McuEventKind kind;
    uint8_t pad[3];
    uint32_t argument;
};

struct McuRecord {
    uint8_t used;
    uint8_t board;
    uint8_t position;
    uint8_t sync_byte; // the byte sent in place of 0x96 while sync_faults > 0
    uint32_t sync_faults;
    uint32_t busy_reads; // status reads that still see busy after a command frame
    uint32_t busy_left;
    uint8_t stuck; // commands never complete
    uint8_t command_pending;
    uint8_t pending_command;
    uint8_t pad;
    uint32_t pending_argument;
    uint32_t reply_index;   // bytes sent in the current read transfer (0: the sync byte next)
    int32_t pending_frame;  // index in frames of the running command
    uint32_t forced_status; // 0: natural; otherwise every command ends with this status
    uint32_t reply_address;
    uint32_t frame_length;
    uint8_t frame[kFrameBytes];
    uint32_t frame_overflow;
    uint32_t restarts;
    uint32_t frame_count; // frames received, also those no longer in the log
    FrameRecord frames[kFrameLog];
    uint8_t applied[4];       // action commands applied (command 10) and not cleared
    uint32_t silent_programs; // fault: program commands that report done and write nothing
    uint32_t commands_left;   // fault: 0 none; else the power fails after this many commands
    uint8_t powered_off;      // the power failed: the microcontroller answers nothing
    uint8_t halted;           // it did not boot (no boot loader): it answers nothing
    uint8_t fail_command;     // fault: this command fails (0: none)
    uint8_t pad2;
    uint32_t fail_block;  // fault: only for this block argument (~0u: any argument)
    uint32_t fail_skip;   // fault: matching commands that still work first
    uint32_t fail_times;  // fault: matching commands that fail (~0u: all)
    uint32_t event_count; // events logged, also those no longer kept
    McuEventRecord events[kMcuEventLog];
    uint8_t ram[kMcuRamBytes];
    uint8_t flash[kMcuFlashBytes];
};

// The LED current path behind a strobe channel's simple master: the current DAC at 0x60 and the
// current ADC at 0x4D. The LED draws gain_micro / 1000 mA per DAC code above offset_code (plus
// curve_micro / 1e6 mA per code squared), at most limit_ma; the ADC sees it only while the
// strobe block pulses the output. Readings taken while the DAC holds spike_code[i] are off by
// spike_ma[i] (a disturbance on the ADC's input).
constexpr int kLedSpikes = 4;
struct LedRecord {
    uint8_t present;
    uint8_t pad[3];
    uint32_t dac_code;
    uint32_t dac_writes;
    int32_t gain_micro;
    int32_t offset_code;
    int32_t limit_ma;
    int32_t noise_ma;
    int32_t curve_micro;
    uint32_t rng;
    uint32_t measurements; // ADC reads that saw a pulse
    uint32_t spikes;       // entries of spike_code and spike_ma in use
    uint32_t spike_code[kLedSpikes];
    int32_t spike_ma[kLedSpikes];
};

struct I2cState {
    uint64_t magic;
    uint32_t layout;
    uint32_t size;
    pthread_mutex_t mutex; // robust, process-shared; guards everything below
    BusRecord buses[kBoards][kBuses];
    SlaveRecord slaves[kSlaves];
    FaultRecord faults[kFaults];
    McuRecord mcus[kMcus];
    LedRecord leds[kBoards][kSimpleBuses];
};

static_assert(std::is_standard_layout<I2cState>::value, "shared state must be standard-layout");
static_assert(std::is_trivially_copyable<I2cState>::value, "shared state is copied raw");

// Holds the I2C state's robust mutex (a dead holder's lock is taken over).
class I2cLock : public RobustLock {
public:
    explicit I2cLock(I2cState *state) : RobustLock(&state->mutex) {}
};

// A mapping of the I2C state file of the machine in dir ("<dir>/i2c.state"), created empty on
// first use by any process. Owns the mapping; movable.
class I2cMapping {
public:
    // Throws std::runtime_error when the file cannot be created or mapped.
    static I2cMapping attach(const std::string &dir);
    I2cState *state() const { return mapping_.get(); }

private:
    SharedMapping<I2cState> mapping_;
};

// The I2C state of this process's machine (the one the interposed driver serves), mapped on
// first use; null when the process has no machine or the file cannot be mapped.
I2cState *process_i2c_state();

// Empties buses, slaves, faults and microcontrollers. Caller holds the lock.
void clear_i2c_state(I2cState *state);

} // namespace keltsim::i2c
