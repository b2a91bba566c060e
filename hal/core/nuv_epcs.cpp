// NUV_EPCS: SPI commands, sector rewrite, image update and start table of the configuration flash.
#include "nuv_epcs.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "auto_device_lock.h"
#include "model_row.h"
#include "timing.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// --- Per-model facts
// ------------------------------------------------------------------------------

// Where an image type starts: a start address, or a refusal with its text.
constexpr uint32_t kRefused = 0xFFFFFFFF;
constexpr char kInvalidFpgaType[] = "EPCS_UpdateTable: invalid FPGAType!";
constexpr char kInvalidSubType[] = "EPCS_UpdateTable: invalid SubType/FPGAType!";

enum class BitOrder {
    Kept,                  // the image is programmed as it is
    Reversed,              // every byte with its bit order reversed
    ReversedUnlessVariant, // reversed, except on the flash variant (see kFlashVariant)
};

// Start addresses of image types 0, 1, 2 (kRefused: refused) and the text of a refused type.
struct ImageStarts {
    uint32_t start[3];
    const char *refusal;
};
constexpr ImageStarts kTwoImages = {{0x40000, 0x220000, kRefused}, kInvalidFpgaType};
constexpr ImageStarts kOneImage = {{0, kRefused, kRefused}, kInvalidSubType};
constexpr ImageStarts kKelt5Images = {{0x100000, 0, kRefused}, kInvalidFpgaType};

struct EpcsModel {
    NUV::eHardwareType type;
    bool programmerFlag; // register kProgrammerActive marks a programmer at work
    bool startTable;     // the FPGA finds its images through the start table
    bool exitFourByteOnVariant;
    BitOrder bitOrder;
    const ImageStarts *images;
};

// The models with an SPI configuration flash behind their FPGA.
constexpr EpcsModel kModels[] = {
    // type, programmerFlag, startTable, exitFourByteOnVariant, bitOrder, images
    {NUV::HWT_KELT2, true, true, false, BitOrder::Kept, &kTwoImages},
    {NUV::HWT_KELT2_CL, false, true, false, BitOrder::Reversed, &kTwoImages},
    {NUV::HWT_DRC0, false, false, true, BitOrder::ReversedUnlessVariant, &kOneImage},
    {NUV::HWT_PCIE_CL, false, false, false, BitOrder::Reversed, &kOneImage},
    {NUV::HWT_KELT5, false, false, false, BitOrder::Reversed, &kKelt5Images},
    {NUV::HWT_KELT5_CL, false, false, false, BitOrder::Reversed, &kOneImage},
};

const EpcsModel *FindModel(NUV::eHardwareType type) { return FindModelRow(kModels, type); }

// Where an image of the type starts on the model, or kRefused.
uint32_t StartOf(const EpcsModel &model, uint32_t imageType) {
    return imageType < 3 ? model.images->start[imageType] : kRefused;
}

// --- SPI master of the FPGA
// -----------------------------------------------------------------------

constexpr uint32_t kSpiReset = 0x30000000;
constexpr uint32_t kSpiSetup = 0x31000000; // (device ID << 20) | kSpiSetupEnable
constexpr uint32_t kSpiSetupEnable = 0x80000001;
constexpr unsigned kDeviceIdShift = 20;
constexpr uint32_t kSpiCommand = 0x32000000;
constexpr uint32_t kSpiEnd = 0x33000000;
constexpr uint32_t kProgrammerActive = 0x16000000;
constexpr uint32_t kCommandSelect = 1;
constexpr unsigned kDataCountShift = 8; // data word select: ((bytes - 1) << 8) | 1
constexpr uint32_t kMaxDataBytes = 4;
constexpr unsigned kOpcodeShift = 24;
constexpr uint32_t kAddressMask = 0x00FFFFFF;
constexpr uint32_t kSpiTimeoutMs = 100;
constexpr uint32_t kProgrammerSettleUs = 10;
constexpr uint32_t kProgramSettleUs = 10;

// FPGA identification word 0x12000000, select 4: the flash variant.
constexpr uint32_t kFpgaIdRegister = 0x12000000;
constexpr uint32_t kFlashVariantSelect = 4;
constexpr uint32_t kFlashVariant = 11824;

// --- SPI NOR opcodes
// --------------------------------------------------------------------------------

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadData = 0x03;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kSectorErase = 0xD8;
constexpr uint8_t kEnterFourByte = 0xB7;
constexpr uint8_t kExitFourByte = 0xE9;
constexpr uint32_t kWriteInProgress = 0x01;

// A sector erase of a large NOR flash takes up to about three seconds; a flash still busy after
// this long is stuck.
constexpr double kBusyLimitUs = 5000000.0;

// --- Start table (KELT2 family), in its own sector
// ------------------------------------------------

constexpr uint32_t kTableSector = 0x10000;
constexpr uint32_t kTableMarker = 0xABCD1234;
constexpr uint16_t kTableLength = 52;
constexpr size_t kTableMarkerOffset = 0;
constexpr size_t kTableLengthOffset = 4;
constexpr size_t kMainEntryOffset = 28;
constexpr size_t kBackupEntryOffset = 40;

constexpr uint8_t kSectorFill = 0xAB; // buffer fill before a sector read
constexpr uint8_t kVerifyFill = 0xCD; // buffer fill before a read-back
constexpr uint8_t kErased = 0xFF;
constexpr size_t kMessageBytes = 1024;

void Put32(std::vector<uint8_t> &buffer, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t ReverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

[[noreturn]] void ThrowFormatted(const char *format, uint32_t offset, unsigned a, unsigned b) {
    char text[kMessageBytes];
    std::snprintf(text, sizeof text, format, offset, a, b);
    throw std::runtime_error(text);
}

const EpcsModel &ModelOf(ZolDevice *device) {
    const EpcsModel *model = FindModel(device->GetHardwareTypeOfHandle());
    if (model == nullptr)
        throw std::runtime_error("NUV_EPCS: invalid hardware type");
    return *model;
}

} // namespace

NUV_EPCS::NUV_EPCS(ZolDevice *device) : m_pDevice(device) {
    if (device == nullptr)
        throw std::runtime_error("NUV_EPCS::NUV_EPCS(): invalid argument");
    const EpcsModel &model = ModelOf(device);
    AutoDeviceLock lock(m_pDevice, -1);
    m_pDevice->WriteRegister(kSpiReset, 0);
    m_pDevice->WriteRegister(kSpiSetup, (uint32_t{m_pDevice->GetDeviceID()} << kDeviceIdShift) |
                                            kSpiSetupEnable);
    if (model.programmerFlag) {
        m_pDevice->WriteRegister(kProgrammerActive, 1);
        Wait_us(kProgrammerSettleUs);
    }
    try {
        if (ReadStatus() & kWriteInProgress)
            throw std::runtime_error("EPCS: SPI status register is invalid");
        if (model.exitFourByteOnVariant && HasFlashVariant())
            SetFourByteAddressMode(false);
    } catch (...) {
        if (model.programmerFlag) {
            try {
                m_pDevice->WriteRegister(kProgrammerActive, 0);
            } catch (...) {
                // The constructor's own failure is the one to report.
            }
        }
        throw;
    }
}

NUV_EPCS::~NUV_EPCS() {
    try {
        if (FindModel(m_pDevice->GetHardwareTypeOfHandle())->programmerFlag)
            m_pDevice->WriteRegister(kProgrammerActive, 0);
    } catch (...) {
        // Nothing can be done about it here; the next programmer sets the flag again.
    }
}

// --- SPI commands
// -----------------------------------------------------------------------------------

void NUV_EPCS::WriteCommandWord(uint8_t opcode, uint32_t address) {
    m_pDevice->WriteRegister(kSpiCommand, kCommandSelect,
                             (uint32_t{opcode} << kOpcodeShift) | (address & kAddressMask));
}

// A data word of one byte would carry select 1, the select of a command word: the SPI master
// would take it for a new command with the byte as its opcode, so the byte would never be
// programmed (and an erase opcode would be run). No word therefore carries a single byte: five
// remaining bytes go out as three and two (the same bytes on the wire), and a page program of
// one byte sends an erased byte after it, which programming leaves as it was.
void NUV_EPCS::WriteProgramData(const uint8_t *data, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        const uint32_t left = count - done;
        const uint32_t k =
            left == kMaxDataBytes + 1 ? kMaxDataBytes - 1 : std::min(kMaxDataBytes, left);
        uint32_t word = 0;
        for (uint32_t j = 0; j < k; ++j)
            word |= uint32_t{data[done + j]} << (kOpcodeShift - 8 * j);
        uint32_t bytes = k;
        if (bytes == 1) {
            word |= uint32_t{kErased} << (kOpcodeShift - 8);
            bytes = 2;
        }
        m_pDevice->WriteRegister(kSpiCommand, ((bytes - 1) << kDataCountShift) | kCommandSelect,
                                 word);
        done += k;
    }
}

uint32_t NUV_EPCS::EndCommand() {
    return m_pDevice->ReadRegister(kSpiEnd, 0, kSpiTimeoutMs, false) & 0xFF;
}

uint32_t NUV_EPCS::Command(uint8_t opcode, uint32_t address) {
    WriteCommandWord(opcode, address);
    return EndCommand();
}

uint32_t NUV_EPCS::ReadStatus() { return Command(kReadStatus, 0); }

void NUV_EPCS::WaitWhileBusy() {
    const uint64_t start = NUV_TimerCount();
    while (ReadStatus() & kWriteInProgress) {
        if (NUV_TimerGetTime(start) > kBusyLimitUs)
            throw std::runtime_error("NUV_EPCS: SPI flash busy timeout");
    }
}

void NUV_EPCS::WriteEnable() {
    AutoDeviceLock lock(m_pDevice, -1);
    Command(kWriteEnable, 0);
    WaitWhileBusy();
}

void NUV_EPCS::SectorErase(uint32_t address) {
    AutoDeviceLock lock(m_pDevice, -1);
    WriteEnable();
    Command(kSectorErase, address);
    WaitWhileBusy();
}

void NUV_EPCS::SetFourByteAddressMode(bool on) {
    AutoDeviceLock lock(m_pDevice, -1);
    Command(on ? kEnterFourByte : kExitFourByte, 0);
    WaitWhileBusy();
}

bool NUV_EPCS::HasFlashVariant() {
    return m_pDevice->ReadRegister(kFpgaIdRegister, kFlashVariantSelect, kSpiTimeoutMs, false) ==
           kFlashVariant;
}

// --- Reading and programming
// ------------------------------------------------------------------------

void NUV_EPCS::ReadNByte(uint32_t address, uint8_t *dst, uint32_t n) {
    if (dst == nullptr)
        throw std::runtime_error("NUV_EPCS::ReadNByte: invalid arguments");
    AutoDeviceLock lock(m_pDevice, -1);
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(Command(kReadData, address + i));
}

void NUV_EPCS::NUV_EPCS_Write(uint32_t address, const uint8_t *data, uint32_t n) {
    if (address & (kPageSize - 1))
        throw std::runtime_error("NUV_EPCS_Write: Address must Page aligned!");
    if (data == nullptr && n > 0)
        throw std::runtime_error("NUV_EPCS_Write: invalid arguments");
    AutoDeviceLock lock(m_pDevice, -1);
    for (uint32_t done = 0; done < n; done += kPageSize) {
        const uint32_t m = std::min(kPageSize, n - done);
        WriteEnable();
        WriteCommandWord(kPageProgram, address + done);
        Wait_us(kProgramSettleUs);
        WriteProgramData(data + done, m);
        EndCommand();
        WaitWhileBusy();
    }
}

void NUV_EPCS::NUV_EPCS_Write(uint32_t address, const std::vector<uint8_t> &sector) {
    if (sector.size() != kSectorSize)
        throw std::runtime_error("NUV_EPCS_Write: invalid arguments");
    NUV_EPCS_Write(address, sector.data(), kSectorSize);
}

std::vector<uint8_t> NUV_EPCS::ReadSector(uint32_t address) {
    std::vector<uint8_t> sector(kSectorSize, kSectorFill);
    ReadNByte(address, sector.data(), kSectorSize);
    return sector;
}

void NUV_EPCS::RewriteSector(uint32_t address, const std::vector<uint8_t> &content,
                             const char *verifyError) {
    SectorErase(address);
    NUV_EPCS_Write(address, content);
    std::vector<uint8_t> back(kSectorSize, kVerifyFill);
    ReadNByte(address, back.data(), kSectorSize);
    if (back != content)
        throw std::runtime_error(verifyError);
}

void NUV_EPCS::WriteNByte(uint32_t address, const uint8_t *src, uint64_t n) {
    const uint64_t offset = address & (kSectorSize - 1);
    if (src == nullptr || offset + n > kSectorSize)
        throw std::runtime_error("NUV_EPCS::WriteNByte: invalid arguments");
    AutoDeviceLock lock(m_pDevice, -1);
    const uint32_t sectorAddress = address & ~(kSectorSize - 1);
    std::vector<uint8_t> sector = ReadSector(sectorAddress);
    std::copy(src, src + n, sector.begin() + static_cast<ptrdiff_t>(offset));
    RewriteSector(sectorAddress, sector, "NUV_EPCS::WriteNByte: Data verify error");
}

// --- Images
// -------------------------------------------------------------------------------------------

bool NUV_EPCS::ImageStart(NUV::eHardwareType type, uint32_t imageType, uint32_t *start) {
    const EpcsModel *model = FindModel(type);
    const uint32_t found = model != nullptr ? StartOf(*model, imageType) : kRefused;
    if (found == kRefused)
        return false;
    *start = found;
    return true;
}

uint32_t NUV_EPCS::EPCS_UpdateTable(uint32_t imageType, uint32_t length) {
    const EpcsModel &model = ModelOf(m_pDevice);
    AutoDeviceLock lock(m_pDevice, -1);
    std::vector<uint8_t> table;
    if (model.startTable)
        table = ReadSector(kTableSector);
    const uint32_t start = StartOf(model, imageType);
    if (start == kRefused)
        throw std::runtime_error(model.images->refusal);
    if (model.startTable) {
        const size_t entry = imageType == 0 ? kMainEntryOffset : kBackupEntryOffset;
        Put32(table, kTableMarkerOffset, kTableMarker);
        table[kTableLengthOffset] = static_cast<uint8_t>(kTableLength);
        table[kTableLengthOffset + 1] = static_cast<uint8_t>(kTableLength >> 8);
        Put32(table, entry, kTableMarker);
        Put32(table, entry + 4, 0);
        Put32(table, entry + 8, length);
        RewriteSector(kTableSector, table, "EPCS_UpdateTable: Data verify error");
    }
    return start;
}

void NUV_EPCS::NUV_EPCS_Update(uint32_t imageType, const uint8_t *data, uint32_t length) {
    const EpcsModel *model = FindModel(m_pDevice->GetHardwareTypeOfHandle());
    if (model == nullptr)
        throw std::runtime_error("NUV_EPCS_Update: invalid hardware type");
    if (data == nullptr || length == 0)
        throw std::runtime_error("NUV_EPCS_Update: invalid arguments");
    AutoDeviceLock lock(m_pDevice, -1);
    const bool reverse = model->bitOrder == BitOrder::Reversed ||
                         (model->bitOrder == BitOrder::ReversedUnlessVariant && !HasFlashVariant());
    const uint32_t start = EPCS_UpdateTable(imageType, length);

    // Only the sectors the image covers: the one after it holds other data on some models.
    const uint64_t end = uint64_t{start} + length;
    for (uint64_t sector = start; sector < end; sector += kSectorSize)
        SectorErase(static_cast<uint32_t>(sector));

    // The blank check looks at the first sector; the verify below covers the whole image.
    std::vector<uint8_t> back(std::max(length, kSectorSize), kSectorFill);
    ReadNByte(start, back.data(), kSectorSize);
    for (uint32_t i = 0; i < kSectorSize; ++i)
        if (back[i] != kErased)
            ThrowFormatted("Clear Error 0x%X (0x%02X != 0x%02X)", i, back[i], kErased);

    std::vector<uint8_t> programmed(data, data + length);
    if (reverse)
        std::transform(programmed.begin(), programmed.end(), programmed.begin(), ReverseBits);
    NUV_EPCS_Write(start, programmed.data(), length);

    std::fill(back.begin(), back.end(), kSectorFill);
    ReadNByte(start, back.data(), length);
    for (uint32_t i = 0; i < length; ++i)
        if (back[i] != programmed[i])
            ThrowFormatted("Data verify error at address 0x%X (0x%02X != 0x%02X)\n", i, back[i],
                           programmed[i]);
}

} // namespace KELT_HAL
