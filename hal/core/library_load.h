// The objects built while libKELTHAL loads, in the order their initialisers must run.
#pragma once

namespace KELT_HAL {

class AutoCriticalSection;

// Guards the strobe controller engine's last-error text.
AutoCriticalSection &StrobeLastErrorLock();

} // namespace KELT_HAL
