// The abstract register-access interface of an FPGA device handle.
#pragma once

#include <cstdint>

namespace KELT_HAL {

// Register access to the controller FPGA's internal bus. The virtual slot
// order is part of the binary interface and must not change.
class iZolDevice {
public:
    virtual ~iZolDevice() = default;

    // Writes value to select 0 of the register at address.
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
    // FPGA clock period in picoseconds; 0 when the hardware type has none.
    virtual uint32_t GetFPGACycleTime() = 0;
};

} // namespace KELT_HAL
