// The abstract register-access interface of an FPGA device handle.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"

namespace KELT_HAL {

// Register access to the controller FPGA's internal bus. The virtual slot
// order is part of the binary interface and must not change.
class iZolDevice {
public:
    virtual ~iZolDevice() = default;

    // Writes value to select 1 of the register at address.
    virtual void WriteRegister(uint32_t address, uint32_t value) = 0;
    // Writes value to the given select of the register at address.
    virtual void WriteRegister(uint32_t address, uint32_t select, uint32_t value) = 0;
    // Reads the register at address/select; blocks up to timeoutMs in the
    // driver (register waits and write-and-wait commands). restart asks the
    // driver to continue a request it interrupted.
    virtual uint32_t ReadRegister(uint32_t address, uint32_t select, uint32_t timeoutMs,
                                  bool restart) = 0;
    // The driver-issued 8-bit device ID of this handle.
    virtual uint8_t GetDeviceID() = 0;
    // FPGA clock period in picoseconds; throws when the hardware type has none.
    virtual uint32_t GetFPGACycleTime() = 0;

    // Opens a new device handle (a ZolDevice) on the hardware instance
    // (hwType, hwIndex); throws as the ZolDevice constructor does. The caller
    // owns the result and frees it with Close.
    static iZolDevice *Open(NUV::eHardwareType hwType, uint32_t hwIndex);
    // Deletes a handle made by Open; null is ignored. Never throws.
    static void Close(iZolDevice *device);
};

} // namespace KELT_HAL
