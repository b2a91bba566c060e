// The device index tables of the twelve models, the I/O-module slot probe and the routing words.
#include "kelt_models.h"

#include <stdexcept>

#include "io_module_slots.h"
#include "tiva_device.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

using IndexTable = KeltHardwareAdapter::IndexTable;

constexpr uint32_t kRegisterTimeoutMs = 100;
constexpr uint32_t kSelect1 = 1;

// FPGA feature word and its bits.
constexpr uint32_t kFpgaIdAddress = 0x12000000;
constexpr uint32_t kFpgaFeatureSelect = 8;
constexpr uint32_t kFeatureSecondSerialPort = 1u << 0; // Camera Link boards: RS-232 port 1
constexpr uint32_t kFeatureIOSchedulers = 1u << 2;
constexpr uint32_t kFeatureLcd = 1u << 4;              // DRC0: status display
constexpr uint32_t kFeatureTriggerGenerator = 1u << 9; // KELT

// KELT offers its trigger generator from FPGA 1.0.0.11 on.
constexpr uint32_t kKeltTriggerGeneratorAfter = 1000010;

// I/O schedulers: counted from FPGA 1.0.0.20 on, in bits 8 to 11 of their info register.
constexpr uint32_t kIOSchedulerMinimumFpga = 1000020;
constexpr uint32_t kIOSchedulerInfoAddress = 0xB4000000;
constexpr unsigned kIOSchedulerCountShift = 8;
constexpr uint32_t kIOSchedulerCountMask = 0xF;
constexpr char kIOSchedulerMutexArea[] = "IOScheduler";

// I/O-module slots: slot j identifies its module in bits 0 to 3 of ((j + 4) << 28) | 0x1200000.
constexpr uint32_t kModuleIdOffset = 0x1200000;
constexpr uint32_t kModuleIdMask = 0xF;
constexpr uint32_t kDigitalIOModule = 0;
constexpr uint32_t kCameraTriggerStrobeModule = 7;

constexpr uint32_t ModuleIdAddress(uint32_t slot) {
    return IOModuleSlotBase(slot) | kModuleIdOffset;
}
static_assert(ModuleIdAddress(0) == 0x41200000 && ModuleIdAddress(4) == 0x81200000,
              "module-ID registers of slots 0 and 4");

// DRN2: one module position at the address of slot 1, under "IOModule" index 0.
constexpr uint32_t kDrn2ModuleIdAddress = ModuleIdAddress(1);
constexpr int kDrn2ModuleLockIndex = 0;

// The routing word that tells the FPGA which slot carries which function.
constexpr uint32_t kRoutingWordAddress = 0x15000000;
// KELT2: two-bit fields, 3 = no module; bits 8 to 9 only with an FPGA newer than 1.0.0.25.
constexpr uint32_t kKelt2NoModule = 3;
constexpr uint32_t kKelt2SecondDigitalAfter = 1000025;
// DRC0: three-bit fields, 7 = no module.
constexpr uint32_t kDrc0NoModule = 7;

// The PoE boards' microcontroller: the option byte says whether Trigger-over-Ethernet is there.
constexpr uint64_t kMcuOptionByteAddress = 29;

// Adds type's next user index (the number of entries it has) -> unit.
void Add(IndexTable *table, NUV::eDeviceType type, uint32_t unit) {
    auto &indexes = (*table)[type];
    indexes.emplace(static_cast<uint32_t>(indexes.size()), unit);
}

uint32_t Count(const IndexTable &table, NUV::eDeviceType type) {
    const auto indexes = table.find(type);
    return indexes == table.end() ? 0 : static_cast<uint32_t>(indexes->second.size());
}

// The unit of type's user index divided by divisor, masked to the field, when type has at least
// minimumCount entries; else absent.
uint32_t Field(const IndexTable &table, NUV::eDeviceType type, uint32_t userIndex,
               uint32_t minimumCount, uint32_t divisor, uint32_t absent) {
    if (Count(table, type) < minimumCount)
        return absent;
    const auto &indexes = table.at(type);
    const auto unit = indexes.find(userIndex);
    if (unit == indexes.end())
        return absent;
    return (unit->second / divisor) & absent; // absent is the field's all-ones value
}

VersionInformation FpgaVersion(ZolDevice &control) {
    VersionInformation version;
    control.GetFPGAVersionInformation(&version);
    return version;
}

// Reads the module id at address on a short-lived handle of the control device's instance that
// holds the "IOModule" lock the units of that slot take.
uint32_t ReadModuleId(ZolDevice &control, int lockIndex, uint32_t address) {
    ZolDevice slot(control.GetHardwareTypeOfHandle(), control.GetHardwareIndexOfHandle());
    slot.SetDeviceMutex(kIOModuleMutexArea, lockIndex);
    return slot.ReadRegister(address, kSelect1, kRegisterTimeoutMs, false) & kModuleIdMask;
}

// The devices a module adds: a digital I/O module one input and one output (digitalUnit), a
// camera-trigger/strobe module two channels of each (channelBase, channelBase + 1).
void AddModuleDevices(IndexTable *table, uint32_t moduleId, uint32_t digitalUnit,
                      uint32_t channelBase) {
    if (moduleId == kDigitalIOModule) {
        Add(table, NUV::DT_DIGITAL_INPUT, digitalUnit);
        Add(table, NUV::DT_DIGITAL_OUTPUT, digitalUnit);
    } else if (moduleId == kCameraTriggerStrobeModule) {
        Add(table, NUV::DT_CAMERA_TRIGGER, channelBase);
        Add(table, NUV::DT_CAMERA_TRIGGER, channelBase + 1);
        Add(table, NUV::DT_STROBE, channelBase);
        Add(table, NUV::DT_STROBE, channelBase + 1);
    }
    // Any other id: no module, or one this library does not drive.
}

void ProbeSlots(ZolDevice &control, uint32_t slots, IndexTable *table) {
    for (uint32_t slot = 0; slot < slots; ++slot)
        AddModuleDevices(table,
                         ReadModuleId(control, static_cast<int>(slot), ModuleIdAddress(slot)), slot,
                         2 * slot);
}

void AddIOSchedulers(ZolDevice &control, IndexTable *table) {
    const uint32_t count = GetNumberOfIOSchedulers(&control);
    for (uint32_t i = 0; i < count; ++i)
        Add(table, NUV::DT_IOSCHEDULER, i);
}

uint32_t Kelt2RoutingWord(const IndexTable &table, uint32_t fpgaVersion) {
    constexpr uint32_t n = kKelt2NoModule;
    uint32_t word = Field(table, NUV::DT_DIGITAL_INPUT, 0, 1, 1, n);
    word |= Field(table, NUV::DT_CAMERA_TRIGGER, 0, 2, 2, n) << 2;
    word |= Field(table, NUV::DT_CAMERA_TRIGGER, 2, 4, 2, n) << 4;
    if (fpgaVersion > kKelt2SecondDigitalAfter)
        word |= Field(table, NUV::DT_DIGITAL_INPUT, 1, 2, 1, n) << 8;
    return word;
}

uint32_t Drc0RoutingWord(const IndexTable &table) {
    constexpr uint32_t n = kDrc0NoModule;
    uint32_t word = Field(table, NUV::DT_DIGITAL_INPUT, 0, 1, 1, n);
    word |= Field(table, NUV::DT_DIGITAL_INPUT, 1, 2, 1, n) << 3;
    for (uint32_t module = 0; module < NumberOfIOModuleSlots(NUV::HWT_DRC0); ++module)
        word |= Field(table, NUV::DT_CAMERA_TRIGGER, 2 * module, 2 * module + 1, 2, n)
                << (8 + 3 * module);
    return word;
}

ZolDevice &Control(ZolDevice *control) {
    if (control == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::CreateIndexLUT(): no control device");
    return *control;
}

void CreateCameraLinkIndexLUT(ZolDevice &control, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_CAMERALINK_INPUT, 0);
    Add(table, NUV::DT_RS232, 0);
    if (FpgaVersion(control).specialfeatureid & kFeatureSecondSerialPort)
        Add(table, NUV::DT_RS232, 1);
    Add(table, NUV::DT_RS422, 0);
}

void CreatePoEIndexLUT(NUV::eHardwareType type, uint32_t index, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_POWER_OVER_ETHERNET, 0);
    TivaDevice tiva(type, index);
    uint8_t option = 0;
    tiva.ReadMem(kMcuOptionByteAddress, &option, 1);
    if (option != 0)
        Add(table, NUV::DT_TRIGGER_OVER_ETHERNET, 0);
}

// KELT2 and KELT5: fixed units, I/O schedulers, the modules of three slots.
void CreateSlotControllerIndexLUT(NUV::eHardwareType type, ZolDevice &control, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_LED, 0);
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_TRIGGER_GENERATOR, 0);
    Add(table, NUV::DT_MULTIPLEXER, 0);
    AddIOSchedulers(control, table);
    ProbeSlots(control, NumberOfIOModuleSlots(type), table);
}

} // namespace

uint32_t GetNumberOfIOSchedulers(ZolDevice *control) {
    if (control == nullptr)
        throw std::runtime_error("GetNumberOfIOSchedulers(): invalid control device");
    const NUV::eHardwareType type = control->GetHardwareTypeOfHandle();
    if (type != NUV::HWT_KELT2 && type != NUV::HWT_KELT5 && type != NUV::HWT_DRC0 &&
        type != NUV::HWT_DRN2)
        return 0;
    const VersionInformation fpga = FpgaVersion(*control);
    if (fpga.versionnumber < kIOSchedulerMinimumFpga ||
        !(fpga.specialfeatureid & kFeatureIOSchedulers))
        return 0;
    ZolDevice scheduler(type, control->GetHardwareIndexOfHandle());
    scheduler.SetDeviceMutex(kIOSchedulerMutexArea, 0);
    const uint32_t info =
        scheduler.ReadRegister(kIOSchedulerInfoAddress, kSelect1, kRegisterTimeoutMs, false);
    return (info >> kIOSchedulerCountShift) & kIOSchedulerCountMask;
}

void KeltHardware::CreateIndexLUT(IndexTable *table) {
    ZolDevice &control = Control(m_pControlDevice);
    table->clear();
    Add(table, NUV::DT_STROBE, 0);
    Add(table, NUV::DT_STROBE, 1);
    for (NUV::eDeviceType type : {NUV::DT_LED, NUV::DT_DIGITAL_INPUT, NUV::DT_DIGITAL_OUTPUT,
                                  NUV::DT_RS422, NUV::DT_CAMERA_TRIGGER, NUV::DT_SERVICE})
        Add(table, type, 0);
    const VersionInformation fpga = FpgaVersion(control);
    if (fpga.versionnumber > kKeltTriggerGeneratorAfter &&
        (fpga.specialfeatureid & kFeatureTriggerGenerator))
        Add(table, NUV::DT_TRIGGER_GENERATOR, 0);
}

void Kelt2Hardware::CreateIndexLUT(IndexTable *table) {
    ZolDevice &control = Control(m_pControlDevice);
    const VersionInformation fpga = FpgaVersion(control);
    CreateSlotControllerIndexLUT(NUV::HWT_KELT2, control, table);
    control.WriteRegister(kRoutingWordAddress, Kelt2RoutingWord(*table, fpga.versionnumber));
}

void Kelt5Hardware::CreateIndexLUT(IndexTable *table) {
    CreateSlotControllerIndexLUT(NUV::HWT_KELT5, Control(m_pControlDevice), table);
}

void Kelt4Hardware::CreateIndexLUT(IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
}

void Kelt2CLHardware::CreateIndexLUT(IndexTable *table) {
    CreateCameraLinkIndexLUT(Control(m_pControlDevice), table);
}

void Kelt5CLHardware::CreateIndexLUT(IndexTable *table) {
    CreateCameraLinkIndexLUT(Control(m_pControlDevice), table);
}

void PCIeCLHardware::CreateIndexLUT(IndexTable *table) {
    CreateCameraLinkIndexLUT(Control(m_pControlDevice), table);
}

void Kelt2PoEToEHardware::CreateIndexLUT(IndexTable *table) {
    CreatePoEIndexLUT(GetHardwareTypeOfInstance(), GetHardwareIndex(), table);
}

void Kelt5PoEToEHardware::CreateIndexLUT(IndexTable *table) {
    CreatePoEIndexLUT(GetHardwareTypeOfInstance(), GetHardwareIndex(), table);
}

void PCIePoEToEHardware::CreateIndexLUT(IndexTable *table) {
    CreatePoEIndexLUT(GetHardwareTypeOfInstance(), GetHardwareIndex(), table);
}

void DRC0Hardware::CreateIndexLUT(IndexTable *table) {
    ZolDevice &control = Control(m_pControlDevice);
    table->clear();
    for (NUV::eDeviceType type :
         {NUV::DT_SERVICE, NUV::DT_TRIGGER_GENERATOR, NUV::DT_MULTIPLEXER, NUV::DT_RS422})
        Add(table, type, 0);
    ProbeSlots(control, NumberOfIOModuleSlots(NUV::HWT_DRC0), table);
    control.WriteRegister(kRoutingWordAddress, Drc0RoutingWord(*table));
    AddIOSchedulers(control, table);
    const uint32_t features =
        control.ReadRegister(kFpgaIdAddress, kFpgaFeatureSelect, kRegisterTimeoutMs, false);
    if (features & kFeatureLcd)
        Add(table, NUV::DT_LCD, 0);
}

void DRN2Hardware::CreateIndexLUT(IndexTable *table) {
    ZolDevice &control = Control(m_pControlDevice);
    table->clear();
    for (NUV::eDeviceType type : {NUV::DT_MULTIPLEXER, NUV::DT_TRIGGER_GENERATOR, NUV::DT_SERVICE,
                                  NUV::DT_DIGITAL_INPUT, NUV::DT_DIGITAL_OUTPUT})
        Add(table, type, 0);
    AddIOSchedulers(control, table);
    // The module's digital I/O is unit 1 (unit 0 is on the board); its channels are 0 and 1.
    AddModuleDevices(table, ReadModuleId(control, kDrn2ModuleLockIndex, kDrn2ModuleIdAddress), 1,
                     0);
}

} // namespace KELT_HAL
