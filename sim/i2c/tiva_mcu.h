// The microcontroller of the Power-over-Ethernet boards as an I2C slave: frames, memory, commands.
#pragma once

#include <cstdint>

#include "i2c_state.h"

namespace keltsim::i2c {

// Memory map of the microcontroller (16-bit byte addresses, values little-endian).
constexpr uint32_t kMcuBaseAddress = 0x66; // I2C address of the board at position 0
constexpr uint8_t kMcuSyncByte = 0x96;     // precedes every reply
constexpr uint32_t kMcuVersionText = 0;    // 6 bytes of decimal text
constexpr uint32_t kMcuErrorFlags = 16;    // 4 bytes
constexpr uint32_t kMcuOptionByte = 29;
constexpr uint32_t kMcuStatus = 0x100;         // 4 bytes: 0 busy, 1 done, other error
constexpr uint32_t kMcuActionCommands = 0x200; // + 0x100 * c, 24 bytes each, c 0..3
constexpr uint32_t kMcuActionBlockBytes = 24;
constexpr uint32_t kMcuActionCount = 4;
constexpr uint32_t kMcuActionCounter = 0x14; // in the block: 4 bytes, commands sent
constexpr uint32_t kMcuPoePorts = 0x800;     // + 0x100 * p, 7 bytes each, p 0..3
constexpr uint32_t kMcuFlashWindow = 0x1000; // one 16 KB flash block
constexpr uint32_t kMcuFlashBlock = 0x4000;

// Frame commands.
constexpr uint8_t kMcuReadMem = 1;
constexpr uint8_t kMcuReadMemAlternate = 2;
constexpr uint8_t kMcuWriteMem = 3;
constexpr uint8_t kMcuApplyAction = 10;
constexpr uint8_t kMcuClearAction = 11;
constexpr uint8_t kMcuLoadBlock = 20;
constexpr uint8_t kMcuProgramBlock = 21;
constexpr uint8_t kMcuEraseBlock = 22;
constexpr uint8_t kMcuRestart = 50;

constexpr uint32_t kMcuStatusBusy = 0;
constexpr uint32_t kMcuStatusDone = 1;
constexpr uint32_t kMcuStatusError = 2;

// Puts a microcontroller in its power-on state: version text, option byte, status done, flash
// erased. All functions require the I2C lock.
void mcu_power_on(McuRecord *mcu, int board, int position);

// Slave side of one transfer.
bool mcu_address(McuRecord *mcu, bool read);
bool mcu_write(McuRecord *mcu, uint8_t byte);
uint8_t mcu_read(McuRecord *mcu);
// End of a transfer (stop or repeated start): a written frame is executed.
void mcu_end(McuRecord *mcu, bool was_read);

} // namespace keltsim::i2c
