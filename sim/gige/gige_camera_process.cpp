// Runs the virtual GigE camera program as a child process.
#include "gige_camera_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "child_process.h"
#include "network_guard.h"

namespace keltsim::gige {

GigeCameraProcess::GigeCameraProcess(const std::string &program,
                                     const std::vector<std::string> &arguments,
                                     std::chrono::milliseconds timeout) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started later by other exec calls; the write end
    // is handed to spawn through stdout_fd.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("GigeCameraProcess: pipe: ") + std::strerror(errno));
    Fd read_end(fds[0]), write_end(fds[1]);

    std::vector<std::string> args = arguments;
    args.insert(args.begin(), program);
    SpawnOptions options;
    options.stdout_fd = write_end.get();
    const int error = spawn(args, options, &pid_);
    if (error)
        throw std::runtime_error("GigeCameraProcess: cannot start " + program + ": " +
                                 std::strerror(error));
    // The parent's copy of the write end must be closed, or the pipe stays open while the child
    // has ended: read would then never return 0 and the loop would wait for the deadline instead
    // of reporting the early end.
    write_end.reset();

    std::string line;
    // One deadline covers all reads, so a child writing its line slowly in pieces cannot stretch
    // the wait beyond timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
        char buf[256];
        const ssize_t n = read_within(read_end.get(), buf, sizeof buf, deadline);
        if (n <= 0) {
            // A throwing constructor never runs the destructor, so the child is stopped here
            // explicitly.
            stop();
            throw std::runtime_error("GigeCameraProcess: " + program +
                                     (n == 0 ? " ended before ready" : " did not become ready"));
        }
        line.append(buf, size_t(n));
    }
    char address[64] = {};
    unsigned port = 0;
    // Only the start of the buffer is parsed; bytes after the first newline are ignored. %63s
    // leaves room for the NUL in address, and a port above 65535 is truncated by the uint16_t
    // cast.
    if (std::sscanf(line.c_str(), "keltsim_gige ready %63s %u", address, &port) != 2) {
        stop();
        throw std::runtime_error("GigeCameraProcess: unexpected line: " + line);
    }
    address_ = address;
    port_ = uint16_t(port);
}

GigeCameraProcess::~GigeCameraProcess() { stop(); }

int GigeCameraProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_child(pid_, std::chrono::seconds(10), &status_);
        // Setting pid_ to -1 makes later calls, including the destructor's, return the saved
        // status without signalling or waiting again.
        pid_ = -1;
    }
    return status_;
}

int GigeCameraProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ > 0) {
        wait_child(pid_, limit, &status_);
        // Even when the program has not ended within limit, pid_ is cleared, so a later stop()
        // neither signals nor waits again.
        pid_ = -1;
    }
    return status_;
}

} // namespace keltsim::gige
