// ModuleRs232: baud-rate word, transmit words and receive requests of up to three bytes.
#include "module_rs232.h"

#include <algorithm>
#include <stdexcept>

#include "auto_device_lock.h"
#include "hal_device_constructors.h"
#include "model_row.h"

namespace KELT_HAL {

namespace {

// Registers of port p: base + (p << portShift).
struct Rs232Layout {
    NUV::eHardwareType type;
    uint32_t configuration;
    uint32_t transmit;
    uint32_t receive;
    uint32_t receiveLevel;
    uint32_t portShift;
    uint32_t ports;
};
// There is one row per model. All three rows share the register bases, a 26-bit port shift and two
// ports, so port 1's registers sit 0x04000000 above port 0's (its configuration register is
// 0x0A000000).
constexpr Rs232Layout kLayouts[] = {
    {NUV::HWT_KELT2_CL, 0x06000000, 0x06100000, 0x07000000, 0x07100000, 26, 2},
    {NUV::HWT_PCIE_CL, 0x06000000, 0x06100000, 0x07000000, 0x07100000, 26, 2},
    {NUV::HWT_KELT5_CL, 0x06000000, 0x06100000, 0x07000000, 0x07100000, 26, 2},
};

// Passed as the driver's time limit, so register accesses block without a limit; ReadNByte also
// reads this value in timeoutMs as "no limit".
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Configuration word: exponent in bits 0-9, six-bit mantissa in 10-19, bit 20 port enabled.
constexpr uint32_t kPortClosed = 0x200000;
constexpr uint32_t kPortEnabled = 0x100000;
constexpr uint32_t kMantissaShift = 10;
constexpr uint32_t kMantissaBits = 6;
constexpr unsigned kMinBaud = 9600;
constexpr unsigned kMaxBaud = 921600;

// Transmit word: bits 0-1 bytes - 1, the bytes from bit 8 on.
constexpr unsigned kBytesPerWord = 3;
constexpr uint32_t kByteShift = 8;

// Receive request: wait limit in FPGA cycles (bits 0-25), bytes wanted in bits 28-29. Answer:
// bits 0-1 the bytes delivered, oldest in the highest byte.
constexpr uint64_t kCyclesPerMs = 125000;
constexpr uint32_t kWantedShift = 28;
constexpr uint32_t kDeliveredBits = 0x3;
constexpr unsigned kSliceCycleBits = 26;
constexpr double kSliceShare = 0.9;

const Rs232Layout *FindLayout(NUV::eHardwareType type) { return FindModelRow(kLayouts, type); }

// __builtin_clz is undefined for zero, so zero is mapped to 32 explicitly.
unsigned LeadingZeros(uint32_t value) { return value == 0 ? 32 : __builtin_clz(value); }

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_RS232, ConstructHALDevice<ModuleRs232>);

} // namespace

ModuleRs232::ModuleRs232(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                         unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_RS232, instanceFlag);
    const Rs232Layout *layout = FindLayout(hwType);
    if (layout == nullptr || subType >= layout->ports)
        throw std::runtime_error("ModuleRs232::ModuleRs232() Invalid device SubType/Index!");
    const uint32_t port = subType << layout->portShift;
    configurationRegister_ = layout->configuration + port;
    transmitRegister_ = layout->transmit + port;
    receiveRegister_ = layout->receive + port;
    receiveLevelRegister_ = layout->receiveLevel + port;
    // If the receive handle cannot be opened, the destructor never runs, so the port is closed
    // here before the exception is rethrown.
    try {
        m_pReceiveDevice = std::make_unique<ZolDevice>(hwType, hwIndex);
    } catch (...) {
        ClosePort();
        throw;
    }
}

ModuleRs232::~ModuleRs232() {
    // ClosePort swallows any error, so the destructor never throws.
    ClosePort();
    m_pReceiveDevice.reset();
}

void ModuleRs232::ClosePort() {
    try {
        WriteRegister(configurationRegister_, kPortClosed);
    } catch (...) {
    }
}

void ModuleRs232::ConfigureBaudRate(unsigned baud) {
    const uint32_t cyclePs = GetFPGACycleTime();
    // The subtraction is unsigned, so a baud below 9600 wraps to a huge value; one comparison
    // refuses both ends of the range.
    if (baud - kMinBaud > kMaxBaud - kMinBaud)
        throw std::runtime_error(
            "ModuleRs232:ConfigureBaudRate(), baudrate must be from 9600 to 921600!");
    // Worked example with an 8000 ps cycle and 115200 baud: d = (80 * 460800) / 10 = 3686400 and c
    // = 1999769601 / 3686400 = 542.
    const uint32_t d = ((cyclePs / 100) * (4 * baud)) / 10;
    const uint32_t c = (2000000001u - 2 * baud) / d;
    // Cut the divider to its six highest significant bits: mantissa * 2^exponent.
    const uint32_t exponent = (32 - kMantissaBits) - LeadingZeros(c);
    const uint32_t word = ((c >> exponent) << kMantissaShift) | exponent | kPortEnabled;
    WriteRegister(configurationRegister_, word);
    m_bBaudRateConfigured = true;
}

unsigned ModuleRs232::GetNumberOfBytesAvailable() {
    if (!m_bBaudRateConfigured)
        throw std::runtime_error("ModuleRs232:GetNumberOfBytesAvailable(), ConfigureBaudRate() "
                                 "must be called previously!");
    // Reads the receive FIFO level through the receive handle without taking any lock.
    return m_pReceiveDevice->ReadRegister(receiveLevelRegister_, 0, kNoTimeLimit, false);
}

void ModuleRs232::ReadNByte(unsigned count, unsigned *received, unsigned char *buffer,
                            unsigned timeoutMs) {
    AutoDeviceLock lock(m_pReceiveDevice.get(), -1);
    if (!m_bBaudRateConfigured)
        throw std::runtime_error(
            "ModuleRs232:ReadNByte(), ConfigureBaudRate() must be called previously!");
    if (buffer == nullptr || received == nullptr)
        throw std::runtime_error("ModuleRs232::ReadNByte(): Invalid file buffer!");
    // One receive request waits at most 90 % of 2^26 FPGA cycles.
    const uint64_t sliceCycles = uint64_t{1} << kSliceCycleBits;
    // With an 8000 ps cycle: 8000 * 2^26 / 1e9 * 0.9 = 483 ms, and 483 * 125000 = 60375000 cycles
    // still fits the 26-bit wait field.
    const auto sliceMs =
        static_cast<uint32_t>(static_cast<double>(GetFPGACycleTime()) *
                              static_cast<double>(sliceCycles) / 1e9 * kSliceShare);
    const bool limited = timeoutMs != kNoTimeLimit;
    // Without a limit, remainingMs is never decreased, so the loop runs until count bytes have
    // arrived; with a limit, only slices that came back empty use it up.
    int64_t remainingMs = limited ? timeoutMs : sliceMs;

    *received = 0;
    while (*received < count) {
        // Each request waits at most one slice. With timeoutMs 0 the wait is 0, so a single empty
        // answer ends the call.
        const uint32_t waitMs =
            static_cast<uint32_t>(std::min<int64_t>(sliceMs, std::max<int64_t>(remainingMs, 0)));
        const uint32_t wanted = std::min(count - *received, kBytesPerWord);
        const uint32_t request =
            static_cast<uint32_t>(waitMs * kCyclesPerMs) + (wanted << kWantedShift);
        const uint32_t answer =
            m_pReceiveDevice->ReadRegister(receiveRegister_, request, kNoTimeLimit, false);
        const uint32_t delivered = answer & kDeliveredBits;
        if (delivered > 0) {
            // The oldest byte stands highest. An answer with more bytes than asked for must not
            // run past the caller's buffer: only the bytes asked for are taken.
            const uint32_t taken = std::min(delivered, wanted);
            // The bytes sit from bit 8 upward, oldest highest: for delivered = 3, k = 0, 1 and 2
            // shift by 24, 16 and 8.
            for (uint32_t k = 0; k < taken; ++k)
                buffer[*received + k] =
                    static_cast<unsigned char>(answer >> (kByteShift * (delivered - k)));
            *received += taken;
        } else if (limited) {
            // A timeout after some bytes have arrived returns the partial count; only a call that
            // received nothing throws.
            remainingMs -= waitMs;
            if (remainingMs <= 0) {
                if (*received > 0)
                    return;
                throw std::runtime_error("ModuleRs232:ReadNByte(), TimeOut!");
            }
        }
    }
}

void ModuleRs232::WriteNByte(unsigned count, const unsigned char *data) {
    AutoDeviceLock lock(this, -1);
    if (!m_bBaudRateConfigured)
        throw std::runtime_error(
            "ModuleRs232:WriteNByte(), ConfigureBaudRate() must be called previously!");
    if (data == nullptr)
        throw std::runtime_error("ModuleRs232::WriteNByte(): Invalid file buffer!");
    // Example: five bytes go as two words, the first with 3 bytes and bits 0-1 = 2, the second
    // with 2 bytes and bits 0-1 = 1; byte i of a word sits at bit 8 * (i + 1).
    for (unsigned sent = 0; sent < count;) {
        const unsigned k = std::min(count - sent, kBytesPerWord);
        uint32_t word = k - 1;
        for (unsigned i = 0; i < k; ++i)
            word |= static_cast<uint32_t>(data[sent + i]) << (kByteShift * (i + 1));
        // The driver's blocking read sends the word and waits until the FPGA has taken it; its
        // answer is ignored.
        ReadRegister(transmitRegister_, word, kNoTimeLimit, false);
        sent += k;
    }
}

} // namespace KELT_HAL
