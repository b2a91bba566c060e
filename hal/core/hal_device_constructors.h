// The table that maps each device type to the constructor of its unit class.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"

namespace KELT_HAL {

// Constructs the unit of one device type: (unit index, open key, hardware type, hardware index).
// Returns a unit that the caller owns; throws what the unit's constructor throws.
using HALDeviceConstructor = NUV::iHALDevice *(*)(uint32_t unitIndex, uint32_t openKey,
                                                  NUV::eHardwareType hwType, uint32_t hwIndex);

// Sets the constructor of device type's unit class (null removes it); returns true, false for a
// type outside 1 to 17. Each unit source registers its row with the initialiser of a file-local
// static, so the table is complete once the library has loaded:
//     const bool g_registered =
//         RegisterHALDeviceConstructor(NUV::DT_LED, ConstructHALDevice<KeltLed>);
// Thread-safety: thread-safe (the rows are atomic); the table needs no construction, so rows may
// be registered from any translation unit's static initialisers.
bool RegisterHALDeviceConstructor(NUV::eDeviceType type, HALDeviceConstructor construct);

// The constructor registered for type; null when the type has no unit. Thread-safe.
HALDeviceConstructor GetHALDeviceConstructor(NUV::eDeviceType type);

// The constructor of a unit class whose constructor takes (unit index, open key, hardware type,
// hardware index).
template <class Unit>
NUV::iHALDevice *ConstructHALDevice(uint32_t unitIndex, uint32_t openKey,
                                    NUV::eHardwareType hwType, uint32_t hwIndex) {
    return new Unit(unitIndex, openKey, hwType, hwIndex);
}

} // namespace KELT_HAL
