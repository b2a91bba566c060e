// Runs the virtual GigE camera program (keltsim_gige) as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace keltsim::gige {

// Starts `program` (the keltsim_gige tool) with `arguments` and waits for its ready line;
// the destructor (or stop()) sends SIGTERM and reaps it. Throws std::runtime_error when
// the program does not start or does not report ready within `timeout`.
// Thread-bound: use from one thread.
class GigeCameraProcess {
public:
    GigeCameraProcess(const std::string &program, const std::vector<std::string> &arguments,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~GigeCameraProcess();
    GigeCameraProcess(const GigeCameraProcess &) = delete;
    GigeCameraProcess &operator=(const GigeCameraProcess &) = delete;

    const std::string &address() const { return address_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Ends the program (SIGTERM; SIGKILL when it still runs 10 s later); returns its exit status
    // as waitpid gives it.
    int stop();
    // Waits at most `limit` for the program to end by itself (then kills it); returns its exit
    // status as waitpid gives it.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string address_;
    uint16_t port_ = 0;
};

} // namespace keltsim::gige
