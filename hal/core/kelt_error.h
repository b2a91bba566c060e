// The two exception throwers through which failures that carry a number are reported.
#pragma once

#include <cstdint>

namespace KELT_HAL {

// Throws std::runtime_error "<text> with (<code>)", or "Error: <code>" when text is null.
// At most 1023 characters are kept. Never returns. Reentrant.
[[noreturn]] void ThrowSTDException(const char *text, int code);

// Throws std::runtime_error naming an operating-system error: the number is *errorNumber when
// given, else the calling thread's errno. With text:
//   "<text>\r\n error number= <n>,\r\n strerror()=<reason> "   (note the trailing blank)
// without text:
//   "error number= <n>,\r\n strerror()=<reason>"
// reason is strerror of the number, or "Unknown error!" when there is none. At most 511
// characters are kept. Never returns. Reentrant.
[[noreturn]] void ThrowSTDExceptionWithLastError(const char *text,
                                                 const uint32_t *errorNumber = nullptr);

} // namespace KELT_HAL
