// KeltHardwareAdapter: the factory list, sysfs discovery, sub-hardware names and the hardware list.
#include "kelt_hardware_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "dll_kelt_main_init.h"
#include "driver_protocol.h"
#include "file_utilities.h"
#include "kelt_error.h"
#include "mutex_slot.h"
#include "registry_layout.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// Built by the first registration during library load and freed at unload; read-only in
// between, so readers take no lock. A plain pointer: it must not depend on the order in which
// the library's static objects are constructed.
std::vector<NUV::iHardware::sHardwareFactory> *g_factories = nullptr;

constexpr uint32_t kDirectoryMode = 0x4000;

// Boards that sit behind another board, in the order the hardware list asks for them.
constexpr NUV::eHardwareType kSubHardwareTypes[] = {NUV::HWT_KELT2_POETOE, NUV::HWT_KELT4,
                                                    NUV::HWT_PCIE_POETOE, NUV::HWT_KELT5_POETOE};

constexpr char kSubDevicePrefixFormat[] = "SUBDEV_OF_HWT:%d:_HWI:%d:_HWISPOS:%d:_SHWI:%d:<>";
constexpr size_t kSubDevicePrefixSize = 128;
constexpr char kSubDeviceMarker[] = "<>";
constexpr size_t kSubDevicePrefixFields = 8;

// Entries of the registry copy that the hardware list works on.
constexpr uint32_t kHardwareListCapacity = 32;
// Limit for taking the registry's global mutex, as the registry's own updates use.
constexpr int32_t kRegistryTimeoutMs = 100;

// The first registered model of a hardware type as the registry stores it (any 32-bit value: the
// registry is shared with every process).
const NUV::iHardware::sHardwareFactory *FindFactory(uint32_t type) {
    if (g_factories == nullptr)
        return nullptr;
    for (const auto &factory : *g_factories)
        if (static_cast<uint32_t>(factory.m_HardwareType) == type)
            return &factory;
    return nullptr;
}

// A decimal field of a sub-hardware prefix: digits only, within 32 bits.
bool ParseDecimalField(const std::string &field, uint32_t &value) {
    if (field.empty())
        return false;
    uint64_t number = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > UINT32_MAX)
            return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// The hardware index the registry gave the device file of type, or false when it is not
// recorded (it was just recorded by the caller, so this means another process changed it).
bool FindRegistryIndex(const std::vector<HardwareTableEntry> &entries, uint32_t count,
                       NUV::eHardwareType type, const std::string &deviceFile, uint32_t &index) {
    for (uint32_t i = 0; i < count; ++i) {
        const HardwareTableEntry &entry = entries[i];
        if (entry.used && entry.hwType == static_cast<uint32_t>(type) &&
            deviceFile.compare(0, std::string::npos, entry.devFile,
                               strnlen(entry.devFile, sizeof entry.devFile)) == 0) {
            index = entry.hwIndex;
            return true;
        }
    }
    return false;
}

// Sub-hardware the registry holds as present and whose parent's device file was discovered
// again, by type. Listing re-records these together with the device files, so that their entries
// stay present while the sub-hardware functions run; otherwise every other thread and process
// would find the boards behind the controllers disconnected for the length of the probe. The
// second update of the listing settles their presence.
KeltHardwareAdapter::DeviceFileMap
PresentSubHardware(DLL_Kelt_MainInit &registry, const KeltHardwareAdapter::DeviceFileMap &files) {
    std::vector<HardwareTableEntry> table(kHardwareEntryCount);
    {
        GlobalMutexLock global(registry.GlobalMutex(), kRegistryTimeoutMs);
        std::memcpy(static_cast<void *>(table.data()), registry.Registry()->hardware,
                    sizeof(HardwareTableEntry) * kHardwareEntryCount);
    }

    KeltHardwareAdapter::DeviceFileMap present;
    for (const HardwareTableEntry &entry : table) {
        if (!entry.used || !entry.present)
            continue;
        const auto subType =
            std::find_if(std::begin(kSubHardwareTypes), std::end(kSubHardwareTypes),
                         [&entry](NUV::eHardwareType type) {
                             return static_cast<uint32_t>(type) == entry.hwType;
                         });
        if (subType == std::end(kSubHardwareTypes))
            continue;
        const std::string name(entry.devFile, strnlen(entry.devFile, sizeof entry.devFile));
        std::string parentFile;
        NUV::eHardwareType parentType;
        uint32_t parentIndex, position, subIndex;
        try {
            KeltHardwareAdapter::SplitSubDeviceFilePrefix(name, parentFile, parentType, parentIndex,
                                                          position, subIndex);
        } catch (const std::runtime_error &) {
            continue; // not a name this library wrote: the listing will not confirm it either
        }
        const auto parents = files.find(parentType);
        if (parents != files.end() && std::find(parents->second.begin(), parents->second.end(),
                                                parentFile) != parents->second.end())
            present[*subType].push_back(name);
    }
    return present;
}

// The subdirectories of one of the driver's sysfs directories; false when the directory is not
// there (no driver). Every board missing from the listing is marked absent for all processes, so
// a listing this process could not read for a reason of its own (out of descriptors or memory,
// interrupted) fails instead of passing for one without boards.
bool ListDriverDirectory(const char *directory, std::vector<std::string> *names) {
    int error = 0;
    ListDirectory(directory, kDirectoryMode, names, &error);
    if (error == ENOENT || error == ENOTDIR) {
        names->clear();
        return false;
    }
    if (error != 0) {
        const std::string text = std::string("GetDeviceFiles()[") + directory +
                                 "]: listing the driver's devices failed with";
        const uint32_t number = static_cast<uint32_t>(error);
        ThrowSTDExceptionWithLastError(text.c_str(), &number);
    }
    return true;
}

} // namespace

bool KeltHardwareAdapter::RegisterHardware(NUV::eHardwareType hwType, NUV::eSystemType sysType,
                                           CreateInstanceFunction create,
                                           GetNumberOfSubHardwaresFunction subHardware) {
    if (g_factories == nullptr)
        g_factories = new std::vector<NUV::iHardware::sHardwareFactory>();
    g_factories->push_back({hwType, sysType, create, subHardware, 0});
    return true;
}

void KeltHardwareAdapter::UnRegister() {
    delete g_factories;
    g_factories = nullptr;
}

void KeltHardwareAdapter::GetDeviceFiles(DeviceFileMap *files) {
    if (files == nullptr)
        throw std::runtime_error("GetDeviceFiles(): Invalid argument");
    files->clear();

    std::vector<std::string> classes;
    if (!ListDriverDirectory(driver::kSysClassDirectory, &classes) ||
        std::find(classes.begin(), classes.end(), driver::kClassName) == classes.end())
        return; // the driver is not loaded

    std::vector<std::string> entries;
    if (!ListDriverDirectory(driver::kClassDirectory, &entries))
        return; // the driver has just been unloaded
    for (const std::string &entry : entries) {
        const std::string deviceFile = driver::kDeviceDirectory + entry;
        (*files)[ZolDevice::GetHardwareType(deviceFile)].push_back(deviceFile);
    }
}

std::string KeltHardwareAdapter::CreateSubDeviceFilePrefix(NUV::eHardwareType parentType,
                                                           uint32_t parentIndex, uint32_t position,
                                                           uint32_t subIndex) {
    char prefix[kSubDevicePrefixSize];
    std::snprintf(prefix, sizeof prefix, kSubDevicePrefixFormat, static_cast<int>(parentType),
                  static_cast<int>(parentIndex), static_cast<int>(position),
                  static_cast<int>(subIndex));
    return prefix;
}

void KeltHardwareAdapter::SplitSubDeviceFilePrefix(const std::string &name, std::string &rest,
                                                   NUV::eHardwareType &parentType,
                                                   uint32_t &parentIndex, uint32_t &position,
                                                   uint32_t &subIndex) {
    const size_t marker = name.find(kSubDeviceMarker);
    if (marker == std::string::npos)
        throw std::runtime_error(
            "KeltHardwareAdapter::SplitSubDeviceFilePrefix(): no prefix found");

    const std::string prefix = name.substr(0, marker);
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < prefix.size()) {
        const size_t colon = prefix.find(':', start);
        if (colon == std::string::npos) {
            fields.push_back(prefix.substr(start));
            break;
        }
        fields.push_back(prefix.substr(start, colon - start));
        start = colon + 1;
    }

    // Fields 2, 4, 6 and 8 carry the numbers; a name from the shared registry that does not
    // spell them as decimal numbers, or names no hardware type, is refused rather than read as
    // zeros.
    uint32_t values[4];
    bool valid = fields.size() == kSubDevicePrefixFields;
    for (size_t i = 0; valid && i < 4; ++i)
        valid = ParseDecimalField(fields[2 * i + 1], values[i]);
    valid = valid && values[0] <= static_cast<uint32_t>(NUV::HWT_TQXM2);
    if (!valid)
        throw std::runtime_error(
            "KeltHardwareAdapter::SplitSubDeviceFilePrefix(): no invalid prefix found");

    rest = name.substr(marker + sizeof kSubDeviceMarker - 1);
    parentType = static_cast<NUV::eHardwareType>(values[0]);
    parentIndex = values[1];
    position = values[2];
    subIndex = values[3];
}

std::string KeltHardwareAdapter::DeviceFileOfName(const std::string &name) {
    if (name.find(kSubDeviceMarker) == std::string::npos)
        return name;
    std::string parentFile;
    NUV::eHardwareType parentType;
    uint32_t parentIndex, position, subIndex;
    SplitSubDeviceFilePrefix(name, parentFile, parentType, parentIndex, position, subIndex);
    return parentFile;
}

std::string KeltHardwareAdapter::GetDeviceFileName(NUV::eHardwareType hwType, uint32_t hwIndex) {
    return GetKeltMainInit().GetDeviceFileNameAtomic(static_cast<uint32_t>(hwType), hwIndex);
}

void KeltHardwareAdapter::GetSubDeviceInfo(NUV::eHardwareType hwType, uint32_t hwIndex,
                                           std::string *name, std::string *realDeviceFile,
                                           NUV::eHardwareType *parentType, uint32_t *parentIndex,
                                           uint32_t *position, uint32_t *subIndex) {
    const std::string fileName = GetDeviceFileName(hwType, hwIndex);
    std::string realFile = fileName;
    NUV::eHardwareType parent = hwType;
    uint32_t parentIdx = hwIndex;
    uint32_t pos = 0;
    uint32_t sub = 0;
    if (fileName.find(kSubDeviceMarker) != std::string::npos)
        SplitSubDeviceFilePrefix(fileName, realFile, parent, parentIdx, pos, sub);

    if (name != nullptr)
        *name = fileName;
    if (realDeviceFile != nullptr)
        *realDeviceFile = realFile;
    if (parentType != nullptr)
        *parentType = parent;
    if (parentIndex != nullptr)
        *parentIndex = parentIdx;
    if (position != nullptr)
        *position = pos;
    if (subIndex != nullptr)
        *subIndex = sub;
}

void KeltHardwareAdapter::GetHardwareList(HardwareList &list) {
    DLL_Kelt_MainInit &registry = GetKeltMainInit();
    if (!registry.initialised)
        throw std::runtime_error(registry.initText);

    DeviceFileMap files;
    GetDeviceFiles(&files);

    // Record the device files first: the sub-hardware functions open their parents through the
    // registry.
    DeviceFileMap recordFirst = PresentSubHardware(registry, files);
    for (const auto &[type, paths] : files)
        recordFirst[type].insert(recordFirst[type].end(), paths.begin(), paths.end());
    std::vector<HardwareTableEntry> entries(kHardwareListCapacity);
    const uint32_t recorded =
        registry.UpdateHardwareListAtomic(&recordFirst, entries.data(), kHardwareListCapacity);

    for (NUV::eHardwareType subType : kSubHardwareTypes) {
        if (g_factories == nullptr)
            break;
        for (const auto &factory : *g_factories) {
            if (factory.m_pGetNumberOfSubHardwares == nullptr)
                continue;
            const auto parents = files.find(factory.m_HardwareType);
            if (parents == files.end())
                continue;
            for (const std::string &parentFile : parents->second) {
                // The parent is named and opened by the index the registry gave it, which differs
                // from its discovery position once boards have come and gone.
                uint32_t parentIndex = 0;
                if (!FindRegistryIndex(entries, recorded, factory.m_HardwareType, parentFile,
                                       parentIndex))
                    continue;
                const std::vector<uint32_t> positions =
                    factory.m_pGetNumberOfSubHardwares(parentIndex, subType);
                for (uint32_t position : positions) {
                    std::vector<std::string> &subFiles = files[subType];
                    subFiles.push_back(
                        CreateSubDeviceFilePrefix(factory.m_HardwareType, parentIndex, position,
                                                  static_cast<uint32_t>(subFiles.size())) +
                        parentFile);
                }
            }
        }
    }

    const uint32_t used =
        registry.UpdateHardwareListAtomic(&files, entries.data(), kHardwareListCapacity);
    for (uint32_t i = 0; i < used; ++i) {
        const NUV::iHardware::sHardwareFactory *factory = FindFactory(entries[i].hwType);
        if (factory == nullptr)
            continue; // recorded, but this library has no model for it
        NUV::iHardware::sHardwareFactory &element = list[factory->m_HardwareType];
        element.m_NumberOfInstances += 1;
        element.m_HardwareType = factory->m_HardwareType;
        element.m_SystemType = factory->m_SystemType;
        element.m_pCreateInstance = factory->m_pCreateInstance;
    }
}

} // namespace KELT_HAL
