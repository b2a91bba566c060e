// TivaDevice: command frames, memory access, commands and version of the PoE microcontroller.
#include "tiva_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "hardware_models.h"
#include "iic_helper_device.h"
#include "kelt_hardware_adapter.h"
#include "timing.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

constexpr uint32_t kI2CBus = 1;
constexpr uint8_t kBaseI2CAddress = 0x66; // + the board's position

// Frames: [command][len][payload]; len 1 to 255, so the largest frame has 257 bytes.
constexpr uint32_t kMaxPayload = 255;
constexpr size_t kFrameHeader = 2;
constexpr size_t kMaxFrame = kFrameHeader + kMaxPayload;

// Commands.
constexpr uint8_t kCommandReadMem = 1;
constexpr uint8_t kCommandReadMemAlternate = 2;
constexpr uint8_t kCommandWriteMem = 3;
constexpr uint8_t kCommandRestart = 50; // the microcontroller restarts: no status to poll

constexpr uint64_t kMaxWriteChunk = 253; // 2 address bytes + 253 data bytes = 255
constexpr uint64_t kMaxReadChunk = 255;

// Memory map.
constexpr uint64_t kVersionAddress = 0;
constexpr size_t kVersionBytes = 6; // decimal text; the sixth byte is dropped
constexpr uint64_t kStatusAddress = 0x100;
constexpr uint32_t kStatusBusy = 0;
constexpr uint32_t kStatusDone = 1;

// Status polling: 100 reads, 10 ms apart.
constexpr int kPollBudget = 1000;
constexpr int kPollStep = 10;
constexpr uint32_t kPollPauseMs = 10;

// Little-endian: the bytes {1, 0, 0, 0} give 1, the done status.
uint32_t LoadU32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void StoreU32(uint32_t value, uint8_t *bytes) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

// If InitInstance throws after creating the I2C link, UnInitInstance drops it before rethrowing.
// The ZolDevice base is already fully constructed, so its destructor runs when the exception
// leaves this constructor.
TivaDevice::TivaDevice(NUV::eHardwareType hwType, uint32_t hwIndex)
    : ZolDevice(hwType, hwIndex), i2cAddress_(0), m_TivaBusType(0) {
    try {
        InitInstance();
    } catch (...) {
        UnInitInstance();
        throw;
    }
}

TivaDevice::~TivaDevice() { UnInitInstance(); }

void TivaDevice::InitInstance() {
    // The board's named "TivaNode" mutex replaces the base's mutex before the board type is even
    // checked.
    SetDeviceMutex(kTivaNodeMutexArea, 0);
    if (!IsPoEBoard(hwType))
        throw std::runtime_error("TivaDevice::TivaDevice> Invalid device SubType/Index!");
    uint32_t position = 0;
    // Only the board's position is asked for. It offsets the I2C address: position 2 gives 0x66 +
    // 2 = 0x68.
    KeltHardwareAdapter::GetSubDeviceInfo(hwType, hwIndex, nullptr, nullptr, nullptr, nullptr,
                                          &position);
    m_pIIC = std::make_unique<IICHelperDevice>(IICHelperDevice::FullFPGA, 0, hwType, hwIndex);
    i2cAddress_ = static_cast<uint8_t>(kBaseI2CAddress + position);
    m_TivaBusType = kI2CBus;
}

void TivaDevice::UnInitInstance() { m_pIIC.reset(); }

void TivaDevice::Internal_WriteToTivaNByte(uint64_t n, const uint8_t *data) {
    if (data == nullptr)
        throw std::runtime_error("TivaDevice:Internal_WriteToTivaNByte() Invalid args!");
    if (m_TivaBusType != kI2CBus || !m_pIIC)
        throw std::runtime_error("TivaDevice::Internal_WriteToTivaNByte> Invalid TivaBusType!");
    m_pIIC->WriteNByte(i2cAddress_, n, data, 0);
}

void TivaDevice::Internal_ReadFromTivaNByte(uint64_t n, uint8_t *data) {
    if (data == nullptr)
        throw std::runtime_error("TivaDevice:ReadFromTivaNByte() Invalid args!");
    if (m_TivaBusType != kI2CBus || !m_pIIC)
        throw std::runtime_error("TivaDevice::ReadFromTivaNByte> Invalid TivaBusType!");
    m_pIIC->ReadNByte(i2cAddress_, n, data, 0);
}

void TivaDevice::Internal_CommandWrite(uint8_t command, const uint8_t *payload, uint32_t len) {
    // len travels in a single byte of the frame, hence the limit of 255. A zero length is refused
    // as well.
    if (len < 1 || len > kMaxPayload || payload == nullptr)
        throw std::runtime_error("TivaDevice:CommandWrite() Invalid args!");
    // The whole frame is built on the stack and sent as one I2C write, so the command byte, length
    // and payload reach the microcontroller in a single transfer.
    std::array<uint8_t, kMaxFrame> frame;
    frame[0] = command;
    frame[1] = static_cast<uint8_t>(len);
    std::memcpy(frame.data() + kFrameHeader, payload, len);
    Internal_WriteToTivaNByte(kFrameHeader + len, frame.data());
}

void TivaDevice::WriteMem(uint64_t address, const uint8_t *data, uint64_t n) {
    AutoDeviceLock lock(this, -1);
    if (data == nullptr || n == 0)
        throw std::runtime_error("TivaDevice:WriteMem() Invalid args!");
    std::array<uint8_t, kMaxPayload> payload;
    // Each frame carries the low two address bytes and up to 253 data bytes. Example: n = 600 at
    // address 0x10 sends 253 bytes at 0x10, 253 at 0x10D and 94 at 0x20A. Address bits above the
    // sixteenth are not sent.
    for (uint64_t offset = 0; offset < n;) {
        const uint64_t k = std::min(kMaxWriteChunk, n - offset);
        const uint64_t a = address + offset;
        payload[0] = static_cast<uint8_t>(a & 0xFF);
        payload[1] = static_cast<uint8_t>((a >> 8) & 0xFF);
        std::memcpy(payload.data() + 2, data + offset, k);
        Internal_CommandWrite(kCommandWriteMem, payload.data(), static_cast<uint32_t>(k + 2));
        offset += k;
    }
}

void TivaDevice::ReadMem(uint64_t address, uint8_t *data, uint64_t n, bool alternate) {
    AutoDeviceLock lock(this, -1);
    if (data == nullptr || n == 0)
        throw std::runtime_error("TivaDevice:ReadMem() Invalid args!");
    const uint8_t command = alternate ? kCommandReadMemAlternate : kCommandReadMem;
    // Each chunk is a request frame [address low][address high][count] followed by a read of count
    // bytes. Both happen under the device lock taken above, so no other caller's frame comes
    // between them. count fits in one byte because chunks are at most 255 bytes.
    for (uint64_t offset = 0; offset < n;) {
        const uint64_t k = std::min(kMaxReadChunk, n - offset);
        const uint64_t a = address + offset;
        const uint8_t payload[3] = {static_cast<uint8_t>(a & 0xFF),
                                    static_cast<uint8_t>((a >> 8) & 0xFF), static_cast<uint8_t>(k)};
        Internal_CommandWrite(command, payload, sizeof payload);
        Internal_ReadFromTivaNByte(k, data + offset);
        offset += k;
    }
}

void TivaDevice::GetMCUVersion(VersionInformation &version) {
    char text[kVersionBytes];
    // Six bytes are read, but only the first five are parsed. They need no terminating NUL, since
    // ParseDecimalVersion stops at count.
    ReadMem(kVersionAddress, reinterpret_cast<uint8_t *>(text), sizeof text);
    // The parsed number is read as hundreds: "10001" gives 1000100, which is split below into
    // major 1, minor 0, patchlevel 1 and buildnumber 0.
    const uint32_t n = ParseDecimalVersion(text, kVersionBytes - 1) * 100;
    uint8_t option = 0;
    ReadMem(kTivaOptionByteAddress, &option, 1);

    version.versionnumber = n;
    version.major = static_cast<uint8_t>(n / 1000000);
    version.minor = static_cast<uint8_t>((n / 10000) % 100);
    version.patchlevel = static_cast<uint8_t>((n / 100) % 100);
    version.buildnumber = static_cast<uint8_t>(n % 100);
    version.compiledatecode = 0;
    version.compiledate = "?";
    version.specialfeatureid = option;
}

void TivaDevice::DoCommand(uint8_t command, uint32_t argument) {
    AutoDeviceLock lock(this, -1);
    uint8_t payload[4];
    // The argument goes little-endian into a 4-byte payload, so the frame is [command][4][four
    // argument bytes].
    StoreU32(argument, payload);
    Internal_CommandWrite(command, payload, sizeof payload);
    if (command == kCommandRestart)
        return;

    for (int budget = kPollBudget;;) {
        budget -= kPollStep;
        uint8_t bytes[4];
        // The status word is read with the alternate read command.
        ReadMem(kStatusAddress, bytes, sizeof bytes, true);
        const uint32_t status = LoadU32(bytes);
        if (status == kStatusDone)
            return;
        // Any value other than busy or done counts as an error status.
        if (status != kStatusBusy)
            throw std::runtime_error(budget > 0 ? "TivaDevice:DoCommand() Error!"
                                                : "TivaDevice:DoCommand() TimeOut!");
        if (budget <= 0)
            throw std::runtime_error("TivaDevice:DoCommand() TimeOut!");
        // The pause comes only after a busy status while budget remains, which gives the
        // microcontroller roughly one second in all.
        Wait_ms(kPollPauseMs);
    }
}

uint32_t TivaDevice::ReadMemU32(uint64_t address) {
    uint8_t bytes[4];
    // One 4-byte read. The device lock inside ReadMem covers both the request frame and its reply.
    ReadMem(address, bytes, sizeof bytes);
    return LoadU32(bytes);
}

void TivaDevice::WriteMemU32(uint64_t address, uint32_t value) {
    uint8_t bytes[4];
    // Stored little-endian: 0x12345678 is written as 78 56 34 12.
    StoreU32(value, bytes);
    WriteMem(address, bytes, sizeof bytes);
}

} // namespace KELT_HAL
