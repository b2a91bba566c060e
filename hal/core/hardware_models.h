// The table of hardware models: every fact that differs between the twelve models this library
// drives, in one row per model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "NUV_Interface.h"
#include "controller_map.h"
#include "kelt_hardware_adapter.h"

namespace KELT_HAL {

// Where a model's I/O-module positions lie: position p (0 <= p < count) answers in bank
// firstBank + p. Controllers with slots have three (KELT2, KELT5) or five (DRC0) of them from
// bank 4 on; DRN2 has one module position, at the bank of slot 1.
struct IOModuleSlotLayout {
    uint32_t count;
    uint32_t firstBank;

    constexpr uint32_t Base(uint32_t position) const {
        return (firstBank + position) << kBankShift;
    }
    constexpr uint32_t ModuleIdAddress(uint32_t position) const {
        return Base(position) | kModuleIdOffset;
    }
};

// How TestVersionInternal decides.
enum class VersionRuleKind {
    // Driver, FPGA, library and API majors equal, library and API minors equal, FPGA at least
    // fpgaMinimum (0: no minimum); otherwise refusal.
    Controller,
    // As Controller with the parent controller's FPGA, and the microcontroller at least 1.0.1.0;
    // one refusal for every failing condition.
    PoEBoard,
    // The grabber's own FPGA carries its type twice; an add-in board needs controller's FPGA
    // (index 0) at least controllerMinimum (controllerRefusal); the grabber's FPGA below
    // fpgaMinimum throws refusal; then driver, library and API majors and the minors must match.
    CameraLink,
};

struct VersionRule {
    VersionRuleKind kind;
    bool indexZeroOnly; // the model has only instance 0
    uint32_t fpgaMinimum;
    const char *refusal;
    NUV::eHardwareType controller; // CameraLink: the controller, when controllerMinimum != 0
    uint32_t controllerMinimum;
    const char *controllerRefusal;
};

// Fills the empty index table of a hardware object (its control device is open).
using IndexTableBuilder = void (*)(KeltHardwareAdapter &hardware,
                                   KeltHardwareAdapter::IndexTable *table);

struct HardwareModel {
    NUV::eHardwareType type;
    NUV::eSystemType systemType;
    const char *className; // the prefix of the model's texts
    bool fourWordPackets;  // register packets of four words (else three)
    uint32_t cycleTimePs;  // FPGA clock period; 0: no clock of its own (reached through another)
    IOModuleSlotLayout slots;
    bool ioSchedulers; // the FPGA may carry I/O schedulers
    bool
        microcontroller; // a Power-over-Ethernet board: firmware and version of its microcontroller
    VersionRule version;
    IndexTableBuilder buildIndexTable;
    NUV::iHardware::CreateInstanceFunction create;
    NUV::iHardware::GetNumberOfSubHardwaresFunction subHardware; // null: nothing behind it
};

inline constexpr size_t kHardwareModelCount = 12;

// The models in the order they are registered (and GetHardwareList offers them).
const std::array<HardwareModel, kHardwareModelCount> &HardwareModels();

// The row of type, or null for a type without a model.
const HardwareModel *FindHardwareModel(NUV::eHardwareType type);

// True for the Power-over-Ethernet boards (the models with a microcontroller).
bool IsPoEBoard(NUV::eHardwareType type);

// The I/O-module slot layout of type (none for a type without a model).
IOModuleSlotLayout IOModuleSlotsOf(NUV::eHardwareType type);

// Where a unit of a kind numbered "the board's own unit first (on models that have one), then one
// unit per I/O-module slot position" sits (digital inputs and outputs).
struct UnitPlacement {
    enum Place { None, Board, Module } place; // None: the model has no such unit
    uint32_t position;                        // Module: the slot position
};
UnitPlacement PlaceUnit(NUV::eHardwareType type, bool boardUnit, uint32_t unit);

} // namespace KELT_HAL
