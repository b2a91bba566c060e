// Board model table: hardware codes, packet sizes, FPGA identities and reset registers.
//
// A device model behind the FPGA (a unit, an I2C master) defines its register behaviour as a
// `const RegisterHandler kFooHandlers[]` in its own file, exposes it as a HandlerTable, and the
// rows below list the tables each board model carries.
#include "board_models.h"

#include <cstring>

#include "i2c/i2c_masters.h"
#include "units/io_units.h"
#include "units/camera_trigger_model.h"
#include "units/trigger_unit_model.h"
#include "units/io_scheduler_model.h"
#include "units/led_model.h"
#include "units/serial_model.h"
#include "units/status_display_model.h"

namespace keltsim {

namespace {

// Register map shared by the controllers (the units' own maps live with their handlers).
constexpr uint32_t kModuleIdSlot0 = 0x41200000;  // + slot << 28, select 1; bits 0-3 module id
constexpr uint32_t kAttachment = 0x18000000;     // boards attached behind the controller
constexpr uint32_t kNoModule = 0xF;              // a module id no unit claims: empty slot

constexpr uint32_t slot_register(unsigned slot) { return kModuleIdSlot0 + (slot << 28); }

// Controllers with three I/O-module slots: all empty, nothing attached.
constexpr RegisterPreset kThreeSlotPresets[] = {
    {slot_register(0), 1, kNoModule},
    {slot_register(1), 1, kNoModule},
    {slot_register(2), 1, kNoModule},
    {kAttachment, 1, 0},
    KELTSIM_TRIGGER_UNIT_PRESETS,
};

// Five slots; 0xFF on both sync ports means nothing attached.
constexpr RegisterPreset kFiveSlotPresets[] = {
    {slot_register(0), 1, kNoModule}, {slot_register(1), 1, kNoModule},
    {slot_register(2), 1, kNoModule}, {slot_register(3), 1, kNoModule},
    {slot_register(4), 1, kNoModule}, {kAttachment, 1, 0xFFFF},
    KELTSIM_TRIGGER_UNIT_PRESETS,
};

// One module position, at the address of slot 1.
constexpr RegisterPreset kOnePositionPresets[] = {
    {slot_register(1), 1, kNoModule},
    KELTSIM_TRIGGER_UNIT_PRESETS,
};

// KELT: the trigger unit (offered when the FPGA's feature bit 9 is set).
constexpr RegisterPreset kKeltPresets[] = {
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

// Handler tables of each model (I2C masters: sim/i2c/i2c_masters.h).
constexpr HandlerTable kKeltTables[] = {i2c::kKeltSimpleMasterTable, trigger_unit::kTable,
                                        camera_trigger::kKeltTable, units::kKeltIoTable,
                                        led::kTable, serial::kKeltRs422Table};
constexpr HandlerTable kThreeSlotTables[] = {i2c::kFullMasterTable,
                                             i2c::kThreeSlotSimpleMasterTable,
                                             trigger_unit::kTable,
                                             camera_trigger::kThreeSlotTable,
                                             units::kThreeSlotIoTable,
                                             led::kTable,
                                             io_scheduler::kTable};
constexpr HandlerTable kDrc0Tables[] = {i2c::kFullMasterTable, i2c::kFiveSlotSimpleMasterTable,
                                        trigger_unit::kTable, camera_trigger::kFiveSlotTable,
                                        units::kFiveSlotIoTable, io_scheduler::kTable,
                                        status_display::kTable, serial::kDrc0Rs422Table};
constexpr HandlerTable kDrn2Tables[] = {i2c::kDrn2SimpleMasterTable, trigger_unit::kTable,
                                        camera_trigger::kDrn2Table, units::kDrn2IoTable,
                                        io_scheduler::kTable};
// Camera Link grabbers: the RS-422 lines and the RS-232 ports.
constexpr HandlerTable kGrabberTables[] = {serial::kGrabberTable};

const ModelInfo kModels[] = {
    {Model::Kelt, "kelt", 3, 1000011, kTriggerGeneratorFeature, KELTSIM_PRESETS(kKeltPresets),
     KELTSIM_TABLES(kKeltTables)},
    {Model::Kelt2, "kelt2", 4, 1000026, kIoSchedulerFeature, KELTSIM_PRESETS(kThreeSlotPresets),
     KELTSIM_TABLES(kThreeSlotTables)},
    {Model::Drc0, "drc0", 4, 1000028, kIoSchedulerFeature, KELTSIM_PRESETS(kFiveSlotPresets),
     KELTSIM_TABLES(kDrc0Tables)},
    {Model::Kelt2Cl, "kelt2_cl", 4, 1000012, kClFeatures, nullptr, 0,
     KELTSIM_TABLES(kGrabberTables)},
    {Model::Tqxm, "tqxm", 4, 1000000, 0, nullptr, 0, nullptr, 0},
    {Model::Torian, "torian", 4, 1000000, 0, nullptr, 0, nullptr, 0},
    {Model::PcieCl, "pcie_cl", 4, 1000012, kClFeatures, nullptr, 0,
     KELTSIM_TABLES(kGrabberTables)},
    {Model::Kelt5, "kelt5", 4, 1000045, kIoSchedulerFeature, KELTSIM_PRESETS(kThreeSlotPresets),
     KELTSIM_TABLES(kThreeSlotTables)},
    {Model::Kelt5Cl, "kelt5_cl", 4, 1000012, kClFeatures, nullptr, 0,
     KELTSIM_TABLES(kGrabberTables)},
    {Model::Veldan, "veldan", 4, 1000000, 0, nullptr, 0, nullptr, 0},
    {Model::Wkrt3, "wkrt3", 4, 1000000, 0, nullptr, 0, nullptr, 0},
    {Model::Drn2, "drn2", 3, 1000020, kIoSchedulerFeature, KELTSIM_PRESETS(kOnePositionPresets),
     KELTSIM_TABLES(kDrn2Tables)},
    {Model::Oz, "oz", 4, 1000000, 0, nullptr, 0, nullptr, 0},
    {Model::Tqxm2, "tqxm2", 4, 1000000, 0, nullptr, 0, nullptr, 0},
};

#undef KELTSIM_PRESETS
#undef KELTSIM_TABLES

}  // namespace

const ModelInfo* find_model(Model model) {
  for (const ModelInfo& m : kModels) {
    if (m.model == model) return &m;
  }
  return nullptr;
}

const ModelInfo* find_model(const char* name) {
  for (const ModelInfo& m : kModels) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

const ModelInfo* all_models(size_t* count) {
  *count = sizeof(kModels) / sizeof(kModels[0]);
  return kModels;
}

}  // namespace keltsim
