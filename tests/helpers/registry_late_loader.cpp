// Helper process for the registry tests: loads libKELTHAL late, with dlopen, so that a second
// thread of the process runs while the library loads.
//
// Usage: registry_late_loader [fork | no-proc | fork-in-handler]
// Output: "started" once the second thread is there (SIGUSR1 is blocked everywhere but in its
// wait, so a signal sent at once waits for it). On that signal the second thread
// opens a descriptor of the registry object of its own and closes it again (as a diagnostic or a
// plug-in of a program might), and reports "touched" (or "error <what>"); with fork, it forks a
// child that only waits (it never calls the library) and reports "forked <pid>" instead. The first
// thread loads the library, reports "loaded" (or "error <what>"), and then waits to be killed.
// (What the load found is for the test to read in the registry: the library's code is not linked
// in here.) With no-proc, the first thread hides /proc from the process first (a mount namespace
// of its own with an empty file system over /proc; needs root) and reports "load <0|1>
// <initText>" in place of "loaded". With fork-in-handler, SIGALRM's handler forks a child that only
// waits and reports "forked <pid>"; SIGALRM is blocked in the second thread, so the handler runs in
// the first, the loading thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dll_kelt_main_init.h"
#include "fork_in_handler.h"

namespace {

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void OnSignal(bool fork) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int signal = 0;
    while (sigwait(&usr1, &signal) != 0) {
    }
    if (fork) {
        const pid_t child = ::fork();
        if (child == 0)
            for (;;)
                pause();
        Say(child < 0 ? std::string("error fork: ") + std::strerror(errno)
                      : "forked " + std::to_string(child));
        return;
    }
    const int fd = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY, 0);
    if (fd < 0) {
        Say(std::string("error registry object: ") + std::strerror(errno));
        return;
    }
    close(fd);
    Say("touched");
}

std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// "load <0|1> <initText>" of the library's object, found through its accessor's symbol (the
// library is not linked in). Not checked for its dynamic type: its type information is the
// library's.
__attribute__((no_sanitize("vptr"))) std::string LoadOf(void *library) {
    using Accessor = KELT_HAL::DLL_Kelt_MainInit &(*)();
    const auto get = reinterpret_cast<Accessor>(dlsym(library, "_ZN8KELT_HAL15GetKeltMainInitEv"));
    if (get == nullptr)
        return "error no accessor of the library's object";
    const KELT_HAL::DLL_Kelt_MainInit &registry = get();
    return std::string("load ") + (registry.initialised ? "1 " : "0 ") + OneLine(registry.initText);
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // SIGUSR1 is taken by the second thread only.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (mode == "fork-in-handler") {
        struct sigaction action = {};
        action.sa_handler = kelt_test::ForkWaitingChildInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr); // in the second thread
    }
    std::thread(OnSignal, mode == "fork").detach();
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    Say("started");

    if (mode == "no-proc" && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
        Say(std::string("error hiding /proc: ") + std::strerror(errno));
        return 1;
    }
    void *library = dlopen(KELT_HAL_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        Say(std::string("error ") + dlerror());
        return 1;
    }
    if (mode == "no-proc") {
        Say(LoadOf(library));
    } else {
        Say("loaded");
    }
    for (;;)
        pause();
}
