// The units NUVSystem::OpenDevice made and every device object that holds one of them.
#pragma once

namespace NUV {

class iDevice;
class iHALDevice;

namespace internal {

// A factory-made unit is shared by its object and that object's copies without a reference
// count, and CloseDevice through any one of them frees it: every other holder must then read
// closed instead of keeping the freed unit's address. So the process keeps, under one lock, the
// holders of each such unit (by the address of their unit field) and the objects OpenDevice made
// that CloseDevice has not deleted yet; only CloseDevice may delete one of those, and no other.
//
// Thread-safety: thread-safe. The unit field of a holder is written only under the lock (reading
// it in a device operation while another thread closes the unit stays the caller's fault, as it
// is for the object OpenDevice made).
class FactoryUnits {
public:
    // An object OpenDevice made, holding *slot.
    static void Adopt(const iDevice *device, iHALDevice **slot);
    // *slot takes the factory-made unit that *source holds now (null once it was closed) and
    // joins its holders.
    static void Share(iHALDevice *const *source, iHALDevice **slot);
    // The object of slot goes: it no longer holds its unit and, made by OpenDevice or not, it is
    // no longer one CloseDevice may delete.
    static void Leave(const iDevice *device, iHALDevice **slot);
    // Closes the unit of slot for every holder (each then reads null) and returns it, or null
    // when it was closed already. madeByFactory: device is an object OpenDevice made, now the
    // caller's to delete.
    static iHALDevice *Detach(const iDevice *device, iHALDevice **slot, bool &madeByFactory);
};

} // namespace internal
} // namespace NUV
