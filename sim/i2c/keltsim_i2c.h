// Test-side API of the virtual I2C buses: slaves, the PoE microcontroller, faults and state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keltsim.h"

// The FPGA's two I2C masters are register handlers of the board models: the simple master of
// each strobe channel (a read request of the channel's data register carries a transfer of 1 to
// 3 bytes) and the full master at 0x1E000000 of KELT2, KELT5 and DRC0 (one byte step per read
// request). Behind them hang the slaves a test adds here: register-pointer slaves (the first
// byte written sets the pointer, then bytes are stored or read at the pointer, which
// increments) and the Power-over-Ethernet microcontroller at 0x66 + the board's position on the
// full master.
//
// Bus state, slaves, microcontroller memory and flash live in the machine directory (file
// "i2c.state"), so every process of the machine sees the same buses; they are not emptied by
// Machine::reset(): a fixture calls I2cSim::reset() too.
//
// Thread safety: every function is thread-safe and process-safe.

namespace keltsim {

// Power-on state of a microcontroller.
constexpr const char *kDefaultMcuVersion = "10100"; // version 1.1.0.0
constexpr uint8_t kDefaultMcuOption = 1;            // Trigger-over-Ethernet present
constexpr uint32_t kDefaultBusyReads = 2;           // status polls that see busy per command

// A bus of a board: the simple master of a strobe channel, or the full master.
struct I2cBus {
    uint8_t index = 0;
    static I2cBus simple(unsigned channel) { return I2cBus{static_cast<uint8_t>(channel)}; }
    static I2cBus full() { return I2cBus{16}; }
};

enum class I2cPhase : uint8_t { Idle, Started, Addressed };

struct I2cBusState {
    I2cPhase phase = I2cPhase::Idle;
    int slave_address = -1; // the addressed slave, -1 when none
    bool read = false;
    uint32_t data_bytes = 0; // data bytes of the transfer in progress
    uint32_t steps = 0;      // register requests that reached the master (since reset)
    uint32_t last_delay = 0; // simple master: delay clocks of the latest transfer
};

// A frame the microcontroller received.
struct McuFrame {
    uint8_t command = 0;
    uint8_t length = 0;    // the frame's length byte
    bool valid = false;    // well formed (and acted upon)
    uint32_t address = 0;  // memory frames (1, 2, 3)
    uint32_t argument = 0; // commands: the argument; read frames: the count; write: data bytes
    uint32_t status = 0;   // commands: the status they ended with (0 while running)
};
std::string to_string(const McuFrame &frame);

// What happened to a microcontroller's flash and firmware, oldest first.
struct McuEvent {
    enum class Kind : uint8_t {
        PowerOn,      // power came (back): the boot flow follows
        Restart,      // restart command 50: the boot flow follows
        Erase,        // a flash block was erased (argument: the block)
        Program,      // a flash block was programmed (argument: the block), also one that an
                      // injected fault made write nothing
        Booted,       // the boot loader started the firmware file (argument: its version)
        InBootLoader, // no valid firmware file: the boot loader keeps running (version "0")
        NoBootLoader, // flash block 0 holds no boot loader: the microcontroller answers nothing
    };
    Kind kind = Kind::PowerOn;
    uint32_t argument = 0;
};
std::string to_string(const McuEvent &event);

class I2cSim {
public:
    // The I2C side of a machine (Machine::local() for the process's own).
    explicit I2cSim(const Machine &machine);
    ~I2cSim();
    I2cSim(I2cSim &&) noexcept;
    I2cSim &operator=(I2cSim &&) noexcept;
    I2cSim(const I2cSim &) = delete;
    I2cSim &operator=(const I2cSim &) = delete;

    // No slaves, microcontrollers or faults; every bus idle.
    void reset();

    // --- Register-pointer slaves ----------------------------------------------------------------
    void add_register_slave(int board, I2cBus bus, uint8_t address);
    void set_slave_bytes(int board, I2cBus bus, uint8_t address, uint8_t reg,
                         const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> slave_bytes(int board, I2cBus bus, uint8_t address, uint8_t reg,
                                     size_t count) const;
    uint8_t slave_pointer(int board, I2cBus bus, uint8_t address) const;

    // --- The PoE microcontroller ----------------------------------------------------------------
    // Adds the microcontroller of the PoE board at position (0 or 1) behind board, at I2C address
    // 0x66 + position on the board's full master, in its power-on state.
    void add_mcu(int board, unsigned position = 0);
    void set_mcu_memory(int board, unsigned position, uint32_t address,
                        const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> mcu_memory(int board, unsigned position, uint32_t address,
                                    size_t count) const;
    void set_mcu_u32(int board, unsigned position, uint32_t address, uint32_t value);
    uint32_t mcu_u32(int board, unsigned position, uint32_t address) const;
    // Port p's block in the memory map: error flags (POE_ERROR bits), state (0 off, 1 searching,
    // 2 powered, 3 off for lack of power budget) and power class.
    void set_poe_port(int board, unsigned position, unsigned port, uint8_t state,
                      uint8_t power_class, uint32_t error_flags = 0);
    // The six bytes of the version text (shorter texts are padded with NUL; longer ones cut).
    void set_mcu_version(int board, unsigned position, const std::string &text);
    void set_mcu_flash(int board, unsigned position, uint32_t address,
                       const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> mcu_flash(int board, unsigned position, uint32_t address,
                                   size_t count) const;
    // Status polls that see busy before a command completes (default kDefaultBusyReads).
    void set_mcu_busy_reads(int board, unsigned position, uint32_t reads);
    // Fault: commands never complete (status stays 0).
    void set_mcu_stuck(int board, unsigned position, bool stuck);
    // Fault: every command completes with this status (0: the command's own result).
    void set_mcu_forced_status(int board, unsigned position, uint32_t status);
    // Fault: the next times replies start with byte instead of the sync byte 0x96.
    void inject_wrong_sync(int board, unsigned position, uint8_t byte, unsigned times = 1);
    // Frames received, oldest first (the newest 128).
    std::vector<McuFrame> mcu_frames(int board, unsigned position) const;
    void clear_mcu_frames(int board, unsigned position);
    // Whether action command is applied (command 10, not cleared by 11). An applied command's
    // counter (4 bytes at 0x214 + 0x100 * command) counts the edges of the multiplexer output the
    // controller's routing word 0x18000000 gives it (sim/i2c/action_routing.h).
    bool mcu_action_applied(int board, unsigned position, unsigned command) const;
    unsigned mcu_restarts(int board, unsigned position) const;

    // --- The microcontroller's firmware store and boot flow
    // --------------------------------------- A new microcontroller (add_mcu) has the boot loader
    // in flash block 0 and runs its factory firmware, version kDefaultMcuVersion, from outside the
    // firmware store. At each restart (command 50) and power cycle the boot loader, when block 0
    // holds it, starts the first valid "Tiva_PoE.bin" of the file table at 0xC000 (inside the area
    // from 0x30000, not blank) and takes its version; with no valid file it keeps running itself
    // with version "0". Without the boot loader the microcontroller does not boot and answers
    // nothing.
    //
    // The image the virtual microcontroller accepts as its boot loader (2724 bytes; the file
    // the builds for the virtual controller embed into the library).
    static std::vector<uint8_t> boot_loader_image();
    // The version text the microcontroller runs (memory address 0, up to its NUL).
    std::string mcu_running_version(int board, unsigned position) const;
    // Whether it answers on the bus (powered and booted).
    bool mcu_answers(int board, unsigned position) const;
    // Power off and on: the boot flow.
    void power_cycle_mcu(int board, unsigned position);
    // Flash and boot events (the newest 256).
    std::vector<McuEvent> mcu_events(int board, unsigned position) const;
    void clear_mcu_events(int board, unsigned position);
    // Fault: command (20 load, 21 program, 22 erase, ...) ends with an error status, without
    // acting, the next `times` times (kForever: always) after `skip` that still work; only for
    // the block argument `block` unless kAnyBlock. The restart (50), which is not polled, fails
    // by refusing its frame (no acknowledge).
    static constexpr uint32_t kAnyBlock = ~0u;
    void fail_mcu_command(int board, unsigned position, uint8_t command, unsigned times = 1,
                          unsigned skip = 0, uint32_t block = kAnyBlock);

    // --- The LED current path of a strobe channel -----------------------------------------------
    // Current DAC at 0x60 and current ADC at 0x4D on the channel's simple master. The LED draws
    // gain_ma_per_code mA per DAC code above offset_code (plus curve_ma_per_code2 mA per code
    // squared: a non-linear board), at most limit_ma; the ADC reads it, with uniform noise of
    // +-noise_ma, only while the channel's strobe block pulses on its measure trigger.
    struct LedModel {
        double gain_ma_per_code = 10.0;
        int offset_code = 20;
        int limit_ma = 30000;
        int noise_ma = 0;
        double curve_ma_per_code2 = 0.0;
    };
    void add_strobe_led(int board, unsigned channel, const LedModel &model);
    void set_strobe_led(int board, unsigned channel, const LedModel &model);
    // A disturbance on the ADC's input: every reading taken while the DAC holds dac_code is off
    // by ma (up to four codes a channel; add_strobe_led removes them).
    void spike_strobe_led(int board, unsigned channel, uint32_t dac_code, int32_t ma);
    uint32_t led_dac_code(int board, unsigned channel) const;
    uint32_t led_measurements(int board, unsigned channel) const;

    // --- Faults ---------------------------------------------------------------------------------
    // The slave does not acknowledge its address (the next times transfers; kForever: always).
    void nack_address(int board, I2cBus bus, uint8_t address, unsigned times = 1);
    // The slave does not acknowledge the data byte byte_index (0-based) of a write.
    void nack_data(int board, I2cBus bus, uint8_t address, unsigned byte_index, unsigned times = 1);
    // A slave holds the clock: every request to the master waits (the driver times it out).
    void stall(int board, I2cBus bus, bool stalled = true);
    void clear_faults();

    // --- Observation ----------------------------------------------------------------------------
    I2cBusState bus_state(int board, I2cBus bus) const;

    static constexpr unsigned kForever = ~0u;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
