// AutoDeviceLock: the scoped lock of a device handle's mutex around register accesses.
#include "auto_device_lock.h"

#include <stdexcept>

#include "mutex_slot.h"
#include "zol_device.h"

namespace KELT_HAL {

AutoDeviceLock::AutoDeviceLock(ZolDevice *device, int32_t timeoutMs) : slot_(nullptr) {
    if (!device)
        throw std::runtime_error("AutoDeviceLock() invalid arg!");
    MutexSlot *slot = device->GetDeviceMutex();
    AtomicGetMutex(slot, timeoutMs);
    slot_ = slot;
}

AutoDeviceLock::~AutoDeviceLock() {
    try {
        AtomicReleaseMutex(slot_);
    } catch (...) {
        // Nothing useful can be done about a failing unlock while unwinding a register access.
    }
}

} // namespace KELT_HAL
