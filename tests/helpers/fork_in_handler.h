// Signal handlers of the helpers that fork, with async-signal-safe calls only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelt_test {

// Writes "forked <pid>" to standard output.
inline void SayForked(pid_t child) {
    char line[32] = "forked ";
    char digits[16];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(child); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    size_t at = std::strlen(line);
    while (count > 0)
        line[at++] = digits[--count];
    line[at++] = '\n';
    (void)!write(STDOUT_FILENO, line, at);
}

// Forks a child that only waits (it never returns from the handler) and reports it.
inline void ForkWaitingChildInHandler(int) {
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0)
        for (;;)
            pause();
    if (child > 0)
        SayForked(child);
    errno = saved;
}

} // namespace kelt_test
