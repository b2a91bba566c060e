// Starting a helper program from the sim, and waiting for one.
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char **environ;

namespace keltsim {

int spawn(const std::vector<std::string> &argv, const SpawnOptions &options, pid_t *pid) {
    std::vector<std::string> args = argv;
    std::vector<char *> pointers;
    for (auto &a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
    if (options.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
    if (options.no_input)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int error =
        options.search_path
            ? ::posix_spawnp(pid, pointers[0], &actions, &attr, pointers.data(), environ)
            : ::posix_spawn(pid, pointers[0], &actions, &attr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return error;
}

namespace {

// The first line of a /proc file, "" when it cannot be read (the process or thread is gone).
std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Reaps pid if it has ended: 1 with its status, 0 while it runs, -1 on error (errno).
int reap(pid_t pid, int *status) {
    for (;;) {
        int got = 0;
        const pid_t done = ::waitpid(pid, &got, WNOHANG);
        if (done < 0 && errno == EINTR)
            continue;
        if (done != pid)
            return done == 0 ? 0 : -1;
        if (WIFSTOPPED(got))
            return 0; // a traced child's stop is no end
        *status = got;
        return 1;
    }
}

} // namespace

ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit, int *status, std::string *doing) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const int reaped = reap(pid, status);
        if (reaped != 0)
            return reaped > 0 ? ChildEnd::Ended : ChildEnd::NotAChild;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    if (doing != nullptr)
        *doing = describe_process(pid);
    ::kill(pid, SIGKILL);
    // Ends at once: a killed process runs no more code of its own (a traced one may report a
    // stop first).
    int got = 0;
    while (::waitpid(pid, &got, 0) == pid ? WIFSTOPPED(got) : errno == EINTR) {
    }
    *status = got;
    return ChildEnd::Killed;
}

namespace {

// What gdb gets to attach, print every thread's stack and detach; a process with many threads on
// a loaded machine takes a few seconds.
constexpr auto kStackLimit = std::chrono::seconds(30);
constexpr size_t kFramesShown = 40;
constexpr size_t kFrameWidth = 300;

struct Stacks {
    std::map<long, std::vector<std::string>> frames; // by thread ID, innermost first
    std::string failure;                             // why there are none
};

// The user-space stack of each thread of pid, from `gdb -p pid` with "thread apply all bt".
Stacks thread_stacks(pid_t pid) {
    Stacks stacks;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        stacks.failure = std::string("pipe: ") + std::strerror(errno);
        return stacks;
    }
    SpawnOptions options;
    options.stdout_fd = out[1];
    options.stderr_fd = out[1];
    options.search_path = true;
    options.no_input = true; // a test run in the background of a terminal: no SIGTTOU stop
    pid_t gdb = -1;
    const int error =
        spawn({"gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex", "set width 0",
               "-ex", "thread apply all bt", "-p", std::to_string(pid)},
              options, &gdb);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        stacks.failure = std::string("gdb could not be started: ") + std::strerror(error);
        return stacks;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStackLimit;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read_within(out[0], chunk, sizeof chunk, deadline)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (wait_child(gdb, std::max(left, std::chrono::milliseconds(1000)), &status) ==
        ChildEnd::Killed) {
        // A tracer that ends leaves its tracee as it stood: a stop gdb made is undone here.
        ::kill(pid, SIGCONT);
        stacks.failure = "gdb did not end within " + std::to_string(kStackLimit.count()) + " s";
    }

    std::istringstream lines(text);
    std::string line, said;
    long thread = -1;
    while (std::getline(lines, line)) {
        const size_t lwp = line.find("(LWP ");
        if (line.rfind("Thread ", 0) == 0 && lwp != std::string::npos) {
            thread = std::atol(line.c_str() + lwp + 5);
            stacks.frames[thread];
        } else if (line.rfind("#", 0) == 0 && thread >= 0) {
            std::vector<std::string> &frames = stacks.frames[thread];
            if (frames.size() < kFramesShown)
                frames.push_back(line.size() > kFrameWidth ? line.substr(0, kFrameWidth) + " ..."
                                                           : line);
        } else if (said.size() < 1000 && !line.empty()) {
            said += " " + line;
        }
    }
    if (stacks.frames.empty() && stacks.failure.empty())
        stacks.failure = "gdb printed none:" + said;
    return stacks;
}

} // namespace

std::string describe_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = ::opendir(base.c_str());
    if (tasks == nullptr)
        return "process " + std::to_string(pid) + " is gone";
    std::vector<long> tids;
    while (const dirent *entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            tids.push_back(std::atol(entry->d_name));
    ::closedir(tasks);
    std::sort(tids.begin(), tids.end());
    // The states first, as the threads stood before gdb stopped them.
    std::map<long, std::string> states;
    for (const long tid : tids) {
        const std::string task = base + "/" + std::to_string(tid);
        // "tid (name) state ...": the name may hold blanks and parentheses.
        const std::string stat = first_line(task + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        std::istringstream syscall(first_line(task + "/syscall"));
        std::string call;
        syscall >> call;
        std::ostringstream state;
        state << "thread " << tid << " " << stat.substr(open, close - open + 1) << " state "
              << stat[close + 2] << ", in " << first_line(task + "/wchan") << ", system call "
              << (call.empty() ? "?" : call);
        states[tid] = state.str();
    }
    const Stacks stacks = thread_stacks(pid);
    std::ostringstream out;
    out << "process " << pid << ":";
    for (const auto &[tid, state] : states) {
        out << "\n  " << state;
        const auto frames = stacks.frames.find(tid);
        if (frames != stacks.frames.end())
            for (const std::string &frame : frames->second)
                out << "\n      " << frame;
        else if (stacks.failure.empty())
            out << "\n      (no stack: the thread was gone when gdb looked)";
    }
    if (!stacks.failure.empty())
        out << "\n  no user-space stacks: " << stacks.failure;
    return out.str();
}

ssize_t read_within(int fd, void *buffer, size_t size,
                    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            return ::read(fd, buffer, size);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready == 0 && left.count() <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

} // namespace keltsim
