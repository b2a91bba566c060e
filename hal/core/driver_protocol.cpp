// Encoding of the register packets and the hardware codes of the controller's kernel driver.
#include "driver_protocol.h"

namespace KELT_HAL {
namespace driver {

namespace {

// Read request words (host byte order).
constexpr size_t kReqDeviceId = 0;
constexpr size_t kReqCommandLength = 1;
constexpr size_t kReqTimeout = 2;
constexpr size_t kReqAddress = 3;
constexpr size_t kReqCommand = 4;
constexpr size_t kReqSelect = 5;
// Read command word: the device ID in bits 20 and up, with the read flags.
constexpr uint32_t kReadCommandFlags = 0x80000001u;
constexpr unsigned kReadCommandIdShift = 20;

// Hardware codes of request 4, by code - 1. Boards behind other boards have no code.
constexpr NUV::eHardwareType kHardwareCodes[] = {
    NUV::HWT_KELT,   NUV::HWT_KELT2,   NUV::HWT_DRC0,  NUV::HWT_KELT2_CL, NUV::HWT_TQXM,
    NUV::HWT_TORIAN, NUV::HWT_PCIE_CL, NUV::HWT_KELT5, NUV::HWT_KELT5_CL, NUV::HWT_VELDAN,
    NUV::HWT_WKRT3,  NUV::HWT_DRN2,    NUV::HWT_OZ,    NUV::HWT_TQXM2,
};

} // namespace

WritePacket EncodeWritePacket(bool fourWords, uint32_t address, uint32_t select, uint32_t value) {
    WritePacket packet{{address, select, value, 0}, (fourWords ? 4u : 3u) * sizeof(uint32_t)};
    return packet;
}

ReadRequest EncodeReadRequest(bool fourWords, uint8_t deviceId, uint32_t timeoutMs,
                              uint32_t address, uint32_t select, bool restartForm) {
    ReadRequest request{};
    const size_t packetWords = fourWords ? 4 : 3;
    request.words[kReqDeviceId] = deviceId;
    request.words[kReqCommandLength] = static_cast<uint32_t>(packetWords * sizeof(uint32_t));
    request.words[kReqTimeout] = timeoutMs;
    request.words[kReqAddress] = address;
    request.words[kReqCommand] =
        (static_cast<uint32_t>(deviceId) << kReadCommandIdShift) | kReadCommandFlags;
    request.words[kReqSelect] = select;
    // Word 6 is the 4-word types' trailing 0; the restart word follows the command.
    const size_t commandEnd = kReqCommand + packetWords - 1;
    size_t words = commandEnd;
    if (restartForm)
        request.words[words++] = 1;
    request.bytes = words * sizeof(uint32_t);
    return request;
}

std::optional<NUV::eHardwareType> HardwareTypeFromCode(uint8_t code) {
    if (code == 0 || code > sizeof kHardwareCodes / sizeof kHardwareCodes[0])
        return std::nullopt;
    return kHardwareCodes[code - 1];
}

} // namespace driver
} // namespace KELT_HAL
