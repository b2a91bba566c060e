// Public C++ interface of the NUV device API: the shared types, the hardware and device interfaces.
#pragma once

// Marks the parts of this header that live in sub-headers as included through it.
#define NUV_INTERFACE_INCLUDED

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Every type in this header is shared by libKELTHAL, libNUVInterface and the Python module nuv:
// all three must see one identical definition, so the layout of each record is pinned below.
// Plain values (enumerations, records) are reentrant: copy and compare them freely from any
// thread.

namespace NUV {

// ---------------------------------------------------------------------------------------------
// Enumerations shared by every layer. Each is a 32-bit integer, passed by value.
// ---------------------------------------------------------------------------------------------

// The hardware models. Twelve have a model in the hardware library and are offered as hardware
// entities (HWT_KELT, HWT_KELT2, HWT_KELT2_CL, HWT_KELT2_POETOE, HWT_DRC0, HWT_KELT4,
// HWT_PCIE_CL, HWT_PCIE_POETOE, HWT_KELT5, HWT_KELT5_POETOE, HWT_KELT5_CL, HWT_DRN2). The others
// exist as values only: the driver may report such a device file and the registry records it,
// but no hardware entity of that type is ever created.
enum eHardwareType {
    HWT_KELT = 0,
    HWT_KELT2 = 1,
    HWT_KELT2_CL = 2,
    HWT_KELT2_POETOE = 3,
    HWT_KELT3 = 4,
    HWT_DRN0 = 5,
    HWT_DRC0 = 6,
    HWT_KELT4 = 7,
    HWT_TQXM = 8,
    HWT_TORIAN = 9,
    HWT_PCIE_CL = 10,
    HWT_PCIE_POETOE = 11,
    HWT_KELT5 = 12,
    HWT_KELT5_POETOE = 13,
    HWT_WKRT = 14,
    HWT_KELT5_CL = 15,
    HWT_VELDAN = 16,
    HWT_WKRT3 = 17,
    HWT_DRN2 = 18,
    HWT_OZ = 19,
    HWT_TQXM2 = 20
};

// How a hardware entity is attached. The API lists system types in the order SYST_BASEBOARD,
// SYST_INTERNAL_PCI, SYST_CL, SYST_NETWORK, SYST_EXTERNAL_USB, which is not the value order.
enum eSystemType {
    SYST_BASEBOARD = 0,    // the controller's own FPGA
    SYST_CL = 1,           // Camera Link frame grabbers (add-in board or PCIe card)
    SYST_NETWORK = 2,      // Power-over-Ethernet boards with Trigger-over-Ethernet
    SYST_EXTERNAL_USB = 3, // the I/O unit attached over USB
    SYST_INTERNAL_PCI = 4  // the controller board attached over internal PCI
};

// The device types; no member has the value 0. The hardware library implements 1 to 15;
// DT_TQX and DT_WKX never appear in a device listing.
enum eDeviceType {
    DT_STROBE = 1,
    DT_LED = 2,
    DT_DIGITAL_INPUT = 3,
    DT_DIGITAL_OUTPUT = 4,
    DT_RS422 = 5,
    DT_CAMERA_TRIGGER = 6,
    DT_SERVICE = 7,
    DT_TRIGGER_GENERATOR = 8,
    DT_MULTIPLEXER = 9,
    DT_IOSCHEDULER = 10,
    DT_CAMERALINK_INPUT = 11,
    DT_TRIGGER_OVER_ETHERNET = 12,
    DT_POWER_OVER_ETHERNET = 13,
    DT_RS232 = 14,
    DT_LCD = 15,
    DT_TQX = 16,
    DT_WKX = 17
};

static_assert(sizeof(eHardwareType) == 4 && sizeof(eSystemType) == 4 && sizeof(eDeviceType) == 4,
              "the enumerations cross library boundaries as 32-bit integers");

// ---------------------------------------------------------------------------------------------
// Records that pair a type with a count.
// ---------------------------------------------------------------------------------------------

// One entry of the device listing of one hardware entity. The hardware library fills arrays of
// it, so its two 32-bit words are laid out identically in every library. The default
// constructor leaves both words unset: a listing writes only the entries it reports.
class DeviceInfo {
public:
    DeviceInfo() {}

    eDeviceType GetDeviceType() const { return m_Type; }
    // Number of devices of this type; their user indexes are 0 to GetNumberEntities() - 1.
    unsigned GetNumberEntities() const { return m_Number; }

    eDeviceType m_Type;
    unsigned m_Number;
};

// One entry of the listing of system types. The default constructor leaves both words unset.
class SystemInfo {
public:
    SystemInfo() {}
    SystemInfo(eSystemType type, unsigned number) : m_Type(type), m_Number(number) {}

    eSystemType GetSystemType() const { return m_Type; }
    // Number of hardware entities of this system type known to this process; their positions
    // are 0 to GetNumberEntities() - 1.
    unsigned GetNumberEntities() const { return m_Number; }

    eSystemType m_Type;
    unsigned m_Number;
};

// The element of the vector form of a device listing; copied into a DeviceInfo word for word.
struct sDeviceInfo {
    eDeviceType m_Type;
    unsigned m_Number;
};

static_assert(sizeof(DeviceInfo) == 8 && offsetof(DeviceInfo, m_Type) == 0 &&
                  offsetof(DeviceInfo, m_Number) == 4,
              "DeviceInfo is two 32-bit words: type, then number");
static_assert(sizeof(SystemInfo) == 8 && offsetof(SystemInfo, m_Type) == 0 &&
                  offsetof(SystemInfo, m_Number) == 4,
              "SystemInfo is two 32-bit words: type, then number");
static_assert(sizeof(sDeviceInfo) == sizeof(DeviceInfo) && offsetof(sDeviceInfo, m_Type) == 0 &&
                  offsetof(sDeviceInfo, m_Number) == 4,
              "sDeviceInfo matches DeviceInfo word for word");

// ---------------------------------------------------------------------------------------------
// The system object.
// ---------------------------------------------------------------------------------------------

class iHardware;
class iHALDevice;
class iDevice;
class Strobe;
class Led;
class DigitalInput;
class DigitalOutput;
class Rs422;
class CameraTrigger;
class Service;
class TriggerGenerator;
class Multiplexer;
class IOScheduler;
class CameraLinkIn;
class TriggerOverEthernet;
class PowerOverEthernet;
class Rs232;
class LCD;
class Pavex;
class Brenik;

// The application's handle on one hardware entity (the controller's main FPGA, a Camera Link
// grabber, a PoE board, the USB I/O unit, the controller board on internal PCI). Static functions
// list the entities this process knows, grouped by system type, and create a system object for
// one of them; the object lists the entity's devices and versions and opens and closes devices.
//
// Positions: the entities of one system type are numbered in the order this process first saw
// them; a position never changes while the process lives, also when its entity disappears.
//
// Errors: every function returns false on failure and stores the reason as one process-wide
// last-error text (GetLastErrorString), except CreateHALDevice, which lets the hardware
// library's exception through. A failed call leaves its out-arguments unwritten, except
// OpenDevice, which sets *out to null first.
//
// Thread-safety: thread-safe. A system object has no lock of its own; its operations forward to
// its hardware object. The last-error text is shared by all threads: after a false result in a
// multi-threaded program it may already be another thread's.
class NUVSystem {
public:
    // A four-part version, compared as the decimal number
    // major * 1000000 + minor * 10000 + patchlevel * 100 + buildnumber.
    struct Version4Parts {
        uint8_t major;
        uint8_t minor;
        uint8_t patchlevel;
        uint8_t buildnumber;
    };

    // The entity at position 0 of SYST_BASEBOARD.
    static bool CreateInstance(NUVSystem **out);
    // The entity at position index of a system type.
    static bool CreateInstance(NUVSystem **out, eSystemType type, unsigned index);
    // The entity with a hardware type and hardware index.
    static bool CreateInstance(NUVSystem **out, eHardwareType type, unsigned hwIndex);
    // Frees a system object and its hardware object; devices opened through it stay valid.
    static bool DeleteInstance(NUVSystem *system);

    // Number of system types with at least one entity.
    static bool GetNumberOfSystemTypes(unsigned &count);
    // One entry per system type present, in the order SYST_BASEBOARD, SYST_INTERNAL_PCI, SYST_CL,
    // SYST_NETWORK, SYST_EXTERNAL_USB; writes only the first count of the n entries.
    static bool GetSystemInfo(SystemInfo *list, unsigned n, unsigned &count);
    // Copies the last-error text into the length bytes starting at buffer, always zero-terminated
    // (at most length - 1 and at most 2047 characters); length 0 leaves the buffer untouched.
    // Initially "No Error!"; a success never clears it.
    static void GetLastErrorString(char &buffer, unsigned length);

    bool GetNumberOfDeviceTypes(unsigned &count);
    // The device listing of this entity; writes only the first count of the n entries.
    bool GetDeviceInfo(DeviceInfo *list, unsigned n, unsigned &count);
    // Whether the device is open in this or any other process (not for the service device).
    bool IsOpen(eDeviceType type, int index, bool &open);
    // Creates the unit of a device, marked open, with its delete function set. The caller owns
    // it and frees it only through GetDeleteFunction(). Throws what the hardware library throws.
    iHALDevice *CreateHALDevice(eDeviceType type, int index);
    // Opens a device as a new object of its class, owned by the factory: end it only with
    // CloseDevice (of any system object).
    bool OpenDevice(eDeviceType type, int index, iDevice **out);
    // The same for one class each; device receives the object, or null on failure.
    bool OpenDevice(int index, Multiplexer *&device);
    bool OpenDevice(int index, DigitalInput *&device);
    bool OpenDevice(int index, DigitalOutput *&device);
    bool OpenDevice(int index, Strobe *&device);
    bool OpenDevice(int index, CameraTrigger *&device);
    bool OpenDevice(int index, Rs232 *&device);
    bool OpenDevice(int index, Rs422 *&device);
    bool OpenDevice(int index, IOScheduler *&device);
    bool OpenDevice(int index, CameraLinkIn *&device);
    // These always open index 0.
    bool OpenDevice(Service *&device);
    bool OpenDevice(Led *&device);
    bool OpenDevice(TriggerGenerator *&device);
    bool OpenDevice(PowerOverEthernet *&device);
    bool OpenDevice(TriggerOverEthernet *&device);
    bool OpenDevice(LCD *&device);
    bool OpenDevice(Pavex *&device);
    bool OpenDevice(Brenik *&device);
    // Deletes an object made by OpenDevice and frees its device; null is accepted. Given a copy
    // of such an object, frees the device and leaves the copy (closed) to its owner. Refuses an
    // object opened with iDevice::Open, and a copy whose device is closed already.
    bool CloseDevice(iDevice *device);
    // The API version block followed by the hardware's version report, zero-terminated.
    bool GetVersionString(char *buffer, unsigned length);
    // 1.7.12.0.
    bool GetAPIVersion(Version4Parts &version);
    bool GetFirmwareVersion(Version4Parts &version, unsigned index);
    bool GetHardwareType(eHardwareType &type);

    NUVSystem(const NUVSystem &) = delete;
    NUVSystem &operator=(const NUVSystem &) = delete;

private:
    // One entity of the process-wide hardware-entity table.
    struct sSystemTypeEntry {
        iHardware *(*m_pCreateInstance)(const Version4Parts &apiVersion, uint32_t hardwareIndex);
        eHardwareType m_HardwareType;
        uint32_t m_HardwareIndex;
    };
    using SystemTypeMap = std::map<eSystemType, std::vector<sSystemTypeEntry>>;

    NUVSystem();
    ~NUVSystem();

    // Runs device discovery, merges new entities into the table and copies it into *out.
    static void GetSystemTypeIndexPositionLUT(SystemTypeMap *out);
    // Creates the hardware object of the entity at a position; throws on failure.
    void InitInstance(eSystemType type, unsigned index);
    // Frees a unit through the hardware's delete function; null is ignored.
    void DeleteHALDevice(iHALDevice *unit);
    template <class Device> bool OpenTypedDevice(eDeviceType type, int index, Device *&device);
    template <class Device> static iDevice *MakeDevice(iHALDevice *unit);

    iHardware *m_pHardware;
    eHardwareType m_HWType;
};

static_assert(sizeof(NUVSystem::Version4Parts) == 4, "Version4Parts is four 8-bit parts");

// ---------------------------------------------------------------------------------------------
// Interfaces implemented by the hardware library.
// ---------------------------------------------------------------------------------------------

// The head of every device object (unit) that the hardware library creates: the unit index, the
// device type, the open key and the delete function, each with an accessor, and the reference
// count of the copies that libNUVInterface hands out. Each device type's interface
// (iDigitalOutput and the others) derives from it first and appends its own operations after the
// accessors; the slot order below is part of the binary interface.
//
// A unit is deleted only through its delete function (GetDeleteFunction(), which libNUVInterface
// sets to the function its hardware object hands out), never with delete by another library.
//
// Thread-safety: the accessors are thread-safe once the unit is constructed (they read fields
// that never change afterwards, except m_pDeleteFunction, which is set once before the unit is
// shared). m_RefCount is a plain integer: the copies of one opened device are made and closed by
// one thread at a time.
class iHALDevice {
public:
    using DeleteFunction = void (*)(iHALDevice *);

    virtual ~iHALDevice() {}

    // The index of the unit within its hardware entity (not the caller's user index).
    virtual uint32_t GetDeviceSubType() { return m_SubType; }
    virtual eDeviceType GetDeviceType() { return m_DeviceType; }
    // The open key under which the unit is marked open in the shared registry; 0 for the
    // service device, which is never held exclusively.
    virtual uint32_t GetInstanceCounterFlag() { return m_InstanceCounterFlag; }
    virtual void SetDeleteFunction(DeleteFunction function) { m_pDeleteFunction = function; }
    virtual DeleteFunction GetDeleteFunction() { return m_pDeleteFunction; }

    // The fields, in this order after the virtual table. All share one access level so that
    // their order is fixed; the unit sets the first three in its constructor.
    uint32_t m_SubType;
    eDeviceType m_DeviceType;
    uint32_t m_InstanceCounterFlag;
    DeleteFunction m_pDeleteFunction; // null at construction; set by libNUVInterface
    int m_RefCount;                   // 1 at construction; changed directly by the facades

protected:
    iHALDevice()
        : m_SubType(0), m_DeviceType(static_cast<eDeviceType>(0)), m_InstanceCounterFlag(0),
          m_pDeleteFunction(nullptr), m_RefCount(1) {}
    // Sets the head of a unit: its unit index, device type and open key.
    void InitHALDevice(uint32_t subType, eDeviceType deviceType, uint32_t instanceCounterFlag) {
        m_SubType = subType;
        m_DeviceType = deviceType;
        m_InstanceCounterFlag = instanceCounterFlag;
    }

private:
    iHALDevice(const iHALDevice &) = delete;
    iHALDevice &operator=(const iHALDevice &) = delete;
};

// A hardware entity (one controller FPGA, grabber, PoE board or I/O unit), created by the
// hardware library's model for its type and deleted only through the function that
// GetDeleteInstanceFunction() returns. The data members and their accessors are part of the
// interface, so that both libraries agree on the layout; the slot order of the virtual
// operations below is part of the binary interface (the hardware library appends its own after
// them).
//
// Thread-safety: a hardware object has no lock of its own. After creation its device table
// never changes, so every operation may be called from several threads; each register access
// runs under the device mutex of the handle that makes it. Device creation is exclusive across
// threads and processes through the open marks of the shared registry.
class iHardware {
public:
    using CreateInstanceFunction = iHardware *(*)(const NUVSystem::Version4Parts &apiVersion,
                                                  uint32_t hardwareIndex);
    using GetNumberOfSubHardwaresFunction = std::vector<uint32_t> (*)(uint32_t hardwareIndex,
                                                                      eHardwareType subType);
    using DeleteInstanceFunction = void (*)(iHardware *);
    using DeleteHALDeviceFunction = void (*)(iHALDevice *);

    // One hardware model as the hardware library registers it, and one element of the hardware
    // list that KELT_HAL::KeltHardwareAdapter::GetHardwareList fills.
    struct sHardwareFactory {
        eHardwareType m_HardwareType;
        eSystemType m_SystemType;
        // The model's create function (API version, hardware index).
        CreateInstanceFunction m_pCreateInstance;
        // Positions of the boards of a sub-hardware type behind one instance of this model;
        // null when the model carries none. Always null in the hardware list.
        GetNumberOfSubHardwaresFunction m_pGetNumberOfSubHardwares;
        // 0 in a registration; in the hardware list, the number of registry entries of this
        // type (boards that have disappeared keep their entry and are still counted).
        uint32_t m_NumberOfInstances;
    };

    virtual ~iHardware() {}

    // Copies one entry {device type, number of devices} per device type of this entity, in
    // ascending device type, into list (n entries); returns their number. Throws
    // std::runtime_error "System::GetDeviceInfo(): bad pointer" (null list), "System::
    // GetDeviceInfo(): wrong buffer size" (n = 0) and "System::GetDeviceInfo(): buffer too small"
    // (more entries than n; nothing is written then).
    virtual size_t GetDeviceInfo(DeviceInfo *list, size_t n) = 0;
    // The same entries as a vector (emptied first).
    virtual void GetDeviceInfo(std::vector<sDeviceInfo> *list) = 0;
    // Whether the device (type, user index; a negative index counts as 0) is open in this or
    // another process. The answer can be outdated as soon as it returns.
    virtual bool IsOpen(eDeviceType type, int index) = 0;
    // Writes the zero-terminated version report (library, driver, FPGA and, for the PoE boards,
    // microcontroller) into the length bytes starting at buffer; throws when it does not fit.
    virtual void GetVersionString(char &buffer, size_t length) = 0;
    // The version of firmware index of this entity (index 0: its FPGA or microcontroller).
    virtual void GetFirmwareVersion(NUVSystem::Version4Parts &version, uint32_t index) = 0;
    // Creates the unit of device type type, user index index, marked open in the shared registry
    // (except the service device). The caller sets its delete function to
    // GetDeleteHALDeviceFunction() and frees it only through that function; the unit stays valid
    // after the hardware object is deleted. Throws std::runtime_error.
    virtual iHALDevice *CreateHALDevice(eDeviceType type, uint32_t index) = 0;

    virtual uint32_t GetHardwareIndex() { return m_InstanceHardwareIndex; }
    virtual eHardwareType GetHardwareTypeOfInstance() { return m_InstanceHardwareType; }
    virtual DeleteInstanceFunction GetDeleteInstanceFunction() { return m_pDeleteInstanceFunction; }
    virtual DeleteHALDeviceFunction GetDeleteHALDeviceFunction() {
        return m_pDeleteHALDeviceFunction;
    }

protected:
    iHardware(eHardwareType type, uint32_t index, DeleteInstanceFunction deleteInstance,
              DeleteHALDeviceFunction deleteDevice)
        : m_InstanceHardwareType(type), m_InstanceHardwareIndex(index),
          m_pDeleteInstanceFunction(deleteInstance), m_pDeleteHALDeviceFunction(deleteDevice) {}

    // The fields, in this order after the virtual table.
    eHardwareType m_InstanceHardwareType;
    uint32_t m_InstanceHardwareIndex;
    DeleteInstanceFunction m_pDeleteInstanceFunction;
    DeleteHALDeviceFunction m_pDeleteHALDeviceFunction;

private:
    iHardware(const iHardware &) = delete;
    iHardware &operator=(const iHardware &) = delete;
};

} // namespace NUV

// The device classes and the interfaces of the units behind them.
#include "nuv_device_facades.h"
#include "nuv_unit_interfaces.h"
