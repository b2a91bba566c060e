// SemaphoreHandle: a named or unnamed POSIX semaphore with initial value 1.
#include "semaphore_handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "kelt_error.h"

namespace KELT_HAL {

SemaphoreHandle *AtomicCreateSemaphore(const char *name, const char *context) {
    std::string description = " ' ";
    description += context ? context : "";
    if (name) {
        description += " Name: \"";
        description += name;
        description += "\"";
    }
    description += " '";

    SemaphoreHandle *handle = new (std::nothrow) SemaphoreHandle();
    if (!handle)
        throw std::runtime_error("AtomicCreateSemaphore():" + description + "malloc() failed");

    if (name) {
        // Every user of the controller shares this semaphore, whatever its umask.
        const mode_t oldMask = umask(0111);
        sem_t *semaphore = sem_open(("/" + std::string(name)).c_str(), O_CREAT, 0666, 1);
        const uint32_t error = static_cast<uint32_t>(errno);
        umask(oldMask);
        if (semaphore == SEM_FAILED) {
            delete handle;
            ThrowSTDExceptionWithLastError(
                ("AtomicCreateSemaphore():" + description + "sem_open() failed with").c_str(),
                &error);
        }
        handle->named = true;
        handle->semaphore = semaphore;
    } else {
        if (sem_init(&handle->storage, 0, 1) != 0) {
            const uint32_t error = static_cast<uint32_t>(errno);
            delete handle;
            ThrowSTDExceptionWithLastError(
                ("AtomicCreateSemaphore():" + description + "sem_init() failed with").c_str(),
                &error);
        }
        handle->named = false;
        handle->semaphore = &handle->storage;
    }
    return handle;
}

void AtomicFreeSemaphore(SemaphoreHandle *handle) {
    if (!handle)
        return;
    if (handle->named)
        sem_close(handle->semaphore);
    else
        sem_destroy(&handle->storage);
    delete handle;
}

} // namespace KELT_HAL
