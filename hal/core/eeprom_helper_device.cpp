// EEPROMHelperDevice: the five storage media of the hardware models behind one byte address.
#include "eeprom_helper_device.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "iic_helper_device.h"
#include "model_row.h"
#include "nuv_epcs.h"
#include "timing.h"
#include "tiva_device.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// --- Per-model facts
// ------------------------------------------------------------------------------

enum class Medium {
    // Each model's medium picks the branch taken in ReadNByte and WriteNByte, and with it the
    // range limit and the transfer helper.
    RegisterMirror,  // EEPROM mirrored in an FPGA register, saved after every write
    ConfigFlash,     // the FPGA's SPI configuration flash
    I2cEeprom,       // serial EEPROM on the full I2C master
    Microcontroller, // the PoE microcontroller's flash
    OnChipFlash,     // the FPGA's on-chip flash
};

// A row of kModels. FindModel looks a row up by hardware type, and callers treat null as a type
// with no storage.
struct StorageModel {
    NUV::eHardwareType type;
    Medium medium;
    const char *lockArea; // named device mutex held across every transfer (index 0)
};

// Only HWT_DRN2 uses the control mutex area; every other listed type shares the EEPROM area. A
// type missing here cannot be read or written.
constexpr StorageModel kModels[] = {
    {NUV::HWT_KELT, Medium::RegisterMirror, kEepromMutexArea},
    {NUV::HWT_KELT2, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_KELT2_CL, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_DRC0, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_PCIE_CL, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_KELT5, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_KELT5_CL, Medium::ConfigFlash, kEepromMutexArea},
    {NUV::HWT_KELT4, Medium::I2cEeprom, kEepromMutexArea},
    {NUV::HWT_KELT2_POETOE, Medium::Microcontroller, kEepromMutexArea},
    {NUV::HWT_PCIE_POETOE, Medium::Microcontroller, kEepromMutexArea},
    {NUV::HWT_KELT5_POETOE, Medium::Microcontroller, kEepromMutexArea},
    {NUV::HWT_DRN2, Medium::OnChipFlash, kControlMutexArea},
};

const StorageModel *FindModel(NUV::eHardwareType type) { return FindModelRow(kModels, type); }

// --- HWT_KELT: the EEPROM mirror in register 0x90000000
// ------------------------------------------- Write (select 1): (address << 8) | byte. Read
// request: select (address << 8) | kMirrorRead, the byte in bits 0-7. Command words drive the save
// into the EEPROM.
constexpr uint32_t kMirrorRegister = 0x90000000;
// Ored into a mirror read's select beside the shifted address. For example, offset 5 gives the
// select 0x10500.
constexpr uint32_t kMirrorRead = 0x10000;
constexpr unsigned kMirrorAddressShift = 8;
// Data addresses stay below 0x100 so that (address << 8) | byte never forms one of the 0x3000x
// command words below.
constexpr uint64_t kMirrorBytes = 0x100; // 8-bit addresses; larger ones reach commands
constexpr uint32_t kMirrorTimeoutMs = 500;
constexpr uint32_t kSaveEnable = 0x30001;
constexpr uint32_t kSaveDisable = 0x30002;
constexpr uint32_t kSaveErase = 0x30003;
constexpr uint32_t kSaveProgram = 0x30004;
constexpr uint32_t kSaveReload = 0x30005;
constexpr uint32_t kSaveStatusLatch = 0x30006;
constexpr uint32_t kSaveStatusSelect = 0x17C00;
constexpr uint32_t kSaveDone = 0x80;
// Each save step polls up to 50 times. An attempt waits 1 ms, reads the status and then waits 100
// ms before the next one, so a step gives up after about 5 s.
constexpr int kSaveAttempts = 50;
constexpr uint32_t kSaveSettleMs = 2;
constexpr uint32_t kSavePollMs = 1;
constexpr uint32_t kSaveRetryMs = 100;
// The save verifies the records kept in this EEPROM: strobe calibration (4 to 11) and the
// serial-number record (0x24 to 0x43).
constexpr uint32_t kSaveVerifyBytes = 0x44;

// --- Configuration flash: 24-bit addresses in the SPI command word
// --------------------------------
constexpr uint64_t kFlashBytes = 0x1000000;

// --- HWT_KELT4: I2C EEPROM
// ------------------------------------------------------------------------
constexpr uint8_t kEepromSlave = 0x50;
// Read and write ends are checked against this, so the single address byte always holds the
// offset.
constexpr uint64_t kEepromBytes = 0x100; // one address byte
constexpr uint32_t kEepromPage = 8;
// That is 50 ms, measured from the end of the page write in WritePage_I2C.
constexpr double kAckPollLimitUs = 50000.0;

// --- PoE boards: the microcontroller's flash
// -------------------------------------------------------
constexpr uint64_t kMcuFlashBytes = 0x100000;
// The microcontroller flash is handled in 16 KiB blocks. A block is loaded into a RAM window at
// kMcuWindow, and offsets inside the block map to kMcuWindow + inBlock.
constexpr uint32_t kMcuBlock = 0x4000;
constexpr uint32_t kMcuWindow = 0x1000;
constexpr uint8_t kMcuLoadBlock = 20;
constexpr uint8_t kMcuProgramBlock = 21;
constexpr uint8_t kMcuEraseBlock = 22;

// --- HWT_DRN2: on-chip flash behind register 0x18000000
// --------------------------------------------- Writes carry a tag in bits 0-15 and a payload in
// bits 16-31.
constexpr uint32_t kUfmRegister = 0x18000000;
// A register write's tag in bits 0-15 tells the register how to use the payload in bits 16-31.
constexpr uint32_t kTagLowerControl = 1;
constexpr uint32_t kTagUpperHalf = 2;
constexpr uint32_t kTagAddress = 3;
constexpr uint32_t kSelectStatus = 0;
// The read that carries the lower half of a word is what programs the word, after kTagUpperHalf
// has sent the upper half.
constexpr uint32_t kSelectProgram = 4; // (lower half << 16) | 4
constexpr uint32_t kSelectReadWord = 6;
constexpr uint32_t kUfmTimeoutMs = 500;
constexpr uint32_t kStatusBusy = 0x3;
constexpr uint32_t kStatusWriteOk = 0x8;
constexpr uint32_t kStatusEraseOk = 0x10;
constexpr unsigned kProtectShift = 23; // bit 23 + s protects sector s
// Clears bits 20-22, the erase-sector field, before the sector number + 1 is ored in.
constexpr uint32_t kEraseSectorMask = 0xFF8FFFFF;
constexpr unsigned kEraseSectorShift = 20; // bits 20-22: s + 1 erases sector s
constexpr uint32_t kAllProtected = 0xFFFFFFFF;
constexpr double kEraseLimitUs = 350000.0;
constexpr double kWriteLimitUs = 350000.0;

// In every row acceptedEnd equals end, so a write may start anywhere inside a sector's kept range.
struct UfmSector {
    uint32_t base;
    uint32_t acceptedEnd; // offsets [base, acceptedEnd) start a write in this sector
    uint32_t end;         // base + kept length
};
// Sector lengths are 0x100, 0x100, 0xE800 and 0x23000, all multiples of 4. The word loop in
// EraseAndProgramOnChipFlash relies on this.
constexpr UfmSector kUfmSectors[] = {
    {0x0000, 0x0100, 0x0100},
    {0x4000, 0x4100, 0x4100},
    {0x8000, 0x16800, 0x16800},
    {0x16800, 0x39800, 0x39800},
};
constexpr unsigned kConfigSector = 3; // written only whole
// Reads are checked only against this end, so they may also cover the gaps between sectors. Writes
// must lie inside one sector.
constexpr uint64_t kUfmBytes = 0x39800;

// Buffers are pre-filled with this value, so bytes a read did not deliver show up in the
// comparisons.
constexpr uint8_t kReadFill = 0xAB;

[[noreturn]] void Throw(const char *text) { throw std::runtime_error(text); }

} // namespace

// A constructor that throws runs no destructor, so the catch frees a ZolDevice already created
// before SetDeviceMutex failed.
EEPROMHelperDevice::EEPROMHelperDevice(NUV::eHardwareType hwType, uint32_t hwIndex)
    : m_pDevice(nullptr), m_HardwareType(hwType), m_HardwareIndex(hwIndex) {
    try {
        InitInstance();
    } catch (...) {
        UnInitInstance();
        throw;
    }
}

EEPROMHelperDevice::~EEPROMHelperDevice() { UnInitInstance(); }

void EEPROMHelperDevice::InitInstance() {
    // Owned by this object and deleted in UnInitInstance. Every transfer goes through it.
    m_pDevice = new ZolDevice(m_HardwareType, m_HardwareIndex);
    const StorageModel *model = FindModel(m_HardwareType);
    // Types with no row still get a mutex, but every later read or write for them throws an
    // invalid hardware type error.
    m_pDevice->SetDeviceMutex(model != nullptr ? model->lockArea : kEepromMutexArea, 0);
}

void EEPROMHelperDevice::UnInitInstance() {
    // Resetting the pointer to null keeps a second UnInitInstance harmless, as happens when a
    // failed constructor is followed by no destructor.
    delete m_pDevice;
    m_pDevice = nullptr;
}

// --- Reading
// ---------------------------------------------------------------------------------------

void EEPROMHelperDevice::ReadNByte(uint32_t offset, uint64_t count, uint8_t *dst) {
    // The lock is taken before the checks, so it covers the whole transfer, including any helper
    // devices created below.
    AutoDeviceLock lock(m_pDevice, -1);
    if (dst == nullptr)
        Throw("EEPROMHelperDevice::ReadNByte(): Invalid pointer!");
    const StorageModel *model = FindModel(m_HardwareType);
    if (model == nullptr)
        Throw("EEPROMHelperDevice::ReadNByte(): Invalid HardwareType!");
    // The sum is taken in 64 bits so it cannot wrap. Offset 0xFFFFFFFF with count 2 gives
    // 0x100000001, which every limit rejects.
    const uint64_t end = uint64_t{offset} + count;
    switch (model->medium) {
    case Medium::RegisterMirror:
        if (end > kMirrorBytes)
            Throw("EEPROMHelperDevice::ReadNByte(): Address out of range!");
        // One register read per byte. The stored byte comes from bits 0-7 of the result.
        for (uint64_t i = 0; i < count; ++i)
            dst[i] = static_cast<uint8_t>(m_pDevice->ReadRegister(
                kMirrorRegister,
                static_cast<uint32_t>((offset + i) << kMirrorAddressShift) | kMirrorRead,
                kMirrorTimeoutMs, false));
        break;
    case Medium::ConfigFlash:
        if (end > kFlashBytes)
            Throw("EEPROMHelperDevice::ReadNByte(): Address out of range!");
        // The 0x1000000 end check bounds count, so narrowing it to 32 bits loses nothing.
        NUV_EPCS(m_pDevice).ReadNByte(offset, dst, static_cast<uint32_t>(count));
        break;
    case Medium::I2cEeprom: {
        if (end > kEepromBytes)
            Throw("EEPROMHelperDevice::ReadNByte(): Address out of range!");
        // A zero-length read returns before any I2C helper is created.
        if (count == 0)
            break;
        IICHelperDevice i2c(IICHelperDevice::FullFPGA, 0, m_HardwareType, m_HardwareIndex);
        const uint8_t address = static_cast<uint8_t>(offset);
        // A one-byte write sets the EEPROM's address pointer, and the following read returns count
        // bytes starting there.
        i2c.WriteNByte(kEepromSlave, 1, &address, 0);
        i2c.ReadNByte(kEepromSlave, count, dst, 0);
        break;
    }
    case Medium::Microcontroller:
        if (end > kMcuFlashBytes)
            Throw("EEPROMHelperDevice::ReadNByte(): Address out of range!");
        ReadMicrocontroller(offset, count, dst);
        break;
    case Medium::OnChipFlash:
        if (end > kUfmBytes)
            Throw("EEPROMHelperDevice::ReadNByte(): Address out of range!");
        ReadOnChipFlash(offset, count, dst);
        break;
    }
}

// Loads each 16 KiB block that the range touches, then copies out just the requested part. For
// example, offset 0x3FF0 with count 0x20 reads 0x10 bytes from window offset 0x4FF0 of block 0,
// then 0x10 bytes from window offset 0x1000 of block 0x4000.
void EEPROMHelperDevice::ReadMicrocontroller(uint32_t offset, uint64_t count, uint8_t *dst) {
    if (count == 0)
        return;
    TivaDevice tiva(m_HardwareType, m_HardwareIndex);
    while (count > 0) {
        const uint32_t inBlock = offset & (kMcuBlock - 1);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kMcuBlock - inBlock));
        tiva.DoCommand(kMcuLoadBlock, offset & ~(kMcuBlock - 1));
        tiva.ReadMem(kMcuWindow + inBlock, dst, n, false);
        offset += n;
        dst += n;
        count -= n;
    }
}

void EEPROMHelperDevice::ReadOnChipFlash(uint32_t offset, uint64_t count, uint8_t *dst) {
    // The word address is written only once, so the loop relies on each kSelectReadWord read
    // moving on to the next word.
    m_pDevice->WriteRegister(kUfmRegister, ((offset / 4) << 16) | kTagAddress);
    // Words are split little-endian. Offset 6 starts at word 1, skips its bytes 0 and 1, and takes
    // bits 16-23 and then bits 24-31.
    uint32_t skip = offset & 3;
    while (count > 0) {
        const uint32_t word =
            m_pDevice->ReadRegister(kUfmRegister, kSelectReadWord, kUfmTimeoutMs, false);
        for (uint32_t b = skip; b < 4 && count > 0; ++b, --count)
            *dst++ = static_cast<uint8_t>(word >> (8 * b));
        skip = 0;
    }
}

// --- Writing
// ---------------------------------------------------------------------------------------

void EEPROMHelperDevice::WriteNByte(uint32_t offset, uint64_t count, const uint8_t *src) {
    AutoDeviceLock lock(m_pDevice, -1);
    if (src == nullptr)
        Throw("EEPROMHelperDevice::WriteNByte(): invalid pointer");
    const StorageModel *model = FindModel(m_HardwareType);
    if (model == nullptr)
        Throw("EEPROMHelperDevice::WriteNByte(): Invalid HardwareType");
    const uint64_t end = uint64_t{offset} + count;
    switch (model->medium) {
    case Medium::RegisterMirror:
        if (end > kMirrorBytes)
            Throw("EEPROMHelperDevice::WriteNByte(): Address out of range!");
        // Each write puts the byte in bits 0-7 under its address. SaveDPRam then commits the
        // mirror and checks it, so this branch returns before the read-back at the end.
        for (uint64_t i = 0; i < count; ++i)
            m_pDevice->WriteRegister(kMirrorRegister,
                                     static_cast<uint32_t>((offset + i) << kMirrorAddressShift) |
                                         src[i]);
        SaveDPRam(m_pDevice);
        return;
    case Medium::ConfigFlash:
        if (end > kFlashBytes)
            Throw("EEPROMHelperDevice::WriteNByte(): Address out of range!");
        // The configuration flash branch also returns before the read-back.
        NUV_EPCS(m_pDevice).WriteNByte(offset, src, count);
        return;
    case Medium::I2cEeprom: {
        if (end > kEepromBytes)
            Throw("EEPROMHelperDevice::WriteNByte(): Address out of range!");
        IICHelperDevice i2c(IICHelperDevice::FullFPGA, 0, m_HardwareType, m_HardwareIndex);
        // Splits the write at 8-byte page boundaries. For example, offset 5 with count 10 writes
        // bytes 5-7 (b = 5, n = 8 - 5 = 3), then 7 bytes starting at 8.
        for (uint64_t done = 0; done < count;) {
            const uint32_t b = (offset + done) & (kEepromPage - 1);
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(count - done + b, kEepromPage) - b);
            WritePage_I2C(&i2c, src + done, static_cast<uint32_t>(offset + done), n);
            done += n;
        }
        break;
    }
    case Medium::Microcontroller:
        if (end > kMcuFlashBytes)
            Throw("EEPROMHelperDevice::WriteNByte(): Address out of range!");
        WriteMicrocontroller(offset, count, src);
        break;
    case Medium::OnChipFlash:
        // No range check here: WriteOnChipFlash checks the range against the sector that the
        // offset falls in.
        WriteOnChipFlash(offset, count, src);
        break;
    }
    // The media without a verify step of their own are read back.
    std::vector<uint8_t> back(count, kReadFill);
    ReadNByte(offset, count, back.data());
    // Reached by the I2C EEPROM, microcontroller and on-chip flash branches. A zero count always
    // passes.
    if (!std::equal(back.begin(), back.end(), src))
        Throw("EEPROMHelperDevice::WriteNByte(): Data verification failed!");
}

void EEPROMHelperDevice::WriteMicrocontroller(uint32_t offset, uint64_t count, const uint8_t *src) {
    if (count == 0)
        return;
    TivaDevice tiva(m_HardwareType, m_HardwareIndex);
    while (count > 0) {
        const uint32_t inBlock = offset & (kMcuBlock - 1);
        const uint32_t block = offset & ~(kMcuBlock - 1);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kMcuBlock - inBlock));
        // A partial block is loaded first, so the bytes outside [offset, offset + n) are
        // programmed back unchanged. A whole block is fully overwritten and skips the load.
        if (n < kMcuBlock)
            tiva.DoCommand(kMcuLoadBlock, block);
        tiva.WriteMem(kMcuWindow + inBlock, src, n);
        tiva.DoCommand(kMcuEraseBlock, offset);
        // Programs the whole block from the window, old bytes and new bytes together.
        tiva.DoCommand(kMcuProgramBlock, block);
        offset += n;
        src += n;
        count -= n;
    }
}

void EEPROMHelperDevice::WriteOnChipFlash(uint32_t offset, uint64_t count, const uint8_t *src) {
    unsigned s = 0;
    // Finds the sector where the write starts. For example, offset 0x4010 falls in sector 1.
    while (s < 4 && !(offset >= kUfmSectors[s].base && offset < kUfmSectors[s].acceptedEnd))
        ++s;
    if (s == 4)
        Throw("EEPROMHelperDevice::WriteNByte(): Flash address is invalid");
    const UfmSector &sector = kUfmSectors[s];
    if (uint64_t{offset} + count > sector.end)
        Throw("EEPROMHelperDevice::WriteNByte(): Sector data size is too large");
    std::vector<uint8_t> buffer;
    uint32_t first = sector.base;
    if (s == kConfigSector) {
        if (offset != sector.base || count != sector.end - sector.base)
            Throw("EEPROMHelperDevice::WriteNByte(): Arguments for CFM sector are invalid");
        buffer.assign(src, src + count);
    } else {
        // For the other sectors the whole sector is read and patched. Offset 0x4010 with count
        // 0x20 reads 0x100 bytes from 0x4000 and overwrites buffer[0x10..0x2F], so the erase keeps
        // the rest.
        buffer.assign(sector.end - sector.base, kReadFill);
        ReadOnChipFlash(sector.base, buffer.size(), buffer.data());
        std::copy(src, src + count, buffer.begin() + (offset - sector.base));
    }
    // Checked before any protect bit is cleared, so a busy flash is left protected and untouched.
    if (UFM_ReadStatus() & kStatusBusy)
        Throw("EEPROMHelperDevice::WriteNByte(): Flash is not IDLE");
    try {
        EraseAndProgramOnChipFlash(s, first, buffer.data(), static_cast<uint32_t>(buffer.size()));
    } catch (...) {
        // The sector must not stay writable, whatever state the failure left it in.
        try {
            // The throw below must be the original failure, so a second failure here is swallowed.
            UFM_WriteControl(kAllProtected);
        } catch (...) {
            // The original failure is the one to report.
        }
        throw;
    }
    // After a successful write every sector is protected again.
    UFM_WriteControl(kAllProtected);
}

void EEPROMHelperDevice::WaitOnChipFlashIdle(double limitUs, const char *timeoutText) {
    const uint64_t start = NUV_TimerCount();
    // Polls with no delay until both busy bits clear or more than limitUs has passed since start.
    while (UFM_ReadStatus() & kStatusBusy) {
        if (NUV_TimerGetTime(start) > limitUs)
            Throw(timeoutText);
    }
}

void EEPROMHelperDevice::EraseAndProgramOnChipFlash(unsigned sector, uint32_t first,
                                                    const uint8_t *bytes, uint32_t length) {
    // Clears only the sector's protect bit. For sector 1 this gives ~(1 << 24) = 0xFEFFFFFF.
    const uint32_t mask = ~(1u << (kProtectShift + sector));
    UFM_WriteControl(mask);
    // For sector 1: 0xFEFFFFFF & 0xFF8FFFFF = 0xFE8FFFFF, ored with 2 << 20, gives 0xFE8FFFFF |
    // 0x00200000 = 0xFEAFFFFF.
    UFM_WriteControl((mask & kEraseSectorMask) | ((sector + 1) << kEraseSectorShift));
    WaitOnChipFlashIdle(kEraseLimitUs, "EEPROMHelperDevice::WriteNByte(): Flash erase timeout");
    // The erase-OK bit is read only after busy clears. Without it set, nothing is programmed.
    if (!(UFM_ReadStatus() & kStatusEraseOk))
        Throw("EEPROMHelperDevice::WriteNByte(): Flash erase failed");

    // Sets the starting word address once; each following program step goes to the next word.
    m_pDevice->WriteRegister(kUfmRegister, ((first / 4) << 16) | kTagAddress);
    for (uint32_t i = 0; i < length; i += 4) {
        // Assembled little-endian to match ReadOnChipFlash. The sector lengths keep bytes[i + 3]
        // inside the buffer.
        const uint32_t w = uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                           uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24;
        m_pDevice->WriteRegister(kUfmRegister, (w & 0xFFFF0000) | kTagUpperHalf);
        m_pDevice->ReadRegister(kUfmRegister, ((w & 0xFFFF) << 16) | kSelectProgram, kUfmTimeoutMs,
                                false);
    }
    WaitOnChipFlashIdle(kWriteLimitUs, "EEPROMHelperDevice::WriteNByte(): Flash write timeout");
    if (!(UFM_ReadStatus() & kStatusWriteOk))
        Throw("EEPROMHelperDevice::WriteNByte(): Flash write failed");
}

uint32_t EEPROMHelperDevice::UFM_ReadStatus() {
    return m_pDevice->ReadRegister(kUfmRegister, kSelectStatus, kUfmTimeoutMs, false);
}

void EEPROMHelperDevice::UFM_WriteControl(uint32_t value) {
    AutoDeviceLock lock(m_pDevice, -1);
    // Sends the control value in two writes: the upper half is tagged 2, then value << 16 moves
    // the lower half into the payload, tagged 1.
    m_pDevice->WriteRegister(kUfmRegister, (value & 0xFFFF0000) | kTagUpperHalf);
    m_pDevice->WriteRegister(kUfmRegister, (value << 16) | kTagLowerControl);
}

// --- HWT_KELT save
// ---------------------------------------------------------------------------------

void EEPROMHelperDevice::SaveDPRam(ZolDevice *device) {
    // Static helper: it works on the device passed in, not on m_pDevice.
    if (device == nullptr)
        Throw("EEPROMHelperDevice::SaveDPRam(): Invalid argument!");
    AutoDeviceLock lock(device, -1);
    // Reads the first kSaveVerifyBytes mirror bytes with the same select encoding as ReadNByte.
    auto readMirror = [device](std::vector<uint8_t> &bytes) {
        for (uint32_t a = 0; a < bytes.size(); ++a)
            bytes[a] = static_cast<uint8_t>(
                device->ReadRegister(kMirrorRegister, (a << kMirrorAddressShift) | kMirrorRead,
                                     kMirrorTimeoutMs, false));
    };
    // Waits for the step just started; false after every attempt went by without it.
    auto waitDone = [device]() {
        for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
            Wait_ms(kSavePollMs);
            // Writing the latch command comes before each status read, so the status returned is
            // the latched one.
            device->WriteRegister(kMirrorRegister, kSaveStatusLatch);
            if (device->ReadRegister(kMirrorRegister, kSaveStatusSelect, kMirrorTimeoutMs, false) &
                kSaveDone)
                return true;
            Wait_ms(kSaveRetryMs);
        }
        return false;
    };
    auto fail = [device](const char *text) {
        // The save is switched off before the throw, so a failed step never leaves it enabled.
        device->WriteRegister(kMirrorRegister, kSaveDisable);
        Wait_ms(kSaveSettleMs);
        Throw(text);
    };

    // This snapshot is taken before the save. After the reload, the mirror must match it byte for
    // byte, for all 0x44 bytes.
    std::vector<uint8_t> before(kSaveVerifyBytes);
    readMirror(before);
    device->WriteRegister(kMirrorRegister, kSaveEnable);
    Wait_ms(kSaveSettleMs);
    device->WriteRegister(kMirrorRegister, kSaveErase);
    if (!waitDone())
        fail("EEPROMHelperDevice::SaveDPRam(): can't clear FPGA EEPROM!");
    device->WriteRegister(kMirrorRegister, kSaveProgram);
    if (!waitDone())
        fail("EEPROMHelperDevice::SaveDPRam(): can't program FPGA EEPROM!");
    device->WriteRegister(kMirrorRegister, kSaveDisable);
    Wait_ms(kSaveSettleMs);
    // Reloads the mirror from the EEPROM, so the read that follows shows what was really stored.
    device->WriteRegister(kMirrorRegister, kSaveReload);
    std::vector<uint8_t> after(kSaveVerifyBytes);
    readMirror(after);
    if (after != before)
        Throw("EEPROMHelperDevice::SaveDPRam(): can't verify failed! FPGA EEPROM!");
}

// --- HWT_KELT4 page write
// --------------------------------------------------------------------------

void EEPROMHelperDevice::WritePage_I2C(IICHelperDevice *i2c, const uint8_t *data, uint32_t address,
                                       uint32_t count) {
    if (i2c == nullptr)
        Throw("EEPROMHelperDevice::WritePage_I2C(): Invalid argument!");
    if (count > kEepromPage)
        Throw("EEPROMHelperDevice::WritePage_I2C> To many data!");
    // The first frame byte is the EEPROM address and up to 8 data bytes follow, so count + 1 bytes
    // go out.
    uint8_t frame[kEepromPage + 1];
    frame[0] = static_cast<uint8_t>(address);
    std::copy(data, data + count, frame + 1);
    i2c->WriteNByte(kEepromSlave, count + 1, frame, 0);
    // The EEPROM ignores its address while the write cycle runs.
    const uint64_t start = NUV_TimerCount();
    for (;;) {
        bool acknowledged = true;
        const uint8_t zero = 0;
        try {
            // A one-byte write is used as the probe: it throws while the EEPROM is still busy and
            // succeeds once the device answers.
            i2c->WriteNByte(kEepromSlave, 1, &zero, 0);
        } catch (const std::exception &) {
            acknowledged = false;
        }
        // The time limit is checked before the result, so a probe that succeeds only after 50 ms
        // still ends in the timeout error.
        if (NUV_TimerGetTime(start) >= kAckPollLimitUs)
            Throw("EEPROMHelperDevice::WritePage_I2C(): TimeOut!");
        if (acknowledged)
            return;
    }
}

} // namespace KELT_HAL
