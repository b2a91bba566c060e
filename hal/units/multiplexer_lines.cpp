// The multiplexer line count of a controller, from its hardware type and FPGA version record.
#include "multiplexer_lines.h"

#include <stdexcept>

#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// FPGA version numbers up to which the line count is fixed; later FPGAs report it themselves.
constexpr uint32_t kEightLinesUpTo = 1000020;
constexpr uint32_t kSixteenLinesUpTo = 1000039;
constexpr uint32_t kLineCountShift = 8; // special-feature id bits 8 to 14
constexpr uint32_t kLineCountMask = 0x7F;

bool HasMultiplexer(NUV::eHardwareType type) {
    switch (type) {
    case NUV::HWT_KELT2:
    case NUV::HWT_KELT5:
    case NUV::HWT_DRC0:
    case NUV::HWT_DRN2:
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t GetNumberOfMultiplexerLines(ZolDevice *controller) {
    if (controller == nullptr)
        throw std::runtime_error("GetNumberOfMultiplexerLines(): invalid device handle");
    if (!HasMultiplexer(controller->GetHardwareTypeOfHandle()))
        return 0;
    VersionInformation fpga;
    controller->GetFPGAVersionInformation(&fpga);
    if (fpga.versionnumber <= kEightLinesUpTo)
        return 8;
    if (fpga.versionnumber <= kSixteenLinesUpTo)
        return 16;
    return (fpga.specialfeatureid >> kLineCountShift) & kLineCountMask;
}

} // namespace KELT_HAL
