// NUV_EPCS: the programmer of the SPI configuration flash behind the controller FPGA.
#pragma once

#include <cstdint>
#include <vector>

#include "NUV_Interface.h"

namespace KELT_HAL {

class ZolDevice;

// Drives the SPI NOR flash from which the FPGA loads its configuration, through the FPGA's SPI
// master: single-byte reads, page programming, 64 KB sector erase and rewrite, the whole-image
// update of the service unit and, on the KELT2 family, the start table that tells the FPGA where
// its main and backup images lie.
//
// An SPI command is one command word (opcode in bits 24-31, 24-bit address in bits 0-23), two
// to four bytes per data word (a word of one byte has the command word's select), and the read
// that releases chip select and answers the last byte received. Every public operation holds the
// handle's device mutex for its whole run, so the commands of one operation never interleave
// with another user's; callers that need several operations to stay together (read-modify-write
// of the storage) hold it around them.
//
// Every write is read back. Busy waits are bounded: a flash that stays busy fails with
// "NUV_EPCS: SPI flash busy timeout" instead of holding the device mutex for ever.
//
// The object borrows the caller's handle; it lives for one operation. Not thread-safe itself
// (one object per operation), but any number of objects may work on one handle.
class NUV_EPCS {
public:
    static constexpr uint32_t kSectorSize = 0x10000;
    static constexpr uint32_t kPageSize = 0x100;

    // Checks the hardware type of device and prepares the SPI master. Throws std::runtime_error
    // "NUV_EPCS::NUV_EPCS(): invalid argument" for a null device, "NUV_EPCS: invalid hardware
    // type" for a model without configuration flash, "EPCS: SPI status register is invalid"
    // when the flash reports a write in progress, and the handle's failures.
    explicit NUV_EPCS(ZolDevice *device);
    // KELT2: tells the FPGA that no programmer is active any more. Never throws.
    ~NUV_EPCS();
    NUV_EPCS(const NUV_EPCS &) = delete;
    NUV_EPCS &operator=(const NUV_EPCS &) = delete;

    // Reads n bytes at address into dst, one read command per byte. Throws
    // "NUV_EPCS::ReadNByte: invalid arguments" for a null dst.
    void ReadNByte(uint32_t address, uint8_t *dst, uint32_t n);
    // Rewrites n bytes at address inside one 64 KB sector: read, modify, erase, program, verify.
    // Throws "NUV_EPCS::WriteNByte: invalid arguments" (null src, a range that leaves the
    // sector) and "NUV_EPCS::WriteNByte: Data verify error".
    void WriteNByte(uint32_t address, const uint8_t *src, uint64_t n);
    // Page-programs n bytes at a page-aligned address of erased flash. Throws
    // "NUV_EPCS_Write: Address must Page aligned!" before any command.
    void NUV_EPCS_Write(uint32_t address, const uint8_t *data, uint32_t n);
    // Programs one whole sector's worth (65536 bytes) at address.
    void NUV_EPCS_Write(uint32_t address, const std::vector<uint8_t> &sector);
    // Writes a whole FPGA image of the given type (0 first FPGA main, 1 first FPGA backup, 2
    // second FPGA main): start table, erase of the sectors the image covers, blank check,
    // optional bit reversal, program, verify of the whole image.
    void NUV_EPCS_Update(uint32_t imageType, const uint8_t *data, uint32_t length);
    // The start address of an image of the type on a model, without any request; false for a
    // model without configuration flash or a type it refuses (EPCS_UpdateTable throws then).
    static bool ImageStart(NUV::eHardwareType type, uint32_t imageType, uint32_t *start);
    // The start address of an image of the type; on the KELT2 family also rewrites (and reads
    // back) the start table.
    uint32_t EPCS_UpdateTable(uint32_t imageType, uint32_t length);

    void WriteEnable();
    void SectorErase(uint32_t address);
    void SetFourByteAddressMode(bool on);

private:
    // One SPI command without data: command word, end; the last byte received.
    uint32_t Command(uint8_t opcode, uint32_t address);
    void WriteCommandWord(uint8_t opcode, uint32_t address);
    // The data words of a page program (count bytes, at most one page).
    void WriteProgramData(const uint8_t *data, uint32_t count);
    uint32_t EndCommand();
    uint32_t ReadStatus();
    void WaitWhileBusy();
    // Erases the sector at address, programs content (one sector) and reads it back; a
    // difference throws verifyError.
    void RewriteSector(uint32_t address, const std::vector<uint8_t> &content,
                       const char *verifyError);
    std::vector<uint8_t> ReadSector(uint32_t address);
    bool HasFlashVariant();

    ZolDevice *m_pDevice; // borrowed
};

} // namespace KELT_HAL
