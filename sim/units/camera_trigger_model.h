// The camera-trigger output stages of the virtual controller: trigger registers and handlers.
#pragma once

#include <cstdint>

#include "board_models.h"

// A camera-trigger channel drives a push-pull stage: a high-side and a low-side switch, each
// conducting for a low and/or a high source signal. A trigger register serves one or more
// channels; a write packet (select 1) carries, per channel i, an enable pair in bits 2i and
// 2i + 1 (both set: channel i takes this word; both clear: unchanged), the source code in bits
// 8-15 and the four switch flags in bits 16-19 (high side for low / high signal, low side for
// low / high signal).
//
// KELT has one register at 0x13000000 with two channels; each channel of a camera-trigger/strobe
// module has a register of its own: ((slot + 4) << 28) + 0x01300000 + (channel << 20) for the
// slots of KELT2/KELT5 (0-2) and DRC0 (0-4); DRN2's module position answers at slot 1's
// addresses.
//
// Observation (Machine::get_register): the raw word last written stays at (register, 1); the
// state of channel i (source code << 8 | flags << 16) at (register, channel_key(i)). Writes that
// let both switches of one stage conduct for the same signal level (a short through the stage)
// are counted at (register, kShootThroughKey); writes the stage cannot decode (a single bit of
// an enable pair, a channel the register lacks, bits outside the layout, another select) at
// (register, kUndecodedKey) and change no channel.
namespace keltsim::camera_trigger {

constexpr uint32_t kKeltRegister = 0x13000000;
constexpr uint32_t module_register(unsigned slot, unsigned channel) {
    return ((slot + 4u) << 28) + 0x01300000 + (channel << 20);
}

constexpr uint32_t channel_key(unsigned channel) { return 0x00007700 + channel; }
constexpr uint32_t kShootThroughKey = 0x000077F0;
constexpr uint32_t kUndecodedKey = 0x000077FF;

// Fields of a channel state and of a written word.
constexpr uint32_t kSourceShift = 8;
constexpr uint32_t kSourceMask = 0xFF;
constexpr uint32_t kHighSideForLow = 1u << 16;
constexpr uint32_t kHighSideForHigh = 1u << 17;
constexpr uint32_t kLowSideForLow = 1u << 18;
constexpr uint32_t kLowSideForHigh = 1u << 19;
constexpr uint32_t kStateMask = 0x000FFF00;

bool kelt_write(Access &access);
bool module_write(Access &access);

inline constexpr RegisterHandler kKeltHandlers[] = {
    {kKeltRegister, 0xFFFFFFFF, kelt_write, nullptr},
};

#define KELTSIM_CAMERA_TRIGGER_SLOT(s)                                                             \
    {module_register(s, 0), 0xFFFFFFFF, module_write, nullptr}, {                                  \
        module_register(s, 1), 0xFFFFFFFF, module_write, nullptr                                   \
    }

// Five slots for DRC0; the three-slot controllers use the first six handlers.
inline constexpr RegisterHandler kModuleHandlers[] = {
    KELTSIM_CAMERA_TRIGGER_SLOT(0), KELTSIM_CAMERA_TRIGGER_SLOT(1), KELTSIM_CAMERA_TRIGGER_SLOT(2),
    KELTSIM_CAMERA_TRIGGER_SLOT(3), KELTSIM_CAMERA_TRIGGER_SLOT(4),
};

#undef KELTSIM_CAMERA_TRIGGER_SLOT

inline constexpr HandlerTable kKeltTable = {kKeltHandlers, 1};
inline constexpr HandlerTable kThreeSlotTable = {kModuleHandlers, 6};
inline constexpr HandlerTable kFiveSlotTable = {kModuleHandlers, 10};
// DRN2: the module position's two channels (slot 1's registers).
inline constexpr HandlerTable kDrn2Table = {kModuleHandlers + 2, 2};

} // namespace keltsim::camera_trigger
