// ThreadQueue: runs functors of caller threads one at a time, first come first served.
#include "thread_queue.h"

#include <pthread.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "dll_kelt_main_init.h"
#include "iserialized_functor.h"
#include "kelt_error.h"
#include "timing.h"

namespace KELT_HAL {

namespace {
constexpr uint32_t kWaitWithoutLimit = 0xFFFFFFFF;
} // namespace

// One caller of QueueThread, on the caller's stack for the duration of the call. signalled is
// written only under the queue lock (and, once the waiter waits, also under its own mutex), so
// the passer may test it under the queue lock and the waiter under its own mutex.
struct ThreadQueueWaiter {
    pthread_t thread;
    bool syncCreated;
    pthread_mutex_t mutex; // priority-inheriting
    pthread_cond_t condition;
    bool signalled;
};

namespace {

// Sets up the waiter's own mutex and condition; false (nothing left behind) when a step fails.
bool CreateSync(ThreadQueueWaiter &waiter) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
              pthread_mutex_init(&waiter.mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return false;
    if (pthread_cond_init(&waiter.condition, nullptr) != 0) {
        pthread_mutex_destroy(&waiter.mutex);
        return false;
    }
    waiter.syncCreated = true;
    return true;
}

// Waits on the waiter's own condition until the turn has been passed to it.
void WaitForTurn(ThreadQueueWaiter &waiter, uint32_t timeoutMs) {
    const bool limited = timeoutMs != kWaitWithoutLimit;
    const timespec deadline = GetTargetTimeFormNow(limited ? timeoutMs : 0);
    const int locked = limited ? pthread_mutex_timedlock(&waiter.mutex, &deadline)
                               : pthread_mutex_lock(&waiter.mutex);
    if (locked != 0)
        ThrowSTDException("ThreadQueue::QueueThread: pthread_mutex_timedlock failed with", locked);
    while (!waiter.signalled) {
        const int result = limited
                               ? pthread_cond_timedwait(&waiter.condition, &waiter.mutex, &deadline)
                               : pthread_cond_wait(&waiter.condition, &waiter.mutex);
        if (result == 0 || waiter.signalled)
            continue;
        pthread_mutex_unlock(&waiter.mutex);
        if (result == ETIMEDOUT)
            ThrowSTDException("ThreadQueue::QueueThread: pthread_cond_timedwait (Timeout)",
                              ETIMEDOUT);
        ThrowSTDException("ThreadQueue::QueueThread: pthread_cond_timedwait failed with", result);
    }
    pthread_mutex_unlock(&waiter.mutex);
}

// Gives the turn to waiter; false when a step fails.
bool PassTurn(ThreadQueueWaiter &waiter) {
    if (pthread_mutex_lock(&waiter.mutex) != 0)
        return false;
    waiter.signalled = true;
    const bool signalled = pthread_cond_signal(&waiter.condition) == 0;
    const bool unlocked = pthread_mutex_unlock(&waiter.mutex) == 0;
    return signalled && unlocked;
}

} // namespace

ThreadQueue::ThreadQueue()
    : waiters_(new std::list<ThreadQueueWaiter *>()),
      forkGeneration_(DLL_Kelt_MainInit::ForkGeneration()) {}

// Under lock_. In a child made by fork() the queue lists its parent's callers, whose threads the
// child does not have: none of them would ever pass the turn on. They are dropped unread (their
// stacks are the parent's, reused in the child).
void ThreadQueue::ForgetParentsCallers() {
    const unsigned generation = DLL_Kelt_MainInit::ForkGeneration();
    if (forkGeneration_ == generation)
        return;
    waiters_->clear();
    forkGeneration_ = generation;
}

ThreadQueue::~ThreadQueue() { delete waiters_; }

void ThreadQueue::QueueThread(iSerializedFunctor *functor, void *context, uint64_t a, uint64_t b,
                              uint32_t timeoutMs) {
    std::string errorText = "ThreadQueue: failed!";
    if (!functor)
        throw std::runtime_error("ThreadQueue: Invalid Functor handle!");

    ThreadQueueWaiter waiter;
    waiter.thread = pthread_self();
    waiter.syncCreated = false;
    waiter.signalled = false;

    {
        AutoCriticalSectionLock lock(lock_);
        ForgetParentsCallers();
        if (waiters_->empty()) {
            waiter.signalled = true;
        } else if (timeoutMs == 0) {
            throw std::runtime_error("ThreadQueue::QueueThread: Queue is not empty");
        } else if (!CreateSync(waiter)) {
            // A waiter that cannot wait must not enter the queue: it would run alongside the
            // current caller, and whoever passes it the turn would lock an unset mutex.
            throw std::runtime_error(errorText);
        }
        try {
            waiters_->push_front(&waiter);
        } catch (...) {
            if (waiter.syncCreated) {
                pthread_cond_destroy(&waiter.condition);
                pthread_mutex_destroy(&waiter.mutex);
            }
            throw;
        }
    }

    bool failed = false;
    try {
        if (waiter.syncCreated)
            WaitForTurn(waiter, timeoutMs);
        functor->ProcessIt(context, a, b);
    } catch (const std::runtime_error &e) {
        errorText = e.what();
        failed = true;
    } catch (...) {
        failed = true;
    }

    {
        AutoCriticalSectionLock lock(lock_);
        ForgetParentsCallers();
        waiters_->remove(&waiter);
        if (waiter.syncCreated) {
            if (pthread_cond_destroy(&waiter.condition) != 0)
                failed = true;
            if (pthread_mutex_destroy(&waiter.mutex) != 0)
                failed = true;
        }
        if (!waiters_->empty()) {
            ThreadQueueWaiter *oldest = waiters_->back();
            if (!oldest->signalled && !PassTurn(*oldest))
                failed = true;
        }
    }
    if (failed)
        throw std::runtime_error(errorText);
}

} // namespace KELT_HAL
