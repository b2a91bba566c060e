// The microcontroller of the Power-over-Ethernet boards as an I2C slave: frames, memory, commands.
#pragma once

#include <cstdint>

#include "i2c_state.h"

namespace keltsim::i2c {

// Memory map of the microcontroller (16-bit byte addresses, values little-endian).
constexpr uint32_t kMcuBaseAddress = 0x66; // I2C address of the board at position 0
constexpr uint8_t kMcuSyncByte = 0x96;     // precedes every reply
constexpr uint32_t kMcuVersionText = 0;    // 6 bytes of decimal text
constexpr uint32_t kMcuVersionTextBytes = 6;
constexpr uint32_t kMcuErrorFlags = 16; // 4 bytes
constexpr uint32_t kMcuOptionByte = 29;
constexpr uint32_t kMcuStatus = 0x100;         // 4 bytes: 0 busy, 1 done, other error
constexpr uint32_t kMcuActionCommands = 0x200; // + 0x100 * c, 24 bytes each, c 0..3
constexpr uint32_t kMcuActionBlockBytes = 24;
constexpr uint32_t kMcuActionCount = 4;
constexpr uint32_t kMcuActionCounter = 0x14; // in the block: 4 bytes, commands sent
constexpr uint32_t kMcuPoePorts = 0x800;     // + 0x100 * p, 7 bytes each, p 0..3
constexpr uint32_t kMcuPoePortCount = 4;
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

// The firmware store the boot loader reads: a table of eight 32-byte entries (marker, 16-byte
// name, start, size, version; little-endian) at kMcuFileTable, files in the area from
// kMcuFileArea to the end of the flash.
constexpr uint32_t kMcuFileTable = 0xC000;
constexpr uint32_t kMcuFileEntries = 8;
constexpr uint32_t kMcuFileEntryBytes = 32;
constexpr uint32_t kMcuFileMarker = 0xABCD1234;
constexpr uint32_t kMcuFileArea = 0x30000;
constexpr char kMcuFirmwareFile[] = "Tiva_PoE.bin";
// Version text of a microcontroller that found no firmware to start and runs its boot loader.
constexpr char kMcuBootLoaderVersion[] = "0";

constexpr uint32_t kMcuStatusBusy = 0;
constexpr uint32_t kMcuStatusDone = 1;
constexpr uint32_t kMcuStatusError = 2;

// Puts a new microcontroller in its state as delivered: the boot loader in flash block 0, the
// rest of the flash erased, running its factory firmware (version kDefaultMcuVersion, which
// lies outside the firmware store), option byte set, status done. All functions require the
// I2C lock.
void mcu_power_on(McuRecord *mcu, int board, int position);
// The version text at kMcuVersionText: text cut to its six bytes, NUL-padded.
void mcu_set_version_text(McuRecord *mcu, const char *text);

// Power comes back (or a restart): the boot flow. Without the boot loader in block 0 the
// microcontroller stops (answers nothing); otherwise the boot loader starts the first valid
// "Tiva_PoE.bin" of the file table (inside the file area, not blank) and its version becomes
// the version text; with none, the boot loader keeps running with version kMcuBootLoaderVersion.
// Each step is logged as an event.
void mcu_boot(McuRecord *mcu, McuEventKind cause);

// Slave side of one transfer.
bool mcu_address(McuRecord *mcu, bool read);
bool mcu_write(McuRecord *mcu, uint8_t byte);
uint8_t mcu_read(McuRecord *mcu);
// End of a transfer (stop or repeated start): a written frame is executed.
void mcu_end(McuRecord *mcu, bool was_read);

} // namespace keltsim::i2c
