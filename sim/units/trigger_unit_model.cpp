// The FPGA trigger unit of the virtual controller: sub-register writes and reads by select.
#include "units/trigger_unit_model.h"

#include <initializer_list>

#include "fpga.h"

namespace keltsim::trigger_unit {

namespace {

constexpr uint32_t kSubShift = 28;
constexpr uint32_t kWordMask = 0x0FFFFFFF;

constexpr uint32_t subs(std::initializer_list<uint32_t> list) {
    uint32_t mask = 0;
    for (uint32_t s : list)
        mask |= 1u << s;
    return mask;
}

// The sub-registers each register decodes (bit s set: sub-register s exists).
constexpr uint32_t kSubRegisters[16] = {
    subs({2, 3, 5}), // 0: TrigOut, MuxIntern words 0 and 1
    subs({0}),       // 1: generator A source
    subs({0, 1}),    // 2: generator A low time, delay
    subs({0, 1}),    // 3: generator A high time, delay
    0,               // 4
    subs({0}),       // 5: generator B source
    subs({0, 1}),    // 6: generator B low time, delay
    subs({0, 1}),    // 7: generator B high time, delay
    0,
    0,
    0,
    0,                                // 8-11
    subs({0, 1, 4, 5, 8, 9, 12, 13}), // 12: divider, multiplier, counter control/on/off
    0,                                // 13
    subs({0, 1, 2, 3, 4, 5, 6, 7}),   // 14: LUT input and truth words
    0,                                // 15
};

constexpr uint32_t kCounterRegister = 12;

uint32_t register_of(uint32_t address) { return (address >> 24) & 0xF; }

void count_undecoded(Access &access) {
    const uint32_t n = register_value(access.state, access.board, kBase, kUndecodedKey);
    store_register(access.state, access.board, kBase, kUndecodedKey, n + 1);
}

} // namespace

bool write(Access &access) {
    const uint32_t r = register_of(access.address);
    const uint32_t sub = access.value >> kSubShift;
    // The unit takes its words from plain write packets (select 1).
    if (access.select != 1 || (kSubRegisters[r] & (1u << sub)) == 0) {
        count_undecoded(access);
        return true;
    }
    store_register(access.state, access.board, access.address, sub_key(sub),
                   access.value & kWordMask);
    return true;
}

ReadAnswer read(Access &access, uint32_t *value) {
    const uint32_t r = register_of(access.address);
    const uint32_t s = access.select;
    *value = 0;
    if (r == 0 && (s == kSelectVersion || s == kSelectTrigInState || s == kSelectCapabilities ||
                   s == kSelectTrigInternState)) {
        *value = register_value(access.state, access.board, access.address, s);
        return ReadAnswer::Value;
    }
    if (r == kCounterRegister) {
        for (uint32_t j = 0; j < 2; ++j) {
            if (s == counter_select(j)) {
                *value = register_value(access.state, access.board, access.address, s);
                return ReadAnswer::Value;
            }
            if (s == counter_reset_select(j)) {
                *value =
                    register_value(access.state, access.board, access.address, counter_select(j));
                store_register(access.state, access.board, access.address, counter_select(j), 0);
                return ReadAnswer::Value;
            }
        }
    }
    count_undecoded(access);
    return ReadAnswer::Value;
}

} // namespace keltsim::trigger_unit
