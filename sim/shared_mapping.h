// The owner of a shared mapping of one state structure, for the sim's shared state files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "fd.h"

namespace keltsim {

// Owns a MAP_SHARED read-write mapping of sizeof(T) bytes and unmaps it on destruction.
// Movable, not copyable.
template <typename T> class SharedMapping {
public:
    SharedMapping() = default;
    ~SharedMapping() { reset(); }
    SharedMapping(SharedMapping &&other) noexcept : data_(other.release()) {}
    SharedMapping &operator=(SharedMapping &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.release();
        }
        return *this;
    }
    SharedMapping(const SharedMapping &) = delete;
    SharedMapping &operator=(const SharedMapping &) = delete;

    // Maps the start of the file fd; an empty mapping (errno set) when mmap fails.
    static SharedMapping map(int fd) {
        SharedMapping mapping;
        void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            mapping.data_ = static_cast<T *>(p);
        return mapping;
    }

    T *get() const { return data_; }
    // Gives up ownership: the mapping stays until the process ends.
    T *release() {
        T *data = data_;
        data_ = nullptr;
        return data;
    }

private:
    void reset() {
        if (data_ != nullptr)
            munmap(data_, sizeof(T));
        data_ = nullptr;
    }

    T *data_ = nullptr;
};

// Opens (creating) the state file at path and maps it as one T. The first process sizes the file
// (sparse: its pages read as zeros) and builds its content with init(T *); the others wait on the
// file lock until that is complete. Throws std::runtime_error("<who>: ...") when the file cannot
// be opened, locked, sized or mapped, or has the size of another layout.
template <typename T, typename Init>
SharedMapping<T> MapStateFile(const std::string &path, const std::string &who, Init init) {
    const auto fail = [&](const std::string &what, int err) {
        throw std::runtime_error(who + ": " + what + " " + path + ": " + std::strerror(err));
    };
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        fail("cannot open", errno);
    if (flock(fd.get(), LOCK_EX) != 0)
        fail("cannot lock", errno);
    struct stat st = {};
    if (fstat(fd.get(), &st) != 0)
        fail("cannot stat", errno);
    const bool fresh = st.st_size == 0;
    if (fresh && ftruncate(fd.get(), sizeof(T)) != 0) {
        const int err = errno;
        flock(fd.get(), LOCK_UN);
        fail("cannot size", err);
    }
    if (!fresh && st.st_size != static_cast<off_t>(sizeof(T))) {
        flock(fd.get(), LOCK_UN);
        throw std::runtime_error(who + ": " + path + " has another layout");
    }
    SharedMapping<T> mapping = SharedMapping<T>::map(fd.get());
    if (mapping.get() == nullptr) {
        const int err = errno;
        flock(fd.get(), LOCK_UN);
        fail("cannot map", err);
    }
    if (fresh)
        init(mapping.get());
    flock(fd.get(), LOCK_UN);
    return mapping;
}

// The state of this process's machine held by a Mapping (a type with static attach(dir) and
// state()): attached on first use to the machine in dir() and kept for the life of the process
// (as the process's machine is). Null when the process has no machine (dir() null or empty) or
// its file cannot be mapped (the reason goes to standard error, once).
template <typename Mapping> auto ProcessMapping(const char *(*dir)()) {
    static Mapping *const mapping = [dir]() -> Mapping * {
        const char *path = dir();
        if (path == nullptr || path[0] == '\0')
            return nullptr;
        try {
            return new Mapping(Mapping::attach(path));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return nullptr;
        }
    }();
    return mapping != nullptr ? mapping->state() : nullptr;
}

} // namespace keltsim
