// The camera library's lock: a process-local priority-inheritance mutex with TryLock.
#pragma once

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <stdexcept>

#include "fork_generation.h"
#include "os_error.h"

namespace ZEM {

// A process-local, non-recursive mutex with the priority-inheritance
// protocol. Every lock of the camera library is one of these. It also meets
// the standard Lockable requirements, so std::lock_guard and std::unique_lock
// work with it.
//
// Thread-safe. A lock whose construction failed stays unusable: every Lock,
// TryLock and UnLock on it throws. In a child made by fork() the lock starts
// free, also when another thread of the parent held it at the fork: that
// thread does not run in the child and would never release it.
class AutoCriticalSection {
public:
    AutoCriticalSection() noexcept : created_(Initialise()), generation_(ForkGeneration()) {}

    ~AutoCriticalSection() {
        if (created_)
            pthread_mutex_destroy(&mutex_);
    }

    AutoCriticalSection(const AutoCriticalSection &) = delete;
    AutoCriticalSection &operator=(const AutoCriticalSection &) = delete;

    // Blocks until the calling thread holds the lock.
    void Lock() {
        RenewInForkedChild();
        if (!created_)
            throw std::runtime_error("AutoCriticalSection::Lock() failed to create _Mutex");
        const int result = pthread_mutex_lock(&mutex_);
        if (result != 0)
            ThrowWithErrorNumber("AutoCriticalSection::Lock(): pthread_mutex_lock failed!", result);
    }

    // Takes the lock when it is free; returns false when another thread holds it.
    [[nodiscard]] bool TryLock() {
        RenewInForkedChild();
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
    // Initialises the mutex; false when a step failed.
    bool Initialise() noexcept {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0)
            return false;
        const bool done = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                          pthread_mutex_init(&mutex_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        return done;
    }

    // The first Lock or TryLock in a forked child initialises the mutex anew: the copy may be
    // held by a thread of the parent. Unlock leaves it as it is.
    void RenewInForkedChild() noexcept {
        RenewAfterFork(generation_, [this] {
            if (created_)
                created_ = Initialise();
        });
    }

    bool created_ = false;
    pthread_mutex_t mutex_;
    std::atomic<unsigned> generation_; // the fork generation the mutex belongs to
};

} // namespace ZEM
