// The objects built while libKELTHAL loads, kept in one translation unit so their order holds.
#include "library_load.h"

#include "auto_critical_section.h"
#include "dll_kelt_main_init.h"
#include "hardware_models.h"
#include "kelt_hardware_adapter.h"

namespace KELT_HAL {

namespace {

// Initialisers of one translation unit run in the order of their definitions: the error-text
// lock is built first. (The trigger-unit language keeps the lock of its text itself, as it is
// also built without the rest of the library.)

// 1. The lock of the strobe engine's last-error text. Never destroyed: units of other threads may
// still fail while the process exits.
AutoCriticalSection &g_strobeLastErrorLock = *new AutoCriticalSection;

// 2. The attachment to the shared registry (opened under the load semaphore). Never destroyed:
// it stays, with the registry mapped, until the process ends, since other threads may still be
// inside calls while the process exits, owning mutexes in the registry (see ~DLL_Kelt_MainInit).
// Built in place, as the operations it runs while it is built find it through GetKeltMainInit.
union KeptMainInit {
    KeptMainInit() : object() {}
    ~KeptMainInit() {} // leaves the object alone
    DLL_Kelt_MainInit object;
};
KeptMainInit g_keltMainInit;

// 3. The hardware models, in the order of the model table (the order GetHardwareList offers
// them).
bool RegisterHardwareModels() {
    for (const HardwareModel &model : HardwareModels())
        KeltHardwareAdapter::RegisterHardware(model.type, model.systemType, model.create,
                                              model.subHardware);
    return true;
}
const bool g_hardwareModelsRegistered = RegisterHardwareModels();

} // namespace

AutoCriticalSection &StrobeLastErrorLock() { return g_strobeLastErrorLock; }

DLL_Kelt_MainInit &GetKeltMainInit() { return g_keltMainInit.object; }

} // namespace KELT_HAL
