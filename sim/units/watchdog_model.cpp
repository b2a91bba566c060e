// Register behaviour of the FPGA's watchdog.
#include "watchdog_model.h"

#include <time.h>

#include "fpga.h"
#include "io_units.h"
#include "machine_state.h"

namespace keltsim::watchdog {

namespace {

constexpr uint32_t kExact = 0xFFFFFFFF;

// Control word: bit 30 arms or disarms (bit 31 arms, bit 28 picks the multiplexer reaction);
// 0x2 alone in bits 28-31 retriggers.
constexpr uint32_t kCommandBits = 0xF0000000;
// Bit 30 marks an arm or disarm word; without it, only an exact 0x2 in the top nibble does
// anything.
constexpr uint32_t kSetupBit = 1u << 30;
constexpr uint32_t kArmBit = 1u << 31;
constexpr uint32_t kMultiplexerBit = 1u << 28;
constexpr uint32_t kRetrigger = 0x20000000;
constexpr uint32_t kStepsBits = 0x0FFFFFFF;
constexpr uint64_t kStepMs = 100;

// The watchdog's state lives in the register file under selects no bus request uses.
constexpr uint32_t kPrivate = 0x5A000000;
constexpr uint32_t kModeSelect = kPrivate;
constexpr uint32_t kTimeoutSelect = kPrivate + 1;
constexpr uint32_t kDeadlineHighSelect = kPrivate + 2;
constexpr uint32_t kDeadlineLowSelect = kPrivate + 3;

// CLOCK_MONOTONIC is used, so deadlines ignore wall-clock changes.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t get(const MachineState *state, int board, uint32_t select) {
    return register_value(state, board, kControlRegister, select);
}
void put(MachineState *state, int board, uint32_t select, uint32_t value) {
    store_register(state, board, kControlRegister, select, value);
}

// The 64-bit nanosecond deadline is rebuilt from its two 32-bit register halves.
int64_t deadline(const MachineState *state, int board) {
    return static_cast<int64_t>(uint64_t{get(state, board, kDeadlineHighSelect)} << 32 |
                                get(state, board, kDeadlineLowSelect));
}

// The deadline is now plus the stored timeout, converted from milliseconds to nanoseconds, and
// split into high and low words because each register entry holds 32 bits.
void restart(MachineState *state, int board) {
    const uint64_t due =
        static_cast<uint64_t>(now_ns() + int64_t{get(state, board, kTimeoutSelect)} * 1000000);
    put(state, board, kDeadlineHighSelect, static_cast<uint32_t>(due >> 32));
    put(state, board, kDeadlineLowSelect, static_cast<uint32_t>(due));
}

void set_fired(MachineState *state, int board, bool fired) {
    const uint32_t word = register_value(state, board, kStatusRegister, kStatusSelect);
    store_register(state, board, kStatusRegister, kStatusSelect,
                   fired ? word | kFiredBit : word & ~kFiredBit);
}

// For example, 0xE0000009 arms in Reboot mode with (9 + 1) * 100 = 1000 ms. 0x70000000 disarms but
// still stores a 100 ms timeout.
bool control_write(Access &a) {
    const uint32_t command = a.value & kCommandBits;
    if (command & kSetupBit) {
        const bool arm = (command & kArmBit) != 0;
        const Mode mode = !arm                          ? Mode::Off
                          : (command & kMultiplexerBit) ? Mode::Multiplexer
                                                        : Mode::Reboot;
        put(a.state, a.board, kModeSelect, static_cast<uint32_t>(mode));
        const uint64_t timeout = (uint64_t{a.value & kStepsBits} + 1) * kStepMs;
        // The largest step count gives 0x10000000 * 100 ms, which exceeds 32 bits, so it is
        // clamped to UINT32_MAX.
        put(a.state, a.board, kTimeoutSelect,
            static_cast<uint32_t>(timeout < UINT32_MAX ? timeout : UINT32_MAX));
        if (arm) {
            // Arming clears a fired flag left by an earlier Multiplexer expiry before the timer
            // starts again.
            set_fired(a.state, a.board, false);
            restart(a.state, a.board);
        }
    } else if (command == kRetrigger &&
               static_cast<Mode>(get(a.state, a.board, kModeSelect)) != Mode::Off) {
        restart(a.state, a.board);
    }
    return false; // also kept as the plain register: the last word written
}

} // namespace

const RegisterHandler kHandlers[1] = {
    {kControlRegister, kExact, control_write, nullptr},
};

bool expire_if_due(MachineState *state, int board) {
    const Mode mode = static_cast<Mode>(get(state, board, kModeSelect));
    // Off, or a deadline still ahead, leaves everything untouched and reports false.
    if (mode == Mode::Off || now_ns() < deadline(state, board))
        return false;
    if (mode == Mode::Reboot) {
        log_event(state, board, "watchdog reset");
        power_on_reset(state, board); // disarms the watchdog with the rest
    } else {
        log_event(state, board, "watchdog fired: multiplexer outputs to default");
        // The mode is set to Off first, so a later check cannot fire the same expiry twice.
        put(state, board, kModeSelect, static_cast<uint32_t>(Mode::Off));
        units::disconnect_mux_lines(state, board);
        set_fired(state, board, true);
    }
    wake_all(state);
    return true;
}

Status status(const MachineState *state, int board) {
    Status s;
    s.mode = static_cast<Mode>(get(state, board, kModeSelect));
    s.timeout_ms = get(state, board, kTimeoutSelect);
    if (s.mode != Mode::Off)
        s.left_ms = (deadline(state, board) - now_ns()) / 1000000;
    s.fired = (register_value(state, board, kStatusRegister, kStatusSelect) & kFiredBit) != 0;
    return s;
}

} // namespace keltsim::watchdog
