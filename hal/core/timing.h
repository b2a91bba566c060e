// Monotonic microsecond timer, sleeps and the real-time deadline of every timed POSIX wait.
#pragma once

#include <cstdint>
#include <ctime>

namespace KELT_HAL {

// Microseconds of CLOCK_MONOTONIC. Throws std::runtime_error
// "Helper_TimerCount:clock_gettime() failed!" when the clock cannot be read. Reentrant.
uint64_t NUV_TimerCount();

// Microseconds elapsed since start, a value returned by NUV_TimerCount. Reentrant.
double NUV_TimerGetTime(uint64_t start);

// Blocks the calling thread for the given time on CLOCK_MONOTONIC, towards an absolute deadline,
// so signals neither shorten nor lengthen the wait. Wait_ms computes its product in 64 bits and
// therefore accepts every 32-bit count. Throw through ThrowSTDExceptionWithLastError when the
// clock or the sleep fails. Reentrant.
void Wait_us(uint32_t microseconds);
void Wait_ms(uint32_t milliseconds);

// The absolute CLOCK_REALTIME time milliseconds from now, the form sem_timedwait,
// pthread_mutex_timedlock and pthread_cond_timedwait take. Reentrant.
timespec GetTargetTimeFormNow(uint32_t milliseconds);

} // namespace KELT_HAL
