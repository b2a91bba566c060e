// The hardware models: create functions, version rules and the firmware and version overrides.
#include "kelt_models.h"

#include <cstring>
#include <memory>
#include <stdexcept>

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
    return driverVersion.major == fpga.major && driverVersion.major == library.major &&
           driverVersion.major == api.major;
}

// The library's minor equals the API's.
bool MinorEqual(const Version4Parts &api, const VersionInformation &library) {
    return library.minor == api.minor;
}

// Steps every model takes first: its own hardware type, and index 0 where the model has only
// one instance.
void CheckTypeAndIndex(KeltHardwareAdapter &self, NUV::eHardwareType modelType,
                       const char *className, bool indexZeroOnly) {
    if (self.GetHardwareTypeOfInstance() != modelType)
        throw std::runtime_error(std::string(className) + ":TestVersionInternal() invalid type!");
    if (indexZeroOnly && self.GetHardwareIndex() != 0)
        throw std::runtime_error(std::string(className) +
                                 ":TestVersionInternal() index out of range!");
}

// The controllers and the I/O unit: majors and minor equal, an FPGA minimum (0: none).
struct BaseRule {
    NUV::eHardwareType type;
    const char *className;
    bool indexZeroOnly;
    uint32_t fpgaMinimum;
    const char *reason;
};

constexpr BaseRule kKeltRule = {
    NUV::HWT_KELT, "KeltHardware", true, 1000011,
    "KeltHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
    "1.0.0.11!"};
constexpr BaseRule kKelt2Rule = {
    NUV::HWT_KELT2, "Kelt2Hardware", true, 1000017,
    "Kelt2Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
    "1.0.0.17!"};
constexpr BaseRule kKelt4Rule = {
    NUV::HWT_KELT4, "Kelt4Hardware", true, 1000028,
    "Kelt4Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
    "1.0.0.28!"};
constexpr BaseRule kKelt5Rule = {
    NUV::HWT_KELT5, "Kelt5Hardware", true, 1000042,
    "Kelt5Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
    "1.0.0.42!"};
constexpr BaseRule kDrc0Rule = {
    NUV::HWT_DRC0, "DRC0Hardware", false, 1000028,
    "DRC0Hardware::TestVersion(): Invalid version, major & minor must be equal and FPGA >= "
    "1.0.0.28!"};
constexpr BaseRule kDrn2Rule = {
    NUV::HWT_DRN2, "DRN2Hardware", false, 0,
    "DRN2Hardware::TestVersion(): Invalid version, major and minor must be equal"};

bool TestBaseRule(KeltHardwareAdapter &self, const BaseRule &rule, const Version4Parts &api,
                  const VersionInformation &library, const VersionInformation &fpga,
                  const VersionInformation &driverVersion, std::string *reason) {
    CheckTypeAndIndex(self, rule.type, rule.className, rule.indexZeroOnly);
    if (MajorsEqual(api, library, fpga, driverVersion) && MinorEqual(api, library) &&
        fpga.versionnumber >= rule.fpgaMinimum)
        return true;
    *reason = rule.reason;
    return false;
}

// The Power-over-Ethernet boards: as the base rule with the parent controller's FPGA, plus the
// microcontroller's minimum; one reason text for every failing condition.
struct PoERule {
    NUV::eHardwareType type;
    const char *className;
    bool indexZeroOnly;
    uint32_t fpgaMinimum;
    const char *reason;
};

constexpr PoERule kKelt2PoERule = {
    NUV::HWT_KELT2_POETOE, "Kelt2PoEToEHardware", true, 1000024,
    "Kelt2PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
    ">= 1.0.0.24!"};
constexpr PoERule kKelt5PoERule = {
    NUV::HWT_KELT5_POETOE, "Kelt5PoEToEHardware", true, 1000037,
    "Kelt5PoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
    ">= 1.0.0.37!"};
constexpr PoERule kPCIePoERule = {
    NUV::HWT_PCIE_POETOE, "PCIePoEToEHardware", false, 1000024,
    "PCIePoEToEHardware::TestVersion(): Invalid version, major & minor must be equal and FPGA "
    ">= 1.0.0.24!"};

// The microcontroller's version, read over a link that is closed again before returning.
VersionInformation ReadMcuVersion(NUV::eHardwareType type, uint32_t index) {
    TivaDevice tiva(type, index);
    VersionInformation version;
    tiva.GetMCUVersion(version);
    return version;
}

bool TestPoERule(KeltHardwareAdapter &self, const PoERule &rule, const Version4Parts &api,
                 const VersionInformation &library, const VersionInformation &fpga,
                 const VersionInformation &driverVersion, std::string *reason) {
    CheckTypeAndIndex(self, rule.type, rule.className, rule.indexZeroOnly);
    const VersionInformation mcu =
        ReadMcuVersion(self.GetHardwareTypeOfInstance(), self.GetHardwareIndex());
    if (MajorsEqual(api, library, fpga, driverVersion) && MinorEqual(api, library) &&
        fpga.versionnumber >= rule.fpgaMinimum && mcu.versionnumber >= kMinimumMcuVersion)
        return true;
    *reason = rule.reason;
    return false;
}

// The Camera Link boards: the grabber's own FPGA (the CL FPGA) carries its type twice, the
// add-in boards need a recent controller FPGA (the QSYN FPGA), and only the driver's, the
// library's and the API's versions are compared.
struct CLRule {
    NUV::eHardwareType type;
    const char *className;
    bool indexZeroOnly;
    bool hasMainController;
    NUV::eHardwareType mainController; // index 0
    uint32_t qsynMinimum;
    const char *qsynText;
    uint32_t clMinimum;
    const char *clText;
};

constexpr CLRule kKelt2CLRule = {
    NUV::HWT_KELT2_CL,
    "Kelt2CLHardware",
    true,
    true,
    NUV::HWT_KELT2,
    1000025,
    "Kelt2CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.25 or higher is required!",
    1000002,
    "Kelt2CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.2 or higher is required!"};
constexpr CLRule kKelt5CLRule = {
    NUV::HWT_KELT5_CL,
    "Kelt5CLHardware",
    false,
    true,
    NUV::HWT_KELT5,
    1000045,
    "Kelt5CLHardware:TestVersionInternal(), QSYN FPGA version 1.0.0.45 or higher is required!",
    1000012,
    "Kelt5CLHardware:TestVersionInternal(), CL FPGA version 1.0.0.12 or higher is required!"};
constexpr CLRule kPCIeCLRule = {
    NUV::HWT_PCIE_CL,
    "PCIeCLHardware",
    false,
    false,
    NUV::HWT_PCIE_CL,
    0,
    nullptr,
    1000006,
    "PCIeCLHardware:TestVersionInternal(), CL FPGA version 1.0.0.6 or higher is required!"};

// Bits 0 to 4 of the feature word hold the FPGA type, bits 5 to 9 its ones' complement.
constexpr uint32_t kTypeBitsMask = 0x1F;
constexpr unsigned kTypeComplementShift = 5;

bool TypeBitsMatch(uint32_t features) {
    const uint32_t type = features & kTypeBitsMask;
    const uint32_t complement = (features >> kTypeComplementShift) & kTypeBitsMask;
    return type == (~complement & kTypeBitsMask);
}

// The controller FPGA's version; a controller that cannot be opened is reported as missing.
VersionInformation ReadMainControllerVersion(const CLRule &rule) {
    std::unique_ptr<ZolDevice> main;
    try {
        main = std::make_unique<ZolDevice>(rule.mainController, 0);
    } catch (const std::exception &) {
        throw std::runtime_error(std::string(rule.className) +
                                 ":TestVersionInternal(): Main FPGA not found");
    }
    VersionInformation version;
    main->GetFPGAVersionInformation(&version);
    return version;
}

bool TestCLRule(KeltHardwareAdapter &self, const CLRule &rule, const Version4Parts &api,
                const VersionInformation &library, const VersionInformation &clFpga,
                const VersionInformation &driverVersion, std::string *reason) {
    CheckTypeAndIndex(self, rule.type, rule.className, rule.indexZeroOnly);
    if (!TypeBitsMatch(clFpga.specialfeatureid))
        throw std::runtime_error(std::string(rule.className) +
                                 ":TestVersionInternal(), FPGAType and HWType don't match!");
    if (rule.hasMainController &&
        ReadMainControllerVersion(rule).versionnumber < rule.qsynMinimum) {
        *reason = rule.qsynText;
        return false;
    }
    if (clFpga.versionnumber < rule.clMinimum)
        throw std::runtime_error(rule.clText);
    if (driverVersion.major == library.major && driverVersion.major == api.major &&
        MinorEqual(api, library))
        return true;
    *reason = std::string(rule.className) +
              "::TestVersionInternal(): Driver / library version mismatch!";
    return false;
}

// --- Power-over-Ethernet overrides --------------------------------------------------------------

void GetPoEFirmwareVersion(KeltHardwareAdapter &self, const char *className,
                           Version4Parts &version, uint32_t index) {
    if (index != 0)
        throw std::runtime_error(std::string(className) +
                                 "::GetFirmwareVersion(): only firmware index 0 is available");
    const VersionInformation mcu =
        ReadMcuVersion(self.GetHardwareTypeOfInstance(), self.GetHardwareIndex());
    version.major = mcu.major;
    version.minor = mcu.minor;
    version.patchlevel = mcu.patchlevel;
    version.buildnumber = mcu.buildnumber;
}

// The adapter's report (already in buffer) followed by the microcontroller's block.
void AppendMcuVersionText(KeltHardwareAdapter &self, const char *className, char &buffer,
                          size_t length) {
    const VersionInformation mcu =
        ReadMcuVersion(self.GetHardwareTypeOfInstance(), self.GetHardwareIndex());
    std::string text(&buffer, strnlen(&buffer, length));
    text += "\n<-- MCU -->\n";
    mcu.AppendText(text);
    if (length < text.size() + 1)
        throw std::runtime_error(std::string(className) +
                                 "::GetVersionString(): String buffer is too small");
    std::memcpy(&buffer, text.c_str(), text.size() + 1);
}

// --- Create functions ---------------------------------------------------------------------------

// Constructs the model empty, then initialises it; a failed initialisation deletes it again.
template <class Model>
NUV::iHardware *CreateModel(const Version4Parts &api, uint32_t hwIndex) {
    std::unique_ptr<Model> model(new Model(hwIndex));
    model->InitInstance(api);
    return model.release();
}

} // namespace

// --- KeltHardware -------------------------------------------------------------------------------

KeltHardware::KeltHardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_KELT, hwIndex) {}
KeltHardware::~KeltHardware() = default;
NUV::iHardware *KeltHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<KeltHardware>(api, hwIndex);
}
bool KeltHardware::TestVersionInternal(const Version4Parts &api, const VersionInformation &library,
                                       const VersionInformation &fpga,
                                       const VersionInformation &driverVersion,
                                       std::string *reason) {
    return TestBaseRule(*this, kKeltRule, api, library, fpga, driverVersion, reason);
}

// --- Kelt2Hardware ------------------------------------------------------------------------------

Kelt2Hardware::Kelt2Hardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_KELT2, hwIndex) {}
Kelt2Hardware::~Kelt2Hardware() = default;
NUV::iHardware *Kelt2Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt2Hardware>(api, hwIndex);
}
bool Kelt2Hardware::TestVersionInternal(const Version4Parts &api,
                                        const VersionInformation &library,
                                        const VersionInformation &fpga,
                                        const VersionInformation &driverVersion,
                                        std::string *reason) {
    return TestBaseRule(*this, kKelt2Rule, api, library, fpga, driverVersion, reason);
}

// --- Kelt2PoEToEHardware ------------------------------------------------------------------------

Kelt2PoEToEHardware::Kelt2PoEToEHardware(uint32_t hwIndex)
    : KeltHardwareAdapter(NUV::HWT_KELT2_POETOE, hwIndex) {}
Kelt2PoEToEHardware::~Kelt2PoEToEHardware() = default;
NUV::iHardware *Kelt2PoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt2PoEToEHardware>(api, hwIndex);
}
void Kelt2PoEToEHardware::GetVersionString(char &buffer, size_t length) {
    KeltHardwareAdapter::GetVersionString(buffer, length);
    AppendMcuVersionText(*this, kKelt2PoERule.className, buffer, length);
}
void Kelt2PoEToEHardware::GetFirmwareVersion(Version4Parts &version, uint32_t index) {
    GetPoEFirmwareVersion(*this, kKelt2PoERule.className, version, index);
}
bool Kelt2PoEToEHardware::TestVersionInternal(const Version4Parts &api,
                                              const VersionInformation &library,
                                              const VersionInformation &fpga,
                                              const VersionInformation &driverVersion,
                                              std::string *reason) {
    return TestPoERule(*this, kKelt2PoERule, api, library, fpga, driverVersion, reason);
}

// --- Kelt2CLHardware ----------------------------------------------------------------------------

Kelt2CLHardware::Kelt2CLHardware(uint32_t hwIndex)
    : KeltHardwareAdapter(NUV::HWT_KELT2_CL, hwIndex) {}
Kelt2CLHardware::~Kelt2CLHardware() = default;
NUV::iHardware *Kelt2CLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt2CLHardware>(api, hwIndex);
}
bool Kelt2CLHardware::TestVersionInternal(const Version4Parts &api,
                                          const VersionInformation &library,
                                          const VersionInformation &fpga,
                                          const VersionInformation &driverVersion,
                                          std::string *reason) {
    return TestCLRule(*this, kKelt2CLRule, api, library, fpga, driverVersion, reason);
}

// --- Kelt4Hardware ------------------------------------------------------------------------------

Kelt4Hardware::Kelt4Hardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_KELT4, hwIndex) {}
Kelt4Hardware::~Kelt4Hardware() = default;
NUV::iHardware *Kelt4Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt4Hardware>(api, hwIndex);
}
void Kelt4Hardware::GetFirmwareVersion(Version4Parts &, uint32_t) {
    throw std::runtime_error("Kelt4Hardware::GetFirmwareVersion(): KELT4 is only supported by "
                             "using the 'Tessary' hardware entity (HWT_DRC0)");
}
bool Kelt4Hardware::TestVersionInternal(const Version4Parts &api,
                                        const VersionInformation &library,
                                        const VersionInformation &fpga,
                                        const VersionInformation &driverVersion,
                                        std::string *reason) {
    return TestBaseRule(*this, kKelt4Rule, api, library, fpga, driverVersion, reason);
}

// --- Kelt5Hardware ------------------------------------------------------------------------------

Kelt5Hardware::Kelt5Hardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_KELT5, hwIndex) {}
Kelt5Hardware::~Kelt5Hardware() = default;
NUV::iHardware *Kelt5Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt5Hardware>(api, hwIndex);
}
bool Kelt5Hardware::TestVersionInternal(const Version4Parts &api,
                                        const VersionInformation &library,
                                        const VersionInformation &fpga,
                                        const VersionInformation &driverVersion,
                                        std::string *reason) {
    return TestBaseRule(*this, kKelt5Rule, api, library, fpga, driverVersion, reason);
}

// --- Kelt5PoEToEHardware ------------------------------------------------------------------------

Kelt5PoEToEHardware::Kelt5PoEToEHardware(uint32_t hwIndex)
    : KeltHardwareAdapter(NUV::HWT_KELT5_POETOE, hwIndex) {}
Kelt5PoEToEHardware::~Kelt5PoEToEHardware() = default;
NUV::iHardware *Kelt5PoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt5PoEToEHardware>(api, hwIndex);
}
void Kelt5PoEToEHardware::GetVersionString(char &buffer, size_t length) {
    KeltHardwareAdapter::GetVersionString(buffer, length);
    AppendMcuVersionText(*this, kKelt5PoERule.className, buffer, length);
}
void Kelt5PoEToEHardware::GetFirmwareVersion(Version4Parts &version, uint32_t index) {
    GetPoEFirmwareVersion(*this, kKelt5PoERule.className, version, index);
}
bool Kelt5PoEToEHardware::TestVersionInternal(const Version4Parts &api,
                                              const VersionInformation &library,
                                              const VersionInformation &fpga,
                                              const VersionInformation &driverVersion,
                                              std::string *reason) {
    return TestPoERule(*this, kKelt5PoERule, api, library, fpga, driverVersion, reason);
}

// --- Kelt5CLHardware ----------------------------------------------------------------------------

Kelt5CLHardware::Kelt5CLHardware(uint32_t hwIndex)
    : KeltHardwareAdapter(NUV::HWT_KELT5_CL, hwIndex) {}
Kelt5CLHardware::~Kelt5CLHardware() = default;
NUV::iHardware *Kelt5CLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<Kelt5CLHardware>(api, hwIndex);
}
bool Kelt5CLHardware::TestVersionInternal(const Version4Parts &api,
                                          const VersionInformation &library,
                                          const VersionInformation &fpga,
                                          const VersionInformation &driverVersion,
                                          std::string *reason) {
    return TestCLRule(*this, kKelt5CLRule, api, library, fpga, driverVersion, reason);
}

// --- PCIeCLHardware -----------------------------------------------------------------------------

PCIeCLHardware::PCIeCLHardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_PCIE_CL, hwIndex) {}
PCIeCLHardware::~PCIeCLHardware() = default;
NUV::iHardware *PCIeCLHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<PCIeCLHardware>(api, hwIndex);
}
bool PCIeCLHardware::TestVersionInternal(const Version4Parts &api,
                                         const VersionInformation &library,
                                         const VersionInformation &fpga,
                                         const VersionInformation &driverVersion,
                                         std::string *reason) {
    return TestCLRule(*this, kPCIeCLRule, api, library, fpga, driverVersion, reason);
}

// --- PCIePoEToEHardware -------------------------------------------------------------------------

PCIePoEToEHardware::PCIePoEToEHardware(uint32_t hwIndex)
    : KeltHardwareAdapter(NUV::HWT_PCIE_POETOE, hwIndex) {}
PCIePoEToEHardware::~PCIePoEToEHardware() = default;
NUV::iHardware *PCIePoEToEHardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<PCIePoEToEHardware>(api, hwIndex);
}
void PCIePoEToEHardware::GetVersionString(char &buffer, size_t length) {
    KeltHardwareAdapter::GetVersionString(buffer, length);
    AppendMcuVersionText(*this, kPCIePoERule.className, buffer, length);
}
void PCIePoEToEHardware::GetFirmwareVersion(Version4Parts &version, uint32_t index) {
    GetPoEFirmwareVersion(*this, kPCIePoERule.className, version, index);
}
bool PCIePoEToEHardware::TestVersionInternal(const Version4Parts &api,
                                             const VersionInformation &library,
                                             const VersionInformation &fpga,
                                             const VersionInformation &driverVersion,
                                             std::string *reason) {
    return TestPoERule(*this, kPCIePoERule, api, library, fpga, driverVersion, reason);
}

// --- DRC0Hardware -------------------------------------------------------------------------------

DRC0Hardware::DRC0Hardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_DRC0, hwIndex) {}
DRC0Hardware::~DRC0Hardware() = default;
NUV::iHardware *DRC0Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<DRC0Hardware>(api, hwIndex);
}
bool DRC0Hardware::TestVersionInternal(const Version4Parts &api, const VersionInformation &library,
                                       const VersionInformation &fpga,
                                       const VersionInformation &driverVersion,
                                       std::string *reason) {
    return TestBaseRule(*this, kDrc0Rule, api, library, fpga, driverVersion, reason);
}

// --- DRN2Hardware -------------------------------------------------------------------------------

DRN2Hardware::DRN2Hardware(uint32_t hwIndex) : KeltHardwareAdapter(NUV::HWT_DRN2, hwIndex) {}
DRN2Hardware::~DRN2Hardware() = default;
NUV::iHardware *DRN2Hardware::CreateInstance(const Version4Parts &api, uint32_t hwIndex) {
    return CreateModel<DRN2Hardware>(api, hwIndex);
}
bool DRN2Hardware::TestVersionInternal(const Version4Parts &api, const VersionInformation &library,
                                       const VersionInformation &fpga,
                                       const VersionInformation &driverVersion,
                                       std::string *reason) {
    return TestBaseRule(*this, kDrn2Rule, api, library, fpga, driverVersion, reason);
}

} // namespace KELT_HAL
