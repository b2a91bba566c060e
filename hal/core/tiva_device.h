// TivaDevice: the link to the microcontroller of the Power-over-Ethernet boards.
#pragma once

#include <cstdint>
#include <memory>

#include "zol_device.h"

namespace KELT_HAL {

class IICHelperDevice;
class VersionInformation;

// Addresses of the microcontroller's memory that more than one user reads.
inline constexpr uint64_t kTivaGlobalErrorFlagsAddress = 16; // 4 bytes
inline constexpr uint64_t kTivaOptionByteAddress = 29;       // Trigger-over-Ethernet when not 0
// The only GlobalErrorFlags bit a working board may show.
inline constexpr uint32_t kTivaToleratedGlobalErrors = 0x4;

// Frames commands to the Tiva microcontroller of a Power-over-Ethernet board over the parent
// controller's full I2C master, reads and writes its memory, runs its commands with a status
// poll and reads its firmware version.
//
// A command frame is one I2C write of [command][len][len payload bytes] to the I2C address
// 0x66 + the board's position; replies are read after the microcontroller's sync byte. Memory
// addresses are 16 bits wide.
//
// The ZolDevice base opens the board's device file and holds the board's named "TivaNode" device
// mutex; no register request of the link goes through it. WriteMem, ReadMem and DoCommand hold
// "TivaNode" for their whole frame sequence, and each I2C transfer inside takes the parent
// controller's "CtrlTarget" mutex (lock order "TivaNode" -> "CtrlTarget").
//
// Thread-safety: WriteMem, ReadMem, GetMCUVersion and DoCommand are thread-safe. The Internal_
// operations are thread-safe per transfer only: a caller that pairs a request frame with its
// reply holds the base's device mutex (AutoDeviceLock) around both.
class TivaDevice : public ZolDevice {
public:
    // Opens the board (hwType, hwIndex) and the I2C link. Throws std::runtime_error
    // "TivaDevice::TivaDevice> Invalid device SubType/Index!" for a type other than the three
    // Power-over-Ethernet boards, and whatever opening the handles throws; a failed constructor
    // leaves nothing open.
    TivaDevice(NUV::eHardwareType hwType, uint32_t hwIndex);
    ~TivaDevice() override;

    // Names the board's "TivaNode" mutex and creates the I2C link. Called by the constructor.
    void InitInstance();
    // Deletes the I2C link. Called by the destructor.
    void UnInitInstance();

    // One raw I2C write of n bytes to the microcontroller. Throws
    // "TivaDevice:Internal_WriteToTivaNByte() Invalid args!" for null data and the I2C texts.
    void Internal_WriteToTivaNByte(uint64_t n, const uint8_t *data);
    // One raw I2C read of n bytes (after the sync byte). Throws
    // "TivaDevice:ReadFromTivaNByte() Invalid args!" for null data and the I2C texts.
    void Internal_ReadFromTivaNByte(uint64_t n, uint8_t *data);
    // Sends the frame [command][len][payload]. len 1 to 255; otherwise, or for a null payload,
    // throws "TivaDevice:CommandWrite() Invalid args!".
    void Internal_CommandWrite(uint8_t command, const uint8_t *payload, uint32_t len);

    // Writes n bytes of microcontroller memory at address (frames of at most 253 bytes).
    // Throws "TivaDevice:WriteMem() Invalid args!" for null data or n = 0. A failure after some
    // frames leaves those written.
    void WriteMem(uint64_t address, const uint8_t *data, uint64_t n);
    // Reads n bytes of microcontroller memory at address (frames of at most 255 bytes); alternate
    // selects the alternate read command. Throws "TivaDevice:ReadMem() Invalid args!".
    void ReadMem(uint64_t address, uint8_t *data, uint64_t n, bool alternate = false);
    // The firmware version (decimal text at address 0, at most five digits, read as hundreds:
    // "10001" is 1.0.1.0) and the option byte (address 29) as specialfeatureid.
    void GetMCUVersion(VersionInformation &version);
    // Runs microcontroller command with its 32-bit argument and polls the status word at 0x100
    // up to 100 times, 10 ms apart. Command 50 (restart) is not polled. Throws
    // "TivaDevice:DoCommand() TimeOut!" when the status stays busy, "TivaDevice:DoCommand()
    // Error!" for an error status. The command is never repeated.
    void DoCommand(uint8_t command, uint32_t argument);

    // The little-endian 32-bit value at address (one 4-byte ReadMem).
    uint32_t ReadMemU32(uint64_t address);
    // Stores value little-endian at address (one 4-byte WriteMem).
    void WriteMemU32(uint64_t address, uint32_t value);

    uint8_t GetI2CAddress() const { return i2cAddress_; }

private:
    uint8_t i2cAddress_;
    std::unique_ptr<IICHelperDevice> m_pIIC; // full I2C master of the parent controller
    uint32_t m_TivaBusType;                  // 1 = I2C
};

} // namespace KELT_HAL
