// Starting a helper program from the sim (the GigE camera, `ip`): no shell, a clean signal mask.
// Waiting for a child and reading its output within a time limit, as the tests do with theirs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace keltsim {

struct SpawnOptions {
    int stdout_fd = -1;       // made the child's standard output; -1: inherited
    int stderr_fd = -1;       // made the child's standard error; -1: inherited
    bool quiet = false;       // standard output and error to /dev/null
    bool no_input = false;    // standard input from /dev/null (no terminal to stop it on)
    bool search_path = false; // look argv[0] up in PATH
};

// Starts argv[0] with the arguments argv (argv[0] included) and this process's environment; the
// child starts with no signal blocked (a test thread may have blocked some). Returns 0 with the
// child's pid in *pid, or the error number of posix_spawn.
int spawn(const std::vector<std::string> &argv, const SpawnOptions &options, pid_t *pid);

enum class ChildEnd {
    Ended,     // it ended by itself within the limit
    Killed,    // it still ran at the limit and was killed
    NotAChild, // pid is no child of this process to wait for (errno tells why)
};

// Waits at most `limit` for the child pid to end and reaps it; *status is its wait status. A
// child still running at the limit is killed (SIGKILL) and reaped, and *doing (when given) tells
// what it was doing when the wait gave up (describe_process). A stop of a traced child is no end.
ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit, int *status,
                    std::string *doing = nullptr);

// What process pid is doing, for the report of a wait that gave up: each thread's name, its
// state, the kernel function it sleeps in and its system call, from /proc, and under it the
// thread's user-space stack as gdb prints it (or why there is none: no gdb, attach refused). gdb
// stops the process while it reads the stacks and lets it go on afterwards; it gets 30 seconds.
std::string describe_process(pid_t pid);

// read(2) on fd once data (or the end of the output) is there, waiting at most until deadline;
// -1 with errno ETIMEDOUT when nothing came by then.
ssize_t read_within(int fd, void *buffer, size_t size,
                    std::chrono::steady_clock::time_point deadline);

} // namespace keltsim
