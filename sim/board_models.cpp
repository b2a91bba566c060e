// Board model table: hardware codes, packet sizes, FPGA identities, reset registers, handler
// tables, module slots, attachments and routing words of every model.
//
// A device model behind the FPGA (a unit, an I2C master) defines its register behaviour as a
// `const RegisterHandler kFooHandlers[]` in its own file, exposes it as a HandlerTable, and the
// rows below list the tables each board model carries.
#include "board_models.h"

#include <cstring>

#include "dma/dma_engine.h"
#include "i2c/action_routing.h"
#include "i2c/i2c_masters.h"
#include "machine_state.h"
#include "storage/storage_models.h"
#include "units/camera_trigger_model.h"
#include "units/io_scheduler_model.h"
#include "units/io_units.h"
#include "units/led_model.h"
#include "units/serial_model.h"
#include "units/status_display_model.h"
#include "units/trigger_unit_model.h"
#include "units/watchdog_model.h"

namespace keltsim {

namespace {

// The trigger unit reports its firmware and capabilities from the start on every controller
// that carries it.
constexpr RegisterPreset kTriggerUnitPresets[] = {
    KELTSIM_TRIGGER_UNIT_PRESETS,
};

// A Camera Link FPGA reports its type twice in the feature word: bits 0-4 and their
// complement in bits 5-9. Bit 0 also announces the second serial port.
constexpr uint32_t kClFeatures = 0x05 | (0x1Au << 5);

// FPGA feature bit 2: the FPGA has I/O schedulers; bit 9 (KELT): trigger generator.
constexpr uint32_t kIoSchedulerFeature = 1u << 2;
constexpr uint32_t kTriggerGeneratorFeature = 1u << 9;

#define KELTSIM_PRESETS(table) table, sizeof(table) / sizeof(table[0])
#define KELTSIM_TABLES(tables) tables, sizeof(tables) / sizeof(tables[0])
#define KELTSIM_NONE nullptr, 0

// Handler tables of each model (I2C masters: sim/i2c/i2c_masters.h). Every controller FPGA has
// the watchdog.
constexpr HandlerTable kKeltTables[] = {watchdog::kTable,     i2c::kKeltSimpleMasterTable,
                                        trigger_unit::kTable, camera_trigger::kKeltTable,
                                        units::kKeltIoTable,  storage::kMirrorTable,
                                        led::kTable,          serial::kKeltRs422Table};
constexpr HandlerTable kThreeSlotTables[] = {watchdog::kTable,
                                             i2c::kFullMasterTable,
                                             i2c::kActionRoutingTable,
                                             i2c::kThreeSlotSimpleMasterTable,
                                             trigger_unit::kTable,
                                             camera_trigger::kThreeSlotTable,
                                             units::kThreeSlotIoTable,
                                             storage::kSpiFlashTable,
                                             led::kTable,
                                             io_scheduler::kTable};
constexpr HandlerTable kDrc0Tables[] = {watchdog::kTable,         i2c::kFullMasterTable,
                                        i2c::kActionRoutingTable, i2c::kFiveSlotSimpleMasterTable,
                                        trigger_unit::kTable,     camera_trigger::kFiveSlotTable,
                                        units::kFiveSlotIoTable,  storage::kSpiFlashTable,
                                        io_scheduler::kTable,     status_display::kTable,
                                        serial::kDrc0Rs422Table};
constexpr HandlerTable kDrn2Tables[] = {watchdog::kTable,     i2c::kDrn2SimpleMasterTable,
                                        trigger_unit::kTable, camera_trigger::kDrn2Table,
                                        units::kDrn2IoTable,  storage::kUfmTable,
                                        io_scheduler::kTable};
// The Camera Link boards: the DMA engine's scatter-gather count (FPGA identification register,
// select 16); the RS-422 lines and RS-232 ports, the grabber's capture registers (sim/dma) and
// the configuration flash.
constexpr RegisterPreset kGrabberPresets[] = {{0x12000000, 16, 64}};
constexpr HandlerTable kClTables[] = {watchdog::kTable, serial::kGrabberTable, dma::kGrabberTable,
                                      storage::kSpiFlashTable};

using A = Attachment;
using R = RoutingFields;

// model, name, packet words, FPGA version and features, presets, handler tables,
// module slots, first slot, attachment, routing word
const ModelInfo kModels[] = {
    {Model::Kelt, "kelt", 3, 1000011, kTriggerGeneratorFeature,
     KELTSIM_PRESETS(kTriggerUnitPresets), KELTSIM_TABLES(kKeltTables), 0, 0, A::None, R::None},
    {Model::Kelt2, "kelt2", 4, 1000026, kIoSchedulerFeature, KELTSIM_PRESETS(kTriggerUnitPresets),
     KELTSIM_TABLES(kThreeSlotTables), 3, 0, A::WholeWord, R::TwoBit},
    {Model::Drc0, "drc0", 4, 1000028, kIoSchedulerFeature, KELTSIM_PRESETS(kTriggerUnitPresets),
     KELTSIM_TABLES(kDrc0Tables), 5, 0, A::TwoPorts, R::ThreeBit},
    {Model::Kelt2Cl, "kelt2_cl", 4, 1000012, kClFeatures, KELTSIM_PRESETS(kGrabberPresets),
     KELTSIM_TABLES(kClTables), 0, 0, A::None, R::None},
    {Model::Tqxm, "tqxm", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
    {Model::Torian, "torian", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
    {Model::PcieCl, "pcie_cl", 4, 1000012, kClFeatures, KELTSIM_PRESETS(kGrabberPresets),
     KELTSIM_TABLES(kClTables), 0, 0, A::None, R::None},
    {Model::Kelt5, "kelt5", 4, 1000045, kIoSchedulerFeature, KELTSIM_PRESETS(kTriggerUnitPresets),
     KELTSIM_TABLES(kThreeSlotTables), 3, 0, A::WholeWord, R::None},
    {Model::Kelt5Cl, "kelt5_cl", 4, 1000012, kClFeatures, KELTSIM_PRESETS(kGrabberPresets),
     KELTSIM_TABLES(kClTables), 0, 0, A::None, R::None},
    {Model::Veldan, "veldan", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
    {Model::Wkrt3, "wkrt3", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
    {Model::Drn2, "drn2", 3, 1000020, kIoSchedulerFeature, KELTSIM_PRESETS(kTriggerUnitPresets),
     KELTSIM_TABLES(kDrn2Tables), 1, 1, A::None, R::None},
    {Model::Oz, "oz", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
    {Model::Tqxm2, "tqxm2", 4, 1000000, 0, KELTSIM_NONE, KELTSIM_NONE, 0, 0, A::None, R::None},
};

#undef KELTSIM_PRESETS
#undef KELTSIM_TABLES
#undef KELTSIM_NONE

} // namespace

const ModelInfo *find_model(Model model) {
    for (const ModelInfo &m : kModels) {
        if (m.model == model)
            return &m;
    }
    return nullptr;
}

const ModelInfo *find_model(const char *name) {
    for (const ModelInfo &m : kModels) {
        if (std::strcmp(m.name, name) == 0)
            return &m;
    }
    return nullptr;
}

const ModelInfo *board_model(const MachineState *state, int board) {
    return find_model(static_cast<Model>(state->boards[board].model));
}

Routing decode_routing(RoutingFields fields, uint32_t word, bool decode_second_digital) {
    // A field of all ones names no slot.
    const auto field = [word](unsigned shift, unsigned bits) {
        const uint32_t mask = (1u << bits) - 1;
        const uint32_t v = (word >> shift) & mask;
        return v == mask ? -1 : static_cast<int>(v);
    };
    Routing routing;
    if (fields == RoutingFields::TwoBit) {
        routing.digital[0] = field(0, 2);
        routing.trigger_strobe[0] = field(2, 2);
        routing.trigger_strobe[1] = field(4, 2);
        if (decode_second_digital)
            routing.digital[1] = field(8, 2);
    } else if (fields == RoutingFields::ThreeBit) {
        routing.digital[0] = field(0, 3);
        routing.digital[1] = field(3, 3);
        for (unsigned m = 0; m < 5; ++m)
            routing.trigger_strobe[m] = field(8 + 3 * m, 3);
    }
    return routing;
}

const ModelInfo *all_models(size_t *count) {
    *count = sizeof(kModels) / sizeof(kModels[0]);
    return kModels;
}

} // namespace keltsim
