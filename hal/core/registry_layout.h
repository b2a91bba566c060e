// The binary layout of the shared-memory hardware registry "/KELT_HAL_SHARED_MEM".
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "mutex_slot.h"

namespace KELT_HAL {

// Every process that loads the library maps this object; offsets and sizes are shared with
// other processes and must not change without a new layout version. Multi-byte fields are in
// host byte order and unaligned inside the hardware entries.
inline constexpr const char kRegistryName[] = "/KELT_HAL_SHARED_MEM";
inline constexpr uint32_t kRegistrySize = 0x7000;
inline constexpr uint32_t kRegistryUsedSize = 25640; // the size word: end of the used layout
inline constexpr uint32_t kRegistryVersion = 110000;
inline constexpr uint32_t kRegistryIncompatibleVersion = 120000;
inline constexpr unsigned kOpenKeyCount = 96;
inline constexpr unsigned kMutexSlotCount = 64;
inline constexpr unsigned kHardwareEntryCount = 16;
inline constexpr unsigned kDeviceIdSlotCount = 128;
inline constexpr unsigned kDeviceFileNameSize = 240; // with the terminating zero
inline constexpr uint8_t kFreeDeviceIdSlot = 0xFF;

#pragma pack(push, 1)
// One recorded device file and the device IDs that processes hold on it.
struct HardwareTableEntry {
    uint8_t used;    // taken for good, until a wipe or a clear at attachment
    uint32_t hwType; // NUV::eHardwareType
    uint32_t hwIndex;
    char devFile[kDeviceFileNameSize];     // zero-terminated; prefixed name for sub-hardware
    uint8_t present;                       // found by the latest hardware-list update
    uint8_t devIdSlot[kDeviceIdSlotCount]; // 0xFF = free
};
#pragma pack(pop)
static_assert(sizeof(HardwareTableEntry) == 378, "hardware entries are 378 bytes");
static_assert(offsetof(HardwareTableEntry, hwType) == 1 &&
                  offsetof(HardwareTableEntry, hwIndex) == 5 &&
                  offsetof(HardwareTableEntry, devFile) == 9 &&
                  offsetof(HardwareTableEntry, present) == 249 &&
                  offsetof(HardwareTableEntry, devIdSlot) == 250,
              "hardware entry offsets are shared between processes");

struct SharedRegistry {
    uint32_t sizeWord;               // kRegistryUsedSize
    uint32_t version;                // kRegistryVersion
    uint32_t openKey[kOpenKeyCount]; // 0 = free
    MutexSlot mutexSlots[kMutexSlotCount];
    HardwareTableEntry hardware[kHardwareEntryCount];
    uint8_t unused[kRegistrySize - kRegistryUsedSize];
};
static_assert(sizeof(SharedRegistry) == kRegistrySize, "the registry object is 0x7000 bytes");
static_assert(offsetof(SharedRegistry, version) == 4 && offsetof(SharedRegistry, openKey) == 8 &&
                  offsetof(SharedRegistry, mutexSlots) == 392 &&
                  offsetof(SharedRegistry, hardware) == 19592 &&
                  offsetof(SharedRegistry, unused) == kRegistryUsedSize,
              "registry offsets are shared between processes");

// Byte ranges of the fcntl record locks: a read lock on the version word while attached, a write
// lock on an open key while marked, and one on an ID slot while its ID is held. The operating
// system drops them when a process ends, which is how dead processes are recognised.
// A process inside the load holds a write lock on the size word, so a process that finds the load
// semaphore taken for too long can tell a live loader from a dead one.
inline constexpr off_t kLoadLockOffset = offsetof(SharedRegistry, sizeWord);
inline constexpr off_t kLoadLockLength = 4;
inline constexpr off_t kAttachLockOffset = offsetof(SharedRegistry, version);
inline constexpr off_t kAttachLockLength = 4;
inline constexpr off_t OpenKeyLockOffset(unsigned i) {
    return offsetof(SharedRegistry, openKey) + 4 * static_cast<off_t>(i);
}
inline constexpr off_t DeviceIdSlotLockOffset(unsigned entry, unsigned slot) {
    return offsetof(SharedRegistry, hardware) + sizeof(HardwareTableEntry) * entry +
           offsetof(HardwareTableEntry, devIdSlot) + slot;
}
static_assert(DeviceIdSlotLockOffset(1, 2) == 19592 + 378 + 250 + 2, "ID slot lock offsets");

} // namespace KELT_HAL
