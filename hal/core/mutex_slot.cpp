// The Atomic* operations on MutexSlot records: named cross-process mutexes and unnamed ones.
#include "mutex_slot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "dll_kelt_main_init.h"
#include "iserialized_functor.h"
#include "kelt_error.h"
#include "registry_layout.h"
#include "timing.h"

namespace KELT_HAL {

namespace {

constexpr int32_t kGlobalMutexTimeoutMs = 1000;
constexpr size_t kMaxMutexNameLength = 254;

// Destroys a mutex attribute on every path out of a set-up.
class MutexAttr {
public:
    MutexAttr() = default;
    ~MutexAttr() {
        if (initialised_)
            pthread_mutexattr_destroy(&attr_);
    }
    MutexAttr(const MutexAttr &) = delete;
    MutexAttr &operator=(const MutexAttr &) = delete;

    bool Init() {
        initialised_ = pthread_mutexattr_init(&attr_) == 0;
        return initialised_;
    }
    pthread_mutexattr_t *Get() { return &attr_; }

private:
    pthread_mutexattr_t attr_;
    bool initialised_ = false;
};

// Sets up the process-shared, priority-inheriting, recursive, robust mutex of a registry slot.
void InitNamedMutex(MutexSlot &slot) {
    MutexAttr attr;
    if (!attr.Init())
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_init() failed!");
    if (pthread_mutexattr_setpshared(attr.Get(), PTHREAD_PROCESS_SHARED) != 0)
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_setpshared() failed!");
    if (pthread_mutexattr_setprotocol(attr.Get(), PTHREAD_PRIO_INHERIT) != 0)
        throw std::runtime_error(
            "AtomicCreateMutex: pthread_mutpthread_mutexattr_setprotocolexattr_init() failed!");
    if (pthread_mutexattr_settype(attr.Get(), PTHREAD_MUTEX_RECURSIVE) != 0)
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_settype() failed!");
    if (pthread_mutexattr_setrobust(attr.Get(), PTHREAD_MUTEX_ROBUST) != 0)
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_setrobust() failed");
    if (pthread_mutex_init(slot.Mutex(), attr.Get()) != 0)
        throw std::runtime_error("AtomicCreateMutex: pthread_mutex_init() failed!");
}

// Holds the registry's global mutex for a scope.
class RegistryLock : public GlobalMutexLock {
public:
    RegistryLock() : GlobalMutexLock(GetKeltMainInit().GlobalMutex(), kGlobalMutexTimeoutMs) {}
};

// The use count changes under the global mutex, but AtomicGetMutex reads it without taking
// that mutex (a lock on every register access would serialise all devices), so every access
// to it is atomic.
uint32_t LoadUseCount(const MutexSlot &slot) {
    return __atomic_load_n(&slot.useCount, __ATOMIC_RELAXED);
}
void AddOneUse(MutexSlot &slot) { __atomic_add_fetch(&slot.useCount, 1, __ATOMIC_RELAXED); }

// How long a wait for the global mutex holds the thread's signals at a time (see
// GlobalMutexLock): between two such slices of the wait they are let through.
constexpr int32_t kSignalsHeldSliceMs = 10;

// Whether a is earlier than b.
bool Before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The end of a lock attempt: 0 holds it; EOWNERDEAD holds it too, after a holder that died holding
// it: the mutex is made usable again. The state it guarded stays as the dead holder left it. The
// use count stays as it is: the dead holder may have added no use of its own (a forked child uses
// its parent's handles, a thread's process lives on). A use that a dead process did add stays
// counted, as that of any process that ends without giving its handles back: the count covers
// every live use (a named slot is never given back anyway).
void FinishLock(MutexSlot *slot, int result) {
    if (result == EOWNERDEAD)
        pthread_mutex_consistent(slot->Mutex());
    else if (result != 0)
        ThrowSTDException("AtomicGetMutex: pthread_mutex_lock failed with", result);
}

void CheckOpened(MutexSlot *slot) {
    if (!slot)
        throw std::runtime_error("AtomicGetMutex: Invalid Mutex handle!");
    if (LoadUseCount(*slot) == 0)
        throw std::runtime_error("AtomicGetMutex Mutex is not opened");
}

// Locks slot as AtomicGetMutex, with the thread's signals held by signals whenever it may get the
// mutex, and let through every slice of the wait: a signal handler runs while the thread waits,
// never while it holds the mutex.
void LockLettingSignalsThrough(MutexSlot *slot, int32_t timeoutMs, SignalsHeld &signals) {
    CheckOpened(slot);
    const timespec deadline =
        GetTargetTimeFormNow(static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs));
    for (;;) {
        timespec until = GetTargetTimeFormNow(kSignalsHeldSliceMs);
        const bool last = timeoutMs >= 0 && !Before(until, deadline);
        if (last)
            until = deadline;
        const int result = pthread_mutex_timedlock(slot->Mutex(), &until);
        if (result != ETIMEDOUT || last) {
            FinishLock(slot, result);
            return;
        }
        signals.LetThrough();
    }
}

} // namespace

std::string CreateMutexName(const char *area, int index) {
    if (!area)
        throw std::runtime_error("CreateMutexName() Names can't be NULL!");
    char name[64];
    std::snprintf(name, sizeof(name), "ORVELMutex_DEVN:%s_DEVI:%d", area, index);
    return name;
}

void AtomicCreateMutex(const char *name, MutexSlot **slot) {
    SharedRegistry *registry = GetKeltMainInit().Registry();
    if (!registry)
        throw std::runtime_error("AtomicCreateMutex: shared memory is not valid");
    if (!name || !slot)
        throw std::runtime_error("AtomicCreateMutex() Names can't be NULL!");
    const size_t length = std::strlen(name);
    if (length > kMaxMutexNameLength)
        throw std::runtime_error("AtomicCreateMutex: Name is to long!");

    for (MutexSlot &candidate : registry->mutexSlots) {
        if (std::strncmp(candidate.name, name, sizeof(candidate.name)) == 0 &&
            candidate.name[0] != '\0') {
            AddOneUse(candidate);
            *slot = &candidate;
            return;
        }
    }
    for (MutexSlot &candidate : registry->mutexSlots) {
        if (candidate.name[0] == '\0') {
            InitNamedMutex(candidate);
            std::memcpy(candidate.name, name, length + 1);
            AddOneUse(candidate);
            *slot = &candidate;
            return;
        }
    }
    throw std::runtime_error("AtomicCreateMutex: no free Mutex found!");
}

MutexSlot *AtomicCreateMutex(uint32_t hwType, uint32_t hwIndex, const char *name) {
    if (!name)
        throw std::runtime_error("AtomicCreateMutex() Names can't be NULL!");
    char fullName[128];
    std::snprintf(fullName, sizeof(fullName), "Global\\%s_HWT%u_HWI%u", name, hwType, hwIndex);
    RegistryLock global;
    MutexSlot *slot = nullptr;
    AtomicCreateMutex(fullName, &slot);
    return slot;
}

MutexSlot *AtomicCreateMutex() {
    MutexSlot *slot = new (std::nothrow) MutexSlot();
    if (!slot)
        throw std::runtime_error("AtomicCreateMutex: error allocation memory for mutex");
    MutexAttr attr;
    if (!attr.Init()) {
        delete slot;
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_init() failed!");
    }
    if (pthread_mutexattr_settype(attr.Get(), PTHREAD_MUTEX_RECURSIVE) != 0) {
        delete slot;
        throw std::runtime_error("AtomicCreateMutex: pthread_mutexattr_settype() failed");
    }
    if (pthread_mutex_init(slot->Mutex(), attr.Get()) != 0) {
        delete slot;
        throw std::runtime_error("AtomicCreateMutex: pthread_mutex_init() failed!");
    }
    slot->useCount = 1;
    slot->name[0] = '\0';
    return slot;
}

void AtomicGetMutex(MutexSlot *slot, int32_t timeoutMs) {
    CheckOpened(slot);
    int result;
    if (timeoutMs < 0) {
        result = pthread_mutex_lock(slot->Mutex());
    } else {
        const timespec deadline = GetTargetTimeFormNow(static_cast<uint32_t>(timeoutMs));
        result = pthread_mutex_timedlock(slot->Mutex(), &deadline);
    }
    FinishLock(slot, result);
}

void AtomicReleaseMutex(MutexSlot *slot) {
    if (!slot)
        throw std::runtime_error("AtomicReleaseMutex: Invalid Mutex handle");
    // No use-count gate: the count drifts when a thread dies holding a mutex of a live process,
    // and a holder must always be able to unlock. The mutex itself refuses a non-holder (EPERM).
    if (const int e = pthread_mutex_unlock(slot->Mutex()))
        ThrowSTDException("AtomicReleaseMutex: pthread_mutex_unlock failed with", e);
}

void AtomicFreeMutex(MutexSlot *slot) {
    if (!slot)
        return;
    if (slot->name[0] == '\0') {
        pthread_mutex_destroy(slot->Mutex());
        delete slot;
        return;
    }
    RegistryLock global;
    AtomicFreeMutex(slot, kGlobalMutexHeld);
}

void AtomicFreeMutex(MutexSlot *slot, GlobalMutexHeldTag) {
    if (LoadUseCount(*slot) == 0)
        throw std::runtime_error("AtomicFreeMutex: Mutex use counter is invalid");
    __atomic_sub_fetch(&slot->useCount, 1, __ATOMIC_RELAXED);
}

void AtomicSerializer(MutexSlot *slot, iSerializedFunctor *functor, void *context, uint64_t a,
                      uint64_t b, int32_t timeoutMs) {
    if (!functor)
        throw std::runtime_error("AtomicSerializer: Invalid Functor handle!");
    if (!slot)
        throw std::runtime_error("AtomicSerializer: Invalid Mutex handle!");
    SignalsHeld signals;
    LockLettingSignalsThrough(slot, timeoutMs, signals);
    try {
        functor->ProcessIt(context, a, b);
    } catch (...) {
        try {
            AtomicReleaseMutex(slot);
        } catch (...) {
            // The functor's failure is the one to report.
        }
        throw;
    }
    AtomicReleaseMutex(slot);
}

// --- MutexSlotHandle
// ---------------------------------------------------------------------------------

MutexSlotHandle &MutexSlotHandle::operator=(MutexSlotHandle &&other) noexcept {
    if (this != &other) {
        MutexSlotHandle old(std::exchange(slot_, other.release()));
    }
    return *this;
}

MutexSlotHandle::~MutexSlotHandle() {
    try {
        Free();
    } catch (...) {
        // A destructor must not throw; the registry's count stays one too high.
    }
}

MutexSlot *MutexSlotHandle::release() { return std::exchange(slot_, nullptr); }

void MutexSlotHandle::Free() { AtomicFreeMutex(release()); }

void MutexSlotHandle::Replace(MutexSlot *slot) { AtomicFreeMutex(std::exchange(slot_, slot)); }

// --- Scoped locks
// ---------------------------------------------------------------------------------

MutexSlotLock::MutexSlotLock(MutexSlot *slot, int32_t timeoutMs) : slot_(slot) {
    AtomicGetMutex(slot, timeoutMs);
}

MutexSlotLock::MutexSlotLock(MutexSlot *held, HeldTag) : slot_(held) {}

MutexSlotLock::~MutexSlotLock() {
    try {
        AtomicReleaseMutex(slot_);
    } catch (...) {
        // We hold it; the unlock of a held recursive mutex does not fail, and nothing useful can
        // be done about it while unwinding.
    }
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigfillset(&held);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&held, fault);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void SignalsHeld::LetThrough() {
    sigset_t held;
    pthread_sigmask(SIG_SETMASK, &saved_, &held); // the handlers of waiting signals run here
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
}

namespace {
MutexSlot *LockedGlobal(MutexSlot *global, int32_t timeoutMs, SignalsHeld &signals) {
    if (!global)
        throw std::runtime_error("AtomicSerializer: Invalid Mutex handle!");
    LockLettingSignalsThrough(global, timeoutMs, signals);
    return global;
}
} // namespace

GlobalMutexLock::GlobalMutexLock(MutexSlot *global, int32_t timeoutMs)
    : MutexSlotLock(LockedGlobal(global, timeoutMs, *this), kHeld) {}

} // namespace KELT_HAL
