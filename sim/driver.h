// Front end of the interposed kernel driver: decodes the libc calls that reach the sim.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The interposer layer (interpose.cpp) defines the C library's symbols and hands each call here
// together with the next definition of the same function (the real one). Every function works
// before any C++ global of the program is constructed.
// For code that runs before a sanitizer's runtime is set up.
#define KELTSIM_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace keltsim::front {

using OpenFn = int (*)(int dirfd, const char *path, int flags, mode_t mode);

// flags that carry a mode argument (O_CREAT, O_TMPFILE).
bool open_needs_mode(int flags);
// flags of an open that succeeds only by making the object (O_CREAT | O_EXCL).
bool is_exclusive_creation(int flags);
// The value of AT_FDCWD.
int at_fdcwd();

// open/openat: a device file of the machine gets a descriptor of the virtual driver; a sysfs
// path of the driver is redirected into the machine; anything else goes to real_open unchanged.
int open_at(int dirfd, const char *path, int flags, mode_t mode, OpenFn real_open);

// Paths of the stat/access/opendir/chmod family: when path (absolute, or relative to AT_FDCWD
// with dirfd) is a sysfs path of the driver, a device file of the machine or the file of a
// registry object ("/dev/shm/KELT_HAL_SHARED_MEM", "/dev/shm/sem.KELT_HAL_MUTEX"), the path to
// use instead is written to out and out is returned; otherwise path itself is returned.
const char *map_path(int dirfd, const char *path, char *out, size_t size);

// opendir/scandir of path: the errno an injected listing fault fails it with when path is one of
// the driver's sysfs directories ("/sys/class", "/sys/class/keltdrv"), else 0.
int listing_fault(const char *path);

// Descriptor calls. is_device is cheap and answers for any descriptor.
bool is_device(int fd);
int close_device(int fd, int (*real_close)(int));
// The descriptor stops being a device descriptor (it is being replaced, e.g. by dup2).
void forget_device(int fd);
ssize_t write_device(int fd, const void *buf, size_t count);
ssize_t read_device(int fd, void *buf, size_t count);
int ioctl_device(int fd, unsigned long request, void *arg);

// Registry objects: when name is one of the registry names, the private name is written to out
// and returned; otherwise name itself is returned. Null when it is a registry name but the
// machine could not be set up (the request must then fail).
const char *registry_name(const char *name, char *out, size_t size);
// Records a registry request (op: keltsim::Op as int) with its answer and the caller's umask.
void log_registry(int op, const char *name, const char *used_name, int flags, mode_t mode,
                  long result, int error);

// Holds the calling process at a breakpoint set on at (keltsim::BreakAt as int), when one is
// armed and not holding another process yet, until it is released.
void registry_breakpoint(int at);
// The same for a breakpoint on a call that has just given the calling thread descriptor fd (an
// open) or a mapping of it (an mmap): held only when fd describes the registry object.
void registry_descriptor_breakpoint(int at, int fd);
// Whether a breakpoint on at is set on this process's machine. Sets nothing up and is not
// instrumented by the sanitizers: mmap asks it before anything else, which a sanitizer's runtime
// calls while it sets itself up.
KELTSIM_UNINSTRUMENTED bool registry_breakpoint_armed(int at);

} // namespace keltsim::front
