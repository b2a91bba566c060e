// LastErrorText: the last failure text of a function-style layer, process-wide and per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "auto_critical_section.h"

namespace KELT_HAL {

// A zero-terminated text of at most Size - 1 characters, built at compile time so that it holds
// its initial text before any constructor of the library runs.
template <size_t Size> struct ErrorTextBuffer {
    constexpr explicit ErrorTextBuffer(const char *initial) : bytes{} {
        for (size_t i = 0; i + 1 < Size && initial[i] != '\0'; ++i)
            bytes[i] = initial[i];
    }
    char bytes[Size];
};

// The last failure text of a layer of functions that return a failure result and leave a
// message (the strobe engine, the trigger-unit language, the device API of libNUVInterface). The
// process-wide text is what the layer's getter has always returned; any thread's failure
// replaces it. Each thread also keeps the text of its own last failure: a caller that reads the
// message of its call after the call returned reads that one, because by then the process-wide
// text may already be another thread's (a unit of another controller does not share the
// caller's device lock; the Python bindings call without the interpreter lock).
//
// Layer supplies kSize (the buffer, terminator included), kInitial (the text before the first
// failure) and Lock(), the process-local lock of the process-wide text; each Layer type has its
// own texts. All functions are thread-safe; Lock() may throw as AutoCriticalSection::Lock.
template <typename Layer> class LastErrorText {
public:
    static constexpr size_t kSize = Layer::kSize;

    // Stores text (at most kSize - 1 characters are kept) as the process's and the calling
    // thread's last failure. A null text changes nothing.
    static void Set(const char *text) {
        if (text == nullptr)
            return;
        const size_t length = strnlen(text, kSize - 1);
        std::memcpy(threadText_.bytes, text, length);
        threadText_.bytes[length] = '\0';
        AutoCriticalSectionLock lock(Layer::Lock());
        std::memcpy(processText_.bytes, threadText_.bytes, length + 1);
    }

    // Zero-fill len bytes of destination and copy at most len - 1 (and at most kSize - 1)
    // characters of the process-wide text, or of the calling thread's. Return 0, or -1 when
    // destination is null or len is 0. When Lock() throws, destination is left untouched.
    static int CopyProcessText(char *destination, size_t len) {
        if (destination == nullptr || len == 0)
            return -1;
        AutoCriticalSectionLock lock(Layer::Lock());
        std::memset(destination, 0, len);
        CopyBounded(processText_.bytes, destination, len);
        return 0;
    }
    static int CopyThreadText(char *destination, size_t len) {
        if (destination == nullptr || len == 0)
            return -1;
        std::memset(destination, 0, len);
        CopyBounded(threadText_.bytes, destination, len);
        return 0;
    }

private:
    static void CopyBounded(const char *text, char *destination, size_t len) {
        std::memcpy(destination, text, strnlen(text, std::min(len - 1, kSize - 1)));
    }

    static inline ErrorTextBuffer<kSize> processText_{Layer::kInitial};
    static inline thread_local ErrorTextBuffer<kSize> threadText_{Layer::kInitial};
};

} // namespace KELT_HAL
