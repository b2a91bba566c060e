// Helper process for the device-factory tests: creates one unit of a hardware entity and holds it.
//
// Usage: hal_device_holder <hardware type> <hardware index> <device type> <user index>
// Lists the hardware, creates the entity through its registered create function and the unit
// through CreateHALDevice (the unit class is a stand-in that touches no hardware), then prints
// "open <key>" and "ready" and waits to be killed; "error <what>" and exit status 1 on failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "NUV_Interface.h"
#include "hal_device_constructors.h"
#include "kelt_hardware_adapter.h"

namespace {

// A unit that only carries the head every unit has.
class StandInUnit : public NUV::iHALDevice {
public:
    StandInUnit(uint32_t unitIndex, uint32_t openKey, NUV::eHardwareType, uint32_t,
                NUV::eDeviceType type) {
        InitHALDevice(unitIndex, type, openKey);
    }
};

NUV::eDeviceType g_type = NUV::DT_LED;

NUV::iHALDevice *ConstructStandIn(uint32_t unitIndex, uint32_t openKey, NUV::eHardwareType hwType,
                                  uint32_t hwIndex) {
    return new StandInUnit(unitIndex, openKey, hwType, hwIndex, g_type);
}

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::printf("error usage\n");
        return 2;
    }
    try {
        const auto hwType = static_cast<NUV::eHardwareType>(Number(argv[1]));
        g_type = static_cast<NUV::eDeviceType>(Number(argv[3]));
        KELT_HAL::RegisterHALDeviceConstructor(g_type, ConstructStandIn);

        KELT_HAL::KeltHardwareAdapter::HardwareList list;
        KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
        const auto factory = list.find(hwType);
        if (factory == list.end())
            throw std::runtime_error("hardware type not listed");
        NUV::iHardware *hardware = factory->second.m_pCreateInstance({1, 7, 12, 0}, Number(argv[2]));
        NUV::iHALDevice *unit = hardware->CreateHALDevice(g_type, Number(argv[4]));
        std::printf("open 0x%08X\nready\n", unit->GetInstanceCounterFlag());
        std::fflush(stdout);
        for (;;)
            pause();
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
