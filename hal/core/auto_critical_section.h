// AutoCriticalSection: a process-local, priority-inheriting, non-recursive lock.
#pragma once

#include <pthread.h>

namespace KELT_HAL {

// A process-local mutex with PTHREAD_PRIO_INHERIT, so that a high-priority thread waiting for it
// lifts the priority of the holder. Not recursive: a thread must not lock it twice.
// Thread-safe. Non-copyable.
//
// A child made by fork() can use every lock it inherited, whatever the parent's threads held at
// the fork: the library's fork handler sets up anew each lock that a thread of the parent held
// (see AfterForkInChild). The state behind it is as the parent's thread left it.
class AutoCriticalSection {
public:
    // Sets up the mutex; never throws. When a set-up step fails, every Lock and UnLock throws.
    AutoCriticalSection();
    ~AutoCriticalSection();

    AutoCriticalSection(const AutoCriticalSection &) = delete;
    AutoCriticalSection &operator=(const AutoCriticalSection &) = delete;

    // Throw std::runtime_error "AutoCriticalSection::Lock() failed to create _Mutex" (set-up
    // failed) or "AutoCriticalSection::Lock(): pthread_mutex_lock failed with with (<e>)"; the
    // same for UnLock with its own names.
    void Lock();
    void UnLock();
    // The standard Lockable names, for std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() { UnLock(); }

    // The child's fork handler (registered with the first lock).
    static void AfterForkInChild();

private:
    void Publish();
    void Withdraw();

    bool created;
    pthread_mutex_t mutex_;
};

// Holds an AutoCriticalSection for the lifetime of a scope.
class AutoCriticalSectionLock {
public:
    explicit AutoCriticalSectionLock(AutoCriticalSection &section) : section_(section) {
        section_.Lock();
    }
    ~AutoCriticalSectionLock() {
        try {
            section_.UnLock();
        } catch (...) {
            // An unlock of a lock we hold cannot fail; nothing useful to do in a destructor.
        }
    }
    AutoCriticalSectionLock(const AutoCriticalSectionLock &) = delete;
    AutoCriticalSectionLock &operator=(const AutoCriticalSectionLock &) = delete;

private:
    AutoCriticalSection &section_;
};

} // namespace KELT_HAL
