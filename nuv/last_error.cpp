// The process-wide last-error text of the device API.
#include "last_error.h"

#include <algorithm>
#include <cstring>

#include "NUV_Interface.h"
#include "auto_critical_section.h"

namespace NUV {
namespace internal {
namespace {

// Constructed when the library loads and never destroyed: other threads may still fail calls and
// read the text while the process exits, after the library's destructors have run. Guards
// lastErrorText.
KELT_HAL::AutoCriticalSection &lastErrorLock = *new KELT_HAL::AutoCriticalSection;
// Not per thread and never cleared by a success. Holds no terminator when a text of
// kLastErrorSize characters or more was stored: every reader bounds its copy.
char lastErrorText[kLastErrorSize] = "No Error!";

} // namespace

void SetLastError(const char *text) noexcept {
    if (text == nullptr)
        text = "";
    try {
        KELT_HAL::AutoCriticalSectionLock hold(lastErrorLock);
        const size_t length = std::min<size_t>(std::strlen(text) + 1, kLastErrorSize);
        std::memcpy(lastErrorText, text, length);
    } catch (...) {
        // The lock failed: there is nowhere left to report it.
    }
}

void ThrowOnFailure(bool ok) {
    if (ok)
        return;
    char text[512] = {};
    NUVSystem::GetLastErrorString(text[0], sizeof text);
    throw std::runtime_error(text);
}

} // namespace internal

void NUVSystem::GetLastErrorString(char &buffer, unsigned length) {
    if (length == 0)
        return;
    // A failure of the lock leaves as an exception: the caller's buffer is then untouched.
    KELT_HAL::AutoCriticalSectionLock hold(internal::lastErrorLock);
    char *out = &buffer;
    std::memset(out, 0, length);
    if (length == 1)
        return;
    const size_t limit = std::min<size_t>(length - 1, internal::kLastErrorSize - 1);
    std::memcpy(out, internal::lastErrorText, strnlen(internal::lastErrorText, limit));
}

} // namespace NUV
