// KeltHardwareAdapter: the registered hardware models, device discovery, the hardware list and
// the hardware object that the models derive from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NUV_Interface.h"

namespace KELT_HAL {

class VersionInformation;
class ZolDevice;

// The static side of the hardware object: the factory list of the models this library knows
// (filled at load time, one RegisterHardware per model, read-only afterwards), the discovery of
// the driver's device files through sysfs, the names of sub-hardware (boards reached through
// another board's device file) and the hardware list that libNUVInterface asks for.
//
// The instance side is the hardware object of one entity, the base of the twelve model classes:
// it opens the entity's control device (a ZolDevice on its own device file, or the parent's for
// sub-hardware, under the parent's "CtrlTarget" device mutex, index 0), runs the model's version
// test, keeps the device index table the model builds (device type -> user index -> unit index)
// and creates the units. A model object is made by the model's CreateInstance, which constructs
// it empty and calls InitInstance, and is deleted only through DeleteInstance.
//
// Thread-safety: RegisterHardware and UnRegister run during library load and unload only. All
// other static members are thread-safe; GetHardwareList may run in several threads and processes
// at once (each registry update is serialised by the registry's global mutex). A hardware object
// has no lock of its own: InitInstance runs on the creating thread before the object is shared;
// afterwards the index table is read-only and every operation may be called from several
// threads (register accesses are serialised by the device mutexes, device creation by the
// registry's open marks).
class KeltHardwareAdapter : public NUV::iHardware {
public:
    using DeviceFileMap = std::map<NUV::eHardwareType, std::vector<std::string>>;
    using HardwareList = std::map<NUV::eHardwareType, NUV::iHardware::sHardwareFactory>;
    // Device type -> user index -> unit index.
    using IndexTable = std::map<NUV::eDeviceType, std::map<uint32_t, uint32_t>>;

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

    // The device file a registry name reaches: the name itself, or for sub-hardware the parent's
    // file behind the prefix. Throws for a malformed prefix.
    static std::string DeviceFileOfName(const std::string &name);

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

    // --- The hardware object ---------------------------------------------------------------------

    // Sets the hardware type and index and the two delete functions; nothing is opened.
    KeltHardwareAdapter(NUV::eHardwareType hwType, uint32_t hwIndex);
    // Deletes the index table and closes the control device.
    ~KeltHardwareAdapter() override;

    // Opens the control device, runs TestVersion and builds the index table with the model's
    // CreateIndexLUT (device types without entries are dropped). Throws the stored load-time
    // text when the library failed to load, and passes every other failure on; the caller then
    // deletes the object.
    void InitInstance(const NUV::NUVSystem::Version4Parts &api);

    // The library's own version: 1.7.12.0.
    static void GetHALVersion(VersionInformation &version);

    size_t GetDeviceInfo(NUV::DeviceInfo *list, size_t n) override;
    // Throws "KeltHardwareAdapter::GetDeviceInfo(): Invalid pointer!" for null and
    // "KeltHardwareAdapter::GetDeviceInfo(): Invalid LUT!" before InitInstance built the table.
    void GetDeviceInfo(std::vector<NUV::sDeviceInfo> *list) override;
    // Throws "KeltHardwareAdapter::IsOpen(): invalid device type" for the service device, the
    // texts of UserToRealIndex and GetInstanceCounterFlag, and the registry's texts when it cannot
    // be asked. The probe never marks the device.
    bool IsOpen(NUV::eDeviceType type, int index) override;
    // "\n<-- HAL -->\n", "\n<-- Driver -->\n" and "\n<-- FPGA -->\n", each followed by the
    // version's text blocks; throws "KeltHardwareAdapter::GetVersionString(): String buffer is
    // too small" when length has no room for the text and its terminating zero.
    void GetVersionString(char &buffer, size_t length) override;
    // The control device's FPGA version; throws "KeltHardwareAdapter::GetFirmwareVersion(): only
    // firmware index 0 is available" for any other index.
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
    // Marks the unit open (unless it is the service device) and constructs it through the unit
    // table (hal_device_constructors.h). Throws "KeltHardwareAdapter::CreateHALDevice(): Invalid
    // device type" for a type this entity lacks or that has no unit class, the texts of
    // UserToRealIndex and of the registry's mark (the device is open elsewhere, too many devices
    // open) and the unit constructor's; a failed construction leaves no mark.
    NUV::iHALDevice *CreateHALDevice(NUV::eDeviceType type, uint32_t index) override;

    // Fills the empty table with the entity's devices (each model's own builder).
    virtual void CreateIndexLUT(IndexTable *table) = 0;
    // The model's version rule: true when the versions fit; false after replacing *reason with
    // the model's text. Some failures throw at once.
    virtual bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                                     const VersionInformation &library,
                                     const VersionInformation &fpga,
                                     const VersionInformation &driverVersion,
                                     std::string *reason) = 0;
    // Reads the driver and FPGA versions, requires driver major 1 ("KeltHardware::TestVersion():
    // Driver to old, must be >= 1.0.0.0") and throws the model's reason followed by the version
    // report when TestVersionInternal refuses.
    virtual void TestVersion(const NUV::NUVSystem::Version4Parts &api);

    // The unit index of user index of type. Throws "KeltHardwareAdapter::UserToRealIndex():
    // Invalid Index LUT", "... Invalid device type" and "... Invalid index".
    uint32_t UserToRealIndex(NUV::eDeviceType type, uint32_t userIndex);
    // The open key: hardware type << 24 | hardware index << 16 | device type << 8 | unit index;
    // 0 for the service device. Throws "KeltHardwareAdapter::GetInstanceCounterFlag(): ... is out
    // of range" for a part above 255 and "...: eDeviceType is invalid!" for a zero key.
    uint32_t GetInstanceCounterFlag(NUV::eDeviceType type, uint32_t unitIndex);

    // The delete function of every unit: deletes it, then unmarks its open key (not for a unit
    // inherited through fork, whose mark is the parent's). Throws
    // "KeltHardware::DeleteHALDevice(): Invalid object" for null, a failing unmark (after the
    // unit is gone), and the registry's refusal to free a device ID of the unit (after the unit
    // is gone and unmarked: the ID stays issued).
    static void DeleteHALDevice(NUV::iHALDevice *device);
    // The delete function of every hardware object. Throws "KeltHardwareAdapter::
    // DeleteInstance(): Invalid pointer" for null.
    static void DeleteInstance(NUV::iHardware *hardware);

    // The control device (null before InitInstance opened it); lives as long as this object.
    ZolDevice *GetControlDevice() const { return m_pControlDevice; }

protected:
    IndexTable *IndexLUT;
    ZolDevice *m_pControlDevice;

private:
    // The report that TestVersion appends to a refusal.
    std::string VersionReport();
};

} // namespace KELT_HAL
