// Starting a helper program from the sim (the GigE camera, `ip`): no shell, a clean signal mask.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace keltsim {

struct SpawnOptions {
    int stdout_fd = -1;       // made the child's standard output; -1: inherited
    bool quiet = false;       // standard output and error to /dev/null
    bool search_path = false; // look argv[0] up in PATH
};

// Starts argv[0] with the arguments argv (argv[0] included) and this process's environment; the
// child starts with no signal blocked (a test thread may have blocked some). Returns 0 with the
// child's pid in *pid, or the error number of posix_spawn.
int spawn(const std::vector<std::string> &argv, const SpawnOptions &options, pid_t *pid);

} // namespace keltsim
