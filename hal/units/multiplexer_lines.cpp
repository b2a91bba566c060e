// The multiplexer line count of a controller, from its hardware type and FPGA version record.
#include "multiplexer_lines.h"

#include <stdexcept>

#include "model_row.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// FPGA version numbers up to which the line count is fixed; later FPGAs report it themselves.
constexpr uint32_t kEightLinesUpTo = 1000020;
constexpr uint32_t kSixteenLinesUpTo = 1000039;
constexpr uint32_t kLineCountShift = 8; // special-feature id bits 8 to 14
constexpr uint32_t kLineCountMask = 0x7F;

// The models whose FPGA has a multiplexer.
struct ModelRow {
    NUV::eHardwareType type;
};
constexpr ModelRow kMultiplexerModels[] = {
    {NUV::HWT_KELT2}, {NUV::HWT_KELT5}, {NUV::HWT_DRC0}, {NUV::HWT_DRN2}};

} // namespace

uint32_t GetNumberOfMultiplexerLines(ZolDevice *controller) {
    if (controller == nullptr)
        throw std::runtime_error("GetNumberOfMultiplexerLines(): invalid device handle");
    if (FindModelRow(kMultiplexerModels, controller->GetHardwareTypeOfHandle()) == nullptr)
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
