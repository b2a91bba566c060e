// SemaphoreHandle: a named or unnamed POSIX semaphore with initial value 1.
#pragma once

#include <semaphore.h>

namespace KELT_HAL {

// Thread-safety: creating and freeing are reentrant (the process's umask is never changed).
// Waiting on and posting the semaphore in use are thread-safe.
struct SemaphoreHandle {
    bool named;
    sem_t storage;    // the unnamed semaphore
    sem_t *semaphore; // the one in use: from sem_open, or &storage
};

// Opens the named semaphore "/" + name, or sets up an unnamed process-local one when name is
// null; initial value 1. A named semaphore this process creates (exclusively) then gets mode
// 0666 through chmod of its file "/dev/shm/sem.<name>", whatever the umask; one found with
// another mode (its creator was killed before the chmod) gets it too where this process may set
// it. A semaphore this process may not open yet (another user's creator has not set the mode)
// is waited for, up to one second. context is put into
// the error texts: "AtomicCreateSemaphore(): '<context> Name: "<name>" 'sem_open() failed with"
// (through ThrowSTDExceptionWithLastError), "... chmod() failed with" or "... sem_init() failed
// with". The named semaphore is never unlinked. Give the handle back with AtomicFreeSemaphore.
SemaphoreHandle *AtomicCreateSemaphore(const char *name, const char *context);

// Closes a named semaphore or destroys an unnamed one and frees the handle. Null: nothing.
void AtomicFreeSemaphore(SemaphoreHandle *handle);

} // namespace KELT_HAL
