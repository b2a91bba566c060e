// The device index tables of the twelve models, the I/O-module slot probe and the routing words.
#include "kelt_models.h"

#include <stdexcept>

#include "controller_map.h"
#include "tiva_device.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

using IndexTable = KeltHardwareAdapter::IndexTable;

constexpr uint32_t kSelect1 = 1;

// I/O schedulers: counted from FPGA 1.0.0.20 on, in bits 8 to 11 of their info register.
constexpr uint32_t kIOSchedulerMinimumFpga = 1000020;
constexpr unsigned kIOSchedulerCountShift = 8;
constexpr uint32_t kIOSchedulerCountMask = 0xF;

// I/O-module slots: the module at a position identifies itself in bits 0 to 3 of its
// module-identification register.
constexpr uint32_t kModuleIdMask = 0xF;
constexpr uint32_t kDigitalIOModule = 0;
constexpr uint32_t kCameraTriggerStrobeModule = 7;

// KELT2: two-bit fields, 3 = no module; bits 8 to 9 only with an FPGA newer than 1.0.0.25.
constexpr uint32_t kKelt2NoModule = 3;
constexpr uint32_t kKelt2SecondDigitalAfter = 1000025;
// DRC0: three-bit fields, 7 = no module.
constexpr uint32_t kDrc0NoModule = 7;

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

// Reads the module id of a slot position on a short-lived handle of the control device's
// instance that holds the "IOModule" lock (index: the position) the units of that slot take.
uint32_t ReadModuleId(ZolDevice &control, uint32_t position) {
    const IOModuleSlotLayout slots = IOModuleSlotsOf(control.GetHardwareTypeOfHandle());
    ZolDevice slot(control.GetHardwareTypeOfHandle(), control.GetHardwareIndexOfHandle());
    slot.SetDeviceMutex(kIOModuleMutexArea, static_cast<int>(position));
    return slot.ReadRegister(slots.ModuleIdAddress(position), kSelect1, kControlReadTimeoutMs,
                             false) &
           kModuleIdMask;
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

// The modules of every slot of a controller with slots: the units of slot j are digital unit j
// and channels 2j and 2j + 1.
void ProbeSlots(ZolDevice &control, IndexTable *table) {
    const uint32_t slots = IOModuleSlotsOf(control.GetHardwareTypeOfHandle()).count;
    for (uint32_t slot = 0; slot < slots; ++slot)
        AddModuleDevices(table, ReadModuleId(control, slot), slot, 2 * slot);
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
    for (uint32_t module = 0; module < IOModuleSlotsOf(NUV::HWT_DRC0).count; ++module)
        word |= Field(table, NUV::DT_CAMERA_TRIGGER, 2 * module, 2 * module + 1, 2, n)
                << (8 + 3 * module);
    return word;
}

ZolDevice &Control(KeltHardwareAdapter &hardware) {
    ZolDevice *control = hardware.GetControlDevice();
    if (control == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::CreateIndexLUT(): no control device");
    return *control;
}

// KELT2 and KELT5: fixed units, I/O schedulers, the modules of their slots.
void CreateSlotControllerIndexTable(ZolDevice &control, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_LED, 0);
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_TRIGGER_GENERATOR, 0);
    Add(table, NUV::DT_MULTIPLEXER, 0);
    AddIOSchedulers(control, table);
    ProbeSlots(control, table);
}

} // namespace

void BuildCameraLinkIndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    ZolDevice &control = Control(hardware);
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_CAMERALINK_INPUT, 0);
    Add(table, NUV::DT_RS232, 0);
    if (FpgaVersion(control).specialfeatureid & kFeatureSecondSerialPort)
        Add(table, NUV::DT_RS232, 1);
    Add(table, NUV::DT_RS422, 0);
}

void BuildPoEIndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
    Add(table, NUV::DT_POWER_OVER_ETHERNET, 0);
    TivaDevice tiva(hardware.GetHardwareTypeOfInstance(), hardware.GetHardwareIndex());
    uint8_t option = 0; // Trigger-over-Ethernet is there when not 0
    tiva.ReadMem(kTivaOptionByteAddress, &option, 1);
    if (option != 0)
        Add(table, NUV::DT_TRIGGER_OVER_ETHERNET, 0);
}

uint32_t GetNumberOfIOSchedulers(ZolDevice *control) {
    if (control == nullptr)
        throw std::runtime_error("GetNumberOfIOSchedulers(): invalid control device");
    const NUV::eHardwareType type = control->GetHardwareTypeOfHandle();
    const HardwareModel *model = FindHardwareModel(type);
    if (model == nullptr || !model->ioSchedulers)
        return 0;
    const VersionInformation fpga = FpgaVersion(*control);
    if (fpga.versionnumber < kIOSchedulerMinimumFpga ||
        !(fpga.specialfeatureid & kFeatureIOSchedulers))
        return 0;
    ZolDevice scheduler(type, control->GetHardwareIndexOfHandle());
    scheduler.SetDeviceMutex(kIOSchedulerMutexArea, 0);
    const uint32_t info =
        scheduler.ReadRegister(kIOSchedulerInfoAddress, kSelect1, kControlReadTimeoutMs, false);
    return (info >> kIOSchedulerCountShift) & kIOSchedulerCountMask;
}

void BuildKeltIndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    ZolDevice &control = Control(hardware);
    table->clear();
    Add(table, NUV::DT_STROBE, 0);
    Add(table, NUV::DT_STROBE, 1);
    for (NUV::eDeviceType type : {NUV::DT_LED, NUV::DT_DIGITAL_INPUT, NUV::DT_DIGITAL_OUTPUT,
                                  NUV::DT_RS422, NUV::DT_CAMERA_TRIGGER, NUV::DT_SERVICE})
        Add(table, type, 0);
    const VersionInformation fpga = FpgaVersion(control);
    if (fpga.versionnumber > kKeltTriggerGeneratorAfterFpga &&
        (fpga.specialfeatureid & kFeatureTriggerGenerator))
        Add(table, NUV::DT_TRIGGER_GENERATOR, 0);
}

void BuildKelt2IndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    ZolDevice &control = Control(hardware);
    const VersionInformation fpga = FpgaVersion(control);
    CreateSlotControllerIndexTable(control, table);
    control.WriteRegister(kRoutingWordAddress, Kelt2RoutingWord(*table, fpga.versionnumber));
}

void BuildKelt5IndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    CreateSlotControllerIndexTable(Control(hardware), table);
}

void BuildKelt4IndexTable(KeltHardwareAdapter &, IndexTable *table) {
    table->clear();
    Add(table, NUV::DT_SERVICE, 0);
}

void BuildDrc0IndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    ZolDevice &control = Control(hardware);
    table->clear();
    for (NUV::eDeviceType type :
         {NUV::DT_SERVICE, NUV::DT_TRIGGER_GENERATOR, NUV::DT_MULTIPLEXER, NUV::DT_RS422})
        Add(table, type, 0);
    ProbeSlots(control, table);
    control.WriteRegister(kRoutingWordAddress, Drc0RoutingWord(*table));
    AddIOSchedulers(control, table);
    const uint32_t features =
        control.ReadRegister(kFpgaIdAddress, kFpgaFeatureSelect, kControlReadTimeoutMs, false);
    if (features & kFeatureLcd)
        Add(table, NUV::DT_LCD, 0);
}

void BuildDrn2IndexTable(KeltHardwareAdapter &hardware, IndexTable *table) {
    ZolDevice &control = Control(hardware);
    table->clear();
    for (NUV::eDeviceType type : {NUV::DT_MULTIPLEXER, NUV::DT_TRIGGER_GENERATOR, NUV::DT_SERVICE,
                                  NUV::DT_DIGITAL_INPUT, NUV::DT_DIGITAL_OUTPUT})
        Add(table, type, 0);
    AddIOSchedulers(control, table);
    // The module position's digital I/O is unit 1 (unit 0 is on the board); its channels are 0
    // and 1.
    AddModuleDevices(table, ReadModuleId(control, 0), 1, 0);
}

} // namespace KELT_HAL
