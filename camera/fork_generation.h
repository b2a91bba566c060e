// Fork generations: lets the library's objects drop, in a forked child, the state of calls that
// the parent's other threads were making.
#pragma once

#include <atomic>
#include <pthread.h>

namespace ZEM {

namespace detail {
inline std::atomic<unsigned> forkGeneration{0};
// Serialises renewals. The child runs only the forking thread: a renewal that another thread of
// the parent was making is abandoned with it, and what it was renewing is renewed again.
inline pthread_mutex_t renewalMutex = PTHREAD_MUTEX_INITIALIZER;
inline void ForkedChild() noexcept {
    pthread_mutex_init(&renewalMutex, nullptr);
    forkGeneration.fetch_add(1, std::memory_order_release);
}
// Registered once, as the library loads (before any fork can copy it).
inline const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, ForkedChild);
} // namespace detail

// The number of forks between the library's load and this process: 0 in the process that loaded
// the library, one more in each child made by fork() than in its parent.
inline unsigned ForkGeneration() noexcept {
    return detail::forkGeneration.load(std::memory_order_acquire);
}

// Brings state that a parent's thread may have left half-done (a lock it held, a count of its
// calls in progress) back to a fresh state the first time an object is used in a forked child.
// generation is the object's own: the fork generation its state belongs to. When it is behind,
// renew runs, with no other thread of the process renewing anything, and generation is brought
// up to date after it. One atomic load when nothing is to be renewed.
template <class Renew> void RenewAfterFork(std::atomic<unsigned> &generation, Renew &&renew) {
    const unsigned current = ForkGeneration();
    if (generation.load(std::memory_order_acquire) == current)
        return;
    pthread_mutex_lock(&detail::renewalMutex);
    if (generation.load(std::memory_order_relaxed) != current) {
        renew();
        generation.store(current, std::memory_order_release);
    }
    pthread_mutex_unlock(&detail::renewalMutex);
}

} // namespace ZEM
