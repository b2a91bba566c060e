// ThreadErrorTexts: the last failure text of each thread of the camera C API.
#include "thread_error_texts.h"

#include <cstring>
#include <mutex>

#include "camera_registry.h"

namespace ZEM {

ThreadErrorTexts &ThreadErrorTexts::Instance() {
    // Never destroyed, like the camera registry.
    static ThreadErrorTexts *const texts = new ThreadErrorTexts;
    return *texts;
}

void ThreadErrorTexts::Store(const char *text) noexcept {
    try {
        const uint64_t thread = CallingThreadId();
        std::lock_guard<AutoCriticalSection> guard(lock_);
        texts_[thread] = text;
    } catch (...) {
        // Storing never fails the call; the code still reaches the caller.
    }
}

void ThreadErrorTexts::Copy(char *buffer, UINT32 length) {
    const uint64_t thread = CallingThreadId();
    std::lock_guard<AutoCriticalSection> guard(lock_);
    const auto found = texts_.find(thread);
    const char *text = found != texts_.end() ? found->second.c_str()
                                             : "No error associated with this thread found";
    std::strncpy(buffer, text, length);
    buffer[length - 1] = '\0';
}

void ThreadErrorTexts::Forget(uint64_t thread) noexcept {
    try {
        std::lock_guard<AutoCriticalSection> guard(lock_);
        texts_.erase(thread);
    } catch (...) {
        // An ending thread cannot report; the text stays, unreachable.
    }
}

} // namespace ZEM
