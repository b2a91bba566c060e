// SemaphoreHandle: a named or unnamed POSIX semaphore with initial value 1.
#include "semaphore_handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "kelt_error.h"
#include "timing.h"

namespace KELT_HAL {

namespace {

// Opens tried while other processes create and unlink the semaphore between this one's two
// opens.
constexpr int kSemaphoreOpenAttempts = 8;

// How long an open waits for the creator of a semaphore it may not open yet to give it its mode.
constexpr uint32_t kCreatorModeWaitMs = 1000;
constexpr uint32_t kCreatorModePollMs = 1;

// Where the C library keeps the named semaphore "/" + name.
std::string SemaphoreFile(const char *name) { return std::string("/dev/shm/sem.") + name; }

} // namespace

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
        const std::string semaphoreName = "/" + std::string(name);
        sem_t *semaphore = SEM_FAILED;
        bool created = false;
        uint32_t error = 0;
        const uint64_t start = NUV_TimerCount();
        // The exclusive creation tells whether this process made the semaphore. Another
        // process's can appear between the two opens, and go (unlinked) between them as well.
        for (int attempt = 0; attempt < kSemaphoreOpenAttempts;) {
            semaphore = sem_open(semaphoreName.c_str(), O_CREAT | O_EXCL, 0666, 1);
            error = static_cast<uint32_t>(errno);
            created = semaphore != SEM_FAILED;
            if (created || error != EEXIST)
                break;
            semaphore = sem_open(semaphoreName.c_str(), 0);
            error = static_cast<uint32_t>(errno);
            if (semaphore != SEM_FAILED)
                break;
            // Made by a process of another user that has not given it its mode yet: it does so
            // right after making it.
            if (error == EACCES && NUV_TimerGetTime(start) < kCreatorModeWaitMs * 1000.0) {
                Wait_ms(kCreatorModePollMs);
                continue;
            }
            if (error != ENOENT)
                break;
            ++attempt;
        }
        if (semaphore == SEM_FAILED) {
            delete handle;
            ThrowSTDExceptionWithLastError(
                ("AtomicCreateSemaphore():" + description + "sem_open() failed with").c_str(),
                &error);
        }
        // Every user of the controller shares this semaphore, whatever the creator's umask. The
        // umask itself is never changed: it belongs to every thread of the process, and a file
        // another thread created meanwhile would get this mode too.
        if (created && chmod(SemaphoreFile(name).c_str(), 0666) != 0) {
            error = static_cast<uint32_t>(errno);
            sem_close(semaphore);
            delete handle;
            ThrowSTDExceptionWithLastError(
                ("AtomicCreateSemaphore():" + description + "chmod() failed with").c_str(), &error);
        }
        // A creator killed before it gave the semaphore its mode left it closed to other users:
        // the first process that may set the mode (the creator's user, or root) sets it.
        struct stat status;
        if (!created && stat(SemaphoreFile(name).c_str(), &status) == 0 &&
            (status.st_mode & 0777) != 0666)
            (void)chmod(SemaphoreFile(name).c_str(), 0666); // refused to other users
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
