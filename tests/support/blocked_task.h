// Whether a thread of this process is blocked in the kernel on a futex: a lock another thread
// holds, or a condition it waits on. Tests use it to know that a call on another thread has got
// as far as its wait, without guessing at how long that takes.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

// The calling thread's ID (the task under /proc/self/task).
inline pid_t CurrentTask() { return pid_t(::syscall(SYS_gettid)); }

// Whether the thread `task` names (0 until the thread has stored its ID) is found in a futex
// wait within `limit`, which only guards against a call that never gets there.
inline bool BlocksInAFutex(const std::atomic<pid_t> &task, std::chrono::milliseconds limit) {
    const std::string futex = std::to_string(SYS_futex) + " ";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t id = task.load(); id != 0) {
            std::ifstream syscall("/proc/self/task/" + std::to_string(id) + "/syscall");
            std::string line;
            std::getline(syscall, line);
            if (line.compare(0, futex.size(), futex) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace test_support
