// What the library passes to the controller's kernel driver: sysfs names, packets, ioctl codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "NUV_Interface.h"

namespace KELT_HAL {
namespace driver {

// The driver registers this sysfs class; every entry of the directory names a device whose file
// is kDeviceDirectory followed by the entry's name.
inline constexpr const char kSysClassDirectory[] = "/sys/class/";
inline constexpr const char kClassName[] = "keltdrv";
inline constexpr const char kClassDirectory[] = "/sys/class/keltdrv/";
inline constexpr const char kDeviceDirectory[] = "/dev/";

// ioctl requests: type '[' with the Linux direction and size encoding.
inline constexpr uint32_t kIoctlType = 0x5B;
inline constexpr uint32_t kIocWrite = 1; // host to driver
inline constexpr uint32_t kIocRead = 2;  // driver to host
constexpr uint32_t IoctlRequest(uint32_t direction, uint32_t nr, uint32_t size) {
    return (direction << 30) | (size << 16) | (kIoctlType << 8) | nr;
}

inline constexpr uint32_t kIoctlGetVersion = IoctlRequest(kIocRead, 0, 128);
inline constexpr uint32_t kIoctlGetCompileDate = IoctlRequest(kIocRead, 1, 128);
inline constexpr uint32_t kIoctlReleaseDeviceId = IoctlRequest(kIocRead | kIocWrite, 2, 1);
inline constexpr uint32_t kIoctlNewDeviceId = IoctlRequest(kIocRead, 3, 1);
inline constexpr uint32_t kIoctlGetHardwareCode = IoctlRequest(kIocRead, 4, 1);
inline constexpr uint32_t kIoctlCancelPendingRead = IoctlRequest(kIocRead | kIocWrite, 5, 1);
inline constexpr uint32_t kIoctlDmaSetup = IoctlRequest(kIocWrite, 6, 128);
inline constexpr uint32_t kIoctlDmaQueueBuffer = IoctlRequest(kIocWrite, 7, 128);
inline constexpr uint32_t kIoctlDmaWaitBuffer19 = IoctlRequest(kIocRead | kIocWrite, 8, 19);
inline constexpr uint32_t kIoctlDmaWaitBuffer128 = IoctlRequest(kIocRead | kIocWrite, 8, 128);
inline constexpr uint32_t kIoctlDmaAbortTransfers = IoctlRequest(kIocWrite, 9, 1);
inline constexpr uint32_t kIoctlDmaAbortWaits = IoctlRequest(kIocWrite, 10, 1);
inline constexpr uint32_t kIoctlDmaReset = IoctlRequest(kIocWrite, 11, 1);
inline constexpr uint32_t kIoctlDmaMapBuffer = IoctlRequest(kIocRead | kIocWrite, 12, 128);
inline constexpr uint32_t kIoctlDmaUnmapBuffer = IoctlRequest(kIocWrite, 13, 128);
inline constexpr uint32_t kIoctlDmaQueueMapped = IoctlRequest(kIocWrite, 14, 128);

// The driver's request codes as its documentation lists them.
static_assert(kIoctlGetVersion == 0x80805B00 && kIoctlGetCompileDate == 0x80805B01 &&
              kIoctlReleaseDeviceId == 0xC0015B02 && kIoctlNewDeviceId == 0x80015B03 &&
              kIoctlGetHardwareCode == 0x80015B04 && kIoctlCancelPendingRead == 0xC0015B05 &&
              kIoctlDmaSetup == 0x40805B06 && kIoctlDmaQueueBuffer == 0x40805B07 &&
              kIoctlDmaWaitBuffer19 == 0xC0135B08 && kIoctlDmaWaitBuffer128 == 0xC0805B08 &&
              kIoctlDmaAbortTransfers == 0x40015B09 && kIoctlDmaAbortWaits == 0x40015B0A &&
              kIoctlDmaReset == 0x40015B0B && kIoctlDmaMapBuffer == 0xC0805B0C &&
              kIoctlDmaUnmapBuffer == 0x40805B0D && kIoctlDmaQueueMapped == 0x40805B0E);

// Size of the text records of requests 0 and 1 and of the DMA records.
inline constexpr size_t kIoctlRecordSize = 128;

// Driver version gates, each passed when the driver's version number is strictly greater.
inline constexpr uint32_t kDriverCancelGate = 1010499;
inline constexpr uint32_t kDriverDmaMapGate = 1010999;
inline constexpr uint32_t kDriverRestartGate = 1011599;
inline constexpr uint32_t kDriverWaitRecord19Gate = 1019999;
inline constexpr uint32_t kDriverPageReversalGate = 1020199;

// Device IDs are 7-bit: bit 7 is never part of a valid ID.
inline constexpr unsigned kDeviceIdLimit = 128;

// Register read: the driver's result for a successful read, and the errno values it fails with.
inline constexpr long kReadResultBytes = 12;

// Packets are 3 or 4 words by hardware type; a read request has 6 or 7 words plus the restart word.
inline constexpr size_t kMaxPacketWords = 4;
inline constexpr size_t kReadRequestWords = 8;

// A register write packet: address, select, value and, for 4-word types, a trailing 0.
struct WritePacket {
    std::array<uint32_t, kMaxPacketWords> words;
    size_t bytes;
};
WritePacket EncodeWritePacket(bool fourWords, uint32_t address, uint32_t select, uint32_t value);

// A register read request in its plain or restart form; bytes is the length passed to read().
struct ReadRequest {
    std::array<uint32_t, kReadRequestWords> words;
    size_t bytes;
};
ReadRequest EncodeReadRequest(bool fourWords, uint8_t deviceId, uint32_t timeoutMs,
                              uint32_t address, uint32_t select, bool restartForm);
// The value of a successful read (result kReadResultBytes).
inline uint32_t DecodeReadValue(const ReadRequest &request) { return request.words[2]; }

// The hardware type behind a code of request 4; nothing for 0 and codes above 14.
std::optional<NUV::eHardwareType> HardwareTypeFromCode(uint8_t code);

} // namespace driver
} // namespace KELT_HAL
