// The last-error text of the device API: process-wide, and per thread for the Python bindings.
#include "last_error.h"

#include <cstddef>

#include "NUV_Interface.h"
#include "auto_critical_section.h"
#include "bindings/nuv_thread_last_error.h"
#include "last_error_text.h"

namespace NUV {
namespace internal {
namespace {

// Constructed when the library loads and never destroyed: other threads may still fail calls and
// read the text while the process exits, after the library's destructors have run.
KELT_HAL::AutoCriticalSection &lastErrorLock = *new KELT_HAL::AutoCriticalSection;

// The process-wide text is not per thread and never cleared by a success. Each thread's own copy
// serves GetThreadLastErrorString.
struct DeviceApiErrorLayer {
    static constexpr size_t kSize = kLastErrorSize;
    static constexpr const char *kInitial = "No Error!";
    static KELT_HAL::AutoCriticalSection &Lock() { return lastErrorLock; }
};
using ErrorText = KELT_HAL::LastErrorText<DeviceApiErrorLayer>;

} // namespace

void SetLastError(const char *text) noexcept {
    try {
        ErrorText::Set(text != nullptr ? text : "");
    } catch (...) {
        // The lock failed: the calling thread's text is stored, the process-wide one is lost.
    }
}

void ThrowOnFailure(bool ok) {
    if (ok)
        return;
    // The inner call failed on this thread: its own text, which another thread's failure cannot
    // have replaced in the meantime.
    char text[512] = {};
    GetThreadLastErrorString(text[0], sizeof text);
    throw std::runtime_error(text);
}

void GetThreadLastErrorString(char &buffer, unsigned length) noexcept {
    ErrorText::CopyThreadText(&buffer, length);
}

} // namespace internal

void NUVSystem::GetLastErrorString(char &buffer, unsigned length) {
    // A failure of the lock leaves as an exception: the caller's buffer is then untouched.
    internal::ErrorText::CopyProcessText(&buffer, length);
}

} // namespace NUV
