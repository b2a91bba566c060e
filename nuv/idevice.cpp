// NUV::iDevice: ownership of a device's unit, opening by global index, copies and closing.
#include "NUV_Interface.h"

#include <cstdint>
#include <stdexcept>

#include "factory_units.h"
#include "last_error.h"

namespace NUV {

using internal::FactoryUnits;
using internal::Fail;
using internal::Guarded;

namespace {

// Entries asked of the system listing and of each entity's device listing.
constexpr unsigned kSystemTypeSlots = 8;
constexpr unsigned kDeviceTypeSlots = 32;

} // namespace

iDevice::iDevice() : m_pHALDevice(nullptr), m_bOpenedByFactory(false) {}

iDevice::iDevice(iHALDevice *unit) : m_pHALDevice(unit), m_bOpenedByFactory(true) {
    FactoryUnits::Adopt(this, &m_pHALDevice);
}

iDevice::iDevice(const iDevice &other)
    : m_pHALDevice(nullptr), m_bOpenedByFactory(other.m_bOpenedByFactory) {
    if (m_bOpenedByFactory) {
        // Copies of a factory-made object share its unit uncounted: they must learn when
        // CloseDevice through any of them frees it.
        FactoryUnits::Share(&other.m_pHALDevice, &m_pHALDevice);
        return;
    }
    m_pHALDevice = other.m_pHALDevice;
    if (m_pHALDevice != nullptr)
        ++m_pHALDevice->m_RefCount;
}

iDevice &iDevice::operator=(const iDevice &other) {
    if (this == &other)
        return *this;
    Guarded([&] {
        // Through iDevice& two classes can meet; the unit would then be used through the wrong
        // interface.
        eDeviceType mine = DT_STROBE;
        eDeviceType theirs = DT_STROBE;
        GetType(mine);
        other.GetType(theirs);
        if (mine != theirs)
            Fail("iDevice::operator=(): Device objects are of different device types");
        // Taking another unit would strand this one: only CloseDevice can end it, and
        // CloseDevice accepts only factory-owned objects.
        if (m_pHALDevice != nullptr && m_bOpenedByFactory)
            Fail("iDevice::operator=(): Device object was opened using the NUVSystem factory");

        if (m_pHALDevice != nullptr)
            Close(); // leaves this object closed even when freeing the unit reports a failure
        if (other.m_bOpenedByFactory) {
            FactoryUnits::Share(&other.m_pHALDevice, &m_pHALDevice);
            m_bOpenedByFactory = true;
            return;
        }
        m_pHALDevice = other.m_pHALDevice;
        m_bOpenedByFactory = false;
        if (m_pHALDevice != nullptr)
            ++m_pHALDevice->m_RefCount;
    });
    return *this;
}

iDevice::~iDevice() {
    // The ownership first: the unit field of a factory-made unit's holder may be cleared by a
    // CloseDevice on another thread, and is read only under the holders' lock.
    if (!m_bOpenedByFactory && m_pHALDevice != nullptr)
        Close();
    try {
        FactoryUnits::Leave(this, &m_pHALDevice);
    } catch (...) {
        internal::SetLastError("Unknown Error!");
    }
}

bool iDevice::isOpen(bool &open) {
    open = m_pHALDevice != nullptr;
    return true;
}

bool iDevice::Close() {
    return Guarded([&] {
        if (m_pHALDevice == nullptr)
            Fail("iDevice::Close(): Device object is not open");
        if (m_bOpenedByFactory)
            Fail("iDevice::Close(): Device object was opened using the NUVSytem factory");
        // This object lets go of the unit before it is freed: a failure the delete function
        // reports after freeing it must not leave a dangling pointer behind.
        iHALDevice *unit = m_pHALDevice;
        m_pHALDevice = nullptr;
        const int holders = unit->m_RefCount--;
        if (holders == 1) {
            const iHALDevice::DeleteFunction deleteUnit = unit->GetDeleteFunction();
            if (deleteUnit != nullptr)
                deleteUnit(unit);
        }
    });
}

bool iDevice::Open(unsigned index) {
    try {
        if (m_pHALDevice != nullptr)
            Fail("iDevice::Open(): Device object is already open");
        // A factory-made object (or copy) that CloseDevice closed stays factory-owned: neither
        // Close() nor its destructor would ever let go of a unit opened here.
        if (m_bOpenedByFactory)
            Fail("iDevice::Open(): Device object was opened using the NUVSystem factory");
        eDeviceType type = DT_STROBE;
        GetType(type);

        SystemInfo systems[kSystemTypeSlots];
        unsigned systemCount = 0;
        if (!NUVSystem::GetSystemInfo(systems, kSystemTypeSlots, systemCount))
            return false;

        // Devices of this type counted on the entities before the current one.
        uint64_t first = 0;
        for (unsigned s = 0; s < systemCount; ++s) {
            for (unsigned position = 0; position < systems[s].m_Number; ++position) {
                NUVSystem *system = nullptr;
                if (!NUVSystem::CreateInstance(&system, systems[s].m_Type, position))
                    return false;

                DeviceInfo devices[kDeviceTypeSlots];
                unsigned deviceCount = 0;
                if (!system->GetDeviceInfo(devices, kDeviceTypeSlots, deviceCount)) {
                    NUVSystem::DeleteInstance(system);
                    return false;
                }
                for (unsigned d = 0; d < deviceCount; ++d) {
                    if (devices[d].m_Type != type)
                        continue;
                    if (index < first + devices[d].m_Number) {
                        iHALDevice *unit = nullptr;
                        try {
                            unit = system->CreateHALDevice(type, static_cast<int>(index - first));
                        } catch (...) {
                            NUVSystem::DeleteInstance(system);
                            throw;
                        }
                        NUVSystem::DeleteInstance(system);
                        if (unit == nullptr)
                            Fail("iDevice::Open(): Can't create Hal object!");
                        m_pHALDevice = unit;
                        return true;
                    }
                    first += devices[d].m_Number;
                    break;
                }
                NUVSystem::DeleteInstance(system);
            }
        }
        Fail("iDevice::Open(): Requested device not found");
    } catch (const std::exception &e) {
        internal::SetLastError(e.what());
    } catch (...) {
        internal::SetLastError("Unknown Error!");
    }
    return false;
}

} // namespace NUV
