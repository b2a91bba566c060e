// The C library entry points the virtual driver takes over; everything else goes to the next one.
//
// This file includes no header that declares these functions, so their definitions here need
// not repeat each C library version's exception specifications; struct arguments are passed on
// as opaque pointers.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "keltsim.h"

namespace {

using namespace keltsim::front;

// The next definitions, resolved once. Plain data: the interposed functions may run before the
// program's C++ globals are constructed.
struct RealFunctions {
    // Each pointer is the next definition of the name found by dlsym, or null when the C library
    // lacks it; every caller tests it with missing first. Struct arguments are typed void *.
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    // The fortified open entry points take no mode argument.
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*openat_2)(int, const char *, int);
    int (*openat64_2)(int, const char *, int);
    int (*close)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*read_chk)(int, void *, size_t, size_t);
    ssize_t (*write)(int, const void *, size_t);
    int (*ioctl)(int, unsigned long, ...);
    void *(*opendir)(const char *);
    int (*scandir)(const char *, void *, void *, void *);
    int (*scandir64)(const char *, void *, void *, void *);
    int (*stat)(const char *, void *);
    int (*stat64)(const char *, void *);
    int (*lstat)(const char *, void *);
    int (*lstat64)(const char *, void *);
    int (*fstatat)(int, const char *, void *, int);
    int (*fstatat64)(int, const char *, void *, int);
    // The versioned stat entry points of older C libraries, with the version as their first
    // argument.
    int (*xstat)(int, const char *, void *);
    int (*xstat64)(int, const char *, void *);
    int (*lxstat)(int, const char *, void *);
    int (*lxstat64)(int, const char *, void *);
    int (*fxstatat)(int, int, const char *, void *, int);
    int (*fxstatat64)(int, int, const char *, void *, int);
    int (*statx)(int, const char *, int, unsigned, void *);
    int (*access)(const char *, int);
    int (*faccessat)(int, const char *, int, int);
    int (*chmod)(const char *, mode_t);
    int (*fchmodat)(int, const char *, mode_t, int);
    int (*shm_open)(const char *, int, mode_t);
    int (*shm_unlink)(const char *);
    void *(*sem_open)(const char *, int, ...);
    int (*sem_unlink)(const char *);
    int (*sem_wait)(void *);
    int (*sem_timedwait)(void *, const void *);
    int (*sem_clockwait)(void *, int, const void *);
    int (*sem_trywait)(void *);
};

// As a zero-initialized global, every pointer is null until resolve_all has run.
RealFunctions g_real;
// pthread_once runs resolve_all exactly once, even when several threads make their first
// interposed call at the same time.
pthread_once_t g_real_once = PTHREAD_ONCE_INIT;

template <typename T> void resolve(T &slot, const char *name) {
    // RTLD_NEXT skips this library in the search order, so a slot never points back at the
    // wrappers here and a call through it cannot recurse.
    slot = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void resolve_all() {
    resolve(g_real.open, "open");
    resolve(g_real.open64, "open64");
    resolve(g_real.open_2, "__open_2");
    resolve(g_real.open64_2, "__open64_2");
    resolve(g_real.openat, "openat");
    resolve(g_real.openat64, "openat64");
    resolve(g_real.openat_2, "__openat_2");
    resolve(g_real.openat64_2, "__openat64_2");
    resolve(g_real.close, "close");
    resolve(g_real.dup2, "dup2");
    resolve(g_real.dup3, "dup3");
    resolve(g_real.read, "read");
    resolve(g_real.read_chk, "__read_chk");
    resolve(g_real.write, "write");
    resolve(g_real.ioctl, "ioctl");
    resolve(g_real.opendir, "opendir");
    resolve(g_real.scandir, "scandir");
    resolve(g_real.scandir64, "scandir64");
    resolve(g_real.stat, "stat");
    resolve(g_real.stat64, "stat64");
    resolve(g_real.lstat, "lstat");
    resolve(g_real.lstat64, "lstat64");
    resolve(g_real.fstatat, "fstatat");
    resolve(g_real.fstatat64, "fstatat64");
    resolve(g_real.xstat, "__xstat");
    resolve(g_real.xstat64, "__xstat64");
    resolve(g_real.lxstat, "__lxstat");
    resolve(g_real.lxstat64, "__lxstat64");
    resolve(g_real.fxstatat, "__fxstatat");
    resolve(g_real.fxstatat64, "__fxstatat64");
    resolve(g_real.statx, "statx");
    resolve(g_real.access, "access");
    resolve(g_real.faccessat, "faccessat");
    resolve(g_real.chmod, "chmod");
    resolve(g_real.fchmodat, "fchmodat");
    resolve(g_real.shm_open, "shm_open");
    resolve(g_real.shm_unlink, "shm_unlink");
    resolve(g_real.sem_open, "sem_open");
    resolve(g_real.sem_unlink, "sem_unlink");
    resolve(g_real.sem_wait, "sem_wait");
    resolve(g_real.sem_timedwait, "sem_timedwait");
    resolve(g_real.sem_clockwait, "sem_clockwait");
    resolve(g_real.sem_trywait, "sem_trywait");
}

// Resolution is lazy, on the first call, so it works even when that call comes before the
// program's constructors.
const RealFunctions &real() {
    pthread_once(&g_real_once, resolve_all);
    return g_real;
}

// A C library without the function: behave as the missing system call would.
template <typename F> bool missing(F fn) {
    // The caller returns its failure value; errno reads ENOSYS, as a call to an absent system call
    // would leave it.
    if (fn != nullptr)
        return false;
    errno = ENOSYS;
    return true;
}

// A registry request while the process has no machine.
template <typename T> T no_machine(T failed) {
    // Sets errno to EIO and returns failed for the caller to return.
    errno = EIO;
    return failed;
}

// The semaphores sem_open returned for the registry name in this process (the C library hands out
// one mapping per name and process). Plain data, accessed atomically.
constexpr int kRegistrySemaphores = 8;
// Eight slots, zero at start and filled once each. Once they are all taken, new semaphores are not
// remembered and waits on them meet no breakpoint.
void *g_registry_semaphores[kRegistrySemaphores];

void remember_registry_semaphore(void *sem) {
    for (void *&slot : g_registry_semaphores) {
        void *seen = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        if (seen == sem)
            return;
        // The compare-exchange keeps two threads from claiming the same empty slot. When it loses,
        // expected holds the winner's value: if that is sem, the work is done; otherwise the loop
        // goes on to the next slot.
        void *expected = nullptr;
        if (seen == nullptr && __atomic_compare_exchange_n(&slot, &expected, sem, false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
        if (expected == sem)
            return;
    }
}

bool is_registry_semaphore(void *sem) {
    for (void *&slot : g_registry_semaphores)
        if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) == sem)
            return true;
    return false;
}

// A wait on a semaphore that ended with rc: a successful one on the registry semaphore may meet a
// breakpoint.
int after_semaphore_wait(void *sem, int rc) {
    // Only a successful wait on a remembered semaphore triggers the breakpoint. errno is saved and
    // restored around it, so the breakpoint leaves errno as the wait set it.
    if (rc == 0 && sem != nullptr && is_registry_semaphore(sem)) {
        const int err = errno;
        registry_breakpoint(static_cast<int>(keltsim::BreakAt::SemaphoreTaken));
        errno = err;
    }
    return rc;
}

// This is the fallback open_at receives for paths it does not take over; mode is passed on
// unchanged.
int real_openat(int dirfd, const char *path, int flags, mode_t mode) {
    if (missing(real().openat))
        return -1;
    return real().openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
    // The mode travels as an int through the variadic arguments. It is read only when the flags
    // require one, since otherwise the caller never passed it.
    return open_needs_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The path to use for a path-only call (stat family, access, opendir).
#define KELTSIM_MAP(dirfd, path)                                                                   \
    char mapped_[PATH_MAX];                                                                        \
    const char *use_ = map_path(dirfd, path, mapped_, sizeof mapped_)

} // namespace

extern "C" {

// Every open variant goes through open_at; the plain forms use the current directory as dirfd, as
// open itself does.
int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(at_fdcwd(), path, flags, mode, real_openat);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(at_fdcwd(), path, flags, mode, real_openat);
}

// Fortified callers pass no mode, so 0 is used.
int __open_2(const char *path, int flags) {
    return open_at(at_fdcwd(), path, flags, 0, real_openat);
}

int __open64_2(const char *path, int flags) {
    return open_at(at_fdcwd(), path, flags, 0, real_openat);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(dirfd, path, flags, mode, real_openat);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(dirfd, path, flags, mode, real_openat);
}

int __openat_2(int dirfd, const char *path, int flags) {
    return open_at(dirfd, path, flags, 0, real_openat);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return open_at(dirfd, path, flags, 0, real_openat);
}

int close(int fd) {
    // Device descriptors are closed by the driver, which gets the real close to use.
    if (is_device(fd))
        return close_device(fd, real().close);
    if (missing(real().close))
        return -1;
    return real().close(fd);
}

// Replacing a device descriptor by another file closes the device descriptor.
int dup2(int oldfd, int newfd) {
    if (missing(real().dup2))
        return -1;
    // Since dup2 replaces newfd, the driver forgets it as a device; dup2 onto the same descriptor
    // changes nothing, so that case keeps the device.
    if (oldfd != newfd && is_device(newfd))
        forget_device(newfd);
    return real().dup2(oldfd, newfd);
}

int dup3(int oldfd, int newfd, int flags) {
    if (missing(real().dup3))
        return -1;
    // Same rule as dup2.
    if (oldfd != newfd && is_device(newfd))
        forget_device(newfd);
    return real().dup3(oldfd, newfd, flags);
}

ssize_t read(int fd, void *buf, size_t count) {
    if (is_device(fd))
        return read_device(fd, buf, count);
    if (missing(real().read))
        return -1;
    return real().read(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    // Does the fortified read's check that count fits the buffer and aborts when it does not. It
    // then calls the read above, so device descriptors are still handled.
    if (count > buflen) {
        std::fprintf(stderr, "*** buffer overflow detected ***: read\n");
        std::abort();
    }
    return read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count) {
    if (is_device(fd))
        return write_device(fd, buf, count);
    if (missing(real().write))
        return -1;
    return real().write(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Exactly one pointer-sized argument is taken and passed on, whether the descriptor is a
    // device or not.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_device(fd))
        return ioctl_device(fd, request, arg);
    if (missing(real().ioctl))
        return -1;
    return real().ioctl(fd, request, arg);
}

void *opendir(const char *path) {
    // listing_fault returns an errno value to inject, or 0; an injected fault fails before any
    // path mapping.
    if (const int err = listing_fault(path)) {
        errno = err;
        return nullptr;
    }
    // use_ is the path map_path gives for path, with mapped_ as the PATH_MAX buffer it may write
    // into.
    KELTSIM_MAP(at_fdcwd(), path);
    if (missing(real().opendir))
        return nullptr;
    return real().opendir(use_);
}

int scandir(const char *path, void *list, void *filter, void *compare) {
    if (const int err = listing_fault(path)) {
        errno = err;
        return -1;
    }
    KELTSIM_MAP(at_fdcwd(), path);
    if (missing(real().scandir))
        return -1;
    return real().scandir(use_, list, filter, compare);
}

int scandir64(const char *path, void *list, void *filter, void *compare) {
    if (const int err = listing_fault(path)) {
        errno = err;
        return -1;
    }
    KELTSIM_MAP(at_fdcwd(), path);
    if (missing(real().scandir64))
        return -1;
    return real().scandir64(use_, list, filter, compare);
}

// Maps the path relative to the current directory, fails with ENOSYS when the C library lacks fn,
// and otherwise returns fn's result. It ends in a return, so it must be the whole function body.
#define KELTSIM_PATH_CALL(fn, ...)                                                                 \
    KELTSIM_MAP(at_fdcwd(), path);                                                                 \
    if (missing(real().fn))                                                                        \
        return -1;                                                                                 \
    return real().fn(__VA_ARGS__)

int stat(const char *path, void *buf) { KELTSIM_PATH_CALL(stat, use_, buf); }
int stat64(const char *path, void *buf) { KELTSIM_PATH_CALL(stat64, use_, buf); }
int lstat(const char *path, void *buf) { KELTSIM_PATH_CALL(lstat, use_, buf); }
int lstat64(const char *path, void *buf) { KELTSIM_PATH_CALL(lstat64, use_, buf); }
// The version argument goes through unchanged, ahead of the mapped path.
int __xstat(int ver, const char *path, void *buf) { KELTSIM_PATH_CALL(xstat, ver, use_, buf); }
int __xstat64(int ver, const char *path, void *buf) { KELTSIM_PATH_CALL(xstat64, ver, use_, buf); }
int __lxstat(int ver, const char *path, void *buf) { KELTSIM_PATH_CALL(lxstat, ver, use_, buf); }
int __lxstat64(int ver, const char *path, void *buf) {
    KELTSIM_PATH_CALL(lxstat64, ver, use_, buf);
}
int access(const char *path, int mode) { KELTSIM_PATH_CALL(access, use_, mode); }

#undef KELTSIM_PATH_CALL

int fstatat(int dirfd, const char *path, void *buf, int flags) {
    // The same dirfd is given to map_path and to the real call, so both resolve a relative path
    // from the same directory.
    KELTSIM_MAP(dirfd, path);
    if (missing(real().fstatat))
        return -1;
    return real().fstatat(dirfd, use_, buf, flags);
}

int fstatat64(int dirfd, const char *path, void *buf, int flags) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().fstatat64))
        return -1;
    return real().fstatat64(dirfd, use_, buf, flags);
}

int __fxstatat(int ver, int dirfd, const char *path, void *buf, int flags) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().fxstatat))
        return -1;
    return real().fxstatat(ver, dirfd, use_, buf, flags);
}

int __fxstatat64(int ver, int dirfd, const char *path, void *buf, int flags) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().fxstatat64))
        return -1;
    return real().fxstatat64(ver, dirfd, use_, buf, flags);
}

int statx(int dirfd, const char *path, int flags, unsigned mask, void *buf) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().statx))
        return -1;
    return real().statx(dirfd, use_, flags, mask, buf);
}

int faccessat(int dirfd, const char *path, int mode, int flags) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().faccessat))
        return -1;
    return real().faccessat(dirfd, use_, mode, flags);
}

int chmod(const char *path, mode_t mode) {
    KELTSIM_MAP(at_fdcwd(), path);
    if (missing(real().chmod))
        return -1;
    return real().chmod(use_, mode);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
    KELTSIM_MAP(dirfd, path);
    if (missing(real().fchmodat))
        return -1;
    return real().fchmodat(dirfd, use_, mode, flags);
}

int shm_open(const char *name, int flags, mode_t mode) {
    char buf[256];
    // registry_name gives the name to use. A null result means the process has no machine. When it
    // returns name itself, the name is not a registry one and the call goes through with no
    // logging or breakpoints.
    const char *use = registry_name(name, buf, sizeof buf);
    if (use == nullptr)
        return no_machine<int>(-1);
    if (missing(real().shm_open))
        return -1;
    // This breakpoint fires before the real call, so the process can be stopped before the object
    // is opened.
    if (use != name)
        registry_breakpoint(static_cast<int>(keltsim::BreakAt::ShmOpen));
    int rc = real().shm_open(use, flags, mode);
    if (use != name) {
        // errno is saved because logging and breakpoints may change it. On failure it is restored
        // to the call's error; on success the current value stays.
        int err = rc < 0 ? errno : 0;
        log_registry(static_cast<int>(keltsim::Op::ShmOpen), name, use, flags, mode, rc, err);
        // An exclusive creation meets ShmCreated and then ShmOpened; any other successful open
        // meets only ShmOpened.
        if (rc >= 0 && is_exclusive_creation(flags))
            registry_breakpoint(static_cast<int>(keltsim::BreakAt::ShmCreated));
        if (rc >= 0)
            registry_breakpoint(static_cast<int>(keltsim::BreakAt::ShmOpened));
        errno = err != 0 ? err : errno;
    }
    return rc;
}

// Declared here because no header that declares syscall is included.
long syscall(long number, ...);

// A mapping of a descriptor may meet a breakpoint (of the registry object's mappings), on entering
// the call and once it has succeeded. The system call is made directly, and nothing instrumented
// runs unless a breakpoint is set: a sanitizer's runtime maps memory with mmap while it sets
// itself up.
KELTSIM_UNINSTRUMENTED void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                                  off_t offset) {
    // Only descriptor mappings are considered; anonymous ones (fd < 0) skip both breakpoints. The
    // armed check comes first, so with no breakpoint set nothing further runs.
    if (fd >= 0 && registry_breakpoint_armed(static_cast<int>(keltsim::BreakAt::RegistryMapping)))
        registry_descriptor_breakpoint(static_cast<int>(keltsim::BreakAt::RegistryMapping), fd);
    void *mapped =
        reinterpret_cast<void *>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
    // A failed mapping returns (void *)-1, as mmap does, and does not meet the RegistryMapped
    // breakpoint.
    if (mapped != reinterpret_cast<void *>(-1) && fd >= 0 &&
        registry_breakpoint_armed(static_cast<int>(keltsim::BreakAt::RegistryMapped)))
        registry_descriptor_breakpoint(static_cast<int>(keltsim::BreakAt::RegistryMapped), fd);
    return mapped;
}

KELTSIM_UNINSTRUMENTED void *mmap64(void *addr, size_t length, int prot, int flags, int fd,
                                    off_t offset) {
    // Forwards to the mmap above, so both names meet the same breakpoints.
    return mmap(addr, length, prot, flags, fd, offset);
}

int shm_unlink(const char *name) {
    char buf[256];
    const char *use = registry_name(name, buf, sizeof buf);
    if (use == nullptr)
        return no_machine<int>(-1);
    if (missing(real().shm_unlink))
        return -1;
    // The unlink is logged like shm_open but meets no breakpoint.
    int rc = real().shm_unlink(use);
    if (use != name) {
        int err = rc < 0 ? errno : 0;
        log_registry(static_cast<int>(keltsim::Op::ShmUnlink), name, use, 0, 0, rc, err);
        errno = err != 0 ? err : errno;
    }
    return rc;
}

void *sem_open(const char *name, int flags, ...) {
    mode_t mode = 0;
    unsigned value = 0;
    // The mode and the initial value are read only when the flags call for them, mode first, as
    // sem_open takes them.
    if (open_needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        value = va_arg(ap, unsigned);
        va_end(ap);
    }
    char buf[256];
    const char *use = registry_name(name, buf, sizeof buf);
    if (use == nullptr)
        return no_machine<void *>(nullptr);
    if (missing(real().sem_open))
        return nullptr;
    // All four arguments are always passed on; when the flags did not call for them, mode and
    // value are 0.
    void *sem = real().sem_open(use, flags, mode, value);
    // Only semaphores opened under a registry name are remembered, so only waits on those meet the
    // SemaphoreTaken breakpoint.
    if (use != name && sem != nullptr)
        remember_registry_semaphore(sem);
    if (use != name) {
        // SEM_FAILED is ((sem_t*) 0).
        int err = sem == nullptr ? errno : 0;
        log_registry(static_cast<int>(keltsim::Op::SemOpen), name, use, flags, mode,
                     sem == nullptr ? -1 : 0, err);
        if (sem != nullptr && is_exclusive_creation(flags))
            registry_breakpoint(static_cast<int>(keltsim::BreakAt::SemaphoreCreated));
        errno = err != 0 ? err : errno;
    }
    return sem;
}

int sem_unlink(const char *name) {
    char buf[256];
    const char *use = registry_name(name, buf, sizeof buf);
    if (use == nullptr)
        return no_machine<int>(-1);
    if (missing(real().sem_unlink))
        return -1;
    int rc = real().sem_unlink(use);
    if (use != name) {
        int err = rc < 0 ? errno : 0;
        log_registry(static_cast<int>(keltsim::Op::SemUnlink), name, use, 0, 0, rc, err);
        errno = err != 0 ? err : errno;
    }
    return rc;
}

int sem_wait(void *sem) {
    if (missing(real().sem_wait))
        return -1;
    // Every wait variant forwards to the real call and hands its result to after_semaphore_wait,
    // which returns it unchanged.
    return after_semaphore_wait(sem, real().sem_wait(sem));
}

int sem_timedwait(void *sem, const void *abstime) {
    if (missing(real().sem_timedwait))
        return -1;
    return after_semaphore_wait(sem, real().sem_timedwait(sem, abstime));
}

int sem_clockwait(void *sem, int clock, const void *abstime) {
    if (missing(real().sem_clockwait))
        return -1;
    return after_semaphore_wait(sem, real().sem_clockwait(sem, clock, abstime));
}

int sem_trywait(void *sem) {
    if (missing(real().sem_trywait))
        return -1;
    // A successful trywait counts as taking the semaphore too; a failed one (for example, on a
    // semaphore at zero) meets no breakpoint.
    return after_semaphore_wait(sem, real().sem_trywait(sem));
}

} // extern "C"
