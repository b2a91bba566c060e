// Tests of the camera library's lock class and its operating-system error texts.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auto_critical_section.h"

namespace {

TEST(AutoCriticalSection, TryLockFailsWhileAnotherThreadHoldsTheLock) {
    ZEM::AutoCriticalSection lock;
    lock.Lock();
    std::thread([&] { EXPECT_FALSE(lock.TryLock()); }).join();
    lock.UnLock();
    std::thread([&] {
        ASSERT_TRUE(lock.TryLock());
        lock.UnLock();
    }).join();
}

TEST(AutoCriticalSection, SerialisesThreads) {
    ZEM::AutoCriticalSection lock;
    int counter = 0; // guarded by lock
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<ZEM::AutoCriticalSection> guard(lock);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

#if !defined(__SANITIZE_THREAD__)
// The thread sanitizer reports the misuse itself before the call returns.
TEST(AutoCriticalSection, FailureReportsTheNumberTheCallReturnedNotErrno) {
    ZEM::AutoCriticalSection lock;
    errno = ENOSPC;
    try {
        lock.UnLock(); // not held: a priority-inheritance mutex answers EPERM
        FAIL() << "unlocking a free lock succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "AutoCriticalSection::UnLock(): pthread_mutex_unlock failed!\r\n"
                  " error number= 1,\r\n strerror()=Operation not permitted ");
    }
}
#endif

TEST(OsError, MessageWithoutText) {
    EXPECT_EQ(ZEM::FormatWithErrorNumber(nullptr, ENOENT),
              "error number= 2,\r\n strerror()=No such file or directory");
}

} // namespace
