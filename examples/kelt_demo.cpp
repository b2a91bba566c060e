// Demonstration: lists the controller's device files and the driver and FPGA version of each.
//
// Run it on a controller, or against the virtual controller:
//   KELTSIM_DIR=<machine> LD_PRELOAD=<build>/lib/libkeltsim.so <build>/bin/kelt_demo
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "NUV_Interface.h"
#include "kelt_hardware_adapter.h"
#include "version_information.h"
#include "zol_device.h"

namespace {

using KELT_HAL::KeltHardwareAdapter;

const char *HardwareTypeName(NUV::eHardwareType type) {
    static const char *const kNames[] = {
        "HWT_KELT",     "HWT_KELT2",       "HWT_KELT2_CL", "HWT_KELT2_POETOE", "HWT_KELT3",
        "HWT_DRN0",     "HWT_DRC0",        "HWT_KELT4",    "HWT_TQXM",         "HWT_TORIAN",
        "HWT_PCIE_CL",  "HWT_PCIE_POETOE", "HWT_KELT5",    "HWT_KELT5_POETOE", "HWT_WKRT",
        "HWT_KELT5_CL", "HWT_VELDAN",      "HWT_WKRT3",    "HWT_DRN2",         "HWT_OZ",
        "HWT_TQXM2"};
    const auto index = static_cast<unsigned>(type);
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "unknown";
}

const char *SystemTypeName(NUV::eSystemType type) {
    switch (type) {
    case NUV::SYST_BASEBOARD:
        return "base board";
    case NUV::SYST_CL:
        return "Camera Link";
    case NUV::SYST_NETWORK:
        return "network";
    case NUV::SYST_EXTERNAL_USB:
        return "external USB";
    case NUV::SYST_INTERNAL_PCI:
        return "internal PCI";
    }
    return "unknown";
}

// The hardware index the registry gave a device file, or -1.
int HardwareIndexOf(NUV::eHardwareType type, const std::string &file) {
    constexpr uint32_t kMaxInstances = 16;
    for (uint32_t index = 0; index < kMaxInstances; ++index) {
        try {
            if (KeltHardwareAdapter::GetDeviceFileName(type, index) == file)
                return static_cast<int>(index);
        } catch (const std::exception &) {
            // no such instance, or not present
        }
    }
    return -1;
}

void PrintVersions(NUV::eHardwareType type, uint32_t index) {
    KELT_HAL::ZolDevice device(type, index);

    KELT_HAL::VersionInformation driver;
    device.GetDriverVersionInformation(&driver);
    std::printf("    driver %u.%u.%u.%u (%u), built %s\n", driver.major, driver.minor,
                driver.patchlevel, driver.buildnumber, driver.versionnumber,
                driver.compiledate.c_str());

    KELT_HAL::VersionInformation fpga;
    device.GetFPGAVersionInformation(&fpga);
    std::printf("    FPGA   %u.%u.%u.%u (%u), built %s, features 0x%X\n", fpga.major, fpga.minor,
                fpga.patchlevel, fpga.buildnumber, fpga.versionnumber, fpga.compiledate.c_str(),
                fpga.specialfeatureid);
}

} // namespace

int main() {
    try {
        // Discovery records every device file in the shared registry and finds the boards
        // behind them; the list holds the models this library can drive.
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        KeltHardwareAdapter::DeviceFileMap files;
        KeltHardwareAdapter::GetDeviceFiles(&files);

        if (files.empty()) {
            std::printf("No controller device files found under /sys/class/keltdrv.\n");
            return 0;
        }

        std::printf("Device files:\n");
        for (const auto &[type, paths] : files) {
            for (const std::string &path : paths) {
                const int index = HardwareIndexOf(type, path);
                std::printf("  %s: %s, hardware index %d\n", path.c_str(), HardwareTypeName(type),
                            index);
                if (index < 0)
                    continue;
                try {
                    PrintVersions(type, static_cast<uint32_t>(index));
                } catch (const std::exception &e) {
                    std::printf("    versions not available: %s\n", e.what());
                }
            }
        }

        std::printf("Hardware entities this library can drive:\n");
        if (list.empty())
            std::printf("  none (no hardware model is registered for the types found)\n");
        for (const auto &[type, factory] : list)
            std::printf("  %s (%s): %u\n", HardwareTypeName(type),
                        SystemTypeName(factory.m_SystemType), factory.m_NumberOfInstances);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kelt_demo: %s\n", e.what());
        return 1;
    }
}
