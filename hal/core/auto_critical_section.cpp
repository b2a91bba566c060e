// AutoCriticalSection: a process-local, priority-inheriting, non-recursive lock.
#include "auto_critical_section.h"

#include <stdexcept>

#include "kelt_error.h"

namespace KELT_HAL {

AutoCriticalSection::AutoCriticalSection() : created(false) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return;
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
        pthread_mutex_init(&mutex_, &attr) == 0)
        created = true;
    pthread_mutexattr_destroy(&attr);
}

AutoCriticalSection::~AutoCriticalSection() {
    if (created)
        pthread_mutex_destroy(&mutex_);
}

void AutoCriticalSection::Lock() {
    if (!created)
        throw std::runtime_error("AutoCriticalSection::Lock() failed to create _Mutex");
    if (const int e = pthread_mutex_lock(&mutex_))
        ThrowSTDException("AutoCriticalSection::Lock(): pthread_mutex_lock failed with", e);
}

void AutoCriticalSection::UnLock() {
    if (!created)
        throw std::runtime_error("AutoCriticalSection::UnLock() failed to create _Mutex");
    if (const int e = pthread_mutex_unlock(&mutex_))
        ThrowSTDException("AutoCriticalSection::UnLock(): pthread_mutex_unlock failed with", e);
}

} // namespace KELT_HAL
