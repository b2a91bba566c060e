// KeltService: per-model service functions on registers, storage and the I2C fan controller.
#include "kelt_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "eeprom_helper_device.h"
#include "hal_device_constructors.h"
#include "iic_helper_device.h"
#include "kelt_strobe.h"
#include "model_row.h"
#include "nuv_epcs.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// Serial-number record: text in bytes 0-14, byte 15 always 0, checksum (sum of bytes 0-30) in 31.
constexpr size_t kRecordBytes = 32;
// Only the first four bytes are compared with the model's prefix. Byte 15 is forced to NUL on
// write, and byte 31 holds the checksum.
constexpr size_t kPrefixBytes = 4;
constexpr size_t kTextTerminator = 15;
constexpr size_t kChecksumByte = 31;

// Watchdog: control word mode bits | (100 ms steps - 1); fired flag in the status word.
constexpr uint32_t kWatchdogControl = 0x19000000;
// The control word is a mode value ORed with the step count minus one. The fired flag is bit 5 of
// the status word, read with select 8.
constexpr uint32_t kWatchdogStatus = 0x12000000;
constexpr uint32_t kWatchdogStatusSelect = 8;
constexpr uint32_t kWatchdogFiredBit = 1u << 5;
constexpr uint32_t kRebootEnable = 0xE0000000;
constexpr uint32_t kRebootDisable = 0x60000000;
constexpr uint32_t kMultiplexerEnable = 0xF0000000;
constexpr uint32_t kMultiplexerDisable = 0x70000000;
constexpr uint32_t kWatchdogRetrigger = 0x20000000;
// Timeouts above 50000 ms are clamped, which gives at most 500 steps, written as 499.
constexpr unsigned kWatchdogMaxMs = 50000;
constexpr unsigned kWatchdogStepMs = 100;
constexpr uint32_t kRegisterTimeoutMs = 100;

// Temperature sensors: two 16-bit values per word of 0x14000000, select 4 << (sensor / 2); the
// value is 1/256 degrees, bit 2 flags an I2C error. HWT_KELT's fan target shares the register.
constexpr uint32_t kTemperatureRegister = 0x14000000;
constexpr uint32_t kTemperatureErrorBit = 1u << 2;
// SetFanTargetTemperature writes the target shifted left by five, ORed with the enable bit; for
// example, 45 gives (45 << 5) | 0x10 = 0x5B0.
constexpr uint32_t kFanTargetRegister = 0x14000000;
constexpr unsigned kFanTargetMax = 50;
constexpr unsigned kFanTargetDefault = 45;
constexpr uint32_t kFanTargetShift = 5;
constexpr uint32_t kFanTargetEnable = 0x10;

// Fan controller on the full I2C master: register 16 + 2 * channel holds an 11-bit period.
constexpr uint8_t kFanController = 0x28;
constexpr uint8_t kFanSpeedRegister = 16;
constexpr unsigned kFanCount = 3;
// All 11 period bits set, like a period of 0, reads as a speed of 0.
constexpr uint32_t kFanPeriodInvalid = 2047;
constexpr uint32_t kFanSpeedDividend = 983040;

// Firmware.
constexpr uint32_t kDefaultMinFirmware = 0x1000;
constexpr uint32_t kDefaultMaxFirmware = 0x1000000;
// A tag of all 0xFF bytes is accepted as well as the model's own tag.
constexpr uint32_t kErasedTag = 0xFFFFFFFF;
constexpr uint32_t kFlashVariantRegister = 0x12000000;
constexpr uint32_t kFlashVariantSelect = 4;
// When the flash variant register reads this value, DRC0's size limit is raised to
// maxFirmwareLargeFlash.
constexpr uint32_t kLargeFlashVariant = 11824;
constexpr uint32_t kConfigSectorOffset = 0x16800; // HWT_DRN2's on-chip configuration sector
// Microcontroller images are limited to 0x20000 bytes, whatever the model's maximum firmware size.
constexpr uint64_t kMaxMicrocontrollerImage = 0x20000;
constexpr uint64_t kFlashSector = NUV_EPCS::kSectorSize;

// FirmwareUpdate switches on this value to choose the storage and the checks an image goes
// through.
enum class FirmwarePath : uint8_t {
    FlashProgrammer,        // the FPGA's configuration flash
    Microcontroller,        // the PoE microcontroller's file store
    MicrocontrollerRestart, // the same, then the microcontroller restarts
    OnChipFlash,            // the FPGA's on-chip configuration sector
    Kelt4,                  // served through the DRC0 entity only
};

// These are compared with "greater than", like the other FPGA thresholds.
constexpr uint32_t kMuxWatchdogFrom = 1000036;
constexpr uint32_t kDrn2MuxWatchdogFrom = 1000068;
constexpr uint32_t kKelt4FansFrom = 1000038;

} // namespace

// Everything a model's service unit needs. Serial prefix null: no serial number. Watchdog types:
// REBOOT when reboot is set; MULTIPLEXER when the FPGA version number is above muxAfterFpga
// (0: never). Fans: the I2C fan controller when the FPGA version number is above fansAfterFpga
// (0: none).
struct KeltServiceModel {
    NUV::eHardwareType type;
    const char *serialPrefix;
    // The storage offset where the 32-byte record is read and written.
    uint32_t serialOffset;
    // The size limits are inclusive byte counts, checked before any path-specific test.
    uint32_t minFirmware;
    uint32_t maxFirmware;
    uint32_t maxFirmwareLargeFlash; // with the large flash variant (DRC0); 0: no variant
    FirmwarePath firmwarePath;
    uint32_t firmwareTag; // last four bytes of an FPGA image; 0: no check
    uint32_t temperatureSensors;
    bool reboot;
    uint32_t muxAfterFpga;
    uint32_t fansAfterFpga;
    bool fanTarget;
};

namespace {

using P = FirmwarePath;
// Rows with a null prefix (HWT_KELT5_POETOE and HWT_KELT5_CL) have no serial number. The FPGA
// version is read only for rows with a non-zero watchdog or fan threshold.
constexpr KeltServiceModel kModels[] = {
    {NUV::HWT_KELT, "KELT", 0x24, 0x1000, 0x40000, 0, P::FlashProgrammer, 0, 4, true,
     kMuxWatchdogFrom, 0, true},
    {NUV::HWT_KELT2, "KELT", 0x24, 0x1000, 0x100000, 0, P::FlashProgrammer, 0, 1, true,
     kMuxWatchdogFrom, 0, false},
    {NUV::HWT_KELT2_CL, "CL00", 0x24, 0x1000, 0x1E0000, 0, P::FlashProgrammer, 0, 0, false, 0, 0,
     false},
    {NUV::HWT_KELT2_POETOE, "NIC0", 0x8024, 0x1000, 0x1000000, 0, P::Microcontroller, 0, 0, false,
     0, 0, false},
    {NUV::HWT_DRC0, "DRC0", 0x100064, 400000, 0x100000, 0x800000, P::FlashProgrammer, 1129, 0,
     false, 0, 0, false},
    {NUV::HWT_KELT4, "KELT", 0x64, 0x1000, 0x1000000, 0, P::Kelt4, 0, 1, true, kMuxWatchdogFrom,
     kKelt4FansFrom, false},
    {NUV::HWT_PCIE_CL, "CL01", 0x7F0000, 0x1000, 0x400000, 0, P::FlashProgrammer, 0, 0, false, 0, 0,
     false},
    {NUV::HWT_PCIE_POETOE, "NIC1", 0x8024, 0x1000, 0x1000000, 0, P::MicrocontrollerRestart, 0, 0,
     false, 0, 0, false},
    {NUV::HWT_KELT5, "KELT", 0x200024, 300000, 0x100000, 0, P::FlashProgrammer, 1162, 1, true,
     kMuxWatchdogFrom, 0, false},
    {NUV::HWT_KELT5_POETOE, nullptr, 0, 0x1000, 0x1000000, 0, P::MicrocontrollerRestart, 0, 0,
     false, 0, 0, false},
    {NUV::HWT_KELT5_CL, nullptr, 0, 0x1000, 0x400000, 0, P::FlashProgrammer, 0, 0, true,
     kMuxWatchdogFrom, 0, false},
    {NUV::HWT_DRN2, "DRN2", 0x4024, 0x1000, 0x1000000, 0, P::OnChipFlash, 0, 0, false,
     kDrn2MuxWatchdogFrom, 0, false},
};

// The sum is truncated to eight bits; for example, bytes that add up to 300 give a checksum of 44.
uint8_t RecordChecksum(const uint8_t *record) {
    unsigned sum = 0;
    for (size_t i = 0; i < kChecksumByte; ++i)
        sum += record[i];
    return static_cast<uint8_t>(sum);
}

// An image of nothing but erased (0xFF) or zero bytes would leave a board that cannot load its
// FPGA: refused before anything is erased.
void RefuseBlankImage(const unsigned char *data, uint64_t length) {
    // An empty range would count as blank. FirmwareUpdate's minimum-size check keeps such a length
    // from reaching this test.
    const auto blank = [&](unsigned char fill) {
        return std::all_of(data, data + length, [fill](unsigned char b) { return b == fill; });
    };
    if (blank(0xFF) || blank(0x00))
        throw std::runtime_error("KeltService::FirmwareUpdate(): Firmware image is blank");
}

// An update erases every configuration-flash sector its image touches. A sector that also holds
// the serial-number record or the strobe calibration would lose them, and their next write would
// land inside the image: such an image is refused before anything is erased, with what it would
// overwrite.
void RefuseImageOverStoredRecords(const KeltServiceModel &model, uint32_t imageType,
                                  uint64_t length) {
    uint32_t start = 0;
    // A type with no known start address is left to the programmer, which rejects it itself.
    if (!NUV_EPCS::ImageStart(model.type, imageType, &start))
        return; // the programmer refuses the type with its own text
    // The start is rounded down and the end up to whole sectors, so an image that ends one byte
    // into a sector erases that entire sector.
    const auto sectorDown = [](uint64_t a) { return a / kFlashSector * kFlashSector; };
    const auto sectorUp = [](uint64_t a) {
        return (a + kFlashSector - 1) / kFlashSector * kFlashSector;
    };
    const uint64_t erasedFrom = sectorDown(start);
    const uint64_t erasedEnd = sectorUp(uint64_t{start} + length);
    // The ranges are half-open and are widened to whole sectors before the overlap test.
    const auto erased = [&](uint64_t first, uint64_t end) {
        return sectorDown(first) < erasedEnd && sectorUp(end) > erasedFrom;
    };
    std::string what;
    char part[80];
    // The serial record is checked only on models that have one.
    if (model.serialPrefix != nullptr &&
        erased(model.serialOffset, uint64_t{model.serialOffset} + kRecordBytes)) {
        std::snprintf(part, sizeof part, "the serial number at 0x%X", model.serialOffset);
        what = part;
    }
    uint32_t first = 0, end = 0;
    // Only models that report a strobe calibration range have it checked.
    if (StrobeCalibrationRange(model.type, &first, &end) && erased(first, end)) {
        // When both would be overwritten, the two descriptions are joined with " and ".
        std::snprintf(part, sizeof part, "%sthe strobe calibration at 0x%X",
                      what.empty() ? "" : " and ", first);
        what += part;
    }
    if (what.empty())
        return;
    char range[80];
    // erasedEnd is exclusive, so one is subtracted to report the last byte erased.
    std::snprintf(range, sizeof range, " (its sectors span 0x%llX to 0x%llX)",
                  static_cast<unsigned long long>(erasedFrom),
                  static_cast<unsigned long long>(erasedEnd - 1));
    throw std::runtime_error("KeltService::FirmwareUpdate(): Firmware image would overwrite " +
                             what + range);
}

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_SERVICE, ConstructHALDevice<KeltService>);

} // namespace

KeltService::KeltService(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                         unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_SERVICE, instanceFlag);
    SetDeviceMutex(kControlMutexArea, 0);
    // An unknown model throws only after the handle is opened and the mutex is set.
    model_ = FindModelRow(kModels, hwType);
    if (model_ == nullptr)
        throw std::runtime_error("KeltService::KeltService(): Invalid hardware type");

    m_bSerialNumberSupported = model_->serialPrefix != nullptr;
    m_pSerialPrefix = model_->serialPrefix;
    m_SerialNumberOffset = model_->serialOffset;
    m_MinFirmwareSize = model_->minFirmware;
    m_MaxFirmwareSize = model_->maxFirmware;
    m_FirmwareTag = model_->firmwareTag;
    m_NumberOfTemperatureSensors = model_->temperatureSensors;
    m_WatchdogControlRegister = kWatchdogControl;
    m_WatchdogStatusRegister = kWatchdogStatus;
    m_bRebootModeSupported = model_->reboot;

    if (model_->muxAfterFpga != 0 || model_->fansAfterFpga != 0) {
        VersionInformation fpga;
        GetFPGAVersionInformation(&fpga);
        m_bMultiplexerModeSupported =
            model_->muxAfterFpga != 0 && fpga.versionnumber > model_->muxAfterFpga;
        if (model_->fansAfterFpga != 0 && fpga.versionnumber > model_->fansAfterFpga) {
            try {
                // One zero byte is written to the controller's address as a probe. Any exception
                // from opening the master or from the write leaves the unit with no fans.
                IICHelperDevice i2c(IICHelperDevice::FullFPGA, 0, hwType, hwIndex);
                const uint8_t probe = 0;
                i2c.WriteNByte(kFanController, 1, &probe, 0);
                m_NumberOfFans = kFanCount;
            } catch (const std::exception &) {
                m_NumberOfFans = 0; // no fan controller answers
            }
        }
    }
    // Only rows with a large-flash maximum (DRC0 in the table) pay for this register read.
    if (model_->maxFirmwareLargeFlash != 0 &&
        ReadRegister(kFlashVariantRegister, kFlashVariantSelect, kRegisterTimeoutMs, false) ==
            kLargeFlashVariant)
        m_MaxFirmwareSize = model_->maxFirmwareLargeFlash;
}

KeltService::~KeltService() = default;

void KeltService::Reset() {
    // Reset sets the fan target only on HWT_KELT. It disables the watchdog with a 1000 ms timeout,
    // using REBOOT when the model supports it and MULTIPLEXER otherwise.
    if (model_->fanTarget)
        SetFanTargetTemperature(kFanTargetDefault);
    if (m_bRebootModeSupported)
        WatchdogSetup(false, 1000, NUV::Service::SERVICE_WDT_RESET_TYPE_REBOOT);
    else if (m_bMultiplexerModeSupported)
        WatchdogSetup(false, 1000, NUV::Service::SERVICE_WDT_RESET_TYPE_MULTIPLEXER);
}

void KeltService::FirmwareUpdate(const unsigned char *data, uint64_t length,
                                 NUV::Service::SERVICE_FW_TYPE type) {
    if (data == nullptr)
        throw std::runtime_error("KeltService::FirmwareUpdate(): Invalid file buffer!");
    // For example, a 399999-byte image is refused on DRC0, whose minimum is 400000.
    if (length < m_MinFirmwareSize || length > m_MaxFirmwareSize)
        throw std::runtime_error("KeltService::FirmwareUpdate(): Invalid firmware size");
    switch (model_->firmwarePath) {
    case FirmwarePath::Kelt4:
        throw std::runtime_error("KeltService::FirmwareUpdate(): KELT4 is only supported by using "
                                 "the 'Tessary' hardware entity (HWT_DRC0)");
    // This path writes straight to the on-chip configuration sector, with no tag check and no
    // check of stored records.
    case FirmwarePath::OnChipFlash: {
        if (type != NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN)
            throw std::runtime_error("KeltService::FirmwareUpdate(): Invalid FPGA Type");
        RefuseBlankImage(data, length);
        EEPROMHelperDevice storage(GetHardwareTypeOfHandle(), GetHardwareIndexOfHandle());
        storage.WriteNByte(kConfigSectorOffset, length, data);
        return;
    }
    case FirmwarePath::FlashProgrammer: {
        // The tag is the last four bytes read little-endian; for example, bytes 01 02 03 04 give
        // 0x04030201. The minimum size check ensures at least four bytes exist.
        if (m_FirmwareTag != 0) {
            const unsigned char *last = data + length - 4;
            const uint32_t tag = uint32_t{last[0]} | uint32_t{last[1]} << 8 |
                                 uint32_t{last[2]} << 16 | uint32_t{last[3]} << 24;
            if (tag != m_FirmwareTag && tag != kErasedTag)
                throw std::runtime_error(
                    "KeltService::FirmwareUpdate(): Firmware image is not compatible");
        }
        // Both refusals run before the programmer is created, so a refused image leaves the flash
        // untouched.
        RefuseBlankImage(data, length);
        RefuseImageOverStoredRecords(*model_, static_cast<uint32_t>(type), length);
        // This is a second handle on the same board, guarded by the EEPROM mutex area rather than
        // the control area.
        ZolDevice flash(GetHardwareTypeOfHandle(), GetHardwareIndexOfHandle());
        flash.SetDeviceMutex(kEepromMutexArea, 0);
        // One hold from the programmer's set-up to its end: another process's storage access
        // (a serial-number read) must not reset the SPI master between them.
        AutoDeviceLock lock(&flash, -1);
        NUV_EPCS programmer(&flash);
        programmer.NUV_EPCS_Update(static_cast<uint32_t>(type), data,
                                   static_cast<uint32_t>(length));
        return;
    }
    case FirmwarePath::Microcontroller:
    case FirmwarePath::MicrocontrollerRestart:
        if (type != NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN)
            throw std::runtime_error("KeltService::FirmwareUpdate(): Invalid FPGA Type");
        // The size limit is checked after the type check, so a wrong type is reported first.
        if (length > kMaxMicrocontrollerImage)
            throw std::runtime_error("KeltService::FirmwareUpdate(): File is to large");
        UpdateMicrocontroller(data, length,
                              model_->firmwarePath == FirmwarePath::MicrocontrollerRestart);
        return;
    }
    // Only a firmwarePath value outside the handled enumerators reaches this point.
    throw std::runtime_error(
        "KeltService::FirmwareUpdate(): Function is not implemented for this hardware");
}

void KeltService::GetSystemTemperature(float &temperature) {
    // The lock is held across all sensor reads, so the result comes from one uninterrupted pass.
    AutoDeviceLock lock(this, -1);
    if (m_NumberOfTemperatureSensors == 0)
        throw std::runtime_error(
            "KeltService::GetSystemTemperature(): Not supported on this type!");
    float highest = 0;
    for (uint32_t i = 0; i < m_NumberOfTemperatureSensors; ++i) {
        // Sensors 0 and 1 share select 4, and sensors 2 and 3 share select 8; even sensors use the
        // low half of the word and odd sensors the high half.
        const uint32_t word =
            ReadRegister(kTemperatureRegister, 4u << (i / 2), kRegisterTimeoutMs, false);
        const uint16_t value = static_cast<uint16_t>(i % 2 == 0 ? word : word >> 16);
        if (value & kTemperatureErrorBit)
            throw std::runtime_error("KeltService::GetSystemTemperature(): I2C Bus error!");
        // The cast to a signed value allows negative readings; for example, 0xFF00 gives -1.0
        // degrees.
        const float degrees = static_cast<int16_t>(value) / 256.0f;
        // The first sensor sets the starting value, so a single negative reading is kept rather
        // than lost against the initial 0.
        highest = i == 0 ? degrees : std::max(highest, degrees);
    }
    temperature = highest;
}

unsigned KeltService::GetFanNumberOfChannels() { return m_NumberOfFans; }

void KeltService::GetFanSpeed(unsigned channel, unsigned &speed) {
    AutoDeviceLock lock(this, -1);
    // With no fan controller, the fan count is 0, so every channel is rejected.
    if (channel >= GetFanNumberOfChannels())
        throw std::runtime_error("KeltService::GetFanSpeed(): Index is out of range!");
    IICHelperDevice i2c(IICHelperDevice::FullFPGA, 0, GetHardwareTypeOfHandle(),
                        GetHardwareIndexOfHandle());
    const uint8_t reg = static_cast<uint8_t>(kFanSpeedRegister + 2 * channel);
    // The register number is written first, and the next two-byte read returns that register's
    // contents.
    i2c.WriteNByte(kFanController, 1, &reg, 0);
    uint8_t bytes[2] = {};
    i2c.ReadNByte(kFanController, 2, bytes, 0);
    const uint32_t period = ((uint32_t{bytes[0]} << 8) + bytes[1]) >> 5;
    // Adding half the period rounds the quotient to the nearest integer instead of truncating it.
    speed = (period == 0 || period == kFanPeriodInvalid)
                ? 0
                : (kFanSpeedDividend + period / 2) / period;
}

void KeltService::SetFanTargetTemperature(unsigned temperature) {
    if (!model_->fanTarget)
        throw std::runtime_error(
            "KeltService::SetFanTargetTemperature(): Not supported on this type!");
    // A target of 50 is accepted; 51 throws.
    if (temperature > kFanTargetMax)
        throw std::runtime_error(
            "KeltService::SetFanTargetTemperature(): Target temperature >50\xB0"
            "C!");
    WriteRegister(kFanTargetRegister, (temperature << kFanTargetShift) | kFanTargetEnable);
}

void KeltService::GetSerialNumber(char *serialNumber) {
    if (!m_bSerialNumberSupported)
        throw std::runtime_error("KeltService::GetSerialNumber(): Not supported on this type!");
    if (serialNumber == nullptr || m_pSerialPrefix == nullptr)
        throw std::runtime_error("KeltService::GetSerialNumber(): Invalid pointer!");
    uint8_t record[kRecordBytes];
    EEPROMHelperDevice storage(GetHardwareTypeOfHandle(), GetHardwareIndexOfHandle());
    // All 32 bytes are read; the checks below run on this copy before the caller's buffer is
    // touched.
    storage.ReadNByte(m_SerialNumberOffset, sizeof record, record);
    if (RecordChecksum(record) != record[kChecksumByte])
        throw std::runtime_error("KeltService::GetSerialNumber(): Invalid CRC");
    if (std::memcmp(record, m_pSerialPrefix, kPrefixBytes) != 0)
        throw std::runtime_error(
            "KeltService::GetSerialNumber(): Invalid prefix for this hardware");
    // Callers read the record as a C string: one without a NUL would run past the 32 bytes.
    if (std::memchr(record, 0, sizeof record) == nullptr)
        throw std::runtime_error("KeltService::GetSerialNumber(): Serial number is not terminated");
    // All 32 bytes are copied, so the caller's buffer must hold at least 32 bytes.
    std::memcpy(serialNumber, record, sizeof record);
}

void KeltService::SetSerialNumber(const char *serialNumber) {
    if (!m_bSerialNumberSupported)
        throw std::runtime_error("KeltService::SetSerialNumber(): Not supported for this hardware");
    if (serialNumber == nullptr || m_pSerialPrefix == nullptr)
        throw std::runtime_error("KeltService::SetSerialNumber(): Invalid pointer");
    // Only the first four characters must match the prefix.
    if (strncmp(serialNumber, m_pSerialPrefix, kPrefixBytes) != 0)
        throw std::runtime_error(
            "KeltService::SetSerialNumber(): Invalid prefix for this hardware");
    uint8_t record[kRecordBytes] = {};
    // Up to 31 bytes of the text, never past the caller's terminating NUL; byte 15 then cuts
    // the text to 15 characters.
    const size_t length = strnlen(serialNumber, kChecksumByte);
    std::memcpy(record, serialNumber, length);
    record[kTextTerminator] = 0;
    // The checksum is taken after the terminator is set, so the stored sum covers the record
    // exactly as written.
    record[kChecksumByte] = RecordChecksum(record);

    EEPROMHelperDevice storage(GetHardwareTypeOfHandle(), GetHardwareIndexOfHandle());
    // Write and read-back under one hold: another writer's record stored in between would read
    // as a failed verify of a write that landed.
    EEPROMHelperDevice::Hold hold(storage);
    storage.WriteNByte(m_SerialNumberOffset, sizeof record, record);
    // Not every medium verifies its writes: read the record back.
    uint8_t stored[kRecordBytes];
    storage.ReadNByte(m_SerialNumberOffset, sizeof stored, stored);
    // The whole record is compared, including the checksum byte.
    if (std::memcmp(stored, record, sizeof record) != 0)
        throw std::runtime_error("KeltService::SetSerialNumber(): Verify failed");
}

void KeltService::WatchdogSetup(bool enable, unsigned msTimeout,
                                NUV::Service::SERVICE_WDT_RESET_TYPE resetType) {
    uint32_t mode = 0;
    switch (resetType) {
    case NUV::Service::SERVICE_WDT_RESET_TYPE_REBOOT:
        if (!m_bRebootModeSupported)
            throw std::runtime_error("KeltService::WatchdogSetup(): REBOOT mode is not supported");
        mode = enable ? kRebootEnable : kRebootDisable;
        break;
    case NUV::Service::SERVICE_WDT_RESET_TYPE_MULTIPLEXER:
        if (!m_bMultiplexerModeSupported)
            throw std::runtime_error(
                "KeltService::WatchdogSetup(): MULTIPLEXER mode is not supported");
        mode = enable ? kMultiplexerEnable : kMultiplexerDisable;
        break;
    default:
        throw std::runtime_error("KeltService::WatchdogSetup(): Invalid ResetType!");
    }
    // The timeout is rounded to the nearest 100 ms step; for example, 1000 ms gives 10 steps,
    // written as 9, and 149 ms gives 1 step, written as 0.
    const unsigned steps =
        (std::min(msTimeout, kWatchdogMaxMs) + kWatchdogStepMs / 2) / kWatchdogStepMs;
    // Timeouts under 50 ms give 0 steps, which is written the same as 1 step.
    WriteRegister(m_WatchdogControlRegister, mode | (steps == 0 ? 0 : steps - 1));
}

bool KeltService::WatchdogHasFired() {
    // Multiplexer-capable models read the fired bit, even when their watchdog was set up in REBOOT
    // mode. Reboot-only models return false without a register read.
    if (m_bMultiplexerModeSupported)
        return (ReadRegister(m_WatchdogStatusRegister, kWatchdogStatusSelect, kRegisterTimeoutMs,
                             false) &
                kWatchdogFiredBit) != 0;
    if (m_bRebootModeSupported)
        return false;
    throw std::runtime_error("KeltService::WatchdogHasFired(): Watchdog is not supported");
}

void KeltService::WatchdogService() {
    if (!m_bRebootModeSupported && !m_bMultiplexerModeSupported)
        throw std::runtime_error("KeltService::WatchdogService(): Watchdog is not supported");
    // The retrigger value is written on its own, with no mode or timeout bits.
    WriteRegister(m_WatchdogControlRegister, kWatchdogRetrigger);
}

} // namespace KELT_HAL
