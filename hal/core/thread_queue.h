// ThreadQueue: runs functors of caller threads one at a time, first come first served.
#pragma once

#include <cstdint>
#include <list>

#include "auto_critical_section.h"

namespace KELT_HAL {

class iSerializedFunctor;
struct ThreadQueueWaiter;

// Serialises blocking waits of several caller threads on one resource: each caller runs its
// functor on its own thread once every earlier caller of the same queue has finished. Each
// waiter waits on its own priority-inheriting mutex and condition, and only the finishing caller
// wakes the next one, so callers are served strictly in arrival order.
// Thread-safe; the queue must outlive every QueueThread call on it. Non-copyable. In a child
// made by fork() the callers of the parent's threads are not waited for.
class ThreadQueue {
public:
    ThreadQueue();
    ~ThreadQueue();

    ThreadQueue(const ThreadQueue &) = delete;
    ThreadQueue &operator=(const ThreadQueue &) = delete;

    // Runs functor->ProcessIt(context, a, b) on the calling thread in its turn. timeoutMs:
    // 0 fails at once with "ThreadQueue::QueueThread: Queue is not empty" when anybody is
    // queued; 0xFFFFFFFF waits without limit; other values bound the wait for the turn
    // ("ThreadQueue::QueueThread: pthread_cond_timedwait (Timeout) with (110)"). Every failure,
    // one of ProcessIt included, is thrown as std::runtime_error with the original what() (the
    // exception's type and code are not kept) after the caller left the queue and passed the
    // turn on. Null functor: "ThreadQueue: Invalid Functor handle!".
    void QueueThread(iSerializedFunctor *functor, void *context, uint64_t a, uint64_t b,
                     uint32_t timeoutMs);

private:
    void ForgetParentsCallers();

    std::list<ThreadQueueWaiter *> *waiters_; // guarded by lock_; front = newest, back = oldest
    AutoCriticalSection lock_;
    unsigned forkGeneration_; // DLL_Kelt_MainInit::ForkGeneration() of waiters_'s callers
};

} // namespace KELT_HAL
