// ModuleRs232: one serial port of a Camera Link grabber.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_RS232 on HWT_KELT2_CL, HWT_PCIE_CL and HWT_KELT5_CL: port 0, and
// port 1 where the grabber has it. The FPGA holds a transmitter and a receiver with a small
// FIFO; bytes move in words of up to three, through the driver's blocking read used both to send
// (write and wait until the FPGA took the bytes) and to receive (wait a slice for up to three
// bytes).
//
// Thread-safety: thread-safe. Readers are serialised by the receive handle's lock and writers by
// the main handle's lock, so a reader blocked in the driver never holds up a writer or the
// configuration. Both locks are process-local; the device's open mark keeps other processes out.
class ModuleRs232 : public NUV::iRs232, public ZolDevice {
public:
    // Opens the main and the receive handle. Throws "ModuleRs232::ModuleRs232() Invalid device
    // SubType/Index!" for a model or port without the unit, and the device handles' texts.
    ModuleRs232(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                unsigned hwIndex);
    // Closes the port (a failure is ignored).
    ~ModuleRs232() override;

    // 9600 to 921600 baud.
    void ConfigureBaudRate(unsigned baud) override;
    unsigned GetNumberOfBytesAvailable() override;
    // Reads up to count bytes into buffer; returns when count bytes are there or when timeoutMs
    // passed without a byte arriving (0xFFFFFFFF: no limit); fails with "TimeOut!" when nothing
    // came. Never stores more than count bytes.
    void ReadNByte(unsigned count, unsigned *received, unsigned char *buffer,
                   unsigned timeoutMs) override;
    void WriteNByte(unsigned count, const unsigned char *data) override;

    // Set by a configuration on the main handle, read by readers under the receive handle's lock.
    std::atomic<bool> m_bBaudRateConfigured{false};
    std::unique_ptr<ZolDevice> m_pReceiveDevice;

private:
    void ClosePort();

    uint32_t configurationRegister_ = 0;
    uint32_t transmitRegister_ = 0;
    uint32_t receiveRegister_ = 0;
    uint32_t receiveLevelRegister_ = 0;
};

} // namespace KELT_HAL
