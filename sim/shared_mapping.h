// The owner of a shared mapping of one state structure, for the sim's shared state files.
#pragma once

#include <sys/mman.h>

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

} // namespace keltsim
