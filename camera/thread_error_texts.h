// ThreadErrorTexts: the last failure text of each thread of the camera C API.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "ZEM_CameraInterface.h"
#include "auto_critical_section.h"

namespace ZEM {

// One text per thread that failed, keyed by CallingThreadId(). A failure
// overwrites the thread's text; nothing but the end of the thread removes it.
//
// Thread-safe. The error lock is taken last and alone.
class ThreadErrorTexts {
public:
    static ThreadErrorTexts &Instance();

    // Stores text for the calling thread; dropped when the lock cannot be taken.
    void Store(const char *text) noexcept;
    // Copies the calling thread's text (or the no-error text) into buffer:
    // at most length bytes, NUL-padded, the last byte always NUL.
    void Copy(char *buffer, UINT32 length);
    void Forget(uint64_t thread) noexcept;

private:
    ThreadErrorTexts() = default;

    AutoCriticalSection lock_; // guards texts_
    std::unordered_map<uint64_t, std::string> texts_;
};

} // namespace ZEM
