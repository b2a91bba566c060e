// The objects built while libKELTHAL loads, in the order their initialisers must run.
#pragma once

namespace KELT_HAL {

class AutoCriticalSection;

// Guards the strobe controller engine's last-error text.
AutoCriticalSection &StrobeLastErrorLock();
// Guards the trigger-unit command language's last-error text.
AutoCriticalSection &TriggerUnitLastErrorLock();

} // namespace KELT_HAL
