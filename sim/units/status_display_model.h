// The FPGA side of the two-line status display and its controller.
#pragma once

#include <cstdint>
#include <string>

#include "board_models.h"

// Register map (DRC0; the FPGA's feature word announces the display with bit 4):
//   0x20000000 write: 0x100 software access begins, 0x200 ends, 0x02 clears the display;
//              auto texts t = 0-2 (time since power-on, POST code, temperature): bit 2t + 2
//              enables, bit 2t + 3 disables. Read with select 0x400: the display type (1, unless
//              a test stored another there).
//   0x21000000 read: hands the select to the display controller as a command (0x80 + address
//              sets the write position; 0x01 clears) and answers when it took it.
//   0x22000000 read: writes the select as a character code at the position, which moves on.
// Display memory: two lines of 40 addresses (line l, column c at l * 40 + c), of which columns
// 0-15 are visible.
namespace keltsim::status_display {

extern const RegisterHandler kHandlers[3];
inline constexpr HandlerTable kTable = {kHandlers, 3};

constexpr unsigned kLines = 2;
constexpr unsigned kVisibleColumns = 16;
constexpr unsigned kLineAddresses = 40;
constexpr uint32_t kFeatureBit = 1u << 4;

// The caller holds the machine lock.
// The character codes of a visible line.
std::string codes(const MachineState *state, int board, unsigned line);
// A visible line as text: each code drawn as the character it shows ('.' for a glyph that has
// no ASCII form).
std::string text(const MachineState *state, int board, unsigned line);
// Bit t: auto text t enabled. Whether software access is open now.
unsigned auto_texts(const MachineState *state, int board);
bool software_access(const MachineState *state, int board);

} // namespace keltsim::status_display
