// Registers of the controller FPGA that core and units share, and the names of the device-mutex
// areas that serialise them.
#pragma once

#include <cstdint>

namespace KELT_HAL {

// --- Device-mutex areas
// --------------------------------------------------------------------------- A device mutex is
// named CreateMutexName(area, index) and belongs to one hardware instance.

// The controller's own registers (index 0): FPGA identification, attachments, board units.
inline constexpr char kControlMutexArea[] = "CtrlTarget";
// Every unit of the I/O module at one slot position (index: see the unit).
inline constexpr char kIOModuleMutexArea[] = "IOModule";
// The I/O scheduler block (index 0).
inline constexpr char kIOSchedulerMutexArea[] = "IOScheduler";
// The trigger generator.
inline constexpr char kTriggerGeneratorMutexArea[] = "TrigGen";
// The link to a Power-over-Ethernet board's microcontroller.
inline constexpr char kTivaNodeMutexArea[] = "TivaNode";
// The entity's non-volatile storage (configuration flash, EEPROM, microcontroller flash).
inline constexpr char kEepromMutexArea[] = "EEPROM";

// --- FPGA identification
// --------------------------------------------------------------------------

// One address, the select word picks the value.
inline constexpr uint32_t kFpgaIdAddress = 0x12000000;
inline constexpr uint32_t kFpgaVersionSelect = 1;
inline constexpr uint32_t kFpgaDateCodeSelect = 2;
inline constexpr uint32_t kFpgaFeatureSelect = 8;

// Bits of the feature word.
inline constexpr uint32_t kFeatureSecondSerialPort = 1u << 0; // Camera Link boards: RS-232 port 1
inline constexpr uint32_t kFeatureIOSchedulers = 1u << 2;
inline constexpr uint32_t kFeatureKelt4 = 1u << 3;            // DRC0: a KELT4 behind it
inline constexpr uint32_t kFeatureLcd = 1u << 4;              // DRC0: status display
inline constexpr uint32_t kFeatureTriggerGenerator = 1u << 9; // KELT
// KELT announces its trigger generator in the feature word from FPGA 1.0.0.11 on.
inline constexpr uint32_t kKeltTriggerGeneratorAfterFpga = 1000010;

// The time-out of the identification and attachment reads, in milliseconds.
inline constexpr uint32_t kControlReadTimeoutMs = 100;

// --- Controller registers
// ---------------------------------------------------------------------------

// What is attached behind the controller (select 1).
inline constexpr uint32_t kAttachmentAddress = 0x18000000;
inline constexpr uint32_t kAttachmentSelect = 1;

// The routing word that tells the FPGA which slot carries which function.
inline constexpr uint32_t kRoutingWordAddress = 0x15000000;

// The I/O scheduler block's info register: the scheduler count in bits 8 to 11.
inline constexpr uint32_t kIOSchedulerInfoAddress = 0xB4000000;

// --- I/O-module slots
// ---------------------------------------------------------------------------------

// A module's registers lie in one bank (bits 28 to 31 of the address); the bank of a model's
// slot positions comes from its slot layout (hardware_models.h).
inline constexpr unsigned kBankShift = 28;
// The module-identification register of a slot, at this offset in its bank: bits 0 to 3.
inline constexpr uint32_t kModuleIdOffset = 0x1200000;

} // namespace KELT_HAL
