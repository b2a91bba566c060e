// Register handlers of the boards' non-volatile memories, as board models list them.
#pragma once

#include <cstdint>

#include "board_models.h"

namespace keltsim::storage {

// SPI master of the FPGA in front of the configuration flash. A command is a command word
// (select 1: opcode in bits 24-31, 24-bit address), data words (select ((k - 1) << 8) | 1: k
// bytes from bit 31 down) and the read of kSpiEnd, which releases chip select, runs the command
// and answers the last byte received.
constexpr uint32_t kSpiReset = 0x30000000;
constexpr uint32_t kSpiSetup = 0x31000000;
constexpr uint32_t kSpiCommand = 0x32000000;
constexpr uint32_t kSpiEnd = 0x33000000;

// SPI NOR opcodes the flash understands.
constexpr uint8_t kOpWriteStatus = 0x01;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpEnter4Byte = 0xB7;
constexpr uint8_t kOpBulkErase = 0xC7;
constexpr uint8_t kOpSectorErase = 0xD8;
constexpr uint8_t kOpExit4Byte = 0xE9;

// KELT: the EEPROM mirror. Write (address << 8) | byte, or a command word; a read request with
// select (address << 8) | 0x10000 answers the mirrored byte, and address 0x7C the save status
// (bit 7: the last erase or program has finished, refreshed by kMirrorLatch).
constexpr uint32_t kMirrorRegister = 0x90000000;
constexpr uint32_t kMirrorEnable = 0x30001;
constexpr uint32_t kMirrorDisable = 0x30002;
constexpr uint32_t kMirrorErase = 0x30003;
constexpr uint32_t kMirrorProgram = 0x30004;
constexpr uint32_t kMirrorReload = 0x30005;
constexpr uint32_t kMirrorLatch = 0x30006;
constexpr uint32_t kMirrorReadFlag = 0x10000;
constexpr uint8_t kMirrorStatusAddress = 0x7C;
constexpr uint8_t kMirrorDone = 0x80;

// DRN2: on-chip flash. Writes: tag in bits 0-15, payload in bits 16-31 (1 control low half,
// 2 upper half, 3 word address). Read requests: select 0 status, 6 read word, (low << 16) | 4
// program word.
constexpr uint32_t kUfmRegister = 0x18000000;
constexpr uint32_t kUfmBusy = 0x3;
constexpr uint32_t kUfmWriteOk = 0x8;
constexpr uint32_t kUfmEraseOk = 0x10;

struct UfmSectorRange {
    uint32_t base;
    uint32_t end;
};
constexpr UfmSectorRange kUfmSectorRanges[] = {
    {0x0000, 0x4000}, {0x4000, 0x8000}, {0x8000, 0x16800}, {0x16800, 0x39800}};

bool spi_write(Access &access);
ReadAnswer spi_end(Access &access, uint32_t *value);
bool mirror_write(Access &access);
ReadAnswer mirror_read(Access &access, uint32_t *value);
bool ufm_write(Access &access);
ReadAnswer ufm_read(Access &access, uint32_t *value);

constexpr uint32_t kStorageExact = 0xFFFFFFFF;

inline constexpr RegisterHandler kSpiFlashHandlers[] = {
    {kSpiReset, kStorageExact, spi_write, nullptr},
    {kSpiCommand, kStorageExact, spi_write, nullptr},
    {kSpiEnd, kStorageExact, nullptr, spi_end},
};
inline constexpr RegisterHandler kMirrorHandlers[] = {
    {kMirrorRegister, kStorageExact, mirror_write, mirror_read},
};
inline constexpr RegisterHandler kUfmHandlers[] = {
    {kUfmRegister, kStorageExact, ufm_write, ufm_read},
};

// The configuration flash of the controllers and Camera Link boards, the KELT's EEPROM mirror
// and the DRN2's on-chip flash.
inline constexpr HandlerTable kSpiFlashTable = {kSpiFlashHandlers, 3};
inline constexpr HandlerTable kMirrorTable = {kMirrorHandlers, 1};
inline constexpr HandlerTable kUfmTable = {kUfmHandlers, 1};

} // namespace keltsim::storage
