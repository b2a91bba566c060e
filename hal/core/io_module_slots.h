// Where the I/O-module slots of the controllers that have them (KELT2, KELT5, DRC0) live.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"

namespace KELT_HAL {

// Every unit of the module in slot j is serialised by the named mutex of this area, index j.
inline constexpr char kIOModuleMutexArea[] = "IOModule";

// The registers of slot j lie in the bank whose bits 28 to 31 are j + 4.
constexpr uint32_t IOModuleSlotBase(uint32_t slot) { return (slot + 4) << 28; }
static_assert(IOModuleSlotBase(0) == 0x40000000 && IOModuleSlotBase(4) == 0x80000000,
              "slot banks 4 to 8");

// Number of I/O-module slots of a model: three on KELT2 and KELT5, five on DRC0, none on the
// others (DRN2's single module position is handled by its units and model).
constexpr uint32_t NumberOfIOModuleSlots(NUV::eHardwareType type) {
    switch (type) {
    case NUV::HWT_KELT2:
    case NUV::HWT_KELT5:
        return 3;
    case NUV::HWT_DRC0:
        return 5;
    default:
        return 0;
    }
}

} // namespace KELT_HAL
