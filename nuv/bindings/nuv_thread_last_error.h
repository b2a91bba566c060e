// What the Python module nuv uses of libNUVInterface beyond the public header: the calling
// thread's own last-error text. Not part of the public API; no application header includes it.
#pragma once

namespace NUV {
namespace internal {

// Copies the text of the calling thread's last failure in libNUVInterface, with the rules of
// NUVSystem::GetLastErrorString: length 0 leaves the buffer untouched, otherwise the length bytes
// at buffer are zero-filled and get at most length - 1 (and at most 2047) characters. Initially
// "No Error!"; a success never clears it. Unlike the process-wide text, no other thread's
// failure replaces it, so a caller that reads it after a false result gets that call's reason.
// Never throws; thread-safe.
__attribute__((visibility("default"))) void GetThreadLastErrorString(char &buffer,
                                                                     unsigned length) noexcept;

} // namespace internal
} // namespace NUV
