// AutoDeviceLock: the scoped lock of a device handle's mutex around register accesses.
#include "auto_device_lock.h"

#include <stdexcept>

#include "zol_device.h"

namespace KELT_HAL {

namespace {

MutexSlot *DeviceMutexOf(ZolDevice *device) {
    if (!device)
        throw std::runtime_error("AutoDeviceLock() invalid arg!");
    return device->GetDeviceMutex();
}

} // namespace

AutoDeviceLock::AutoDeviceLock(ZolDevice *device, int32_t timeoutMs)
    : MutexSlotLock(DeviceMutexOf(device), timeoutMs) {}

} // namespace KELT_HAL
