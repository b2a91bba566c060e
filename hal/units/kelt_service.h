// KeltService: serial number, temperatures, fans, watchdog and firmware update of an entity.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The service unit (DT_SERVICE, unit 0) of every hardware entity. Which functions a model has and
// where their data lie is one row per model in the unit's source. The unit is never marked open:
// any number of service objects may exist for one entity, in any processes.
//
// Thread-safety: thread-safe. Register requests run under the entity's "CtrlTarget" mutex
// (GetSystemTemperature and GetFanSpeed hold it across their whole sequence); storage operations
// run under the storage's own "EEPROM" mutex, never nested inside "CtrlTarget".
struct KeltServiceModel; // one model's row

class KeltService : public NUV::iService, public ZolDevice {
public:
    // subType: the unit index; instanceFlag: the open key (0). Throws
    // "KeltService::KeltService(): Invalid hardware type" for a type without a row, and the texts
    // of the handle.
    KeltService(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                unsigned hwIndex);
    ~KeltService() override;

    // Fan target 45 degrees on HWT_KELT; the watchdog disabled (REBOOT type where available,
    // else MULTIPLEXER).
    void Reset() override;
    // Checks the image against the model's size range, then writes it along the model's path.
    // A configuration-flash image that would erase the sector of the serial-number record or of
    // the strobe calibration is refused before any request ("... Firmware image would
    // overwrite ..."): on HWT_DRC0 with the large flash images end below 0x100000.
    void FirmwareUpdate(const unsigned char *data, uint64_t length,
                        NUV::Service::SERVICE_FW_TYPE type) override;
    // The highest of the model's sensor temperatures, degrees Celsius.
    void GetSystemTemperature(float &temperature) override;
    unsigned GetFanNumberOfChannels() override;
    // Revolutions per minute of one fan; 0 for a stopped or unreadable fan.
    void GetFanSpeed(unsigned channel, unsigned &speed) override;
    // HWT_KELT only: the fan regulation target, 0 to 50 degrees.
    void SetFanTargetTemperature(unsigned temperature) override;
    // Copies the 32-byte serial-number record (text, NUL, checksum) into serialNumber, which must
    // hold 32 bytes. The record must carry a valid checksum, the model's prefix and a NUL.
    void GetSerialNumber(char *serialNumber) override;
    // Writes a record from text (at most 15 characters kept, the model's prefix first), then
    // reads it back, both under one hold of the storage mutex.
    void SetSerialNumber(const char *serialNumber) override;
    // Enables or disables the watchdog with the timeout rounded to 100 ms steps (at most 50 s).
    void WatchdogSetup(bool enable, unsigned msTimeout,
                       NUV::Service::SERVICE_WDT_RESET_TYPE resetType) override;
    // Whether the watchdog fired (MULTIPLEXER type); false where only REBOOT is available.
    bool WatchdogHasFired() override;
    // Retriggers the watchdog.
    void WatchdogService() override;

private:
    // The PoE boards' path: boot loader, firmware file, restart (kelt_service_microcontroller.cpp).
    void UpdateMicrocontroller(const unsigned char *data, uint64_t length, bool restart);

    bool m_bRebootModeSupported = false;
    bool m_bMultiplexerModeSupported = false;
    uint32_t m_WatchdogControlRegister = 0;
    uint32_t m_WatchdogStatusRegister = 0;
    bool m_bSerialNumberSupported = true;
    const char *m_pSerialPrefix = nullptr;
    uint32_t m_SerialNumberOffset = 0;
    uint32_t m_MinFirmwareSize = 0;
    uint32_t m_MaxFirmwareSize = 0;
    uint32_t m_FirmwareTag = 0;
    uint32_t m_NumberOfTemperatureSensors = 0;
    uint32_t m_NumberOfFans = 0;
    const KeltServiceModel *model_ = nullptr;
};

} // namespace KELT_HAL
