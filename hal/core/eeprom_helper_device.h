// EEPROMHelperDevice: one flat byte address space over the non-volatile memory of an entity.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "auto_device_lock.h"

namespace KELT_HAL {

class IICHelperDevice;
class ZolDevice;

// Reads and writes the non-volatile bytes of a hardware entity (serial-number record, strobe
// calibration, the microcontroller's file table and files) whatever medium the model keeps them
// on:
//   HWT_KELT                       EEPROM mirrored in FPGA register 0x90000000, saved after
//                                  every write; addresses 0 to 255
//   HWT_KELT2, _CL, DRC0, PCIE_CL,
//   HWT_KELT5, _CL                 the FPGA's SPI configuration flash (NUV_EPCS); one write stays
//                                  inside one 64 KB sector
//   HWT_KELT4                      I2C EEPROM 0x50 on the full I2C master; addresses 0 to 255,
//                                  8-byte pages
//   PoE boards                     the microcontroller's flash, 0 to 0x0FFFFF, in 16 KB blocks
//   HWT_DRN2                       the FPGA's on-chip flash (user sectors, configuration sector)
//
// Every ReadNByte and WriteNByte holds the entity's "EEPROM" device mutex ("CtrlTarget" on
// HWT_DRN2) for its whole run, so no two processes interleave storage operations on one
// entity; the objects used inside nest their own mutexes below it ("EEPROM" -> "TivaNode" ->
// "CtrlTarget"). Every wait for the medium is bounded and fails with a time-out text.
//
// Thread-safety: ReadNByte and WriteNByte are thread-safe. Construction and destruction must not
// run concurrently with another call on the same object.
class EEPROMHelperDevice {
public:
    // Opens the entity's controller handle and names its device mutex. Throws what opening the
    // handle throws; a failed constructor leaves nothing open.
    EEPROMHelperDevice(NUV::eHardwareType hwType, uint32_t hwIndex);
    ~EEPROMHelperDevice();
    EEPROMHelperDevice(const EEPROMHelperDevice &) = delete;
    EEPROMHelperDevice &operator=(const EEPROMHelperDevice &) = delete;

    void InitInstance();
    void UnInitInstance();

    // Holds the entity's storage mutex across several calls (a read-modify-write of stored
    // data); the calls inside take it again. Thread-bound, as AutoDeviceLock.
    class Hold {
    public:
        explicit Hold(EEPROMHelperDevice &storage) : lock_(storage.m_pDevice, -1) {}

    private:
        AutoDeviceLock lock_;
    };

    // Reads count bytes at offset into dst. Throws std::runtime_error
    // "EEPROMHelperDevice::ReadNByte(): Invalid pointer!" for a null dst,
    // "EEPROMHelperDevice::ReadNByte(): Address out of range!" for a range outside the medium,
    // "EEPROMHelperDevice::ReadNByte(): Invalid HardwareType!" for an entity without storage,
    // and the failures of the medium.
    void ReadNByte(uint32_t offset, uint64_t count, uint8_t *dst);
    // Writes count bytes at offset and verifies them where the medium allows. Texts as ReadNByte
    // with "WriteNByte" ("EEPROMHelperDevice::WriteNByte(): invalid pointer",
    // "EEPROMHelperDevice::WriteNByte(): Invalid HardwareType"), and the texts of each medium.
    void WriteNByte(uint32_t offset, uint64_t count, const uint8_t *src);

    // HWT_DRN2: the on-chip flash's status word, and a write of its control word.
    uint32_t UFM_ReadStatus();
    void UFM_WriteControl(uint32_t value);

    // HWT_KELT: saves the register mirror into its EEPROM and verifies it. Throws
    // "EEPROMHelperDevice::SaveDPRam(): Invalid argument!" for a null device and the save's
    // texts.
    static void SaveDPRam(ZolDevice *device);
    // HWT_KELT4: writes up to 8 bytes into one page of the I2C EEPROM and waits (at most 50 ms)
    // until it acknowledges again.
    static void WritePage_I2C(IICHelperDevice *i2c, const uint8_t *data, uint32_t address,
                              uint32_t count);

private:
    void ReadMicrocontroller(uint32_t offset, uint64_t count, uint8_t *dst);
    void WriteMicrocontroller(uint32_t offset, uint64_t count, const uint8_t *src);
    void ReadOnChipFlash(uint32_t offset, uint64_t count, uint8_t *dst);
    void WriteOnChipFlash(uint32_t offset, uint64_t count, const uint8_t *src);
    void EraseAndProgramOnChipFlash(unsigned sector, uint32_t first, const uint8_t *words,
                                    uint32_t bytes);
    void WaitOnChipFlashIdle(double limitUs, const char *timeoutText);

    ZolDevice *m_pDevice; // owned
    NUV::eHardwareType m_HardwareType;
    uint32_t m_HardwareIndex;
};

} // namespace KELT_HAL
