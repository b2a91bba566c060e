// The FPGA side of the digital inputs, digital outputs and signal multiplexer of a controller.
#pragma once

#include <cstdint>

#include "board_models.h"

// Register maps (the FPGA's own view, kept apart from the library's):
//
// Digital input unit u: input register (bits 0-7 the levels, read with select 0) and an event
// block of registers r at base + (r << shift): 0 cleared at set-up, 1 the interrupt route
// ((device ID << 20) | 0x80000001: only reads of that ID get events), 2 the edge mask (per input
// i bits i / 16+i: 1/0 both edges, 1/1 rising, 0/1 falling), 3 the blocking event read (levels
// in bits 0-7, the inputs that caused the event from bit 8), 4-6 debounce.
//   KELT: input 0x11000000, events 0x20000000, shift 24 (unit 0).
//   KELT2/KELT5 slot j (0-2), DRC0 slot j (0-4): input ((j + 4) << 28) | 0x1100000, events
//   ((j + 4) << 28) | 0x2000000, shift 20.
//   DRN2: unit 0 input 0x17000000, events 0x40000000, shift 24; unit 1 (the module) input
//   0x51100000, events 0x52000000, shift 20.
// Digital output unit u: data register (bits 0-15 values, bits 16-31 write mask) and source
// register (bits 0-4 source: 0 data register, n + 1 multiplexer line n; bit 16 inversion; bits
// 24-27 the output).
//   KELT: data 0x10000000, no source register. KELT2/KELT5/DRC0 slot j: data ((j + 4) << 28) |
//   0x1000000, source ((j + 4) << 28) | 0x1500000. DRN2: unit 0 data 0x14000000, source
//   0x15000000; unit 1 data 0x51000000, source 0x51500000.
// Multiplexer (KELT2, KELT5, DRC0, DRN2): 0x13000000 write (line << 24) | source (6 bits)
// connects a line; read with select 0x80000000 gives the levels of lines 0-31. Events on lines
// 0-15 like the digital inputs': 0xC0000000 cleared, 0xC1000000 route, 0xC2000000 mask (bits
// 0-15 rising, 16-31 falling), 0xC3000000 blocking event read (levels 0-15, causes 16-31),
// 0xC4000000 select 1 the time word of the event read last (bits 0-27 microseconds since the
// event before, bit 31 events were lost, the FIFO being full, since the read before). The FIFOs
// hold 16 events. Writes to 0x12000000 are interrupt commands and leave the identification
// registers alone. Multiplexer sources: 0 off, 1 on, 2-9 digital input group 0, 34-41 group 1
// (KELT2 and DRC0: the slots named by the routing word 0x15000000; KELT5: slots 0 and 1; DRN2:
// units 0 and 1); every other source is a signal a test drives (set_signal).

namespace keltsim::units {

// Handler groups the board models carry.
extern const RegisterHandler kKeltIoHandlers[2];
extern const RegisterHandler kThreeSlotIoHandlers[12];
extern const RegisterHandler kFiveSlotIoHandlers[18];
extern const RegisterHandler kDrn2IoHandlers[9];
inline constexpr HandlerTable kKeltIoTable = {kKeltIoHandlers, 2};
inline constexpr HandlerTable kThreeSlotIoTable = {kThreeSlotIoHandlers, 12};
inline constexpr HandlerTable kFiveSlotIoTable = {kFiveSlotIoHandlers, 18};
inline constexpr HandlerTable kDrn2IoTable = {kDrn2IoHandlers, 9};

constexpr unsigned kInputsPerUnit = 8;
constexpr unsigned kOutputsPerUnit = 8;
constexpr unsigned kMuxLines = 127;
constexpr unsigned kMuxSources = 64;
constexpr unsigned kMuxEventLines = 16;
constexpr int kEventFifoDepth = 16;

struct InputUnitMap {
    uint32_t input;
    uint32_t event_base;
    unsigned shift;
    uint32_t event_register(unsigned r) const { return event_base + (r << shift); }
};
struct OutputUnitMap {
    uint32_t data;
    uint32_t source; // 0: none
};

// Register maps of unit `unit` of a model; false when the model has no such unit.
bool input_unit_map(Model model, unsigned unit, InputUnitMap *map);
bool output_unit_map(Model model, unsigned unit, OutputUnitMap *map);
bool has_multiplexer(Model model);

// State operations; the caller holds the machine lock and has checked the board.
void set_input_levels(MachineState *state, int board, unsigned unit, uint8_t levels);
uint8_t input_levels(const MachineState *state, int board, unsigned unit);
void set_mux_signal(MachineState *state, int board, unsigned source, bool level);
unsigned mux_connection(const MachineState *state, int board, unsigned line);
// Connects every multiplexer line to its default source (off), as after power-on.
void disconnect_mux_lines(MachineState *state, int board);
// Levels of lines 32 * word to 32 * word + 31.
uint32_t mux_line_levels(const MachineState *state, int board, unsigned word);
uint16_t output_data(const MachineState *state, int board, unsigned unit);
// Source register content of one output (bits 0-4 source, bit 16 inversion).
uint32_t output_source(const MachineState *state, int board, unsigned unit, unsigned output);
// Levels at the output pins (data bit or multiplexer line, inverted as configured).
uint8_t output_levels(const MachineState *state, int board, unsigned unit);

} // namespace keltsim::units
