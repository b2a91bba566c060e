// The text of an exception, for tests that compare failure texts exactly.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kelt_test {

// The text of the exception call throws, or "<no exception>".
inline std::string ErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace kelt_test
