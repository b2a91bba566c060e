// AutoDeviceLock: the scoped lock of a device handle's mutex around register accesses.
#include "auto_device_lock.h"

#include <stdexcept>

#include "zol_device.h"

namespace KELT_HAL {

namespace {

MutexSlot *DeviceMutexOf(ZolDevice *device) {
    if (!device)
        throw std::runtime_error("AutoDeviceLock() invalid arg!");
    // A forked child refuses its parent's device before it takes the device's mutex, which is
    // the parent's to hold: a child killed holding it would leave it to the next locker half-way.
    if (device->Inherited())
        throw std::runtime_error("AutoDeviceLock(): the device belongs to the parent process; a "
                                 "forked child must open its own");
    return device->GetDeviceMutex();
}

} // namespace

AutoDeviceLock::AutoDeviceLock(ZolDevice *device, int32_t timeoutMs)
    : MutexSlotLock(DeviceMutexOf(device), timeoutMs) {}

} // namespace KELT_HAL
