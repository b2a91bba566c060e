// The camera library's lock: a process-local priority-inheritance mutex with TryLock.
#pragma once

#include <cerrno>
#include <pthread.h>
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

} // namespace ZEM
