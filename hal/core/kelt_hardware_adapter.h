// KeltHardwareAdapter: the registered hardware models, device discovery and the hardware list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NUV_Interface.h"

namespace KELT_HAL {

// The static side of the hardware object: the factory list of the models this library knows
// (filled at load time, one RegisterHardware per model, read-only afterwards), the discovery of
// the driver's device files through sysfs, the names of sub-hardware (boards reached through
// another board's device file) and the hardware list that libNUVInterface asks for. The hardware
// object itself (the instance side) joins this class.
//
// Thread-safety: RegisterHardware and UnRegister run during library load and unload only. All
// other members are thread-safe; GetHardwareList may run in several threads and processes at once
// (each registry update is serialised by the registry's global mutex).
class KeltHardwareAdapter : public NUV::iHardware {
public:
    using DeviceFileMap = std::map<NUV::eHardwareType, std::vector<std::string>>;
    using HardwareList = std::map<NUV::eHardwareType, NUV::iHardware::sHardwareFactory>;

    // Appends a model to the factory list (created on first use); returns true. The value
    // initialises a file-local static of the model's source, so it runs during library load.
    static bool RegisterHardware(NUV::eHardwareType hwType, NUV::eSystemType sysType,
                                 CreateInstanceFunction create,
                                 GetNumberOfSubHardwaresFunction subHardware);
    // Frees the factory list; called once when the library unloads.
    static void UnRegister();

    // Lists the driver's device files by hardware type, in the order of the sysfs directory.
    // Clears *files first; no sysfs class directory gives an empty map. Throws
    // "GetDeviceFiles(): Invalid argument" for null, and the texts of ZolDevice::GetHardwareType.
    static void GetDeviceFiles(DeviceFileMap *files);

    // "SUBDEV_OF_HWT:<type>:_HWI:<index>:_HWISPOS:<position>:_SHWI:<sub index>:<>": the prefix
    // that, followed by the parent's device file, names a sub-hardware entity.
    static std::string CreateSubDeviceFilePrefix(NUV::eHardwareType parentType,
                                                 uint32_t parentIndex, uint32_t position,
                                                 uint32_t subIndex);
    // Splits a sub-hardware name into the parent's device file (rest) and the prefix's values.
    static void SplitSubDeviceFilePrefix(const std::string &name, std::string &rest,
                                         NUV::eHardwareType &parentType, uint32_t &parentIndex,
                                         uint32_t &position, uint32_t &subIndex);

    // The registry's device file name of an instance (a prefixed name for sub-hardware). Throws
    // when the registry has no entry for it or the entry is not present.
    static std::string GetDeviceFileName(NUV::eHardwareType hwType, uint32_t hwIndex);

    // Resolves an instance to the file that reaches it and its parent: plain hardware is its own
    // parent at position 0. Each non-null out-pointer receives its value.
    static void GetSubDeviceInfo(NUV::eHardwareType hwType, uint32_t hwIndex,
                                 std::string *name = nullptr, std::string *realDeviceFile = nullptr,
                                 NUV::eHardwareType *parentType = nullptr,
                                 uint32_t *parentIndex = nullptr, uint32_t *position = nullptr,
                                 uint32_t *subIndex = nullptr);

    // Discovers the hardware, records it in the shared registry (sub-hardware included) and
    // adds one element per registered hardware type found to list, with the number of registry
    // entries of that type. The caller passes an empty map and discards it on failure.
    static void GetHardwareList(HardwareList &list);
};

} // namespace KELT_HAL
