// The FPGA trigger unit of the virtual controller: register map, reset state and handlers.
#pragma once

#include <cstdint>

#include "board_models.h"

// The trigger unit sits at 0xA0000000; register r is at 0xA0000000 + (r << 24). Every write
// packet (select 1) carries a sub-register number in bits 28 to 31 of its value; the model keeps
// the remaining 28 bits per (register, sub-register), where a test reads them back with
// Machine::get_register(board, register_address(r), sub_key(sub)).
//
// Reads are answered by select: register 0 answers the firmware version, the TrigIn/TrigIntern
// states and the capability word from plain registers at (register 0, that select), which the
// board presets fill and a test may change with Machine::set_register. Register 12 answers the
// counters: the value of counter j is kept at (register 12, counter_select(j)); the select with
// reset answers the same value and clears it.
//
// Writes or reads that the unit does not decode (an unused register, a sub-register a register
// does not have, an unknown read select) change nothing, answer 0 and are counted at
// (register 0, kUndecodedKey), so a test can assert that the library spoke the unit's map.
namespace keltsim::trigger_unit {

constexpr uint32_t kBase = 0xA0000000;
constexpr uint32_t register_address(uint32_t r) { return kBase + (r << 24); }

// Key of the word last written to a sub-register (never a select the unit reads).
constexpr uint32_t sub_key(uint32_t sub) { return 0x00005500 + sub; }
constexpr uint32_t kUndecodedKey = 0x000055FF;

// Read selects of register 0.
constexpr uint32_t kSelectVersion = 0x10000000;
constexpr uint32_t kSelectTrigInState = 0x40000001;
constexpr uint32_t kSelectCapabilities = 0x40000002;
constexpr uint32_t kSelectTrigInternState = 0x40000004;
// Read selects of register 12: counter j's value, and its value with reset.
constexpr uint32_t counter_select(uint32_t j) { return ((4 + j) << 28) + 0x300000; }
constexpr uint32_t counter_reset_select(uint32_t j) { return ((4 + j) << 28) + 0x200000; }

// Capability word: bits 0-2 generators, 3-5 TrigIntern lines, 6-8 dividers, 9-11 counters,
// 12-15 TrigIn inputs, 16-18 LUTs.
constexpr uint32_t capabilities(uint32_t generators, uint32_t trig_interns, uint32_t dividers,
                                uint32_t counters, uint32_t trig_ins, uint32_t luts) {
    return (generators & 7) | (trig_interns & 7) << 3 | (dividers & 7) << 6 | (counters & 7) << 9 |
           (trig_ins & 0xF) << 12 | (luts & 7) << 16;
}

// What a board with a trigger unit reports after it is added: firmware of 20 May 2021 with two
// generators, six internal trigger lines, a divider, two counters, eight inputs and four LUTs.
constexpr uint32_t kDefaultFirmwareVersion = 2105200000;
constexpr uint32_t kDefaultCapabilities = capabilities(2, 6, 1, 2, 8, 4);

// The presets of a model that carries the unit (listed in its board model row).
#define KELTSIM_TRIGGER_UNIT_PRESETS                                                               \
    {trigger_unit::kBase, trigger_unit::kSelectVersion, trigger_unit::kDefaultFirmwareVersion}, {  \
        trigger_unit::kBase, trigger_unit::kSelectCapabilities, trigger_unit::kDefaultCapabilities \
    }

bool write(Access &access);
ReadAnswer read(Access &access, uint32_t *value);

// Registers 0 to 15 of the unit.
inline constexpr RegisterHandler kHandlers[] = {
    {kBase, 0xF0FFFFFF, write, read},
};
inline constexpr HandlerTable kTable = {kHandlers, 1};

} // namespace keltsim::trigger_unit
