// The model table, the version rules it names, and the model classes over it.
#include "kelt_models.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "model_row.h"
#include "tiva_device.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

using Version4Parts = NUV::NUVSystem::Version4Parts;

// --- Version rules ------------------------------------------------------------------------------

// The minimum microcontroller version of every Power-over-Ethernet board: 1.0.1.0.
constexpr uint32_t kMinimumMcuVersion = 1000100;

// The driver's major equals the FPGA's, the library's and the API's major.
bool MajorsEqual(const Version4Parts &api, const VersionInformation &library,
                 const VersionInformation &fpga, const VersionInformation &driverVersion) {
    // The driver's major is the pivot: all four majors must be the same value, so one differing
    // major among API, library, FPGA or driver fails the test.
    return driverVersion.major == fpga.major && driverVersion.major == library.major &&
           driverVersion.major == api.major;
}

// The library's minor equals the API's.
bool MinorEqual(const Version4Parts &api, const VersionInformation &library) {
    // Only the library and API minors are compared; the FPGA's and the driver's minors may differ
    // freely.
    return library.minor == api.minor;
}

// Steps every model takes first: its own hardware type, and index 0 where the model has only
// one instance.
void CheckTypeAndIndex(KeltHardwareAdapter &self, NUV::eHardwareType modelType,
                       const char *className, bool indexZeroOnly) {
    // Failures here throw instead of returning false, so a wrong type or index never reaches the
    // version rule and never fills the refusal reason.
    if (self.GetHardwareTypeOfInstance() != modelType)
        throw std::runtime_error(std::string(className) + ":TestVersionInternal() invalid type!");
    // Models whose rule has indexZeroOnly set accept only instance 0; an instance at index 1 of
    // such a model throws.
    if (indexZeroOnly && self.GetHardwareIndex() != 0)
        throw std::runtime_error(std::string(className) +
                                 ":TestVersionInternal() index out of range!");
}

// Controllers and the I/O unit: majors and minor equal, an FPGA minimum (0: none).
bool TestControllerRule(KeltHardwareAdapter &, const HardwareModel &model, const Version4Parts &api,
                        const VersionInformation &library, const VersionInformation &fpga,
                        const VersionInformation &driverVersion, std::string *reason) {
    // All three conditions must hold. For example, a KELT2 row with FPGA versionnumber 1000016
    // fails against its minimum 1000017 even when majors and minor match.
    if (MajorsEqual(api, library, fpga, driverVersion) && MinorEqual(api, library) &&
        fpga.versionnumber >= model.version.fpgaMinimum)
        return true;
    *reason = model.version.refusal;
    // The reason is written only on failure and is dereferenced without a null check, so callers
    // must pass a valid string.
    return false;
}

// The microcontroller's version, read over a link that is closed again before returning.
VersionInformation ReadMcuVersion(NUV::eHardwareType type, uint32_t index) {
    // The link lives only for this call; each caller opens a fresh one for every read.
    TivaDevice tiva(type, index);
    VersionInformation version;
    tiva.GetMCUVersion(version);
    return version;
}

// The Power-over-Ethernet boards: as the controller rule with the parent controller's FPGA, plus
// the microcontroller's minimum; one refusal for every failing condition.
bool TestPoERule(KeltHardwareAdapter &self, const HardwareModel &model, const Version4Parts &api,
                 const VersionInformation &library, const VersionInformation &fpga,
                 const VersionInformation &driverVersion, std::string *reason) {
    // The microcontroller is read before any comparison, so every PoE version test opens the link
    // even when the majors already differ.
    const VersionInformation mcu =
        ReadMcuVersion(self.GetHardwareTypeOfInstance(), self.GetHardwareIndex());
    // MCU versionnumber 1000099 fails against 1000100 while 1000100 passes. Whichever of the four
    // conditions fails, the same refusal text results, so the reason does not say which one
    // failed.
    if (MajorsEqual(api, library, fpga, driverVersion) && MinorEqual(api, library) &&
        fpga.versionnumber >= model.version.fpgaMinimum && mcu.versionnumber >= kMinimumMcuVersion)
        return true;
    *reason = model.version.refusal;
    return false;
}

// Bits 0 to 4 of the feature word hold the FPGA type, bits 5 to 9 its ones' complement.
constexpr uint32_t kTypeBitsMask = 0x1F;
constexpr unsigned kTypeComplementShift = 5;

bool TypeBitsMatch(uint32_t features) {
    // With features 0x3C1, the type bits read 1 and bits 5 to 9 read 30.
    const uint32_t type = features & kTypeBitsMask;
    const uint32_t complement = (features >> kTypeComplementShift) & kTypeBitsMask;
    // For 0x3C1, the complement 30 inverts within five bits to 1, which equals the type, so it
    // matches. An all-zero word gives type 0 against 31, so it never matches.
    return type == (~complement & kTypeBitsMask);
}

// The controller FPGA's version; a controller that cannot be opened is reported as missing.
VersionInformation ReadMainControllerVersion(const HardwareModel &model) {
    // The device is owned by the unique_ptr so it is released on every exit from this function,
    // including when the version read throws.
    std::unique_ptr<ZolDevice> main;
    try {
        // Only construction is inside the try, so only an open failure becomes "Main FPGA not
        // found". The controller is always opened at index 0, whatever this board's own index.
        main = std::make_unique<ZolDevice>(model.version.controller, 0);
    } catch (const std::exception &) {
        throw std::runtime_error(std::string(model.className) +
                                 ":TestVersionInternal(): Main FPGA not found");
    }
    VersionInformation version;
    // A failure of the version read itself is not caught here and propagates unchanged.
    main->GetFPGAVersionInformation(&version);
    return version;
}

// The Camera Link boards: the grabber's own FPGA (the CL FPGA) carries its type twice, the
// add-in boards need a recent controller FPGA (the QSYN FPGA), and only the driver's, the
// library's and the API's versions are compared.
bool TestCameraLinkRule(KeltHardwareAdapter &, const HardwareModel &model, const Version4Parts &api,
                        const VersionInformation &library, const VersionInformation &clFpga,
                        const VersionInformation &driverVersion, std::string *reason) {
    // The order matters: type bits, then the controller minimum, then the CL FPGA minimum, then
    // the driver, library and API match. Earlier failures hide later ones.
    const VersionRule &rule = model.version;
    // A type mismatch throws rather than returning false.
    if (!TypeBitsMatch(clFpga.specialfeatureid))
        throw std::runtime_error(std::string(model.className) +
                                 ":TestVersionInternal(), FPGAType and HWType don't match!");
    // A controllerMinimum of 0 (the PCIe CL row) skips opening the controller entirely. For
    // example, a KELT5 CL row with controller versionnumber 1000044 returns false with the QSYN
    // refusal, since 1000044 is below 1000045.
    if (rule.controllerMinimum != 0 &&
        ReadMainControllerVersion(model).versionnumber < rule.controllerMinimum) {
        *reason = rule.controllerRefusal;
        return false;
    }
    // A CL FPGA below its minimum throws, with the refusal text as the message, instead of
    // returning false as the other rules do.
    if (clFpga.versionnumber < rule.fpgaMinimum)
        throw std::runtime_error(rule.refusal);
    // The CL FPGA's major is not compared here, unlike the controller and PoE rules.
    if (driverVersion.major == library.major && driverVersion.major == api.major &&
        MinorEqual(api, library))
        return true;
    *reason = std::string(model.className) +
              "::TestVersionInternal(): Driver / library version mismatch!";
    return false;
}

// --- The model table
// ------------------------------------------------------------------------------

constexpr VersionRule ControllerRule(bool indexZeroOnly, uint32_t fpgaMinimum,
                                     const char *refusal) {
    // Controller rules leave the Camera Link fields neutral (minimum 0, no refusal). The
    // controller type they carry is never read by the controller branch.
    return {VersionRuleKind::Controller,
            indexZeroOnly,
            fpgaMinimum,
            refusal,
            NUV::HWT_KELT,
            0,
            nullptr};
}
// Same neutral Camera Link fields as ControllerRule; only the kind differs, which selects
// TestPoERule.
constexpr VersionRule PoERule(bool indexZeroOnly, uint32_t fpgaMinimum, const char *refusal) {
    return {
        VersionRuleKind::PoEBoard, indexZeroOnly, fpgaMinimum, refusal, NUV::HWT_KELT, 0, nullptr};
}
constexpr VersionRule CameraLinkRule(bool indexZeroOnly, uint32_t fpgaMinimum, const char *refusal,
                                     NUV::eHardwareType controller, uint32_t controllerMinimum,
                                     const char *controllerRefusal) {
    // Only Camera Link rules fill the controller, its minimum and its refusal. A minimum of 0
    // there turns the controller check off.
    return {VersionRuleKind::CameraLink, indexZeroOnly,    fpgaMinimum, refusal, controller,
            controllerMinimum,           controllerRefusal};
}

// Used for unknown types and for models without I/O modules, so PlaceUnit rejects every module
// unit on them.
constexpr IOModuleSlotLayout kNoSlots = {0, 0};
constexpr IOModuleSlotLayout kThreeSlots = {3, 4};
constexpr IOModuleSlotLayout kFiveSlots = {5, 4};
constexpr IOModuleSlotLayout kDrn2ModulePosition = {1, 5};

// type, system type, class name, four-word packets, FPGA clock (ps), I/O-module slots,
// I/O schedulers, microcontroller, version rule, index-table builder, create, sub-hardware.
constexpr std::array<HardwareModel, kHardwareModelCount> kHardwareModels = {{
    {NUV::HWT_KELT, NUV::SYST_BASEBOARD, "KeltHardware", false, 30303, kNoSlots, false, false,
     ControllerRule(true, 1000011,
                    "KeltHardware::TestVersion(): Invalid version, major & minor must be equal "
                    "and FPGA >= 1.0.0.11!"),
     BuildKeltIndexTable, KeltHardware::CreateInstance, nullptr},
    {NUV::HWT_KELT2, NUV::SYST_BASEBOARD, "Kelt2Hardware", true, 8000, kThreeSlots, true, false,
     ControllerRule(true, 1000017,
                    "Kelt2Hardware::TestVersion(): Invalid version, major & minor must be equal "
                    "and FPGA >= 1.0.0.17!"),
     BuildKelt2IndexTable, Kelt2Hardware::CreateInstance, Kelt2Hardware::GetNumberOfSubHardwares},
    {NUV::HWT_KELT2_POETOE, NUV::SYST_NETWORK, "Kelt2PoEToEHardware", true, 0, kNoSlots, false,
     true,
     PoERule(true, 1000024,
             "Kelt2PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal "
             "and FPGA >= 1.0.0.24!"),
     BuildPoEIndexTable, Kelt2PoEToEHardware::CreateInstance, nullptr},
    {NUV::HWT_KELT2_CL, NUV::SYST_CL, "Kelt2CLHardware", true, 8000, kNoSlots, false, false,
     CameraLinkRule(
         true, 1000002,
         "Kelt2CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.2 or higher is required!",
         NUV::HWT_KELT2, 1000025,
         "Kelt2CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.25 or higher is "
         "required!"),
     BuildCameraLinkIndexTable, Kelt2CLHardware::CreateInstance, nullptr},
    {NUV::HWT_KELT4, NUV::SYST_BASEBOARD, "Kelt4Hardware", true, 0, kNoSlots, false, false,
     ControllerRule(true, 1000028,
                    "Kelt4Hardware::TestVersion(): Invalid version, major & minor must be equal "
                    "and FPGA >= 1.0.0.28!"),
     BuildKelt4IndexTable, Kelt4Hardware::CreateInstance, nullptr},
    {NUV::HWT_KELT5, NUV::SYST_BASEBOARD, "Kelt5Hardware", true, 8000, kThreeSlots, true, false,
     ControllerRule(true, 1000042,
                    "Kelt5Hardware::TestVersion(): Invalid version, major & minor must be equal "
                    "and FPGA >= 1.0.0.42!"),
     BuildKelt5IndexTable, Kelt5Hardware::CreateInstance, Kelt5Hardware::GetNumberOfSubHardwares},
    {NUV::HWT_KELT5_POETOE, NUV::SYST_NETWORK, "Kelt5PoEToEHardware", true, 0, kNoSlots, false,
     true,
     PoERule(true, 1000037,
             "Kelt5PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal "
             "and FPGA >= 1.0.0.37!"),
     BuildPoEIndexTable, Kelt5PoEToEHardware::CreateInstance, nullptr},
    {NUV::HWT_KELT5_CL, NUV::SYST_CL, "Kelt5CLHardware", true, 8000, kNoSlots, false, false,
     CameraLinkRule(
         false, 1000012,
         "Kelt5CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.12 or higher is required!",
         NUV::HWT_KELT5, 1000045,
         "Kelt5CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.45 or higher is "
         "required!"),
     BuildCameraLinkIndexTable, Kelt5CLHardware::CreateInstance, nullptr},
    {NUV::HWT_PCIE_CL, NUV::SYST_CL, "PCIeCLHardware", true, 8000, kNoSlots, false, false,
     CameraLinkRule(
         false, 1000006,
         "PCIeCLHardware:TestVersionInternal(), CL FPGA version 1.0.0.6 or higher is required!",
         NUV::HWT_PCIE_CL, 0, nullptr),
     BuildCameraLinkIndexTable, PCIeCLHardware::CreateInstance, nullptr},
    {NUV::HWT_PCIE_POETOE, NUV::SYST_NETWORK, "PCIePoEToEHardware", true, 0, kNoSlots, false, true,
     PoERule(false, 1000024,
             "PCIePoEToEHardware::TestVersion(): Invalid version, major & minor must be equal "
             "and FPGA >= 1.0.0.24!"),
     BuildPoEIndexTable, PCIePoEToEHardware::CreateInstance, nullptr},
    {NUV::HWT_DRC0, NUV::SYST_INTERNAL_PCI, "DRC0Hardware", true, 8000, kFiveSlots, true, false,
     ControllerRule(false, 1000028,
                    "DRC0Hardware::TestVersion(): Invalid version, major & minor must be equal "
                    "and FPGA >= 1.0.0.28!"),
     BuildDrc0IndexTable, DRC0Hardware::CreateInstance, DRC0Hardware::GetNumberOfSubHardwares},
    {NUV::HWT_DRN2, NUV::SYST_EXTERNAL_USB, "DRN2Hardware", false, 20000, kDrn2ModulePosition, true,
     false,
     ControllerRule(false, 0,
                    "DRN2Hardware::TestVersion(): Invalid version, major and minor must be equal"),
     BuildDrn2IndexTable, DRN2Hardware::CreateInstance, nullptr},
}};

// Runs in the ModelHardware constructor's initializer list, so an unknown type throws after the
// adapter base has been constructed, and the object is never completed.
const HardwareModel &ModelOf(NUV::eHardwareType type) {
    const HardwareModel *model = FindHardwareModel(type);
    if (model == nullptr)
        throw std::runtime_error("ModelHardware::ModelHardware(): Invalid hardware type");
    return *model;
}

} // namespace

// Exposes the whole table read-only, in row order.
const std::array<HardwareModel, kHardwareModelCount> &HardwareModels() { return kHardwareModels; }

const HardwareModel *FindHardwareModel(NUV::eHardwareType type) {
    // Returns null for a type without a row; the callers below map null to "no slots", "not PoE"
    // or an exception.
    return FindModelRow(kHardwareModels, type);
}

IOModuleSlotLayout IOModuleSlotsOf(NUV::eHardwareType type) {
    const HardwareModel *model = FindHardwareModel(type);
    // Unknown types get no slots instead of an error.
    return model != nullptr ? model->slots : kNoSlots;
}

bool IsPoEBoard(NUV::eHardwareType type) {
    const HardwareModel *model = FindHardwareModel(type);
    // The microcontroller flag is what marks a PoE board; unknown types count as not PoE.
    return model != nullptr && model->microcontroller;
}

// With boardUnit set, unit 0 is the board itself and module positions start at unit 1.
UnitPlacement PlaceUnit(NUV::eHardwareType type, bool boardUnit, uint32_t unit) {
    if (boardUnit && unit == 0)
        return {UnitPlacement::Board, 0};
    // Unit 0 with boardUnit was handled above, so unit - 1 cannot wrap around here.
    const uint32_t position = boardUnit ? unit - 1 : unit;
    // For a layout of count 3 with boardUnit set, unit 3 maps to module 2 and unit 4 to None.
    // Without boardUnit, unit 3 is already None.
    if (position >= IOModuleSlotsOf(type).count)
        return {UnitPlacement::None, 0};
    return {UnitPlacement::Module, position};
}

// --- ModelHardware
// --------------------------------------------------------------------------------

ModelHardware::ModelHardware(NUV::eHardwareType hwType, uint32_t hwIndex)
    : KeltHardwareAdapter(hwType, hwIndex), model_(ModelOf(hwType)) {}

ModelHardware::~ModelHardware() = default;

// The row's builder receives this object, so it can query the adapter while filling the table.
void ModelHardware::CreateIndexLUT(IndexTable *table) { model_.buildIndexTable(*this, table); }

bool ModelHardware::TestVersionInternal(const Version4Parts &api, const VersionInformation &library,
                                        const VersionInformation &fpga,
                                        const VersionInformation &driverVersion,
                                        std::string *reason) {
    // Type and index are checked for every rule kind before the rule-specific checks run.
    CheckTypeAndIndex(*this, model_.type, model_.className, model_.version.indexZeroOnly);
    switch (model_.version.kind) {
    case VersionRuleKind::Controller:
        return TestControllerRule(*this, model_, api, library, fpga, driverVersion, reason);
    case VersionRuleKind::PoEBoard:
        return TestPoERule(*this, model_, api, library, fpga, driverVersion, reason);
    case VersionRuleKind::CameraLink:
        return TestCameraLinkRule(*this, model_, api, library, fpga, driverVersion, reason);
    }
    // Reached only if the kind holds a value outside the three handled cases.
    throw std::logic_error("ModelHardware::TestVersionInternal(): unknown version rule");
}

void ModelHardware::GetVersionString(char &buffer, size_t length) {
    // The adapter's report is written first; for non-PoE models it is the whole result.
    KeltHardwareAdapter::GetVersionString(buffer, length);
    if (!model_.microcontroller)
        return;
    // The adapter's report (already in buffer) followed by the microcontroller's block.
    const VersionInformation mcu = ReadMcuVersion(GetHardwareTypeOfInstance(), GetHardwareIndex());
    // strnlen bounds the scan by length, so an adapter report that filled the buffer without a
    // terminator is still read safely.
    std::string text(&buffer, strnlen(&buffer, length));
    text += "\n<-- MCU -->\n";
    mcu.AppendText(text);
    // The combined text plus its terminator must fit. With length 64, a 63-character text fits and
    // a 64-character text throws, leaving the buffer with the adapter's report only.
    if (length < text.size() + 1)
        throw std::runtime_error(std::string(model_.className) +
                                 "::GetVersionString(): String buffer is too small");
    // Copies the terminator too, hence size() + 1.
    std::memcpy(&buffer, text.c_str(), text.size() + 1);
}

void ModelHardware::GetFirmwareVersion(Version4Parts &version, uint32_t index) {
    // Non-PoE models pass every index straight to the adapter.
    if (!model_.microcontroller) {
        KeltHardwareAdapter::GetFirmwareVersion(version, index);
        return;
    }
    // A PoE board has a single firmware, the microcontroller's, so any other index throws before
    // the link is opened.
    if (index != 0)
        throw std::runtime_error(std::string(model_.className) +
                                 "::GetFirmwareVersion(): only firmware index 0 is available");
    // Only the four parts are copied; the combined versionnumber is not used here.
    const VersionInformation mcu = ReadMcuVersion(GetHardwareTypeOfInstance(), GetHardwareIndex());
    version.major = mcu.major;
    version.minor = mcu.minor;
    version.patchlevel = mcu.patchlevel;
    version.buildnumber = mcu.buildnumber;
}

// --- The model classes
// ----------------------------------------------------------------------------

KeltHardware::KeltHardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT, hwIndex) {}
NUV::iHardware *KeltHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    // Create deletes the object when InitInstance throws, so a failed initialisation leaves
    // nothing allocated and the exception reaches the caller. Each CreateInstance below follows
    // this pattern.
    return Create<KeltHardware>(api, hwIndex);
}

Kelt2Hardware::Kelt2Hardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT2, hwIndex) {}
NUV::iHardware *Kelt2Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt2Hardware>(api, hwIndex);
}

Kelt2PoEToEHardware::Kelt2PoEToEHardware(uint32_t hwIndex)
    : ModelHardware(NUV::HWT_KELT2_POETOE, hwIndex) {}
NUV::iHardware *Kelt2PoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt2PoEToEHardware>(api, hwIndex);
}

Kelt2CLHardware::Kelt2CLHardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT2_CL, hwIndex) {}
NUV::iHardware *Kelt2CLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt2CLHardware>(api, hwIndex);
}

Kelt4Hardware::Kelt4Hardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT4, hwIndex) {}
NUV::iHardware *Kelt4Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt4Hardware>(api, hwIndex);
}

Kelt5Hardware::Kelt5Hardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT5, hwIndex) {}
NUV::iHardware *Kelt5Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt5Hardware>(api, hwIndex);
}

Kelt5PoEToEHardware::Kelt5PoEToEHardware(uint32_t hwIndex)
    : ModelHardware(NUV::HWT_KELT5_POETOE, hwIndex) {}
NUV::iHardware *Kelt5PoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt5PoEToEHardware>(api, hwIndex);
}

Kelt5CLHardware::Kelt5CLHardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_KELT5_CL, hwIndex) {}
NUV::iHardware *Kelt5CLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<Kelt5CLHardware>(api, hwIndex);
}

PCIeCLHardware::PCIeCLHardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_PCIE_CL, hwIndex) {}
NUV::iHardware *PCIeCLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<PCIeCLHardware>(api, hwIndex);
}

PCIePoEToEHardware::PCIePoEToEHardware(uint32_t hwIndex)
    : ModelHardware(NUV::HWT_PCIE_POETOE, hwIndex) {}
NUV::iHardware *PCIePoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<PCIePoEToEHardware>(api, hwIndex);
}

DRC0Hardware::DRC0Hardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_DRC0, hwIndex) {}
NUV::iHardware *DRC0Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<DRC0Hardware>(api, hwIndex);
}

DRN2Hardware::DRN2Hardware(uint32_t hwIndex) : ModelHardware(NUV::HWT_DRN2, hwIndex) {}
NUV::iHardware *DRN2Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return Create<DRN2Hardware>(api, hwIndex);
}

void Kelt4Hardware::GetFirmwareVersion(Version4Parts &, uint32_t) {
    // Overrides ModelHardware's version, so KELT4 never reaches the adapter's firmware query even
    // though its row has no microcontroller.
    throw std::runtime_error("Kelt4Hardware::GetFirmwareVersion(): KELT4 is only supported by "
                             "using the 'Tessary' hardware entity (HWT_DRC0)");
}

} // namespace KELT_HAL
