// Helper process for the registry tests: loads the library, reports the load, then runs a
// sequence of commands on the shared registry.
//
// Usage: registry_helper <command> [args] [<command> [args]] ...
//   mark <key>                         mark an open key
//   record <type> <file>               record one device file in the hardware table
//   hold-mutex <type> <index> <area>   create and lock a device mutex
//   hold-id <type>                     list the hardware and open a handle on instance 0
//   open <type>                        open a handle on instance 0 as the registry records it
//                                      (no hardware-list update first)
//   keep-thread                        start a thread that stays, so the process outlives the
//                                      end of its first thread
//   touch-registry                     open a descriptor of the registry object and close it
//                                      again (as a diagnostic or a plug-in of a program might)
//   open-registry                      open a read-write descriptor of the registry object of its
//                                      own and keep it (reports its number)
//   close-registry                     close the descriptor open-registry opened
//   fork-child                         fork a child that only waits (it never calls the
//                                      library); reports its process ID once the child runs
//   fork-on-signal                     start a thread that, on SIGUSR2, forks a child that only
//                                      waits (it never calls the library) and reports
//                                      "forked <pid>" once the child runs (the other commands
//                                      go on meanwhile)
//   close-descriptors <file>           close every descriptor from 3 on, as a daemon does, then
//                                      open file (created), which gets the lowest number
//   close-all                          close every descriptor from 3 on and open nothing
//   move-registry-descriptor           give the library's registry descriptor (the lowest of the
//                                      object's) the first free number from 100 on with dup2 (which
//                                      leaves it open across exec) and close the old number, as a
//                                      program that moves its descriptors out of the way does
//   spawn <posix_spawn|vfork|system>   start idle_program, which never uses the kit and reports
//                                      "idle <pid>" itself, in that way (system(): in the
//                                      background of the shell)
//   exec-self <command> ...            exec this program again with the commands that follow; the
//                                      new image reports its load as the first did
//   unmark <key>                       unmark an open key
//   wait-signal                        report "waiting" and wait for SIGUSR1
//   hold-load-semaphore                take the load semaphore
//   stay                               report "ready" and wait to be killed
// Output: "load <0|1> <initText>" first, then "ok [detail]" per command, or "error <what>"
// and exit status 1 at the first failure. Line breaks in texts are printed as blanks.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dll_kelt_main_init.h"
#include "kelt_hardware_adapter.h"
#include "mutex_slot.h"
#include "zol_device.h"

extern char **environ;

using namespace KELT_HAL;

namespace {

std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The descriptor of open-registry.
int g_ownRegistryFd = -1;

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

// Forks a child that only waits (it never calls the library); returns its process ID once the
// child runs: fork() has returned there, so whatever runs in the child at a fork has run.
pid_t ForkWaitingChild() {
    int running[2];
    if (pipe2(running, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        (void)!write(running[1], "r", 1);
        for (;;)
            pause();
    }
    close(running[1]);
    char byte = 0;
    const bool ran = read(running[0], &byte, 1) == 1;
    close(running[0]);
    if (!ran)
        throw std::runtime_error("the child did not run");
    return child;
}

// Runs the command at argv[i]; returns the index of the next command.
int RunCommand(int argc, char **argv, int i) {
    DLL_Kelt_MainInit &registry = GetKeltMainInit();
    const std::string command = argv[i];
    const auto need = [&](int count) {
        if (i + count >= argc)
            throw std::runtime_error("missing arguments for " + command);
    };
    if (command == "mark") {
        need(1);
        registry.TryToMarkDeviceAsOpenAtomic(Number(argv[i + 1]));
        Say("ok");
        return i + 2;
    }
    if (command == "record") {
        need(2);
        std::map<NUV::eHardwareType, std::vector<std::string>> files;
        files[static_cast<NUV::eHardwareType>(Number(argv[i + 1]))].push_back(argv[i + 2]);
        std::vector<HardwareTableEntry> buffer(kHardwareEntryCount);
        registry.UpdateHardwareListAtomic(&files, buffer.data(), kHardwareEntryCount);
        Say("ok");
        return i + 3;
    }
    if (command == "hold-mutex") {
        need(3);
        MutexSlot *slot = AtomicCreateMutex(Number(argv[i + 1]), Number(argv[i + 2]),
                                            CreateMutexName(argv[i + 3], 0).c_str());
        AtomicGetMutex(slot, 1000);
        Say("ok");
        return i + 4;
    }
    if (command == "hold-id") {
        need(1);
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        // Kept open until the process ends.
        auto *device = new ZolDevice(static_cast<NUV::eHardwareType>(Number(argv[i + 1])), 0);
        Say("ok " + std::to_string(device->GetDeviceID()));
        return i + 2;
    }
    if (command == "open") {
        need(1);
        // Kept open until the process ends.
        auto *device = new ZolDevice(static_cast<NUV::eHardwareType>(Number(argv[i + 1])), 0);
        Say("ok " + std::to_string(device->GetDeviceID()));
        return i + 2;
    }
    if (command == "keep-thread") {
        std::thread([] {
            for (;;)
                pause();
        }).detach();
        Say("ok");
        return i + 1;
    }
    if (command == "touch-registry") {
        const int fd = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("registry object: ") + std::strerror(errno));
        close(fd);
        Say("ok");
        return i + 1;
    }
    if (command == "open-registry") {
        g_ownRegistryFd = shm_open("/KELT_HAL_SHARED_MEM", O_RDWR, 0);
        if (g_ownRegistryFd < 0)
            throw std::runtime_error(std::string("registry object: ") + std::strerror(errno));
        Say("ok " + std::to_string(g_ownRegistryFd));
        return i + 1;
    }
    if (command == "close-registry") {
        if (close(g_ownRegistryFd) != 0)
            throw std::runtime_error(std::string("close: ") + std::strerror(errno));
        g_ownRegistryFd = -1;
        Say("ok");
        return i + 1;
    }
    if (command == "fork-child") {
        Say("ok " + std::to_string(ForkWaitingChild()));
        return i + 1;
    }
    if (command == "fork-on-signal") {
        std::thread([] {
            sigset_t usr2;
            sigemptyset(&usr2);
            sigaddset(&usr2, SIGUSR2);
            int signal = 0;
            while (sigwait(&usr2, &signal) != 0) {
            }
            try {
                Say("forked " + std::to_string(ForkWaitingChild()));
            } catch (const std::exception &e) {
                Say("error " + OneLine(e.what()));
            }
        }).detach();
        Say("ok");
        return i + 1;
    }
    if (command == "close-descriptors") {
        need(1);
        const int last = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < last; ++fd)
            close(fd);
        const int fd = open(argv[i + 1], O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            throw std::runtime_error(std::string("open: ") + std::strerror(errno));
        Say("ok " + std::to_string(fd));
        return i + 2;
    }
    if (command == "move-registry-descriptor") {
        const int probe = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY | O_CLOEXEC, 0);
        struct stat object;
        if (probe < 0 || fstat(probe, &object) != 0)
            throw std::runtime_error(std::string("registry object: ") + std::strerror(errno));
        close(probe);
        for (int fd = 3; fd < 100; ++fd) {
            struct stat status;
            if (fstat(fd, &status) != 0 || status.st_dev != object.st_dev ||
                status.st_ino != object.st_ino)
                continue;
            int target = 100;
            while (fcntl(target, F_GETFD) >= 0)
                ++target;
            if (dup2(fd, target) != target)
                throw std::runtime_error(std::string("dup2: ") + std::strerror(errno));
            close(fd);
            Say("ok " + std::to_string(fd) + " " + std::to_string(target));
            return i + 1;
        }
        throw std::runtime_error("no descriptor of the registry object");
    }
    if (command == "spawn") {
        need(1);
        const std::string self = argv[0];
        const std::string idle = self.substr(0, self.rfind('/') + 1) + "idle_program";
        char *args[] = {const_cast<char *>(idle.c_str()), nullptr};
        const std::string how = argv[i + 1];
        if (how == "posix_spawn") {
            pid_t pid = 0;
            const int error = posix_spawn(&pid, idle.c_str(), nullptr, nullptr, args, environ);
            if (error != 0)
                throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
        } else if (how == "vfork") {
            const pid_t pid = vfork();
            if (pid == 0) {
                execve(idle.c_str(), args, environ);
                _exit(127);
            }
            if (pid < 0)
                throw std::runtime_error(std::string("vfork: ") + std::strerror(errno));
        } else if (how == "system") {
            if (std::system(("'" + idle + "' &").c_str()) != 0)
                throw std::runtime_error("system() failed");
        } else {
            throw std::runtime_error("unknown way to spawn " + how);
        }
        Say("ok");
        return i + 2;
    }
    if (command == "exec-self") {
        std::vector<char *> args = {argv[0]};
        args.insert(args.end(), argv + i + 1, argv + argc);
        args.push_back(nullptr);
        execv(argv[0], args.data());
        throw std::runtime_error(std::string("exec: ") + std::strerror(errno));
    }
    if (command == "unmark") {
        need(1);
        registry.TryToUnMarkDeviceAsOpenAtomic(Number(argv[i + 1]));
        Say("ok");
        return i + 2;
    }
    if (command == "close-all") {
        const int last = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < last; ++fd)
            close(fd);
        Say("ok");
        return i + 1;
    }
    if (command == "wait-signal") {
        Say("waiting");
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        int signal = 0;
        while (sigwait(&usr1, &signal) != 0) {
        }
        return i + 1;
    }
    if (command == "hold-load-semaphore") {
        sem_t *semaphore = sem_open("/KELT_HAL_MUTEX", 0);
        if (semaphore == SEM_FAILED || sem_wait(semaphore) != 0)
            throw std::runtime_error(std::string("load semaphore: ") + std::strerror(errno));
        Say("ok");
        return i + 1;
    }
    if (command == "stay") {
        Say("ready");
        for (;;)
            pause();
    }
    throw std::runtime_error("unknown command " + command);
}

} // namespace

int main(int argc, char **argv) {
    // SIGUSR1 is only ever taken by wait-signal, SIGUSR2 by fork-on-signal, in any thread.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigaddset(&usr1, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    DLL_Kelt_MainInit &registry = GetKeltMainInit();
    Say(std::string("load ") + (registry.initialised ? "1 " : "0 ") + OneLine(registry.initText));
    try {
        for (int i = 1; i < argc;)
            i = RunCommand(argc, argv, i);
    } catch (const std::exception &e) {
        Say("error " + OneLine(e.what()));
        return 1;
    }
    return 0;
}
