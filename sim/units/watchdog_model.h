// The FPGA's watchdog: a control word, a timer on the machine's clock and what it does on expiry.
#pragma once

#include <cstdint>

#include "board_models.h"

// Register map (every controller model): 0x19000000 is the control word, written with select 1.
//   bits 28-31 0xE arm with a cold reset on expiry (REBOOT), 0x6 disarm;
//              0xF arm with the multiplexer outputs falling back on expiry (MULTIPLEXER), 0x7
//              disarm; 0x2 retrigger (restarts the running time; ignored while disarmed).
//   bits 0-27  the timeout in 100 ms steps - 1 (with an arm or disarm word).
// 0x12000000 read with select 8 (the FPGA's feature word) carries the fired flag in bit 5: set
// when a MULTIPLEXER watchdog expires, cleared by the next arming word and by a cold reset.
//
// The timer runs on CLOCK_MONOTONIC, which every process of the machine shares; its deadline lives
// in the machine. Expiry is checked at each register request to the board (before the request is
// served) and by poll(), so nothing runs in the background. On expiry:
//   REBOOT       the board's volatile state is cleared as at power-on (fpga.h's power_on_reset:
//                registers, unit state, queued events; the boards' memories and the I2C devices
//                keep theirs), which disarms the watchdog; the log shows the event "watchdog
//                reset".
//   MULTIPLEXER  every multiplexer line is connected to its default source (off), the fired flag
//                is set and the watchdog stops until it is armed again; the log shows "watchdog
//                fired: multiplexer outputs to default".
namespace keltsim::watchdog {

constexpr uint32_t kControlRegister = 0x19000000;
constexpr uint32_t kStatusRegister = 0x12000000;
constexpr uint32_t kStatusSelect = 8;
constexpr uint32_t kFiredBit = 1u << 5;

extern const RegisterHandler kHandlers[1];
inline constexpr HandlerTable kTable = {kHandlers, 1};

enum class Mode : uint32_t { Off = 0, Reboot = 1, Multiplexer = 2 };

struct Status {
    Mode mode = Mode::Off;   // armed with this reaction, or Off
    uint32_t timeout_ms = 0; // of the last arm or disarm word
    int64_t left_ms = 0;     // until expiry (armed only)
    bool fired = false;      // the fired flag
};

// The caller holds the machine lock.
// Runs the expiry when the board's armed watchdog is due; true when it expired now.
bool expire_if_due(MachineState *state, int board);
Status status(const MachineState *state, int board);

} // namespace keltsim::watchdog
