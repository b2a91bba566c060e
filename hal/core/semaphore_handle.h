// SemaphoreHandle: a named or unnamed POSIX semaphore with initial value 1.
#pragma once

#include <semaphore.h>

namespace KELT_HAL {

// Thread-safety: creating and freeing are reentrant (the named form changes the process's umask
// for the moment of the creation, which is done while the library loads). Waiting on and posting
// the semaphore in use are thread-safe.
struct SemaphoreHandle {
    bool named;
    sem_t storage;    // the unnamed semaphore
    sem_t *semaphore; // the one in use: from sem_open, or &storage
};

// Opens (creating when absent, mode 0666 under umask 0111) the named semaphore "/" + name, or
// sets up an unnamed process-local one when name is null; initial value 1. context is put into
// the error texts: "AtomicCreateSemaphore(): '<context> Name: "<name>" 'sem_open() failed with"
// (through ThrowSTDExceptionWithLastError), or "... sem_init() failed with". The named semaphore
// is never unlinked. Give the handle back with AtomicFreeSemaphore.
SemaphoreHandle *AtomicCreateSemaphore(const char *name, const char *context);

// Closes a named semaphore or destroys an unnamed one and frees the handle. Null: nothing.
void AtomicFreeSemaphore(SemaphoreHandle *handle);

} // namespace KELT_HAL
