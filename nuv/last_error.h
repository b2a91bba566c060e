// The last-error text of the device API (process-wide, and the calling thread's own copy that
// bindings/nuv_thread_last_error.h offers) and the guard every public function runs in.
#pragma once

#include <exception>
#include <stdexcept>

namespace NUV {
namespace internal {

// Size of the last-error text, terminator included.
constexpr unsigned kLastErrorSize = 2048;

// Stores text as the last error of the process and of the calling thread (at most
// kLastErrorSize - 1 characters; null stores an empty text). Never throws: a failure of the lock
// loses the process-wide text. Thread-safe.
void SetLastError(const char *text) noexcept;

// Does nothing for true; for false throws std::runtime_error carrying the calling thread's
// last-error text, read through a 512-byte buffer (so at most 511 characters come back). Lets an
// inner public call's failure travel up through the enclosing public function's handler.
void ThrowOnFailure(bool ok);

// Throws std::runtime_error with text; the public functions' handler turns it into the
// last-error text and a false result.
[[noreturn]] inline void Fail(const char *text) { throw std::runtime_error(text); }

// Runs body and turns every exception into the last-error text and a false result: a
// std::exception stores what(), anything else "Unknown Error!".
template <class Body> bool Guarded(Body &&body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception &e) {
        SetLastError(e.what());
    } catch (...) {
        SetLastError("Unknown Error!");
    }
    return false;
}

} // namespace internal
} // namespace NUV
