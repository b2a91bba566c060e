// The two exception throwers through which failures that carry a number are reported.
#include "kelt_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace KELT_HAL {

void ThrowSTDException(const char *text, int code) {
    char message[1024];
    if (text)
        std::snprintf(message, sizeof(message), "%s with (%d)", text, code);
    else
        std::snprintf(message, sizeof(message), "Error: %d", code);
    throw std::runtime_error(message);
}

void ThrowSTDExceptionWithLastError(const char *text, const uint32_t *errorNumber) {
    // errno first: nothing below may change what is reported.
    const int number = errorNumber ? static_cast<int>(*errorNumber) : errno;

    char reasonBuffer[256];
    // The GNU strerror_r returns the text (possibly a static one), never writes past the buffer.
    const char *reason = strerror_r(number, reasonBuffer, sizeof(reasonBuffer));
    if (!reason || !*reason)
        reason = "Unknown error!";

    char message[512];
    if (text)
        std::snprintf(message, sizeof(message), "%s\r\n error number= %d,\r\n strerror()=%s ", text,
                      number, reason);
    else
        std::snprintf(message, sizeof(message), "error number= %d,\r\n strerror()=%s", number,
                      reason);
    throw std::runtime_error(message);
}

} // namespace KELT_HAL
