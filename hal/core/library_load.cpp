// The objects built while libKELTHAL loads, kept in one translation unit so their order holds.
#include "library_load.h"

#include "auto_critical_section.h"
#include "dll_kelt_main_init.h"
#include "kelt_hardware_adapter.h"
#include "kelt_models.h"

namespace KELT_HAL {

namespace {

// Initialisers of one translation unit run in the order of their definitions, and their
// destructors in reverse: the two error-text locks are built first and destroyed last, after
// the registry object has detached.

// 1. The locks of the strobe engine's and the trigger-unit language's last-error texts.
AutoCriticalSection g_strobeLastErrorLock;
AutoCriticalSection g_triggerUnitLastErrorLock;

// 2. The attachment to the shared registry (opened under the load semaphore).
DLL_Kelt_MainInit g_keltMainInit;

// 3. The hardware models, in the order GetHardwareList offers them.
bool RegisterHardwareModels() {
    using A = KeltHardwareAdapter;
    A::RegisterHardware(NUV::HWT_KELT, NUV::SYST_BASEBOARD, KeltHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_KELT2, NUV::SYST_BASEBOARD, Kelt2Hardware::CreateInstance,
                        Kelt2Hardware::GetNumberOfSubHardwares);
    A::RegisterHardware(NUV::HWT_KELT2_POETOE, NUV::SYST_NETWORK,
                        Kelt2PoEToEHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_KELT2_CL, NUV::SYST_CL, Kelt2CLHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_KELT4, NUV::SYST_BASEBOARD, Kelt4Hardware::CreateInstance,
                        nullptr);
    A::RegisterHardware(NUV::HWT_KELT5, NUV::SYST_BASEBOARD, Kelt5Hardware::CreateInstance,
                        Kelt5Hardware::GetNumberOfSubHardwares);
    A::RegisterHardware(NUV::HWT_KELT5_POETOE, NUV::SYST_NETWORK,
                        Kelt5PoEToEHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_KELT5_CL, NUV::SYST_CL, Kelt5CLHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_PCIE_CL, NUV::SYST_CL, PCIeCLHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_PCIE_POETOE, NUV::SYST_NETWORK,
                        PCIePoEToEHardware::CreateInstance, nullptr);
    A::RegisterHardware(NUV::HWT_DRC0, NUV::SYST_INTERNAL_PCI, DRC0Hardware::CreateInstance,
                        DRC0Hardware::GetNumberOfSubHardwares);
    return A::RegisterHardware(NUV::HWT_DRN2, NUV::SYST_EXTERNAL_USB, DRN2Hardware::CreateInstance,
                               nullptr);
}
const bool g_hardwareModelsRegistered = RegisterHardwareModels();

} // namespace

AutoCriticalSection &StrobeLastErrorLock() { return g_strobeLastErrorLock; }

AutoCriticalSection &TriggerUnitLastErrorLock() { return g_triggerUnitLastErrorLock; }

DLL_Kelt_MainInit &GetKeltMainInit() { return g_keltMainInit; }

} // namespace KELT_HAL
