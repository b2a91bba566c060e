// MutexSlot and the Atomic* operations: named cross-process device mutexes and unnamed ones.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KELT_HAL {

class iSerializedFunctor;

// The record behind every Atomic* mutex handle (a handle is a pointer to a slot). Named slots
// are the 64 slots of the shared registry: their mutex is process-shared, robust, recursive and
// priority-inheriting, and a slot keeps its name once set (a later creation by the same name
// reuses it). Unnamed slots are heap records private to the process with a recursive mutex.
//
// Thread-safety: every Atomic* operation is thread-safe and, on named slots, process-safe;
// changes of named slots happen under the registry's global mutex.
//
// The layout is shared between processes: 300 bytes, the POSIX mutex at offset 4 (so it is only
// 4-byte aligned, which x86-64 glibc accepts), the name at 44.
struct MutexSlot {
    uint32_t useCount; // open handles over all processes; 0 = not opened
    unsigned char mutexStorage[sizeof(pthread_mutex_t)]; // the pthread_mutex_t, in place
    char name[256]; // zero-terminated; empty for an unnamed slot

    pthread_mutex_t *Mutex() { return reinterpret_cast<pthread_mutex_t *>(mutexStorage); }
};
static_assert(sizeof(pthread_mutex_t) == 40, "the registry layout assumes x86-64 Linux");
static_assert(sizeof(MutexSlot) == 300, "MutexSlot is 300 bytes in the registry");
static_assert(offsetof(MutexSlot, mutexStorage) == 4 && offsetof(MutexSlot, name) == 44,
              "MutexSlot field offsets are shared between processes");

// Name of the registry's global mutex slot; every change of the registry happens under it.
inline constexpr const char kGlobalMutexName[] = "KELT_HAL_MUTEX";

// "ORVELMutex_DEVN:<area>_DEVI:<index>" (at most 63 characters). Areas: "CtrlTarget",
// "IOModule", "IOScheduler", "TrigGen", "EEPROM", "TivaNode". Null area → std::runtime_error
// "CreateMutexName() Names can't be NULL!". Reentrant.
std::string CreateMutexName(const char *area, int index);

// Raw creation: finds the registry slot named name (first match) or sets up the first free one,
// and counts one more use. The caller holds the global mutex (or, during load, the load
// semaphore). Throws "AtomicCreateMutex: shared memory is not valid",
// "AtomicCreateMutex: Name is to long!" (more than 254 characters),
// "AtomicCreateMutex: no free Mutex found!" and the attribute set-up texts.
void AtomicCreateMutex(const char *name, MutexSlot **slot);

// Named device mutex "Global\<name>_HWT<hwType>_HWI<hwIndex>", created under the global mutex
// (1000 ms). Null name → "AtomicCreateMutex() Names can't be NULL!". Thread-safe and
// process-safe. Give it back with AtomicFreeMutex.
MutexSlot *AtomicCreateMutex(uint32_t hwType, uint32_t hwIndex, const char *name);

// Unnamed process-local recursive mutex (use count 1). Give it back with AtomicFreeMutex.
MutexSlot *AtomicCreateMutex();

// Locks slot; timeoutMs -1 waits without limit. When the previous holder died holding it, the
// caller becomes the holder and the mutex is made consistent; the use count stays as it is (the
// dead holder may have added no use: a forked child's, or a thread's whose process lives on).
// Throws "AtomicGetMutex: Invalid Mutex handle!", "AtomicGetMutex Mutex is not opened", or
// "AtomicGetMutex: pthread_mutex_lock failed with with (<e>)" (110 on time-out). Recursive: each
// lock needs its release.
void AtomicGetMutex(MutexSlot *slot, int32_t timeoutMs);

// Unlocks slot once. Throws "AtomicReleaseMutex: Invalid Mutex handle" for null, and
// "AtomicReleaseMutex: pthread_mutex_unlock failed with with (<e>)" (EPERM when the calling
// thread does not hold it). The use count is not consulted: a holder can always unlock.
void AtomicReleaseMutex(MutexSlot *slot);

// Gives a handle back. Null: nothing. Unnamed: destroys and frees the slot. Named: one use less
// under the global mutex (the slot keeps its name and mutex); a count already 0 throws
// "AtomicFreeMutex: Mutex use counter is invalid".
void AtomicFreeMutex(MutexSlot *slot);
// The same for a named slot whose caller holds the global mutex or, during load, the load lock:
// no lock is taken.
struct GlobalMutexHeldTag {};
inline constexpr GlobalMutexHeldTag kGlobalMutexHeld{};
void AtomicFreeMutex(MutexSlot *slot, GlobalMutexHeldTag);

// Runs functor->ProcessIt(context, a, b) holding slot (locked as AtomicGetMutex with timeoutMs),
// with the thread's signals held meanwhile and let through while it waits (as GlobalMutexLock). An
// exception of the functor passes unchanged after the slot was released. Throws "AtomicSerializer:
// Invalid Functor handle!" and "AtomicSerializer: Invalid Mutex handle!".
void AtomicSerializer(MutexSlot *slot, iSerializedFunctor *functor, void *context, uint64_t a,
                      uint64_t b, int32_t timeoutMs);

// --- Ownership and scoped locks
// -------------------------------------------------------------------

// Owns one handle of AtomicCreateMutex and gives it back (AtomicFreeMutex) when destroyed or
// reset. Movable, not copyable; not thread-safe.
class MutexSlotHandle {
public:
    MutexSlotHandle() = default;
    explicit MutexSlotHandle(MutexSlot *slot) : slot_(slot) {}
    MutexSlotHandle(MutexSlotHandle &&other) noexcept : slot_(other.release()) {}
    MutexSlotHandle &operator=(MutexSlotHandle &&other) noexcept;
    MutexSlotHandle(const MutexSlotHandle &) = delete;
    MutexSlotHandle &operator=(const MutexSlotHandle &) = delete;
    // A failing give-back is dropped here; call Free to see it.
    ~MutexSlotHandle();

    MutexSlot *get() const { return slot_; }
    MutexSlot *release();
    // Gives the handle back now (throws as AtomicFreeMutex; the handle is empty either way).
    void Free();
    // Takes slot; the previous handle is given back after the new one is held, so a failure
    // there (which this throws) leaves the new handle in place.
    void Replace(MutexSlot *slot);

private:
    MutexSlot *slot_ = nullptr;
};

// Holds a mutex slot locked for a scope (as AtomicGetMutex with timeoutMs; -1 waits without
// limit) and releases it on destruction, which never throws. Thread-bound: destroy it on the
// locking thread. The base of the library's scoped locks: AutoDeviceLock (a device handle's
// mutex) and GlobalMutexLock (the registry's global mutex).
class MutexSlotLock {
public:
    MutexSlotLock(MutexSlot *slot, int32_t timeoutMs);
    ~MutexSlotLock();

    MutexSlotLock(const MutexSlotLock &) = delete;
    MutexSlotLock &operator=(const MutexSlotLock &) = delete;

protected:
    // Takes over a slot that the calling thread has locked already.
    enum HeldTag { kHeld };
    MutexSlotLock(MutexSlot *held, HeldTag);

private:
    MutexSlot *slot_;
};

// Keeps the calling thread's signal handlers from running for a scope (the signals wait, they are
// not lost), but for the signals of faults, which cannot wait. Whatever runs in the scope, a
// handler of the same thread that forks cannot leave its child in the middle of it: a child goes
// on from where the handler interrupted its parent's thread, and would go on with work under a
// mutex or lock that stays its parent's, or with a description being opened for its parent.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    // Lets the held signals through for a moment: the handlers of those that arrived meanwhile run
    // now, in this thread. For a scope that only waits.
    void LetThrough();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

// Holds the registry's global mutex global for a scope, with the thread's signals held from
// the moment it is taken until after it is given back (see SignalsHeld). While it waits for the
// mutex, the signals are let through every 10 ms: a handler runs during the wait, never while the
// thread holds the mutex (unless an enclosing scope holds them, as the load does). A registry
// without one (null) throws "AtomicSerializer: Invalid Mutex handle!".
class GlobalMutexLock : private SignalsHeld, public MutexSlotLock {
public:
    GlobalMutexLock(MutexSlot *global, int32_t timeoutMs);
};

} // namespace KELT_HAL
