// The device-type rows of the unit constructors.
#include "hal_device_constructors.h"

#include <atomic>

namespace KELT_HAL {

namespace {

// Device types are 1 to 17; row 0 stays empty. Constant-initialised (zero), so a unit source's
// registration works whatever order the library's static initialisers run in.
constexpr unsigned kDeviceTypeRows = static_cast<unsigned>(NUV::DT_WKX) + 1;
std::atomic<HALDeviceConstructor> g_constructors[kDeviceTypeRows];

bool IsDeviceType(NUV::eDeviceType type) {
    const auto row = static_cast<unsigned>(type);
    return row >= static_cast<unsigned>(NUV::DT_STROBE) && row < kDeviceTypeRows;
}

} // namespace

bool RegisterHALDeviceConstructor(NUV::eDeviceType type, HALDeviceConstructor construct) {
    if (!IsDeviceType(type))
        return false;
    g_constructors[static_cast<unsigned>(type)].store(construct);
    return true;
}

HALDeviceConstructor GetHALDeviceConstructor(NUV::eDeviceType type) {
    if (!IsDeviceType(type))
        return nullptr;
    return g_constructors[static_cast<unsigned>(type)].load();
}

} // namespace KELT_HAL
