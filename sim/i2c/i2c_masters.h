// Register handlers of the FPGA's I2C masters, as board models list them.
#pragma once

#include <cstdint>

#include "board_models.h"

namespace keltsim::i2c {

// Full master: one byte step per read request of this register; the select is the step.
constexpr uint32_t kFullMasterRegister = 0x1E000000;
constexpr uint32_t kStepStart = 0x100;   // start, then the address byte of bits 0-7
constexpr uint32_t kStepData = 0x200;    // send bits 0-7 (receive with kStepReceive)
constexpr uint32_t kStepReceive = 0x400; // receive one byte
constexpr uint32_t kStepStop = 0x800;    // stop after the step
constexpr uint32_t kStepError = 0x400;   // answer: no acknowledge or bus error

// Simple master: a read request of a channel's data register carries a whole transfer; the
// channel's control register (data + kControlOffset, KELT: data + 0x01000000) holds the byte
// count (bits 8-15) and delay clocks (bits 16-31) of it.
constexpr uint32_t kSimpleNack = 0x80000000;
constexpr uint32_t kKeltSimpleData = 0x40000000; // + channel << 28
constexpr uint32_t kKeltSimpleControlOffset = 0x01000000;
constexpr uint32_t kModuleSimpleData = 0x44000000; // + (channel >> 1) << 28 + (channel & 1) << 24
constexpr uint32_t kDrn2SimpleData = 0x54000000;   // + (channel & 1) << 24
constexpr uint32_t kModuleSimpleControlOffset = 0x00100000;

ReadAnswer full_master_read(Access &access, uint32_t *value);
ReadAnswer kelt_simple_read(Access &access, uint32_t *value);
ReadAnswer module_simple_read(Access &access, uint32_t *value);
ReadAnswer drn2_simple_read(Access &access, uint32_t *value);

constexpr uint32_t kExact = 0xFFFFFFFF;

constexpr uint32_t module_data_register(unsigned channel) {
    return kModuleSimpleData + ((channel >> 1) << 28) + ((channel & 1) << 24);
}

// The I2C masters of the board models, one handler table each: the simple masters of the
// strobe channels (two on KELT and DRN2, two per I/O-module slot elsewhere) and the full master
// of the controllers that carry Power-over-Ethernet boards or the KELT4.
inline constexpr RegisterHandler kFullMasterHandlers[] = {
    {kFullMasterRegister, kExact, nullptr, full_master_read},
};

inline constexpr RegisterHandler kKeltSimpleHandlers[] = {
    {kKeltSimpleData, kExact, nullptr, kelt_simple_read},
    {kKeltSimpleData + (1u << 28), kExact, nullptr, kelt_simple_read},
};

#define KELTSIM_MODULE_CHANNEL(c)                                                                  \
    { module_data_register(c), kExact, nullptr, module_simple_read }

// Ten channels for the five slots of DRC0; the three-slot controllers use the first six.
inline constexpr RegisterHandler kModuleSimpleHandlers[] = {
    KELTSIM_MODULE_CHANNEL(0), KELTSIM_MODULE_CHANNEL(1), KELTSIM_MODULE_CHANNEL(2),
    KELTSIM_MODULE_CHANNEL(3), KELTSIM_MODULE_CHANNEL(4), KELTSIM_MODULE_CHANNEL(5),
    KELTSIM_MODULE_CHANNEL(6), KELTSIM_MODULE_CHANNEL(7), KELTSIM_MODULE_CHANNEL(8),
    KELTSIM_MODULE_CHANNEL(9),
};

#undef KELTSIM_MODULE_CHANNEL

inline constexpr RegisterHandler kDrn2SimpleHandlers[] = {
    {kDrn2SimpleData, kExact, nullptr, drn2_simple_read},
    {kDrn2SimpleData + (1u << 24), kExact, nullptr, drn2_simple_read},
};

inline constexpr HandlerTable kFullMasterTable = {kFullMasterHandlers, 1};
inline constexpr HandlerTable kKeltSimpleMasterTable = {kKeltSimpleHandlers, 2};
inline constexpr HandlerTable kThreeSlotSimpleMasterTable = {kModuleSimpleHandlers, 6};
inline constexpr HandlerTable kFiveSlotSimpleMasterTable = {kModuleSimpleHandlers, 10};
inline constexpr HandlerTable kDrn2SimpleMasterTable = {kDrn2SimpleHandlers, 2};

} // namespace keltsim::i2c
