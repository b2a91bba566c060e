// Demonstration: lists the controller's device files with their versions and the systems and
// devices that the device API offers, then drives the base board's digital I/O and multiplexer.
//
// Run it on a controller, or against the virtual controller:
//   KELTSIM_DIR=<machine> LD_PRELOAD=<build>/lib/libkeltsim.so <build>/bin/kelt_demo
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "NUV_Interface.h"
#include "kelt_hardware_adapter.h"
#include "version_information.h"
#include "zol_device.h"

namespace {

using KELT_HAL::KeltHardwareAdapter;

// Maps a hardware type to a name by its position in kNames, so the table order must follow the
// enum's numeric values; value 12, for instance, gives "HWT_KELT5".
const char *HardwareTypeName(NUV::eHardwareType type) {
    static const char *const kNames[] = {
        "HWT_KELT",     "HWT_KELT2",       "HWT_KELT2_CL", "HWT_KELT2_POETOE", "HWT_KELT3",
        "HWT_DRN0",     "HWT_DRC0",        "HWT_KELT4",    "HWT_TQXM",         "HWT_TORIAN",
        "HWT_PCIE_CL",  "HWT_PCIE_POETOE", "HWT_KELT5",    "HWT_KELT5_POETOE", "HWT_WKRT",
        "HWT_KELT5_CL", "HWT_VELDAN",      "HWT_WKRT3",    "HWT_DRN2",         "HWT_OZ",
        "HWT_TQXM2"};
    const auto index = static_cast<unsigned>(type);
    // Casting to unsigned turns a negative value into a huge one, so negative values and any value
    // from 21 upward, kNames having 21 entries, print "unknown" instead of reading past the table.
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "unknown";
}

const char *SystemTypeName(NUV::eSystemType type) {
    // The switch has no default, so any value outside these five cases leaves it and returns
    // "unknown" below.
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
    // Tries indices 0 to 15 in order and returns the first one whose device file name equals file.
    // An index that throws is skipped rather than ending the search, so a gap at index 1 still
    // lets index 2 match.
    constexpr uint32_t kMaxInstances = 16;
    for (uint32_t index = 0; index < kMaxInstances; ++index) {
        try {
            if (KeltHardwareAdapter::GetDeviceFileName(type, index) == file)
                return static_cast<int>(index);
        } catch (const std::exception &) {
            // no such instance, or not present
        }
    }
    // Returned when none of the 16 indices names the file; main then prints -1 and skips the
    // version query for that path.
    return -1;
}

void PrintVersions(NUV::eHardwareType type, uint32_t index) {
    // Neither the construction nor the version calls are guarded here. An exception from any of
    // them reaches the try in main's loop, which prints "versions not available" for this file
    // only and goes on with the next path.
    KELT_HAL::ZolDevice device(type, index);

    KELT_HAL::VersionInformation driver;
    device.GetDriverVersionInformation(&driver);
    std::printf("    driver %u.%u.%u.%u (%u), built %s\n", driver.major, driver.minor,
                driver.patchlevel, driver.buildnumber, driver.versionnumber,
                driver.compiledate.c_str());

    KELT_HAL::VersionInformation fpga;
    device.GetFPGAVersionInformation(&fpga);
    // The feature identifier is printed in hex after the four version parts and the build date.
    std::printf("    FPGA   %u.%u.%u.%u (%u), built %s, features 0x%X\n", fpga.major, fpga.minor,
                fpga.patchlevel, fpga.buildnumber, fpga.versionnumber, fpga.compiledate.c_str(),
                fpga.specialfeatureid);
}

// --- The device API's view: one system object per hardware entity ---------------------------

const char *DeviceTypeName(NUV::eDeviceType type) {
    static const char *const kNames[] = {"strobe",
                                         "LED",
                                         "digital input",
                                         "digital output",
                                         "RS-422",
                                         "camera trigger",
                                         "service",
                                         "trigger generator",
                                         "multiplexer",
                                         "I/O scheduler",
                                         "Camera Link input",
                                         "Trigger-over-Ethernet",
                                         "Power-over-Ethernet",
                                         "RS-232",
                                         "status display",
                                         "TQX",
                                         "WKX"};
    // The enum is treated as starting at 1: type 1 gives index 0, "strobe", and type 17 gives
    // "WKX". Type 0 wraps to UINT_MAX as unsigned, so it prints "unknown", as does any type above
    // 17.
    const auto index = static_cast<unsigned>(type) - 1;
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "unknown";
}

std::string LastNuvError() {
    char text[512];
    // The buffer is handed over as its first character plus its size. The text is then copied into
    // the returned std::string, so the result outlives the local array.
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// Creates a system object for every entity the device API lists and prints its devices and
// versions.
void PrintSystems() {
    std::printf("Systems of the device API:\n");
    NUV::SystemInfo systems[8];
    unsigned systemCount = 0;
    // There is room for at most 8 systems. If the query fails, its error text is printed and
    // nothing else is listed.
    if (!NUV::NUVSystem::GetSystemInfo(systems, 8, systemCount)) {
        std::printf("  not available: %s\n", LastNuvError().c_str());
        return;
    }
    if (systemCount == 0)
        std::printf("  none\n");
    for (unsigned s = 0; s < systemCount; ++s) {
        const NUV::eSystemType systemType = systems[s].GetSystemType();
        // "entit" is followed by "y" or "ies": a count of 1 prints "1 entity", and any other
        // count, zero included, prints "entities".
        std::printf("  %s: %u entit%s\n", SystemTypeName(systemType),
                    systems[s].GetNumberEntities(),
                    systems[s].GetNumberEntities() == 1 ? "y" : "ies");
        for (unsigned position = 0; position < systems[s].GetNumberEntities(); ++position) {
            NUV::NUVSystem *system = nullptr;
            // Each entity gets its own system object, which is created and deleted within one pass
            // of the loop. A creation failure is reported for that position only, and the loop
            // continues with the next one.
            if (!NUV::NUVSystem::CreateInstance(&system, systemType, position)) {
                std::printf("    [%u] not available: %s\n", position, LastNuvError().c_str());
                continue;
            }
            NUV::eHardwareType hardwareType = NUV::HWT_KELT;
            system->GetHardwareType(hardwareType);
            std::printf("    [%u] %s\n", position, HardwareTypeName(hardwareType));

            NUV::NUVSystem::Version4Parts api = {}, firmware = {};
            system->GetAPIVersion(api);
            std::printf("      API %u.%u.%u.%u", api.major, api.minor, api.patchlevel,
                        api.buildnumber);
            if (system->GetFirmwareVersion(firmware, 0))
                std::printf(", firmware %u.%u.%u.%u", firmware.major, firmware.minor,
                            firmware.patchlevel, firmware.buildnumber);
            std::printf("\n");

            // There is room for 32 device types per entity. Each printed line shows one type and
            // how many of it the entity has.
            NUV::DeviceInfo devices[32];
            unsigned deviceCount = 0;
            if (system->GetDeviceInfo(devices, 32, deviceCount)) {
                for (unsigned d = 0; d < deviceCount; ++d)
                    std::printf("      %-22s x %u\n", DeviceTypeName(devices[d].GetDeviceType()),
                                devices[d].GetNumberEntities());
            } else {
                std::printf("      devices not available: %s\n", LastNuvError().c_str());
            }
            // The object is deleted here because this function only reports; RunIoDemo later
            // creates its own system object through FindIoSystem.
            NUV::NUVSystem::DeleteInstance(system);
        }
    }
}

// --- Digital outputs, the multiplexer and an input event ----------------------------------------

// Whether the entity offers a device of type.
bool Offers(NUV::NUVSystem &system, NUV::eDeviceType type) {
    // Uses the same 32-entry query as PrintSystems. A failing query counts as not offered, and so
    // does a listed type with zero entities.
    NUV::DeviceInfo devices[32];
    unsigned count = 0;
    if (!system.GetDeviceInfo(devices, 32, count))
        return false;
    for (unsigned d = 0; d < count; ++d)
        if (devices[d].GetDeviceType() == type && devices[d].GetNumberEntities() > 0)
            return true;
    return false;
}

// A system object for the first base-board entity with digital I/O and a multiplexer, or null.
NUV::NUVSystem *FindIoSystem() {
    // Only base-board systems are searched, position by position, so the first entity that offers
    // all three device types is returned.
    NUV::SystemInfo systems[8];
    unsigned systemCount = 0;
    if (!NUV::NUVSystem::GetSystemInfo(systems, 8, systemCount))
        return nullptr;
    for (unsigned s = 0; s < systemCount; ++s) {
        if (systems[s].GetSystemType() != NUV::SYST_BASEBOARD)
            continue;
        for (unsigned position = 0; position < systems[s].GetNumberEntities(); ++position) {
            NUV::NUVSystem *system = nullptr;
            if (!NUV::NUVSystem::CreateInstance(&system, NUV::SYST_BASEBOARD, position))
                continue;
            // Each Offers call runs its own GetDeviceInfo query, and && stops at the first type
            // that is missing.
            if (Offers(*system, NUV::DT_DIGITAL_INPUT) && Offers(*system, NUV::DT_DIGITAL_OUTPUT) &&
                Offers(*system, NUV::DT_MULTIPLEXER))
                return system;
            NUV::NUVSystem::DeleteInstance(system);
        }
    }
    // Also returned when GetSystemInfo fails, so the caller cannot tell a failed query from a
    // board that lacks the devices.
    return nullptr;
}

// The first digital output, digital input and multiplexer of a base board: sets and routes
// outputs, connects a multiplexer line to input 0, then waits up to waitMs for an edge of input 0
// (run_demo.sh has the virtual controller produce one once the demo waits).
void RunIoDemo(unsigned waitMs) {
    std::printf("Digital I/O and multiplexer:\n");
    NUV::NUVSystem *system = FindIoSystem();
    if (system == nullptr) {
        std::printf("  no base board with digital I/O and a multiplexer\n");
        return;
    }
    NUV::eHardwareType hardwareType = NUV::HWT_KELT;
    system->GetHardwareType(hardwareType);
    std::printf("  on %s\n", HardwareTypeName(hardwareType));
    NUV::DigitalOutput *output = nullptr;
    NUV::DigitalInput *input = nullptr;
    NUV::Multiplexer *mux = nullptr;
    // Each OpenDevice picks its device kind from the pointer's type, taking index 0 of each. The
    // || chain stops at the first failure, so the pointers after it stay null.
    if (!system->OpenDevice(0, output) || !system->OpenDevice(0, input) ||
        !system->OpenDevice(0, mux)) {
        std::printf("  not available: %s\n", LastNuvError().c_str());
    } else {
        unsigned lines = 0;
        // If the query writes nothing, lines stays 0 and the demo still continues.
        mux->GetNumberOfOutputs(lines);
        std::printf("  multiplexer: %u lines\n", lines);
        // Outputs 0 and 2 on, then output 3 as well; output 7 shows line 2 inverted, and line 2
        // follows input 0.
        bool ok = output->Set(0x05) && output->SetBit(3, true) &&
                  mux->ConnectOutput(2, NUV::Multiplexer::MUX_SRC_DIG_IN0) &&
                  output->SetSource(7, NUV::DigitalOutput::DIG_OUT_SRC_MUX_OUT2, true);
        // The && chain in ok stops at the first failing call, so LastNuvError reports that call's
        // error. Set(0x05) sets bits 0 and 2, and SetBit(3, true) adds bit 3, giving outputs 0x0D.
        std::printf("  outputs 0, 2, 3 on; output 7 follows input 0 inverted: %s\n",
                    ok ? "done" : LastNuvError().c_str());

        // Both edges of input 0, and rising edges of multiplexer line 2.
        ok = input->ConfigureInputEvent(0x0001) && mux->ConfigureEvent(1u << 2, 0);
        unsigned word = 0;
        std::printf("  waiting up to %u ms for an edge of input 0 ...\n", waitMs);
        // The wait is attempted only if both event configurations succeeded; otherwise the else
        // branch prints the last error. The word is split into levels (low byte) and causes (the
        // bits above it): 0x0101 prints levels 0x01, caused by 0x01.
        if (ok && input->WaitForInputEvent(waitMs, word)) {
            std::printf("  input event: levels 0x%02X, caused by 0x%02X\n", word & 0xFF, word >> 8);
            unsigned state = 0, signals = 0, us = 0;
            bool overflow = false;
            // The multiplexer event is read only after an input event has arrived, with a 100 ms
            // limit. A failed wait just leaves out the multiplexer line.
            if (mux->WaitForEvent(100, state, signals))
                std::printf("  multiplexer event: lines 0x%04X, caused by 0x%04X\n", state,
                            signals);
            if (mux->GetEventTime(us, overflow))
                std::printf("  multiplexer event time: %u us since its previous event (0: none "
                            "before)%s\n",
                            us, overflow ? "; events were lost" : "");
        } else {
            std::printf("  no event: %s\n", LastNuvError().c_str());
        }
        // Both devices are reset on either path, whether or not an event arrived.
        output->Reset();
        mux->Reset();
    }
    // All three devices are closed before the system object that opened them is deleted.
    system->CloseDevice(output);
    system->CloseDevice(input);
    system->CloseDevice(mux);
    NUV::NUVSystem::DeleteInstance(system);
}

} // namespace

// Argument: how long (ms) to wait for the input event; 2000 when not given.
int main(int argc, char **argv) {
    try {
        // Discovery records every device file in the shared registry and finds the boards
        // behind them; the list holds the models this library can drive.
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        KeltHardwareAdapter::DeviceFileMap files;
        KeltHardwareAdapter::GetDeviceFiles(&files);

        // With no device files the program ends with status 0, without listing hardware or systems
        // and without running the I/O demo.
        if (files.empty()) {
            std::printf("No controller device files found under /sys/class/keltdrv.\n");
            return 0;
        }

        std::printf("Device files:\n");
        for (const auto &[type, paths] : files) {
            for (const std::string &path : paths) {
                // A path whose index comes back as -1 is still listed, but it gets no version
                // lines.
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
        // Each entry pairs a hardware type with its factory, which gives the system type and the
        // number of instances.
        for (const auto &[type, factory] : list)
            std::printf("  %s (%s): %u\n", HardwareTypeName(type),
                        SystemTypeName(factory.m_SystemType), factory.m_NumberOfInstances);

        PrintSystems();
        // strtoul with base 0 reads "2000", "0x7D0" and "03720" all as 2000 ms. Text that is not a
        // number yields 0.
        RunIoDemo(argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 0)) : 2000);
        return 0;
    } catch (const std::exception &e) {
        // Any std::exception that is not caught further in, such as one from GetHardwareList or
        // GetDeviceFiles, ends the program here with status 1.
        std::fprintf(stderr, "kelt_demo: %s\n", e.what());
        return 1;
    }
}
