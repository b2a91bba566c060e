// AutoCriticalSection: a process-local, priority-inheriting, non-recursive lock.
#include "auto_critical_section.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "kelt_error.h"

namespace KELT_HAL {

namespace {

bool InitLockMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    const bool created = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                         pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return created;
}

// Every lock of the process, so that the child of a fork can make usable again those that a
// thread of its parent held at the fork. Places are taken and given back by single atomic
// stores, a lock being published only once it is set up and withdrawn before it is torn down, so
// a copy made by fork at any moment lists only whole locks. Blocks of places are added, never
// removed.
constexpr unsigned kPlacesPerBlock = 64;
struct LockBlock {
    std::atomic<AutoCriticalSection *> places[kPlacesPerBlock];
    std::atomic<LockBlock *> next;
};
LockBlock g_firstBlock; // zero-initialised before any initialiser runs

// The thread (its ID in the parent) that called fork(), set by the prepare handler.
std::atomic<pid_t> g_forkingThread{0};

void NoteForkingThread() {
    g_forkingThread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
}

void RegisterForkHandlers() {
    pthread_atfork(NoteForkingThread, nullptr, AutoCriticalSection::AfterForkInChild);
}

} // namespace

void AutoCriticalSection::Publish() {
    static pthread_once_t handlers = PTHREAD_ONCE_INIT;
    pthread_once(&handlers, RegisterForkHandlers);
    for (LockBlock *block = &g_firstBlock;;) {
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *expected = nullptr;
            if (place.load(std::memory_order_relaxed) == nullptr &&
                place.compare_exchange_strong(expected, this))
                return;
        }
        LockBlock *next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            LockBlock *added = new (std::nothrow) LockBlock();
            if (added == nullptr)
                return; // not listed: a child inherits it as the parent left it
            if (!block->next.compare_exchange_strong(next, added))
                delete added; // another thread added one: next is that
            else
                next = added;
        }
        block = next;
    }
}

void AutoCriticalSection::Withdraw() {
    for (LockBlock *block = &g_firstBlock; block != nullptr;
         block = block->next.load(std::memory_order_acquire))
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *expected = this;
            if (place.compare_exchange_strong(expected, nullptr))
                return;
        }
}

// In the child, before fork() returns there (one thread, async-signal-safe calls). A lock held
// by a thread of the parent keeps that thread's ID as its owner, which no thread of the child
// has: locking it would fail inside the C library (an abort) or wait for good. Each such lock is
// set up anew, free; the one the forking thread held (a signal handler's fork in the middle of a
// call) is taken again by that thread, which goes on in the child and gives it back. What a lock
// guarded is as the parent's thread left it.
void AutoCriticalSection::AfterForkInChild() {
    const pid_t forking = g_forkingThread.load(std::memory_order_relaxed);
    for (LockBlock *block = &g_firstBlock; block != nullptr;
         block = block->next.load(std::memory_order_relaxed))
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *lock = place.load(std::memory_order_relaxed);
            if (lock == nullptr || !lock->created)
                continue;
            // The word of a priority-inheriting mutex holds its owner's thread ID.
            const pid_t owner = static_cast<pid_t>(
                __atomic_load_n(&lock->mutex_.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK);
            if (owner == 0)
                continue;
            lock->created = InitLockMutex(&lock->mutex_);
            if (lock->created && owner == forking)
                pthread_mutex_lock(&lock->mutex_);
        }
}

AutoCriticalSection::AutoCriticalSection() : created(false) {
    created = InitLockMutex(&mutex_);
    if (created)
        Publish();
}

AutoCriticalSection::~AutoCriticalSection() {
    if (created) {
        Withdraw();
        pthread_mutex_destroy(&mutex_);
    }
}

void AutoCriticalSection::Lock() {
    if (!created)
        throw std::runtime_error("AutoCriticalSection::Lock() failed to create _Mutex");
    if (const int e = pthread_mutex_lock(&mutex_))
        ThrowSTDException("AutoCriticalSection::Lock(): pthread_mutex_lock failed with", e);
}

void AutoCriticalSection::UnLock() {
    if (!created)
        throw std::runtime_error("AutoCriticalSection::UnLock() failed to create _Mutex");
    if (const int e = pthread_mutex_unlock(&mutex_))
        ThrowSTDException("AutoCriticalSection::UnLock(): pthread_mutex_unlock failed with", e);
}

} // namespace KELT_HAL
