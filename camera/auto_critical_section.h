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
// TryLock and UnLock on it throws.
class AutoCriticalSection {
public:
    AutoCriticalSection() noexcept {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0)
            return;
        if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
            pthread_mutex_init(&mutex_, &attributes) == 0)
            created_ = true;
        pthread_mutexattr_destroy(&attributes);
    }

    ~AutoCriticalSection() {
        if (created_)
            pthread_mutex_destroy(&mutex_);
    }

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

private:
    bool created_ = false;
    pthread_mutex_t mutex_;
};

} // namespace ZEM
