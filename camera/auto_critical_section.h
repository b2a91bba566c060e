// The camera library's lock: a process-local priority-inheritance mutex with TryLock.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "os_error.h"

namespace ZEM {

// A process-local, non-recursive mutex with the priority-inheritance
// protocol. Every lock of the camera library is one of these. It also meets
// the standard Lockable requirements, so std::lock_guard and std::unique_lock
// work with it.
//
// Thread-safe. A lock whose construction failed stays unusable: every Lock,
// TryLock and UnLock on it throws. A child made by fork() can use every lock
// it inherited, whatever the parent's threads held at the fork (see
// AfterForkInChild); the state behind it is as the parent's thread left it.
class AutoCriticalSection {
public:
    // Sets up the mutex and lists the lock for fork (see AfterForkInChild).
    AutoCriticalSection() noexcept;
    ~AutoCriticalSection();

    AutoCriticalSection(const AutoCriticalSection &) = delete;
    AutoCriticalSection &operator=(const AutoCriticalSection &) = delete;

    // Blocks until the calling thread holds the lock.
    void Lock() {
        if (!created_)
            throw std::runtime_error("AutoCriticalSection::Lock() failed to create _Mutex");
        const int result = pthread_mutex_lock(&mutex_);
        if (result != 0)
            ThrowWithErrorNumber("AutoCriticalSection::Lock(): pthread_mutex_lock failed!", result);
    }

    // Takes the lock when it is free; returns false when another thread holds it.
    [[nodiscard]] bool TryLock() {
        if (!created_)
            throw std::runtime_error("AutoCriticalSection::TryLock() failed to create _Mutex");
        const int result = pthread_mutex_trylock(&mutex_);
        if (result == EBUSY)
            return false;
        if (result != 0)
            ThrowWithErrorNumber("AutoCriticalSection::TryLock(): pthread_mutex_trylock failed!",
                                 result);
        return true;
    }

    // Releases the lock, which the calling thread must hold.
    void UnLock() {
        if (!created_)
            throw std::runtime_error("AutoCriticalSection::UnLock() failed to create _Mutex");
        const int result = pthread_mutex_unlock(&mutex_);
        if (result != 0)
            ThrowWithErrorNumber("AutoCriticalSection::UnLock(): pthread_mutex_unlock failed!",
                                 result);
    }

    void lock() { Lock(); }
    bool try_lock() { return TryLock(); }
    void unlock() { UnLock(); }

    // The child's fork handler (registered with the first lock): each lock a
    // thread of the parent held is set up anew, free, and the one the forking
    // thread held (a signal handler's fork) is taken again by that thread,
    // which goes on in the child.
    static void AfterForkInChild();

private:
    void Publish();
    void Withdraw();

    bool created_ = false;
    pthread_mutex_t mutex_;
};

// --- Set-up, and the list of locks that a forked child makes usable (inline: each binary that
// uses the class keeps its own list)

namespace lock_list {

inline bool InitLockMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    const bool created = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                         pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return created;
}

// Every lock of the library, in blocks of places that are only ever added. A place is taken and
// given back by one atomic store, a lock published once set up and withdrawn before it is torn
// down, so the copy a fork makes at any moment lists only whole locks.
constexpr unsigned kPlacesPerBlock = 64;
struct LockBlock {
    std::atomic<AutoCriticalSection *> places[kPlacesPerBlock];
    std::atomic<LockBlock *> next;
};
inline LockBlock g_firstBlock;
inline std::atomic<pid_t> g_forkingThread{0}; // its ID in the parent, noted by the prepare handler

inline void NoteForkingThread() {
    g_forkingThread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
}

inline void RegisterForkHandlers() {
    pthread_atfork(NoteForkingThread, nullptr, AutoCriticalSection::AfterForkInChild);
}

} // namespace lock_list

inline AutoCriticalSection::AutoCriticalSection() noexcept {
    created_ = lock_list::InitLockMutex(&mutex_);
    if (created_)
        Publish();
}

inline AutoCriticalSection::~AutoCriticalSection() {
    if (created_) {
        Withdraw();
        pthread_mutex_destroy(&mutex_);
    }
}

inline void AutoCriticalSection::Publish() {
    static pthread_once_t handlers = PTHREAD_ONCE_INIT;
    pthread_once(&handlers, lock_list::RegisterForkHandlers);
    for (lock_list::LockBlock *block = &lock_list::g_firstBlock;;) {
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *expected = nullptr;
            if (place.load(std::memory_order_relaxed) == nullptr &&
                place.compare_exchange_strong(expected, this))
                return;
        }
        lock_list::LockBlock *next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            lock_list::LockBlock *added = new (std::nothrow) lock_list::LockBlock();
            if (added == nullptr)
                return; // not listed: a child inherits it as the parent left it
            if (!block->next.compare_exchange_strong(next, added))
                delete added;
            else
                next = added;
        }
        block = next;
    }
}

inline void AutoCriticalSection::Withdraw() {
    for (lock_list::LockBlock *block = &lock_list::g_firstBlock; block != nullptr;
         block = block->next.load(std::memory_order_acquire))
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *expected = this;
            if (place.compare_exchange_strong(expected, nullptr))
                return;
        }
}

// In the child, before fork() returns there (one thread). A lock held by a thread of the parent
// names that thread as its owner (the word of a priority-inheriting mutex holds the owner's thread
// ID), which no thread of the child is: locking it would abort inside the C library or wait for
// good.
inline void AutoCriticalSection::AfterForkInChild() {
    const pid_t forking = lock_list::g_forkingThread.load(std::memory_order_relaxed);
    for (lock_list::LockBlock *block = &lock_list::g_firstBlock; block != nullptr;
         block = block->next.load(std::memory_order_relaxed))
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *lock = place.load(std::memory_order_relaxed);
            if (lock == nullptr || !lock->created_)
                continue;
            const pid_t owner = static_cast<pid_t>(
                __atomic_load_n(&lock->mutex_.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK);
            if (owner == 0)
                continue;
            lock->created_ = lock_list::InitLockMutex(&lock->mutex_);
            if (lock->created_ && owner == forking)
                pthread_mutex_lock(&lock->mutex_);
        }
}

} // namespace ZEM
