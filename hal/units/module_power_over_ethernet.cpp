// ModulePowerOverEthernet: port blocks in the microcontroller's memory.
#include "module_power_over_ethernet.h"

#include <cstdio>
#include <stdexcept>

#include "auto_device_lock.h"
#include "hal_device_constructors.h"

namespace KELT_HAL {

namespace {

constexpr unsigned kPorts = 4;

// Port p's block at kPortBlocks + kPortStride * p.
constexpr uint64_t kPortBlocks = 0x800;
// Example: port 2's block starts at 0x800 + 0x100 * 2 = 0xA00, so its state byte is read at 0xA05
// and its class byte at 0xA06.
constexpr uint64_t kPortStride = 0x100;
constexpr uint64_t kErrorFlagsOffset = 0; // 4 bytes, POE_ERROR bits 0 to 4
constexpr uint64_t kStateOffset = 5;      // 1 byte, POE_STATE
constexpr uint64_t kClassOffset = 6;      // 1 byte, meaningful when powered

// Bits 0 to 4; GetPortState refuses a flags word with any higher bit set.
constexpr uint32_t kKnownErrorFlags = 0x1F;
// The highest valid state value; GetPortState refuses a state byte above it.
constexpr unsigned kLastState = NUV::PowerOverEthernet::POE_STATE_OFF_MAXPWR;

const bool g_registered = RegisterHALDeviceConstructor(NUV::DT_POWER_OVER_ETHERNET,
                                                       ConstructHALDevice<ModulePowerOverEthernet>);

} // namespace

ModulePowerOverEthernet::ModulePowerOverEthernet(unsigned subType, unsigned instanceFlag,
                                                 NUV::eHardwareType hwType, unsigned hwIndex)
    : TivaDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_POWER_OVER_ETHERNET, instanceFlag);
    // The unit is only created if the microcontroller reports no global error besides the
    // tolerated ones; otherwise the constructor throws with the flags in hex.
    const uint32_t flags = ReadMemU32(kTivaGlobalErrorFlagsAddress);
    if ((flags & ~kTivaToleratedGlobalErrors) != 0) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "ModulePowerOverEthernet::InitInstance(), GlobalErrorFlags (0x%X) must be "
                      "zero!",
                      flags);
        throw std::runtime_error(text);
    }
}

ModulePowerOverEthernet::~ModulePowerOverEthernet() = default;

void ModulePowerOverEthernet::GetPortState(unsigned portIndex,
                                           NUV::PowerOverEthernet::POE_STATE &state,
                                           unsigned &errorFlags, unsigned &powerClass) {
    // Held until return, so the three reads of one port are not interleaved with other traffic on
    // the board.
    AutoDeviceLock lock(this, -1);
    if (portIndex >= GetNumberOfPorts())
        throw std::runtime_error("ModulePowerOverEthernet:GetPortState(), PortIndex out of range!");
    // All three values are read before any is checked, and the outputs are assigned only after
    // both checks pass, so a refused read leaves the caller's variables unchanged.
    const uint64_t block = kPortBlocks + kPortStride * portIndex;
    const uint32_t flags = ReadMemU32(block + kErrorFlagsOffset);
    uint8_t portState = 0;
    ReadMem(block + kStateOffset, &portState, 1);
    uint8_t portClass = 0;
    ReadMem(block + kClassOffset, &portClass, 1);
    if ((flags & ~kKnownErrorFlags) != 0)
        throw std::runtime_error("ModulePowerOverEthernet:GetPortState(), Invalid ErrorFlag!");
    if (portState > kLastState)
        throw std::runtime_error("ModulePowerOverEthernet:GetPortState(), Invalid PoE_State!");
    errorFlags = flags;
    state = static_cast<NUV::PowerOverEthernet::POE_STATE>(portState);
    powerClass = portClass;
}

// A fixed count; GetPortState's range check uses it, so port indices run from 0 to 3.
unsigned ModulePowerOverEthernet::GetNumberOfPorts() { return kPorts; }

} // namespace KELT_HAL
