// NUV::NUVSystem: the hardware-entity table, system objects, device listings and the device
// factory.
#include "NUV_Interface.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auto_critical_section.h"
#include "factory_units.h"
#include "kelt_hardware_adapter.h"
#include "last_error.h"

namespace NUV {

using internal::Fail;
using internal::Guarded;
using internal::ThrowOnFailure;

namespace {

// The version of this API, handed to every model's create function and tested there against
// the hardware library's own.
constexpr NUVSystem::Version4Parts kApiVersion = {1, 7, 12, 0};

// The order in which system types are listed and global device indexes count entities; not the
// value order of eSystemType.
constexpr eSystemType kListingOrder[] = {SYST_BASEBOARD, SYST_INTERNAL_PCI, SYST_CL, SYST_NETWORK,
                                         SYST_EXTERNAL_USB};

// Size of the scratch buffer for the hardware's version report.
constexpr size_t kVersionReportSize = 4096;

// "Jun 23 2025 - 12:15:25": the build date of this library (the compiler pads a one-digit day
// with a blank, which is dropped).
std::string CompileDate() {
    std::string date = __DATE__;
    // A two-digit day contains no double blank, so find returns npos and the date is kept as it
    // is; a one-digit day contains a double blank, and erasing one character there leaves a single
    // blank.
    const size_t pad = date.find("  ");
    if (pad != std::string::npos)
        date.erase(pad, 1);
    return date + " - " + __TIME__;
}

} // namespace

// m_pHardware stays null until InitInstance succeeds, and the destructor checks for that; m_HWType
// keeps HWT_KELT until InitInstance records the type of the entry it selected.
NUVSystem::NUVSystem() : m_pHardware(nullptr), m_HWType(HWT_KELT) {}

// The hardware object is released through the delete function that the object itself hands out,
// not with the delete operator.
NUVSystem::~NUVSystem() {
    if (m_pHardware == nullptr)
        return;
    // A destructor must not let an exception escape, so any exception is caught here and only
    // recorded as the last-error text.
    try {
        const iHardware::DeleteInstanceFunction deleteInstance =
            m_pHardware->GetDeleteInstanceFunction();
        if (deleteInstance != nullptr)
            deleteInstance(m_pHardware);
    } catch (const std::exception &e) {
        internal::SetLastError(e.what());
    } catch (...) {
        internal::SetLastError("Unknown Error!");
    }
}

// Merges the currently discovered hardware into a process-wide table keyed by system type, then
// copies the whole table to out. An entity's position in its type's vector is the index that
// InitInstance and the position-based CreateInstance take.
void NUVSystem::GetSystemTypeIndexPositionLUT(SystemTypeMap *out) {
    if (out == nullptr)
        Fail("NUVSystem::GetSystemTypeIndexPositionLUT(): Invalid args!");

    // Discovery serialises across processes itself; it runs outside the table's lock.
    KELT_HAL::KeltHardwareAdapter::HardwareList hardware;
    // Discovery runs on every call, so entities that appear later are appended to the table.
    // Entities that are no longer reported keep their entries.
    KELT_HAL::KeltHardwareAdapter::GetHardwareList(hardware);

    // Built on first use and never destroyed: other threads may still look entities up while
    // the process exits. Entries are only ever appended, so an entity keeps its position for the
    // life of the process.
    struct Table {
        KELT_HAL::AutoCriticalSection lock; // guards entities
        SystemTypeMap entities;
    };
    // Only the first call runs new; C++ initialises a function-local static once, even when
    // several threads reach it at the same time.
    static Table &table = *new Table;

    KELT_HAL::AutoCriticalSectionLock hold(table.lock);
    // Each model adds m_NumberOfInstances entries, with hardware indexes 0 to n-1. Example: a
    // model with 2 instances under SYST_INTERNAL_PCI is appended at positions 0 and 1 on the first
    // call, and both are skipped as known on every later call. The snapshot in out is copied while
    // the lock is held, so the caller can read it without locking.
    for (const auto &[hardwareType, factory] : hardware) {
        for (uint32_t index = 0; index < factory.m_NumberOfInstances; ++index) {
            auto list = table.entities.find(factory.m_SystemType);
            if (list != table.entities.end()) {
                bool known = false;
                // The system type is the map key, so a duplicate is identified by the pair of
                // hardware type and hardware index alone.
                for (const sSystemTypeEntry &entry : list->second)
                    known = known || (entry.m_HardwareType == hardwareType &&
                                      entry.m_HardwareIndex == index);
                if (known)
                    continue;
            } else {
                list = table.entities.emplace(factory.m_SystemType, std::vector<sSystemTypeEntry>())
                           .first;
            }
            // Only new entries are stored, so a known entity keeps the create function recorded
            // when it was first discovered.
            list->second.push_back({factory.m_pCreateInstance, hardwareType, index});
        }
    }
    *out = table.entities;
}

// index is the position in the type's list, not the model's hardware index. Example: if
// SYST_NETWORK lists entries from two models, index 1 is the second entry appended, whatever its
// m_HardwareIndex is.
void NUVSystem::InitInstance(eSystemType type, unsigned index) {
    SystemTypeMap table;
    GetSystemTypeIndexPositionLUT(&table);
    const auto list = table.find(type);
    if (list == table.end())
        Fail("NUVSystem::InitInstance, SystemType is not supported!");
    if (index >= list->second.size())
        Fail("NUVSystem::InitInstance, Index is not valid!");

    const sSystemTypeEntry &entry = list->second[index];
    // The create function receives the per-model hardware index, not the position, together with
    // kApiVersion for its version test. A missing create function is treated like a failed create.
    iHardware *hardware = entry.m_pCreateInstance != nullptr
                              ? entry.m_pCreateInstance(kApiVersion, entry.m_HardwareIndex)
                              : nullptr;
    if (hardware == nullptr)
        Fail("Error allocating KeltHardware class!");
    // Both members are set only after creation succeeds, so a failed init leaves m_pHardware null
    // for the destructor.
    m_pHardware = hardware;
    m_HWType = entry.m_HardwareType;
}

// Selects the first baseboard entry.
bool NUVSystem::CreateInstance(NUVSystem **out) { return CreateInstance(out, SYST_BASEBOARD, 0); }

bool NUVSystem::CreateInstance(NUVSystem **out, eSystemType type, unsigned index) {
    return Guarded([&] {
        if (out == nullptr)
            Fail("NUVSystem::CreateInstance(): Invalid pointer");
        // If InitInstance throws, the new object is deleted and the exception is rethrown, so
        // Guarded reports the failure and *out is not written.
        NUVSystem *system = new NUVSystem();
        try {
            system->InitInstance(type, index);
        } catch (...) {
            delete system;
            throw;
        }
        *out = system;
    });
}

// Searches for the first entry whose hardware type and hardware index both match, then delegates
// to the position-based overload. created keeps that nested result because the nested call reports
// its own failure as false rather than by throwing. The result is true only when both the outer
// lambda and the nested call succeed.
bool NUVSystem::CreateInstance(NUVSystem **out, eHardwareType type, unsigned hwIndex) {
    bool created = false;
    const bool ok = Guarded([&] {
        SystemTypeMap table;
        GetSystemTypeIndexPositionLUT(&table);
        // The map walks the system types in ascending value order.
        for (const auto &[systemType, entries] : table) {
            for (unsigned position = 0; position < entries.size(); ++position) {
                if (entries[position].m_HardwareType == type &&
                    entries[position].m_HardwareIndex == hwIndex) {
                    // return leaves only the lambda; it ends both loops at the first match.
                    created = CreateInstance(out, systemType, position);
                    return;
                }
            }
        }
        // Reached only when no entry in any system type matches.
        Fail("NUVSystem::CreateInstance(): specified hardware not detected");
    });
    return ok && created;
}

bool NUVSystem::DeleteInstance(NUVSystem *system) {
    return Guarded([&] {
        if (system == nullptr)
            Fail("NUVSystem::DeleteInstance(): Invalid pointer!");
        delete system;
    });
}

// n counts SystemInfo slots. It is checked against the number of system types in the table, which
// is the most entries the loop can write. Example: a baseboard with 1 entry and a network type
// with 2 entries give (SYST_BASEBOARD,1) and (SYST_NETWORK,2) with count 2. With n = 1 the call
// fails.
bool NUVSystem::GetSystemInfo(SystemInfo *list, unsigned n, unsigned &count) {
    return Guarded([&] {
        if (list == nullptr)
            Fail("System::GetSystemInfo(): bad pointer!");
        SystemTypeMap table;
        GetSystemTypeIndexPositionLUT(&table);
        if (table.size() > n)
            Fail("NUVSystem::GetSystemInfo: pSystemInfoList is too smal!");
        unsigned written = 0;
        // Types absent from the table are skipped, so the written entries have no gaps.
        for (const eSystemType type : kListingOrder) {
            const auto entries = table.find(type);
            if (entries != table.end())
                list[written++] = SystemInfo(type, static_cast<unsigned>(entries->second.size()));
        }
        count = written;
    });
}

bool NUVSystem::GetNumberOfSystemTypes(unsigned &count) {
    return Guarded([&] {
        SystemInfo list[128];
        unsigned written = 0;
        // ThrowOnFailure turns a false result into an exception, so Guarded reports the failure.
        // GetSystemInfo fails when more than 128 system types are present.
        ThrowOnFailure(GetSystemInfo(list, 128, written));
        count = written;
    });
}

bool NUVSystem::GetNumberOfDeviceTypes(unsigned &count) {
    return Guarded([&] {
        DeviceInfo list[128];
        // Only the returned number is kept; the 128-slot listing is discarded.
        count = static_cast<unsigned>(m_pHardware->GetDeviceInfo(list, 128));
    });
}

bool NUVSystem::GetDeviceInfo(DeviceInfo *list, unsigned n, unsigned &count) {
    return Guarded([&] { count = static_cast<unsigned>(m_pHardware->GetDeviceInfo(list, n)); });
}

bool NUVSystem::IsOpen(eDeviceType type, int index, bool &open) {
    return Guarded([&] { open = m_pHardware->IsOpen(type, index); });
}

// The unit is given the hardware's delete function before it is returned. This method is not
// guarded, so exceptions from the hardware reach the caller; OpenDevice calls it inside its own
// Guarded.
iHALDevice *NUVSystem::CreateHALDevice(eDeviceType type, int index) {
    iHALDevice *unit = m_pHardware->CreateHALDevice(type, static_cast<uint32_t>(index));
    if (unit != nullptr)
        unit->SetDeleteFunction(m_pHardware->GetDeleteHALDeviceFunction());
    return unit;
}

// A null unit is ignored. When the hardware supplies no delete function, nothing happens.
void NUVSystem::DeleteHALDevice(iHALDevice *unit) {
    if (unit == nullptr)
        return;
    const iHardware::DeleteHALDeviceFunction deleteUnit = m_pHardware->GetDeleteHALDeviceFunction();
    if (deleteUnit != nullptr)
        deleteUnit(unit);
}

// Each instantiation becomes one entry of OpenDevice's maker table, and the device class is
// constructed around the unit.
template <class Device> iDevice *NUVSystem::MakeDevice(iHALDevice *unit) {
    return new Device(unit);
}

// Checks the type and index against the hardware's own listing, then creates the unit, then wraps
// it in the device class. *out is cleared first, so every later failure leaves it null.
bool NUVSystem::OpenDevice(eDeviceType type, int index, iDevice **out) {
    return Guarded([&] {
        if (out == nullptr)
            Fail("NUVSystem::OpenDevice(): Invalid pointer");
        *out = nullptr;

        unsigned types = 0;
        ThrowOnFailure(GetNumberOfDeviceTypes(types));
        // The buffer gets one slot beyond the counted types. The loop is bounded by both listed
        // and the buffer size.
        std::vector<DeviceInfo> list(types + 1);
        const size_t listed = m_pHardware->GetDeviceInfo(list.data(), list.size());
        const DeviceInfo *entry = nullptr;
        for (size_t i = 0; i < listed && i < list.size() && entry == nullptr; ++i) {
            if (list[i].m_Type == type)
                entry = &list[i];
        }
        if (entry == nullptr)
            Fail("NUVSystem::OpenDevice(): can't find device type!");
        // Both sides are widened to long long so the comparison stays signed. Example: index -1
        // with m_Number 2 gives -1 >= 2, which is false, so the next check rejects it as an auto
        // index.
        if (static_cast<long long>(index) >= static_cast<long long>(entry->m_Number))
            Fail("NUVSystem::OpenDevice(): No device for the given index!");
        if (index < 0)
            Fail("NUVSystem::OpenDevice(): No support for auto index!");

        iHALDevice *unit = CreateHALDevice(type, index);
        if (unit == nullptr)
            Fail("NUVSystem::OpenDevice(): Can't create Hal object!");

        // One maker per device type, in eDeviceType order from DT_STROBE.
        static iDevice *(*const kMakers[])(iHALDevice *) = {
            &MakeDevice<Strobe>,
            &MakeDevice<Led>,
            &MakeDevice<DigitalInput>,
            &MakeDevice<DigitalOutput>,
            &MakeDevice<Rs422>,
            &MakeDevice<CameraTrigger>,
            &MakeDevice<Service>,
            &MakeDevice<TriggerGenerator>,
            &MakeDevice<Multiplexer>,
            &MakeDevice<IOScheduler>,
            &MakeDevice<CameraLinkIn>,
            &MakeDevice<TriggerOverEthernet>,
            &MakeDevice<PowerOverEthernet>,
            &MakeDevice<Rs232>,
            &MakeDevice<LCD>,
            &MakeDevice<Pavex>,
            &MakeDevice<Brenik>,
        };
        // The table length must equal DT_WKX, so a change to that value without a matching maker
        // stops the build.
        static_assert(sizeof kMakers / sizeof kMakers[0] == DT_WKX, "one maker per device type");
        iDevice *device = nullptr;
        try {
            // The subtraction is unsigned, so a type below DT_STROBE wraps to a large slot and
            // fails the same range check. Example: DT_LED gives slot 1, which selects
            // MakeDevice<Led>.
            const auto slot = static_cast<unsigned>(type) - static_cast<unsigned>(DT_STROBE);
            if (slot >= sizeof kMakers / sizeof kMakers[0])
                Fail("NUVSystem::OpenDevice(): Invalid type!");
            // From here the device object holds the unit. If the maker throws, the catch below
            // releases the unit.
            device = kMakers[slot](unit);
        } catch (...) {
            // The unit must not outlive the failed open; the first failure is the one reported.
            try {
                DeleteHALDevice(unit);
            } catch (...) {
            }
            throw;
        }
        *out = device;
    });
}

// OpenDevice sets opened to null on any failure after its pointer check, so device is null
// whenever the result is false. On success, the maker for type built a Device, which makes the
// static_cast valid.
template <class Device>
bool NUVSystem::OpenTypedDevice(eDeviceType type, int index, Device *&device) {
    iDevice *opened = nullptr;
    const bool ok = OpenDevice(type, index, &opened);
    device = static_cast<Device *>(opened);
    return ok;
}

bool NUVSystem::OpenDevice(int index, Multiplexer *&device) {
    return OpenTypedDevice(DT_MULTIPLEXER, index, device);
}
bool NUVSystem::OpenDevice(int index, DigitalInput *&device) {
    return OpenTypedDevice(DT_DIGITAL_INPUT, index, device);
}
bool NUVSystem::OpenDevice(int index, DigitalOutput *&device) {
    return OpenTypedDevice(DT_DIGITAL_OUTPUT, index, device);
}
bool NUVSystem::OpenDevice(int index, Strobe *&device) {
    return OpenTypedDevice(DT_STROBE, index, device);
}
bool NUVSystem::OpenDevice(int index, CameraTrigger *&device) {
    return OpenTypedDevice(DT_CAMERA_TRIGGER, index, device);
}
bool NUVSystem::OpenDevice(int index, Rs232 *&device) {
    return OpenTypedDevice(DT_RS232, index, device);
}
bool NUVSystem::OpenDevice(int index, Rs422 *&device) {
    return OpenTypedDevice(DT_RS422, index, device);
}
bool NUVSystem::OpenDevice(int index, IOScheduler *&device) {
    return OpenTypedDevice(DT_IOSCHEDULER, index, device);
}
bool NUVSystem::OpenDevice(int index, CameraLinkIn *&device) {
    return OpenTypedDevice(DT_CAMERALINK_INPUT, index, device);
}
// Each overload with no index opens index 0 of its type.
bool NUVSystem::OpenDevice(Service *&device) { return OpenTypedDevice(DT_SERVICE, 0, device); }
bool NUVSystem::OpenDevice(Led *&device) { return OpenTypedDevice(DT_LED, 0, device); }
bool NUVSystem::OpenDevice(TriggerGenerator *&device) {
    return OpenTypedDevice(DT_TRIGGER_GENERATOR, 0, device);
}
bool NUVSystem::OpenDevice(PowerOverEthernet *&device) {
    return OpenTypedDevice(DT_POWER_OVER_ETHERNET, 0, device);
}
bool NUVSystem::OpenDevice(TriggerOverEthernet *&device) {
    return OpenTypedDevice(DT_TRIGGER_OVER_ETHERNET, 0, device);
}
bool NUVSystem::OpenDevice(LCD *&device) { return OpenTypedDevice(DT_LCD, 0, device); }
// Pavex opens under DT_TQX and Brenik under DT_WKX; these type values also select their slots in
// kMakers.
bool NUVSystem::OpenDevice(Pavex *&device) { return OpenTypedDevice(DT_TQX, 0, device); }
bool NUVSystem::OpenDevice(Brenik *&device) { return OpenTypedDevice(DT_WKX, 0, device); }

// A null device counts as success. Only devices opened through OpenDevice are accepted here.
bool NUVSystem::CloseDevice(iDevice *device) {
    return Guarded([&] {
        if (device == nullptr)
            return;
        if (!device->m_bOpenedByFactory)
            Fail("iDevice::CloseDevice(): Device object was opened using iDevice::Open()");
        // Any holder of a factory-made unit may close it; every holder reads closed afterwards.
        // Only the object OpenDevice made is deleted: a copy belongs to whoever made it.
        bool madeByFactory = false;
        // Detach takes the device and the address of its unit pointer. It returns the unit to
        // release and reports, through madeByFactory, whether this object is the one OpenDevice
        // made.
        iHALDevice *const unit =
            internal::FactoryUnits::Detach(device, &device->m_pHALDevice, madeByFactory);
        // A null unit on an object that is not the factory's one means there is nothing left to
        // close.
        if (unit == nullptr && !madeByFactory)
            Fail("iDevice::CloseDevice(): Device object is not open");
        // The destructor of a factory-owned object leaves its unit alone; the unit goes after it.
        if (madeByFactory)
            delete device;
        // This runs after the delete above, and a null unit is a no-op.
        DeleteHALDevice(unit);
    });
}

// Builds the whole text first: the API block, then the hardware's report. The text is copied to
// buffer only if it fits with its terminator; it is never truncated.
bool NUVSystem::GetVersionString(char *buffer, unsigned length) {
    return Guarded([&] {
        if (buffer == nullptr)
            Fail("NUVSystem::GetVersionString(): Bad pointer!");
        if (length == 0)
            Fail("NUVSystem::GetVersionString(): Wrong buffer size!");

        char line[64];
        std::snprintf(line, sizeof line, "    %d.%d.%d.%d\n", kApiVersion.major, kApiVersion.minor,
                      kApiVersion.patchlevel, kApiVersion.buildnumber);
        std::string text = "<-- API -->\n";
        text += "Version Number (major.minor.patchlevel.buildnumber):\n";
        text += line;
        text += "Compile Date:\n    " + CompileDate() + "\n";
        text += "Special Feature ID:\n    0x0\n";

        std::vector<char> report(kVersionReportSize, 0);
        // The report buffer is zero-filled, and strnlen caps the read at 4096 bytes, so an
        // unterminated report is cut at the buffer's end.
        m_pHardware->GetVersionString(report[0], report.size());
        text.append(report.data(), strnlen(report.data(), report.size()));

        // Example: 300 characters of text need a length of at least 301. On failure, buffer is not
        // written.
        if (text.size() + 1 > length)
            Fail("NUVSystem::GetVersionString(): Buffer too small!");
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    });
}

// Reads only the constant, so this call cannot fail.
bool NUVSystem::GetAPIVersion(Version4Parts &version) {
    version = kApiVersion;
    return true;
}

bool NUVSystem::GetFirmwareVersion(Version4Parts &version, unsigned index) {
    return Guarded([&] {
        // Uses a zeroed local and copies it only after the call returns, so a throwing call leaves
        // version unchanged.
        Version4Parts firmware = {};
        m_pHardware->GetFirmwareVersion(firmware, index);
        version = firmware;
    });
}

// Returns the type that InitInstance recorded from the selected entry.
bool NUVSystem::GetHardwareType(eHardwareType &type) {
    type = m_HWType;
    return true;
}

} // namespace NUV
