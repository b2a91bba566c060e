// Monotonic microsecond timer, sleeps and the real-time deadline of every timed POSIX wait.
#include "timing.h"

#include <cerrno>
#include <stdexcept>

#include "kelt_error.h"

namespace KELT_HAL {

namespace {

constexpr long kNanosecondsPerSecond = 1000000000L;

// Adds the nanoseconds and carries into the seconds at most once. t comes from clock_gettime with
// tv_nsec below one billion, and the remainder is below one billion too, so the sum stays below
// two billion. Example: 5 s 900000000 ns plus 250 ms gives 1150000000 ns, which is carried to 6 s
// 150000000 ns.
timespec AddNanoseconds(timespec t, uint64_t nanoseconds) {
    t.tv_sec += static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
    t.tv_nsec += static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    if (t.tv_nsec >= kNanosecondsPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNanosecondsPerSecond;
    }
    return t;
}

// Sleeps towards an absolute CLOCK_MONOTONIC deadline; a signal resumes the same deadline.
void SleepNanoseconds(uint64_t nanoseconds) {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        ThrowSTDExceptionWithLastError("Wait_us:clock_gettime() failed with");
    const timespec deadline = AddNanoseconds(now, nanoseconds);
    for (;;) {
        // clock_nanosleep returns its error number instead of setting errno. On EINTR from a
        // signal the loop sleeps again towards the same absolute deadline, so interruptions never
        // add to the total wait.
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0)
            return;
        if (result != EINTR) {
            const uint32_t number = static_cast<uint32_t>(result);
            ThrowSTDExceptionWithLastError("Wait_us:clock_nanosleep() failed with", &number);
        }
    }
}

} // namespace

uint64_t NUV_TimerCount() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        throw std::runtime_error("Helper_TimerCount:clock_gettime() failed!");
    // The seconds scaled by one million and the whole microseconds of the nanosecond field are
    // summed in double, then truncated on return.
    const double microseconds =
        static_cast<double>(now.tv_sec) * 1000000.0 + static_cast<double>(now.tv_nsec / 1000) + 0.5;
    return static_cast<uint64_t>(microseconds);
}

double NUV_TimerGetTime(uint64_t start) {
    return static_cast<double>(NUV_TimerCount()) - static_cast<double>(start);
}

void Wait_us(uint32_t microseconds) {
    SleepNanoseconds(static_cast<uint64_t>(microseconds) * 1000u);
}

void Wait_ms(uint32_t milliseconds) {
    // In 64 bits: a 32-bit microsecond product would wrap above 4294967 ms and return early.
    SleepNanoseconds(static_cast<uint64_t>(milliseconds) * 1000000u);
}

// Uses CLOCK_REALTIME, not the monotonic clock of the sleeps, because the timed POSIX waits
// measure their absolute deadline on it by default.
timespec GetTargetTimeFormNow(uint32_t milliseconds) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        ThrowSTDExceptionWithLastError("GetTargetTimeFormNow: clock_gettime failed with");
    return AddNanoseconds(now, static_cast<uint64_t>(milliseconds) * 1000000u);
}

} // namespace KELT_HAL
