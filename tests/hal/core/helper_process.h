// A helper program run by fork+exec for multi-process registry tests, talking by output lines.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"

extern char **environ;

namespace kelt_test {

// Runs KELT_HELPER_DIR/<program> with args; its standard output comes back line by line. With
// machineEnv ("KELTSIM_DIR=...") the helper attaches to that virtual machine instead of the
// test's own. With a user other than 0, a test that runs as root runs the helper as that user
// (and its group of the same number). Killed and reaped on destruction. Every wait has a limit: a
// helper that does not end in time is killed, and the test fails with what it was doing.
class HelperProcess {
public:
    HelperProcess(const std::string &program, const std::vector<std::string> &args,
                  const std::string &machineEnv = "", uid_t user = 0)
        : HelperProcess(program, args,
                        std::vector<std::string>(machineEnv.empty() ? 0 : 1, machineEnv), user) {}

    // The same with environment entries ("NAME=value") in place of the inherited ones of those
    // names; a program given by a path (one with a '/') runs from there.
    HelperProcess(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &envEntries, uid_t user)
        : program_(program) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const size_t name = std::strcspn(*e, "=") + 1; // with the '='
            bool replaced = false;
            for (const std::string &entry : envEntries)
                replaced = replaced || entry.compare(0, name, *e, name) == 0;
            if (!replaced)
                env.push_back(*e);
        }
        env.insert(env.end(), envEntries.begin(), envEntries.end());
        const std::string path = program.find('/') == std::string::npos
                                     ? std::string(KELT_HELPER_DIR) + "/" + program
                                     : program;
        std::vector<std::string> argStrings = {path};
        argStrings.insert(argStrings.end(), args.begin(), args.end());

        std::vector<char *> argv, envp;
        for (auto &a : argStrings)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            // Where the system lets a process be traced only by its ancestors (Yama's ptrace
            // scope 1), this lets the gdb that Doing() starts read the helper's stacks; elsewhere
            // the call fails and changes nothing.
            prctl(PR_SET_PTRACER, getppid(), 0, 0, 0);
            if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                              setresuid(user, user, user) != 0))
                _exit(126);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~HelperProcess() {
        Kill();
        if (out_ >= 0)
            close(out_);
    }
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // The next output line, or "<timeout>" / "<eof>".
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                lastLine_ = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return lastLine_;
            }
            char chunk[512];
            const ssize_t n = keltsim::read_within(out_, chunk, sizeof(chunk), deadline);
            if (n < 0 && errno == ETIMEDOUT)
                return "<timeout>";
            if (n <= 0)
                return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // What the helper is doing, for a failure's message: its last line read and, while it runs,
    // the state and stack of each of its threads.
    std::string Doing() const {
        return program_ + "'s last line \"" + lastLine_ + "\"; " +
               (pid_ > 0 ? keltsim::describe_process(pid_) : "ended");
    }

    // Kills the helper with SIGKILL and reaps it; the kernel has then dropped its locks.
    void Kill() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        Wait();
    }

    // Waits at most limit for the helper to end; its exit status, or -1 when a signal ended it.
    // A helper still running at the limit is killed, and the test fails with what it was doing.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        std::string doing;
        if (keltsim::wait_child(pid_, limit, &status, &doing) == keltsim::ChildEnd::Killed)
            ADD_FAILURE() << program_ << " did not end within " << limit.count()
                          << " ms and was killed; its last line \"" << lastLine_ << "\"; " << doing;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ending_ = WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                  : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                        : "no end seen";
        return status_;
    }

    // How the helper ended, for a failure's message (its standard error goes to the test's own).
    std::string Ending() const { return pid_ > 0 ? "still running" : ending_; }

    pid_t pid() const { return pid_; }

private:
    std::string program_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string ending_ = "not started";
    std::string buffer_;
    std::string lastLine_;
};

} // namespace kelt_test
