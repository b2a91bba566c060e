// IICHelperDevice: I2C transfers through the controller FPGA's simple and full I2C masters.
#pragma once

#include <cstdint>
#include <memory>

#include "NUV_Interface.h"

namespace KELT_HAL {

class ZolDevice;

// One I2C bus behind an FPGA, reached through a device handle of its own.
//
// Bus type 0 (SimpleFPGA) is the register pair of one strobe channel: a whole transfer of one to
// three bytes is one register request, and the caller's delay is passed to the FPGA. Bus type 1
// (FullFPGA) is the register 0x1E000000 of the (parent) controller, which performs one I2C byte
// step per register request; transfers of any length, no delay. On the Power-over-Ethernet
// boards every read on the full master starts with the sync byte 0x96 of the microcontroller.
//
// Every WriteNByte and ReadNByte holds the handle's named cross-process device mutex for the
// whole transfer ("IOModule" with the module index on the simple master, "CtrlTarget" index 0
// of the parent controller on the full master), so the steps of one transfer never interleave
// with those of another thread or process on the same bus.
//
// Thread-safety: WriteNByte and ReadNByte are thread-safe. Construction and destruction must not
// run concurrently with another call on the same object.
class IICHelperDevice {
public:
    static constexpr uint32_t SimpleFPGA = 0;
    static constexpr uint32_t FullFPGA = 1;

    // Chooses the bus registers, opens the device handle and names its device mutex.
    // busType: SimpleFPGA or FullFPGA; busIndex: the strobe's unit index on the simple master
    // (bit 0 = channel in its module, the other bits = module), 0 on the full master; hwType and
    // hwIndex: the hardware entity served (sub-hardware reaches its parent's full master).
    // Throws std::runtime_error: "IICHelperDevice::IICHelperDevice(): invalid hardware type"
    // (simple master), "IICHelperDevice::IICHelperDevice(): Invalid bus index" and
    // "IICHelperDevice::IICHelperDevice(): Invalid hardware type" (full master),
    // "IICHelperDevice::IICHelperDevice> Invalid BusType!", and whatever opening the handle or
    // naming its mutex throws. A failed constructor leaves nothing open.
    IICHelperDevice(uint32_t busType, uint8_t busIndex, NUV::eHardwareType hwType,
                    uint32_t hwIndex);
    // Closes the handle and releases its mutex reference. Never throws.
    ~IICHelperDevice();

    IICHelperDevice(const IICHelperDevice &) = delete;
    IICHelperDevice &operator=(const IICHelperDevice &) = delete;

    // Sends count bytes of data to the 7-bit slave address. delayClks is passed to the simple
    // master and must be 0 on the full master. Throws std::runtime_error with the texts of the
    // class (null data, byte counts, no acknowledge, I2C error) and passes the handle's failures
    // through (a register time-out as std::system_error with code 62).
    void WriteNByte(uint8_t slaveAddress, uint64_t count, const uint8_t *data, uint16_t delayClks);
    // Receives count bytes from the 7-bit slave address into data; as WriteNByte otherwise. On
    // failure the content of data is unspecified.
    void ReadNByte(uint8_t slaveAddress, uint64_t count, uint8_t *data, uint16_t delayClks);

private:
    // A simple-master transfer of 1 to 3 bytes (read when read is true).
    void IIC_RWNByte(uint8_t slaveAddress, uint64_t count, uint8_t *data, uint16_t delayClks,
                     bool read);
    void WNByte_FullFPGA(uint8_t slaveAddress, uint64_t count, const uint8_t *data,
                         uint16_t delayClks);
    void RNByte_FullFPGA(uint8_t slaveAddress, uint64_t count, uint8_t *data, uint16_t delayClks);
    // One byte step of the full master: the answer of the FPGA.
    uint32_t FullStep(uint32_t command);

    std::unique_ptr<ZolDevice> m_pDevice; // every register request goes through it
    uint32_t m_BusType;
    uint8_t m_BusIndex;
    NUV::eHardwareType m_HardwareType;
    uint32_t m_HardwareIndex;
    uint32_t m_DataRegister;    // simple master: the register whose reads carry the transfer
    uint32_t m_ControlRegister; // simple master: byte count and delay of the next transfer
    bool m_bSyncByte;           // full master: every read starts with the sync byte 0x96
};

} // namespace KELT_HAL
