// Helper process for the registry tests: loads libKELTHAL late, with dlopen, so that a second
// thread of the process runs while the library loads.
//
// Usage: registry_late_loader
// Output: "started" once the second thread is there (SIGUSR1 is blocked everywhere but in its
// wait, so a signal sent at once waits for it). On that signal the second thread
// opens a descriptor of the registry object of its own and closes it again (as a diagnostic or a
// plug-in of a program might), and reports "touched" (or "error <what>"). The first thread loads
// the library, reports "loaded" (or "error <what>"), and then waits to be killed. (What the load
// found is for the test to read in the registry: the library's classes are not linked in here.)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void TouchRegistryOnSignal() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int signal = 0;
    while (sigwait(&usr1, &signal) != 0) {
    }
    const int fd = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY, 0);
    if (fd < 0) {
        Say(std::string("error registry object: ") + std::strerror(errno));
        return;
    }
    close(fd);
    Say("touched");
}

} // namespace

int main() {
    // SIGUSR1 is taken by the second thread only.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread(TouchRegistryOnSignal).detach();
    Say("started");

    void *library = dlopen(KELT_HAL_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        Say(std::string("error ") + dlerror());
        return 1;
    }
    Say("loaded");
    for (;;)
        pause();
}
