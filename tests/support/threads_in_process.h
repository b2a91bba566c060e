// The number of threads of the test process, as /proc/self/task lists them.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace kelt_test {

inline int ThreadsInProcess() {
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The number of threads once it is `expected`, or after 5 s the number then. A thread that has
// ended and been joined leaves the list a moment later: the join returns once the thread has
// finished its part, while the system may still be taking its task apart.
inline int ThreadsInProcessOnceItIs(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = ThreadsInProcess();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadsInProcess();
    }
    return count;
}

} // namespace kelt_test
