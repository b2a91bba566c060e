// KeltHardwareAdapter, instance side: control device, version test, index table and unit factory.
#include "kelt_hardware_adapter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "controller_map.h"
#include "dll_kelt_main_init.h"
#include "hal_device_constructors.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// Index 0 of the control mutex area. The control device is opened on the parent's type and index,
// so sub-hardware and its parent take the same device mutex for control-register accesses.
constexpr int kControlMutexIndex = 0;

// The library's own version.
constexpr uint8_t kHalMajor = 1;
constexpr uint8_t kHalMinor = 7;
constexpr uint8_t kHalPatchlevel = 12;
constexpr uint8_t kHalBuildnumber = 0;
constexpr char kHalCompileDate[] = "Jun 23 2025 - 12:15:22";

// TestVersion requires the driver's major number to equal this exactly. Minor, patchlevel and
// build number are not checked.
constexpr uint8_t kRequiredDriverMajor = 1;
// Size of both the zero-filled buffer that TestVersion hands to GetVersionString and the final
// report. snprintf cuts a longer report short instead of writing past the array.
constexpr size_t kVersionReportSize = 4096;

// Open keys: four 8-bit parts.
constexpr uint32_t kKeyPartLimit = 255;

// The registry gives up on its global mutex after 100 ms. A mark that stays behind blocks the
// unit for the life of this process, so unmarking is retried for a while before the failure is
// reported.
constexpr int kUnmarkAttempts = 20;
// Twenty attempts with up to nineteen 10 ms pauses: about 190 ms of sleeping, plus whatever the
// registry itself waits.
constexpr auto kUnmarkPause = std::chrono::milliseconds(10);

// Returns as soon as one unmark succeeds. Only std::exception failures are retried, and the
// twentieth one is rethrown unchanged; any other exception passes through at once.
void UnmarkDevice(uint32_t key) {
    for (int attempt = 1;; ++attempt) {
        try {
            GetKeltMainInit().TryToUnMarkDeviceAsOpenAtomic(key);
            return;
        } catch (const std::exception &) {
            if (attempt >= kUnmarkAttempts)
                throw;
        }
        // The last attempt does not sleep, because the rethrow above leaves the loop first.
        std::this_thread::sleep_for(kUnmarkPause);
    }
}

// Makes InitInstance refuse with the load-time text before any device is opened.
void ThrowIfLoadFailed() {
    DLL_Kelt_MainInit &registry = GetKeltMainInit();
    if (!registry.initialised)
        throw std::runtime_error(registry.initText);
}

} // namespace

KeltHardwareAdapter::KeltHardwareAdapter(NUV::eHardwareType hwType, uint32_t hwIndex)
    : NUV::iHardware(hwType, hwIndex, &KeltHardwareAdapter::DeleteInstance,
                     &KeltHardwareAdapter::DeleteHALDevice),
      IndexLUT(nullptr), m_pControlDevice(nullptr) {}

// Either pointer is still null when InitInstance failed before filling it, and deleting null does
// nothing.
KeltHardwareAdapter::~KeltHardwareAdapter() {
    delete IndexLUT;
    delete m_pControlDevice;
}

void KeltHardwareAdapter::InitInstance(const NUV::NUVSystem::Version4Parts &api) {
    ThrowIfLoadFailed();

    // Sub-hardware is reached through its parent's FPGA; plain hardware is its own parent.
    NUV::eHardwareType parentType = GetHardwareTypeOfInstance();
    // Defaults are this instance's own type and index. GetSubDeviceInfo replaces them with the
    // parent's for sub-hardware, so the control device opens the file that actually reaches the
    // board.
    uint32_t parentIndex = GetHardwareIndex();
    GetSubDeviceInfo(GetHardwareTypeOfInstance(), GetHardwareIndex(), nullptr, nullptr, &parentType,
                     &parentIndex);

    // The new device is built and given its mutex inside a unique_ptr before it replaces the
    // member. If either step throws, the old pointer stays as it was and the new object is freed.
    auto control = std::make_unique<ZolDevice>(parentType, parentIndex);
    control->SetDeviceMutex(kControlMutexArea, kControlMutexIndex);
    delete m_pControlDevice;
    m_pControlDevice = control.release();

    // Must follow the assignment because TestVersion reads through m_pControlDevice. On a first
    // call a refusal throws here and leaves IndexLUT null, so GetDeviceInfo and UserToRealIndex
    // then throw their LUT errors.
    TestVersion(api);

    delete IndexLUT;
    // The old table is deleted first, so a repeated InitInstance does not leak it; the builder
    // always receives an empty table.
    IndexLUT = new IndexTable();
    CreateIndexLUT(IndexLUT);
    // Erasing empty types keeps every count in GetDeviceInfo at one or more, and makes
    // CreateHALDevice refuse such a type. erase returns the next iterator, which keeps the loop
    // valid.
    for (auto type = IndexLUT->begin(); type != IndexLUT->end();) {
        if (type->second.empty())
            type = IndexLUT->erase(type);
        else
            ++type;
    }
}

// versionnumber is derived from the four parts; compiledatecode and specialfeatureid are always 0
// for the library.
void KeltHardwareAdapter::GetHALVersion(VersionInformation &version) {
    version.major = kHalMajor;
    version.minor = kHalMinor;
    version.patchlevel = kHalPatchlevel;
    version.buildnumber = kHalBuildnumber;
    version.versionnumber = VersionNumberFromParts(version);
    version.compiledate = kHalCompileDate;
    version.compiledatecode = 0;
    version.specialfeatureid = 0;
}

// --- Versions -----------------------------------------------------------------------------------

void KeltHardwareAdapter::TestVersion(const NUV::NUVSystem::Version4Parts &api) {
    VersionInformation library, driverVersion, fpga;
    GetHALVersion(library);
    m_pControlDevice->GetDriverVersionInformation(&driverVersion);
    m_pControlDevice->GetFPGAVersionInformation(&fpga);

    // A driver major of 0 or of 2 fails here, before the model's rule is asked.
    if (driverVersion.major != kRequiredDriverMajor)
        throw std::runtime_error("KeltHardware::TestVersion(): Driver to old, must be >= 1.0.0.0");

    // The report keeps "?" when TestVersionInternal returns false without writing its own reason.
    std::string reason = "?";
    if (TestVersionInternal(api, library, fpga, driverVersion, &reason))
        return;

    // A version text longer than this buffer makes GetVersionString throw its too-small error, and
    // that error replaces the refusal.
    std::vector<char> text(kVersionReportSize, '\0');
    GetVersionString(*text.data(), text.size());
    char report[kVersionReportSize];
    std::snprintf(report, sizeof report,
                  "%s\nVersion(s) are:\n<-- API -->\n Version Number "
                  "(major.minor.patchlevel.buildnumber):\n    %d.%d.%d.%d\n%s",
                  reason.c_str(), api.major, api.minor, api.patchlevel, api.buildnumber,
                  text.data());
    throw std::runtime_error(report);
}

// Reads the driver and FPGA versions from the control device again on each call; callers must
// already have m_pControlDevice set.
std::string KeltHardwareAdapter::VersionReport() {
    VersionInformation library, driverVersion, fpga;
    GetHALVersion(library);
    m_pControlDevice->GetDriverVersionInformation(&driverVersion);
    m_pControlDevice->GetFPGAVersionInformation(&fpga);

    std::string text = "\n<-- HAL -->\n";
    library.AppendText(text);
    text += "\n<-- Driver -->\n";
    driverVersion.AppendText(text);
    text += "\n<-- FPGA -->\n";
    fpga.AppendText(text);
    return text;
}

void KeltHardwareAdapter::GetVersionString(char &buffer, size_t length) {
    if (m_pControlDevice == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::GetVersionString(): not initialised");
    const std::string text = VersionReport();
    // The terminating zero needs room as well: a 120-character text needs a length of at least
    // 121.
    if (length < text.size() + 1)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetVersionString(): String buffer is too small");
    std::memcpy(&buffer, text.c_str(), text.size() + 1);
}

void KeltHardwareAdapter::GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version,
                                             uint32_t index) {
    // The index is checked first, so a wrong index gets its own message even before InitInstance.
    if (index != 0)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetFirmwareVersion(): only firmware index 0 is available");
    if (m_pControlDevice == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::GetFirmwareVersion(): not initialised");
    VersionInformation fpga;
    m_pControlDevice->GetFPGAVersionInformation(&fpga);
    // Only the four number parts pass on; the FPGA's compile date and feature id are dropped.
    version.major = fpga.major;
    version.minor = fpga.minor;
    version.patchlevel = fpga.patchlevel;
    version.buildnumber = fpga.buildnumber;
}

// --- Device index table -------------------------------------------------------------------------

void KeltHardwareAdapter::GetDeviceInfo(std::vector<NUV::sDeviceInfo> *list) {
    if (list == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::GetDeviceInfo(): Invalid pointer!");
    // The list is emptied before the LUT check, so the caller holds an empty list when "Invalid
    // LUT!" is thrown.
    list->clear();
    if (IndexLUT == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::GetDeviceInfo(): Invalid LUT!");
    // One entry per device type, in the table's key order, counting its user indexes. For example,
    // strobes at user indexes 0 and 1 give a count of 2.
    for (const auto &[type, indexes] : *IndexLUT)
        list->push_back({type, static_cast<unsigned>(indexes.size())});
}

// Fills at most n caller elements and returns how many it wrote. When the entity has more types
// than n, nothing is copied.
size_t KeltHardwareAdapter::GetDeviceInfo(NUV::DeviceInfo *list, size_t n) {
    if (list == nullptr)
        throw std::runtime_error("System::GetDeviceInfo(): bad pointer");
    if (n == 0)
        throw std::runtime_error("System::GetDeviceInfo(): wrong buffer size");
    std::vector<NUV::sDeviceInfo> entries;
    GetDeviceInfo(&entries);
    if (entries.size() > n)
        throw std::runtime_error("System::GetDeviceInfo(): buffer too small");
    for (size_t i = 0; i < entries.size(); ++i) {
        list[i].m_Type = entries[i].m_Type;
        list[i].m_Number = entries[i].m_Number;
    }
    return entries.size();
}

// Maps a dense user index to the model's unit number. On a slot controller whose only
// camera-trigger module sits in slot 1, camera-trigger user indexes 0 and 1 give units 2 and 3.
uint32_t KeltHardwareAdapter::UserToRealIndex(NUV::eDeviceType type, uint32_t userIndex) {
    if (IndexLUT == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::UserToRealIndex(): Invalid Index LUT");
    const auto indexes = IndexLUT->find(type);
    if (indexes == IndexLUT->end())
        throw std::runtime_error("KeltHardwareAdapter::UserToRealIndex(): Invalid device type");
    const auto unit = indexes->second.find(userIndex);
    if (unit == indexes->second.end())
        throw std::runtime_error("KeltHardwareAdapter::UserToRealIndex(): Invalid index");
    return unit->second;
}

// --- Units --------------------------------------------------------------------------------------

uint32_t KeltHardwareAdapter::GetInstanceCounterFlag(NUV::eDeviceType type, uint32_t unitIndex) {
    // The four range checks run before the service-device shortcut, so even the service device
    // throws for a part above 255.
    const auto hwType = static_cast<uint32_t>(GetHardwareTypeOfInstance());
    const uint32_t hwIndex = GetHardwareIndex();
    const auto deviceType = static_cast<uint32_t>(type);
    if (hwType > kKeyPartLimit)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetInstanceCounterFlag(): HardwareType is out of range");
    if (hwIndex > kKeyPartLimit)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetInstanceCounterFlag(): HardwareIndex is out of range");
    if (deviceType > kKeyPartLimit)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetInstanceCounterFlag(): DeviceType is out of range");
    if (unitIndex > kKeyPartLimit)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetInstanceCounterFlag(): DeviceIndex is out of range");
    if (type == NUV::DT_SERVICE)
        return 0; // the service device is never held exclusively
    // The parts cannot overlap. For example, hardware type 3, index 1, device type 5 and unit 2
    // give 0x03010502.
    const uint32_t key = unitIndex | deviceType << 8 | hwIndex << 16 | hwType << 24;
    // Zero only when all four parts are 0.
    if (key == 0)
        throw std::runtime_error(
            "KeltHardwareAdapter::GetInstanceCounterFlag(): eDeviceType is invalid!");
    return key;
}

bool KeltHardwareAdapter::IsOpen(NUV::eDeviceType type, int index) {
    // A negative index is treated as user index 0.
    const uint32_t userIndex = index < 0 ? 0u : static_cast<uint32_t>(index);
    const uint32_t key = GetInstanceCounterFlag(type, UserToRealIndex(type, userIndex));
    // Only the service device yields 0 here, since UserToRealIndex has already thrown for a type
    // the table lacks.
    if (key == 0)
        throw std::runtime_error("KeltHardwareAdapter::IsOpen(): invalid device type");
    // Asked without taking the mark: a probe that marks would refuse a concurrent open of the
    // same unit, and a failing unmark would leave the unit blocked for the life of the process.
    return GetKeltMainInit().IsDeviceMarkedOpenAtomic(key);
}

// Going through GetDeviceInfo first also means an object without a built table throws "Invalid
// LUT!" here.
NUV::iHALDevice *KeltHardwareAdapter::CreateHALDevice(NUV::eDeviceType type, uint32_t index) {
    std::vector<NUV::sDeviceInfo> types;
    GetDeviceInfo(&types);
    bool offered = false;
    for (const NUV::sDeviceInfo &info : types)
        offered = offered || info.m_Type == type;
    if (!offered)
        throw std::runtime_error("KeltHardwareAdapter::CreateHALDevice(): Invalid device type");

    const uint32_t unitIndex = UserToRealIndex(type, index);
    const uint32_t key = GetInstanceCounterFlag(type, unitIndex);
    const HALDeviceConstructor construct = GetHALDeviceConstructor(type);
    if (construct == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::CreateHALDevice(): Invalid device type");

    // The mark is taken before construction, so the registry refuses a second open of the same
    // unit while this one is being built.
    if (key != 0)
        GetKeltMainInit().TryToMarkDeviceAsOpenAtomic(key);
    try {
        // The key goes to the unit constructor. DeleteHALDevice later unmarks whatever key the
        // unit reports.
        return construct(unitIndex, key, GetHardwareTypeOfInstance(), GetHardwareIndex());
    } catch (...) {
        if (key != 0) {
            try {
                // An unmark failure is swallowed so that the rethrow below carries the
                // constructor's exception.
                UnmarkDevice(key);
            } catch (...) {
                // The construction failure is what the caller must see.
            }
        }
        throw;
    }
}

void KeltHardwareAdapter::DeleteHALDevice(NUV::iHALDevice *device) {
    if (device == nullptr)
        throw std::runtime_error("KeltHardware::DeleteHALDevice(): Invalid object");
    // The key and the inherited flag are read here because the object is gone after the delete.
    const uint32_t key = device->GetInstanceCounterFlag();
    // A unit inherited through fork is its parent's, and so is its mark. The unmark sees only this
    // process's marks, but a child may have marked the same key itself since (the parent closed
    // the unit, the child opened it): the inherited copy gives back nothing, that mark neither.
    const auto *handle = dynamic_cast<const ZolDevice *>(device);
    const bool inherited = handle != nullptr && handle->Inherited();
    (void)ZolDevice::TakeKeptIdFailure();
    delete device;
    // A device ID that its release could not give back (the destructor drops the failure) makes
    // the close a failure, after the unmark.
    const std::exception_ptr keptId = ZolDevice::TakeKeptIdFailure();
    // The unmark comes before the rethrow, so a kept device ID never leaves the unit marked open.
    if (key != 0 && !inherited)
        UnmarkDevice(key);
    if (keptId)
        std::rethrow_exception(keptId);
}

// The base destructor is virtual, so the model's destructor runs first, then ~KeltHardwareAdapter
// frees the table and the control device.
void KeltHardwareAdapter::DeleteInstance(NUV::iHardware *hardware) {
    if (hardware == nullptr)
        throw std::runtime_error("KeltHardwareAdapter::DeleteInstance(): Invalid pointer");
    delete hardware;
}

} // namespace KELT_HAL
