// Trigger-over-Ethernet in the controller FPGA: which multiplexer output triggers which action
// command of which PoE board's microcontroller.
#pragma once

#include <cstdint>

#include "board_models.h"

namespace keltsim::i2c {

// Write-only routing word at the attachment register's address (whose reads, select 1, keep
// reporting the attached boards): bits 0-3 the board (2 position 0, 4 position 1), bits 4-7 the
// action command (0-3), bit 8 inversion, bits 16-19 the multiplexer output (0-15). A word with
// another board code or command is ignored.
constexpr uint32_t kActionRoutingRegister = 0x18000000;

bool action_routing_write(Access &access);

// The routing word last written for (position, command); 0 when none. Machine lock held.
uint32_t action_route(const MachineState *state, int board, unsigned position, unsigned command);

// The multiplexer outputs 0-31 of board changed from old_levels to new_levels: every rising edge
// (after inversion) of a routed output counts one trigger of its action command, which the
// microcontroller sends, and counts, when the command is applied. Machine lock held.
void action_lines_changed(MachineState *state, int board, uint32_t old_levels, uint32_t new_levels);

inline constexpr RegisterHandler kActionRoutingHandlers[] = {
    {kActionRoutingRegister, 0xFFFFFFFF, action_routing_write, nullptr},
};
inline constexpr HandlerTable kActionRoutingTable = {kActionRoutingHandlers, 1};

} // namespace keltsim::i2c
