// The camera library's error thrower: failure texts with the operating-system error suffix.
#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ZEM {

// Appends "\r\n error number= N,\r\n strerror()=TEXT " to text, within the
// library's 512-byte message limit; without a text the message is the suffix
// alone. errorNumber is what the failing call reported (its result for the
// pthread calls, errno for the others). Reentrant.
inline std::string FormatWithErrorNumber(const char *text, int errorNumber) {
    char reason[256];
    // GNU strerror_r: returns either reason or a static string.
    const char *described = strerror_r(errorNumber, reason, sizeof reason);
    if (described == nullptr || *described == '\0')
        described = "Unknown error!";
    char message[512];
    if (text != nullptr)
        std::snprintf(message, sizeof message, "%s\r\n error number= %d,\r\n strerror()=%s ", text,
                      errorNumber, described);
    else
        std::snprintf(message, sizeof message, "error number= %d,\r\n strerror()=%s", errorNumber,
                      described);
    return message;
}

// Throws std::runtime_error with FormatWithErrorNumber(text, errorNumber).
[[noreturn]] inline void ThrowWithErrorNumber(const char *text, int errorNumber) {
    throw std::runtime_error(FormatWithErrorNumber(text, errorNumber));
}

} // namespace ZEM
