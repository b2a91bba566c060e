// What the sim's C interfaces share: turning a C++ failure into -1 and a per-thread text.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

namespace keltsim::c_api {

// Runs call and returns its result; -1 when it throws, with the failure's text in error (the
// caller's thread_local last-error text).
template <class Call> int guarded(std::string &error, Call &&call) {
    try {
        return call();
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return -1;
}

// Copies text into buf (size bytes, NUL-terminated, cut to fit); returns the text's full length.
inline size_t copy_out(const std::string &text, char *buf, size_t size) {
    if (buf != nullptr && size > 0) {
        const size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

} // namespace keltsim::c_api
