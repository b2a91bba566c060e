// Helper process for the registry tests: loads libKELTHAL late, with dlopen, so that a second
// thread of the process runs while the library loads.
//
// Usage: registry_late_loader
// Output: "started" once the second thread waits for SIGUSR1. On that signal the second thread
// opens a descriptor of the registry object of its own and closes it again (as a diagnostic or a
// plug-in of a program might), and reports "touched" (or "error <what>"). The first thread loads
// the library, reports "load <0|1> <initText>" (or "error <what>"), and then waits to be killed.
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

#include "dll_kelt_main_init.h"

namespace {

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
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
    using GetMainInit = KELT_HAL::DLL_Kelt_MainInit &(*)();
    const auto get =
        reinterpret_cast<GetMainInit>(dlsym(library, "_ZN8KELT_HAL15GetKeltMainInitEv"));
    if (get == nullptr) {
        Say(std::string("error ") + dlerror());
        return 1;
    }
    KELT_HAL::DLL_Kelt_MainInit &registry = get();
    Say(std::string("load ") + (registry.initialised ? "1 " : "0 ") + OneLine(registry.initText));
    for (;;)
        pause();
}
