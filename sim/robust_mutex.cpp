// The robust process-shared mutex of the sim's shared state files, and its scoped lock.
#include "robust_mutex.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keltsim {

void init_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

RobustLock::RobustLock(pthread_mutex_t *mutex) : mutex_(mutex) { relock(); }

RobustLock::~RobustLock() { unlock(); }

void RobustLock::unlock() {
    if (held_)
        pthread_mutex_unlock(mutex_);
    held_ = false;
}

void RobustLock::relock() {
    if (held_)
        return;
    int rc = pthread_mutex_lock(mutex_);
    if (rc == EOWNERDEAD) {
        // A process died inside the sim; its tables stay as it left them.
        pthread_mutex_consistent(mutex_);
    } else if (rc != 0) {
        std::fprintf(stderr, "keltsim: machine lock failed: %s\n", std::strerror(rc));
        std::abort();
    }
    held_ = true;
}

} // namespace keltsim
