// The models with digital inputs and outputs and where their units lie.
#include "digital_io_layout.h"

#include "controller_map.h"
#include "hardware_models.h"
#include "model_row.h"

namespace KELT_HAL {

namespace {

struct ModelLayout {
    NUV::eHardwareType type;
    bool boardUnit;
    DigitalIOBoardRegisters board;
    bool interruptClear;
};
constexpr ModelLayout kModelLayouts[] = {
    {NUV::HWT_KELT, true, {0x11000000, 0x20000000, 24, 0x10000000, 0}, false},
    {NUV::HWT_KELT2, false, {}, false},
    {NUV::HWT_KELT5, false, {}, true},
    {NUV::HWT_DRC0, false, {}, false},
    {NUV::HWT_DRN2, true, {0x17000000, 0x40000000, 24, 0x14000000, 0x15000000}, false},
};

} // namespace

bool FindDigitalIOUnit(NUV::eHardwareType type, unsigned unit, DigitalIOUnitSite *site) {
    const ModelLayout *model = FindModelRow(kModelLayouts, type);
    if (model == nullptr)
        return false;
    const UnitPlacement placement = PlaceUnit(type, model->boardUnit, unit);
    switch (placement.place) {
    case UnitPlacement::Board:
        *site = {true, model->board, 0, kControlMutexArea, 0, model->interruptClear};
        return true;
    case UnitPlacement::Module:
        *site = {false,
                 {},
                 IOModuleSlotsOf(type).Base(placement.position),
                 kIOModuleMutexArea,
                 static_cast<int>(unit),
                 model->interruptClear};
        return true;
    case UnitPlacement::None:
        break;
    }
    return false;
}

} // namespace KELT_HAL
