// The robust process-shared mutex of the sim's shared state files, and its scoped lock.
#pragma once

#include <pthread.h>

namespace keltsim {

// Initialises a process-shared, robust mutex in shared state (a holder that dies does not
// wedge the others).
void init_mutex(pthread_mutex_t *mutex);

// Holds a robust process-shared mutex (see init_mutex); a dead holder's lock is taken over, the
// data as it left it (each update is small and leaves every record either old or new). The one
// lock of the sim's shared state files.
class RobustLock {
public:
    explicit RobustLock(pthread_mutex_t *mutex);
    ~RobustLock();
    RobustLock(const RobustLock &) = delete;
    RobustLock &operator=(const RobustLock &) = delete;
    // Lets go for a wait and takes the lock again.
    void unlock();
    void relock();

private:
    pthread_mutex_t *mutex_;
    bool held_ = false;
};

} // namespace keltsim
