// Tests of the camera library's lock class and its operating-system error texts.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auto_critical_section.h"
#include "child_process.h"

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

namespace {

// A lock that another thread holds at a fork is free in the child; the one the forking thread
// holds (a signal handler's fork in the middle of a call) stays that thread's there, which gives it
// back. Neither aborts nor waits for a thread the child does not have.
TEST(AutoCriticalSection, AForkedChildCanUseTheLocksItsParentsThreadsHeld) {
    ZEM::AutoCriticalSection byOther, byForking;
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, done = false;
    std::thread other([&] {
        byOther.Lock();
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait(hold, [&] { return done; });
        byOther.UnLock();
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return held; });
    }
    byForking.Lock();
    const pid_t child = fork();
    if (child == 0) {
        int status = 3;
        try {
            const bool otherFree = byOther.TryLock();
            if (otherFree)
                byOther.UnLock();
            byForking.UnLock();
            const bool forkingFree = byForking.TryLock();
            status = otherFree && forkingFree ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    byForking.UnLock();
    int status = 0;
    const keltsim::ChildEnd end = keltsim::wait_child(child, std::chrono::seconds(10), &status);
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    }
    other.join();
    ASSERT_EQ(end, keltsim::ChildEnd::Ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
