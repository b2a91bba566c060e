// ModuleTriggerOverEthernet: action-command blocks in the microcontroller, routing word in the
// FPGA.
#include "module_trigger_over_ethernet.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "hal_device_constructors.h"
#include "kelt_hardware_adapter.h"
#include "model_row.h"
#include "tiva_device.h"

namespace KELT_HAL {

namespace {

// Command IDs run from 0 to 3, and each has its own block in the microcontroller.
constexpr unsigned kCommands = 4;

// Command c's block at kCommandBlocks + kCommandStride * c (little-endian 32-bit values).
constexpr uint64_t kCommandBlocks = 0x200;
// Example: command 3's block starts at 0x200 + 0x300 = 0x500, with its group mask at 0x508 and its
// counter at 0x514.
constexpr uint64_t kCommandStride = 0x100;
constexpr uint64_t kDeviceKeyOffset = 0;
constexpr uint64_t kGroupKeyOffset = 4;
constexpr uint64_t kGroupMaskOffset = 8;
constexpr uint64_t kCounterOffset = 0x14; // read only

// Microcontroller commands; the argument is the command index.
constexpr uint8_t kApplyActionCommand = 10;
constexpr uint8_t kClearActionCommand = 11;

// Routing word: bits 0-3 the routing code, 4-7 the command, 8 inversion, 16-19 the source.
constexpr uint32_t kRoutingRegister = 0x18000000;
constexpr uint32_t kCommandShift = 4;
constexpr uint32_t kInvertBit = 0x100;
constexpr uint32_t kSourceShift = 16;
// The highest multiplexer output accepted; the routing word's source field holds 0 to 15.
constexpr unsigned kLastSource = NUV::TriggerOverEthernet::TOE_SRC_MUX_OUT15;

// The models with Trigger-over-Ethernet. The routing code names the board to the controller
// FPGA by the board's position.
struct ModelRow {
    NUV::eHardwareType type;
};
// Only membership is checked; a type that is not listed makes InitInstance throw "Invalid
// HWType!".
constexpr ModelRow kModels[] = {
    {NUV::HWT_KELT2_POETOE},
    {NUV::HWT_PCIE_POETOE},
    {NUV::HWT_KELT5_POETOE},
};
// Indexed by the board's position under its controller: position 0 uses code 2 and position 1 uses
// code 4; any other position is refused.
constexpr uint32_t kRoutingCodeOfPosition[] = {2, 4};

const bool g_registered = RegisterHALDeviceConstructor(
    NUV::DT_TRIGGER_OVER_ETHERNET, ConstructHALDevice<ModuleTriggerOverEthernet>);

} // namespace

ModuleTriggerOverEthernet::ModuleTriggerOverEthernet(unsigned subType, unsigned instanceFlag,
                                                     NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_TRIGGER_OVER_ETHERNET, instanceFlag);
    InitInstance(subType, hwType, hwIndex); // m_pTiva and the base are released on a throw
}

ModuleTriggerOverEthernet::~ModuleTriggerOverEthernet() = default;

void ModuleTriggerOverEthernet::InitInstance(unsigned subType, NUV::eHardwareType hwType,
                                             unsigned hwIndex) {
    if (subType != 0)
        throw std::runtime_error("ModuleTriggerOverEthernet:InitInstance(), Index out of range!");
    m_RoutingCode = kRoutingCodeOfPosition[0];
    if (FindModelRow(kModels, hwType) == nullptr)
        throw std::runtime_error("ModuleTriggerOverEthernet:InitInstance(), Invalid HWType!");
    // Names the board's TivaNode mutex, so every AutoDeviceLock on this unit takes it.
    SetDeviceMutex(kTivaNodeMutexArea, 0);
    uint32_t position = 0;
    // Fills in the controller's type and index, which ConfigureTriggerSource uses later, and the
    // board's position.
    KeltHardwareAdapter::GetSubDeviceInfo(hwType, hwIndex, nullptr, nullptr, &controllerType_,
                                          &controllerIndex_, &position);
    if (position >= std::size(kRoutingCodeOfPosition))
        throw std::runtime_error(
            "ModuleTriggerOverEthernet:InitInstance(): sub hardware index is out of range");
    m_RoutingCode = kRoutingCodeOfPosition[position];
    m_pTiva = std::make_unique<TivaDevice>(hwType, hwIndex);
    // As on the PoE unit, any global error outside the tolerated set aborts construction.
    const uint32_t flags = m_pTiva->ReadMemU32(kTivaGlobalErrorFlagsAddress);
    if ((flags & ~kTivaToleratedGlobalErrors) != 0) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "ModuleTriggerOverEthernet::InitInstance(), GlobalErrorFlags (0x%X) must be "
                      "zero!",
                      flags);
        throw std::runtime_error(text);
    }
}

// Used both for the address and, where the address is not needed, as a range check alone.
uint64_t ModuleTriggerOverEthernet::CommandBlock(unsigned commandID, const char *rangeText) {
    if (commandID >= GetNumberOfCommands())
        throw std::runtime_error(rangeText);
    return kCommandBlocks + kCommandStride * commandID;
}

void ModuleTriggerOverEthernet::Reset() {
    AutoDeviceLock lock(this, -1);
    // Runs under one lock for the whole loop, so no other operation on the board sees some
    // commands reset and others not.
    for (unsigned c = 0; c < GetNumberOfCommands(); ++c) {
        ResetActionCommand(c);
        ConfigureTriggerSource(c, NUV::TriggerOverEthernet::TOE_SRC_MUX_OUT0, false);
    }
}

void ModuleTriggerOverEthernet::ConfigureActionCommand(unsigned commandID, unsigned deviceKey,
                                                       unsigned groupKey, unsigned groupMask) {
    AutoDeviceLock lock(this, -1);
    const uint64_t block = CommandBlock(
        commandID, "ModuleTriggerOverEthernet:ConfigureActionCommand(), CommandID out of range!");
    // The three values are stored before the apply command is sent, and the lock keeps another
    // caller's writes from landing in between.
    m_pTiva->WriteMemU32(block + kDeviceKeyOffset, deviceKey);
    m_pTiva->WriteMemU32(block + kGroupKeyOffset, groupKey);
    m_pTiva->WriteMemU32(block + kGroupMaskOffset, groupMask);
    m_pTiva->DoCommand(kApplyActionCommand, commandID);
}

void ModuleTriggerOverEthernet::ResetActionCommand(unsigned commandID) {
    AutoDeviceLock lock(this, -1);
    CommandBlock(commandID,
                 "ModuleTriggerOverEthernet:ResetActionCommand(), CommandID out of range!");
    // The range check runs first, so an invalid ID never reaches the microcontroller.
    m_pTiva->DoCommand(kClearActionCommand, commandID);
}

void ModuleTriggerOverEthernet::ConfigureTriggerSource(
    unsigned commandID, NUV::TriggerOverEthernet::TOE_ACTIONCOMMAND_SOURCE source, bool invert) {
    AutoDeviceLock lock(this, -1);
    CommandBlock(commandID,
                 "ModuleTriggerOverEthernet:ConfigureTriggerSource(), CommandID out of range!");
    // Unsigned: a negative source must not pass and be shifted into the word.
    const uint32_t code = static_cast<uint32_t>(source);
    if (code > kLastSource)
        throw std::runtime_error(
            "ModuleTriggerOverEthernet:ConfigureTriggerSource(), source out of range!");
    // Example: routing code 2, command 1 and source 5, inverted, give 2 | 0x10 | 0x50000 | 0x100 =
    // 0x50112.
    const uint32_t word = m_RoutingCode | (commandID << kCommandShift) | (code << kSourceShift) |
                          (invert ? kInvertBit : 0);
    // The controller's own "CtrlTarget" mutex, the one its other users and the I2C link take.
    ZolDevice controller(controllerType_, controllerIndex_);
    // A new handle on the controller is opened for each call and closed when it leaves scope.
    // Naming its mutex serialises the routing write with the controller's other users while
    // TivaNode is still held.
    controller.SetDeviceMutex(kControlMutexArea, 0);
    controller.WriteRegister(kRoutingRegister, word);
}

// Fixed at four; every command-ID check compares against it.
unsigned ModuleTriggerOverEthernet::GetNumberOfCommands() { return kCommands; }

unsigned ModuleTriggerOverEthernet::GetInternalCounter(unsigned commandID) {
    AutoDeviceLock lock(this, -1);
    const uint64_t block = CommandBlock(
        commandID, "ModuleTriggerOverEthernet:GetInternalCounter(): CommandID out of range!");
    // Read through the microcontroller; nothing in this unit resets it.
    return m_pTiva->ReadMemU32(block + kCounterOffset);
}

} // namespace KELT_HAL
