// Where the digital input and output units of each model lie.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"

namespace KELT_HAL {

// The registers of a model's board unit.
struct DigitalIOBoardRegisters {
    uint32_t input;      // input levels
    uint32_t events;     // event block: register r at events + (r << eventShift)
    uint32_t eventShift; //
    uint32_t data;       // output data register
    uint32_t source;     // output source registers (0: none)
};

// Where one digital input or output unit lies and which device mutex serialises it.
struct DigitalIOUnitSite {
    bool onBoard;                  // the board's own unit, at the addresses of board
    DigitalIOBoardRegisters board; //
    uint32_t moduleBase;           // a module's unit: the bank of its slot position
    const char *lockArea;
    int lockIndex;
    bool interruptClear; // the model's input logic is cleared on a re-arm (some FPGA versions)
};

// The site of unit `unit` of the digital inputs or outputs of model type: the board's own unit 0
// where the model has one, then one unit per I/O-module slot position. Board units take the
// "CtrlTarget" mutex, module units the "IOModule" mutex whose index is the unit index. False
// where the model has no such unit.
bool FindDigitalIOUnit(NUV::eHardwareType type, unsigned unit, DigitalIOUnitSite *site);

} // namespace KELT_HAL
