// Tests of the two exception throwers.
#include "kelt_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace KELT_HAL {
namespace {

// Runs f and returns the what() text of a std::runtime_error it throws. If nothing is thrown, the
// test fails and the text is empty; other exception types propagate.
template <typename F> std::string WhatOf(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error thrown";
    return {};
}

TEST(ThrowSTDException, FormatsTextAndCode) {
    // The text is followed by " with (code)", so a text ending in "with" shows it twice.
    EXPECT_EQ(
        WhatOf([] { ThrowSTDException("AtomicGetMutex: pthread_mutex_lock failed with", 110); }),
        "AtomicGetMutex: pthread_mutex_lock failed with with (110)");
    // With no text, only "Error: " and the code remain, sign included.
    EXPECT_EQ(WhatOf([] { ThrowSTDException(nullptr, 5); }), "Error: 5");
    EXPECT_EQ(WhatOf([] { ThrowSTDException(nullptr, -3); }), "Error: -3");
}

TEST(ThrowSTDException, KeepsAtMost1023Characters) {
    const std::string longText(2000, 'x');
    const std::string what = WhatOf([&] { ThrowSTDException(longText.c_str(), 1); });
    // Cut at 1023 characters, so the code suffix is lost altogether.
    EXPECT_EQ(what, std::string(1023, 'x'));
}

TEST(ThrowSTDExceptionWithLastError, GivenNumberWinsOverErrno) {
    // errno is set to a different value, so the text shows which number was used.
    errno = EINTR;
    const uint32_t number = ENOENT;
    EXPECT_EQ(WhatOf([&] { ThrowSTDExceptionWithLastError("Open failed", &number); }),
              std::string("Open failed\r\n error number= 2,\r\n strerror()=") + strerror(ENOENT) +
                  " ");
}

TEST(ThrowSTDExceptionWithLastError, NullPointerReportsErrno) {
    const std::string what = WhatOf([] {
        // Set inside the lambda, right before the call, which reads errno when no number is given.
        errno = EACCES;
        ThrowSTDExceptionWithLastError("Open failed");
    });
    EXPECT_EQ(what, std::string("Open failed\r\n error number= 13,\r\n strerror()=") +
                        strerror(EACCES) + " ");
}

TEST(ThrowSTDExceptionWithLastError, WithoutTextHasNoTrailingBlank) {
    const uint32_t number = EIO;
    // Without text there is no leading line and no trailing blank.
    EXPECT_EQ(WhatOf([&] { ThrowSTDExceptionWithLastError(nullptr, &number); }),
              std::string("error number= 5,\r\n strerror()=") + strerror(EIO));
}

TEST(ThrowSTDExceptionWithLastError, KeepsAtMost511Characters) {
    const std::string longText(600, 'y');
    const uint32_t number = EIO;
    // This thrower cuts at 511 characters.
    EXPECT_EQ(WhatOf([&] { ThrowSTDExceptionWithLastError(longText.c_str(), &number); }),
              std::string(511, 'y'));
}

} // namespace
} // namespace KELT_HAL
