// Trigger-over-Ethernet routing words and the action-command triggers they cause.
#include "action_routing.h"

#include "fpga.h"
#include "i2c_state.h"
#include "tiva_mcu.h"

namespace keltsim::i2c {

namespace {

constexpr uint32_t kBoardCodeBits = 0xF;
constexpr uint32_t kBoardCodes[] = {2, 4}; // by position
constexpr unsigned kPositions = 2;
constexpr unsigned kCommandShift = 4;
constexpr uint32_t kInvertBit = 0x100;
constexpr unsigned kSourceShift = 16;
constexpr uint32_t kSourceBits = 0xF;

// The routes live in the board's register file beside the attachment register, at selects no
// library request uses.
constexpr uint32_t kRouteSelect = 0x52000000; // + position * 4 + command
constexpr uint32_t kRouted = 0x80000000;      // kept with the word: a route was written

uint32_t route_select(unsigned position, unsigned command) {
    return kRouteSelect + position * kMcuActionCount + command;
}

bool level_of(uint32_t route, uint32_t levels) {
    const bool level = ((levels >> ((route >> kSourceShift) & kSourceBits)) & 1) != 0;
    return (route & kInvertBit) != 0 ? !level : level;
}

// One trigger of an action command: the microcontroller sends it and counts it when applied.
void trigger(int board, unsigned position, unsigned command) {
    I2cState *state = process_i2c_state();
    if (state == nullptr)
        return;
    I2cLock lock(state);
    for (McuRecord &mcu : state->mcus) {
        if (!mcu.used || mcu.board != board || mcu.position != position)
            continue;
        if (mcu.powered_off || mcu.applied[command] == 0)
            return;
        uint8_t *counter = &mcu.ram[kMcuActionCommands + 0x100 * command + kMcuActionCounter];
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= uint32_t{counter[i]} << (8 * i);
        ++value;
        for (int i = 0; i < 4; ++i)
            counter[i] = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
}

} // namespace

bool action_routing_write(Access &a) {
    const uint32_t code = a.value & kBoardCodeBits;
    const unsigned command = (a.value >> kCommandShift) & 0xF;
    for (unsigned position = 0; position < kPositions; ++position) {
        if (code == kBoardCodes[position] && command < kMcuActionCount)
            store_register(a.state, a.board, kActionRoutingRegister,
                           route_select(position, command), a.value | kRouted);
    }
    return true; // never stored as the attachment word
}

uint32_t action_route(const MachineState *state, int board, unsigned position, unsigned command) {
    if (position >= kPositions || command >= kMcuActionCount)
        return 0;
    return register_value(state, board, kActionRoutingRegister, route_select(position, command)) &
           ~kRouted;
}

void action_lines_changed(MachineState *state, int board, uint32_t old_levels,
                          uint32_t new_levels) {
    for (unsigned position = 0; position < kPositions; ++position) {
        for (unsigned command = 0; command < kMcuActionCount; ++command) {
            const uint32_t route = register_value(state, board, kActionRoutingRegister,
                                                  route_select(position, command));
            if ((route & kRouted) == 0)
                continue;
            if (!level_of(route, old_levels) && level_of(route, new_levels))
                trigger(board, position, command);
        }
    }
}

} // namespace keltsim::i2c
