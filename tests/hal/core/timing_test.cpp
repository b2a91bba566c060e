// Tests of the timer, the sleeps and the real-time deadline.
#include "timing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace KELT_HAL {
namespace {

TEST(Timing, TimerFollowsTheMonotonicClock) {
    const uint64_t start = NUV_TimerCount();
    Wait_ms(20);
    const double elapsed = NUV_TimerGetTime(start);
    EXPECT_GE(elapsed, 20000.0);
    EXPECT_LT(elapsed, 2000000.0);
}

// A zero wait still passes through the kernel, so how long it takes is the machine's
// business; what it must not do is sleep. A zero that became a wait of its own (a
// default, "forever", or a wrap of 0 - 1 to 71 minutes) shows as a second or more,
// far beyond what one system call costs on the busiest machine.
TEST(Timing, ZeroWaitReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    Wait_us(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Timing, WaitUsSleepsAtLeastItsTime) {
    const auto start = std::chrono::steady_clock::now();
    Wait_us(15000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(15000));
}

// A signal that interrupts the sleep neither shortens it.
TEST(Timing, SignalsDoNotShortenTheWait) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t sleeper = pthread_self();
    std::thread poker([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    Wait_ms(100);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    poker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

// Above 4294967 ms a 32-bit microsecond product would wrap to a short sleep.
TEST(Timing, LongMillisecondWaitDoesNotWrap) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Wait_ms(4294968); // wraps to 704 microseconds when computed in 32 bits
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_EQ(done, 0) << "the wait returned early";
}

TEST(Timing, DeadlineIsThatFarOnTheRealTimeClock) {
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    const timespec deadline = GetTargetTimeFormNow(1500);
    timespec after;
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    const auto ns = [](const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
    EXPECT_GE(ns(deadline), ns(before) + 1500000000LL);
    EXPECT_LE(ns(deadline), ns(after) + 1500000000LL);
}

} // namespace
} // namespace KELT_HAL
