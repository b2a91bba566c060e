// The camera library's lock: set-up, and the list of locks that a forked child makes usable.
#include "auto_critical_section.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace ZEM {

namespace {

bool InitLockMutex(pthread_mutex_t *mutex) {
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
LockBlock g_firstBlock;
std::atomic<pid_t> g_forkingThread{0}; // its ID in the parent, noted by the prepare handler

void NoteForkingThread() {
    g_forkingThread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
}

void RegisterForkHandlers() {
    pthread_atfork(NoteForkingThread, nullptr, AutoCriticalSection::AfterForkInChild);
}

} // namespace

AutoCriticalSection::AutoCriticalSection() noexcept {
    created_ = InitLockMutex(&mutex_);
    if (created_)
        Publish();
}

AutoCriticalSection::~AutoCriticalSection() {
    if (created_) {
        Withdraw();
        pthread_mutex_destroy(&mutex_);
    }
}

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
                delete added;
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

// In the child, before fork() returns there (one thread). A lock held by a thread of the parent
// names that thread as its owner (the word of a priority-inheriting mutex holds the owner's thread
// ID), which no thread of the child is: locking it would abort inside the C library or wait for
// good.
void AutoCriticalSection::AfterForkInChild() {
    const pid_t forking = g_forkingThread.load(std::memory_order_relaxed);
    for (LockBlock *block = &g_firstBlock; block != nullptr;
         block = block->next.load(std::memory_order_relaxed))
        for (std::atomic<AutoCriticalSection *> &place : block->places) {
            AutoCriticalSection *lock = place.load(std::memory_order_relaxed);
            if (lock == nullptr || !lock->created_)
                continue;
            const pid_t owner = static_cast<pid_t>(
                __atomic_load_n(&lock->mutex_.__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK);
            if (owner == 0)
                continue;
            lock->created_ = InitLockMutex(&lock->mutex_);
            if (lock->created_ && owner == forking)
                pthread_mutex_lock(&lock->mutex_);
        }
}

} // namespace ZEM
