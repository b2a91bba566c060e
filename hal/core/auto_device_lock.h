// AutoDeviceLock: the scoped lock of a device handle's mutex around register accesses.
#pragma once

#include <cstdint>

#include "mutex_slot.h"

namespace KELT_HAL {

class ZolDevice;

// Locks the device's current mutex slot (as AtomicGetMutex; timeoutMs -1 = no limit) for the
// lifetime of the object. The device mutex is recursive, so register accesses inside the scope
// take it again. Throws "AutoDeviceLock() invalid arg!" for a null device, "AutoDeviceLock(): the
// device belongs to the parent process; a forked child must open its own" for a device inherited
// through fork (before anything is locked), and the texts of AtomicGetMutex. The destructor never
// throws. Thread-bound: release on the locking thread.
class AutoDeviceLock : public MutexSlotLock {
public:
    AutoDeviceLock(ZolDevice *device, int32_t timeoutMs);
};

} // namespace KELT_HAL
