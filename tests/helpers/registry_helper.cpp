// Helper process for the registry tests: loads the library, reports the load, then runs a
// sequence of commands on the shared registry.
//
// Usage: registry_helper <command> [args] [<command> [args]] ...
//   mark <key>                         mark an open key
//   record <type> <file>               record one device file in the hardware table
//   hold-mutex <type> <index> <area>   create and lock a device mutex
//   hold-id <type>                     list the hardware and open a handle on instance 0
//   release-id                         close the handle of the last hold-id, reporting a failure
//                                      of the ID's release ("refused <what>"; the commands go on)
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
//   fill-descriptors <free>            lower the limit of open descriptors to 16 above the highest
//                                      one open and fill every free number below it with
//                                      /dev/null, but for the lowest <free> (as a program that has
//                                      run out of descriptors)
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
//   is-open <key>                      ask whether key is open ("ok 1" or "ok 0")
//   try-mark <key>                     mark an open key; a refusal is reported ("refused <what>")
//                                      and the commands go on
//   fork-beside-fork-lock <key>        with the program's own fork handlers taking a lock of the
//                                      program (registered before the library's, as by a program
//                                      that loads it as a plug-in): take that lock, let a second
//                                      thread fork (the child ends at once), and once the fork is
//                                      in the program's prepare handler mark key, then give the
//                                      lock back and wait for the fork to end
//   fork-storm <ms>                    fork children that end at once from SIGALRM's handler
//                                      in the middle of a fork: first from the program's own fork
//                                      handlers (after the library's prepare handler, before its
//                                      parent handler, and in the child before its child
//                                      handler), then for ms milliseconds in a loop while a timer
//                                      raises SIGALRM 5 ms after each handler's fork (so the loop
//                                      goes on however long a fork takes; a handler's fork may
//                                      interrupt a fork of the loop anywhere); the handler arms
//                                      the timer no more once the time is up. Reports "ok" once
//                                      every fork has returned and every child has ended
//   fork-in-handler                    from now on SIGALRM's handler, in whichever thread takes it,
//                                      forks a child that only waits and reports "forked <pid>"
//   map-in-fork-child                  from now on the program's fork handler in the child (run
//                                      before the library's) maps 16 regions of the registry's
//                                      size, and the child of fork-child and fork-on-signal checks
//                                      that they are still there ("error the child lost a mapping
//                                      of its own" when not)
//   fork-and-go-on-in-handler          from now on SIGALRM's handler forks a child that returns
//                                      from the handler and goes on with the commands, as its
//                                      parent does (the parent reports "forked <pid>")
//   unmark-in-child <key>              in such a child, unmark key; in the first process, nothing
//                                      (both report "ok")
//   fork-held-child <ms>               fork a child that the program's fork handler (run before
//                                      the library's) holds for ms milliseconds, and that then
//                                      ends (it never calls the library); not waited for
//   null-registry-descriptor <all|one> put /dev/null (dup2) on the lowest descriptor of the
//                                      registry object, or on every one, as a program that
//                                      closes what it did not open (open-registry's aside)
//   move-while-forking <rounds> <type> <key>
//                                      one thread moves the lowest descriptor of the registry
//                                      object to another number (dup2 and close) over and over,
//                                      while the first, in each round, forks a child that ends
//                                      at once, unmarks and marks key, and closes and opens a
//                                      handle on instance 0 of type (held since hold-id);
//                                      reports "ok <refused marks> <failed closes>"
//   open-in-fork-child <type> <key>    from now on the program's fork handler in the child (run
//                                      before the library's) marks key and opens a handle on
//                                      instance 0 of type, and the child of fork-child checks
//                                      that both are its own ("error the child's open is not its
//                                      own: <what>" when not)
//   open-descriptors <count>           open count descriptors of /dev/null and keep them
//   traced-is-open <key> <count>       report "waiting", wait for SIGUSR1 (a tracer seizes the
//                                      process meanwhile), then ask count times whether key is
//                                      open, between two getppid() calls that mark the span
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "fork_in_handler.h"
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

// The handle of the last hold-id.
ZolDevice *g_heldDevice = nullptr;

// The descriptors of the registry object, lowest first, but open-registry's.
std::vector<int> RegistryDescriptors() {
    std::vector<int> found;
    const int probe = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY | O_CLOEXEC, 0);
    struct stat object;
    if (probe < 0 || fstat(probe, &object) != 0)
        throw std::runtime_error(std::string("registry object: ") + std::strerror(errno));
    close(probe);
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat status;
        if (fd != g_ownRegistryFd && fstat(fd, &status) == 0 && status.st_dev == object.st_dev &&
            status.st_ino == object.st_ino)
            found.push_back(fd);
    }
    return found;
}

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

bool ChildRegionsKept();
const char *ChildOpenProblem();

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
        const char *problem = ChildOpenProblem();
        (void)!write(running[1],
                     !ChildRegionsKept()  ? "u"
                     : problem[0] != '\0' ? problem
                                          : "r",
                     problem[0] != '\0' ? std::strlen(problem) : 1);
        for (;;)
            pause();
    }
    close(running[1]);
    char said[256] = {};
    const ssize_t got = read(running[0], said, sizeof said - 1);
    close(running[0]);
    if (got <= 0)
        throw std::runtime_error("the child did not run");
    const char byte = said[0];
    if (got > 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw std::runtime_error(std::string("the child's open is not its own: ") + said);
    }
    if (byte != 'r') {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw std::runtime_error("the child lost a mapping of its own");
    }
    return child;
}

// The program's own fork handlers, registered before the library's (from the program's
// pre-initialisation, which runs before any library's initialisation): between
// fork-beside-fork-lock and its end, the prepare handler takes g_programLock and the others give it
// back. For fork-storm they raise SIGALRM where t_raiseAt says, once.
enum class RaiseAt { Nowhere, Prepare, Parent, Child };
thread_local RaiseAt t_raiseAt = RaiseAt::Nowhere;

void RaiseIfAt(RaiseAt at) {
    if (t_raiseAt == at) {
        t_raiseAt = RaiseAt::Nowhere;
        raise(SIGALRM);
    }
}

pthread_mutex_t g_programLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_programLockInForks{false};
std::atomic<bool> g_programPrepareEntered{false};
thread_local bool t_programLockTaken = false;

void ProgramPrepare() {
    RaiseIfAt(RaiseAt::Prepare);
    if (!g_programLockInForks.load())
        return;
    g_programPrepareEntered.store(true);
    pthread_mutex_lock(&g_programLock);
    t_programLockTaken = true;
}

void ProgramAfterFork() {
    if (t_programLockTaken) {
        t_programLockTaken = false;
        pthread_mutex_unlock(&g_programLock);
    }
}

// With map-in-fork-child, the program's child handler maps these regions, each the registry's
// size, and marks their first bytes: the child of fork-child and fork-on-signal checks that they
// are still there once fork() has returned.
std::atomic<bool> g_mapInForkChild{false};
constexpr int kChildRegionCount = 16;
char *g_childRegions[kChildRegionCount] = {};

void ProgramInParent() {
    RaiseIfAt(RaiseAt::Parent);
    ProgramAfterFork();
}

// With fork-held-child, how long the program's child handler holds the child (ms; 0: not).
std::atomic<int> g_holdChildMs{0};

// With open-in-fork-child, what the program's child handler opens and marks, and what it got.
std::atomic<bool> g_openInForkChild{false};
NUV::eHardwareType g_childOpenType = NUV::eHardwareType(0);
uint32_t g_childOpenKey = 0;
ZolDevice *g_childDevice = nullptr;
std::string g_childOpenError;

void ProgramInChild() {
    RaiseIfAt(RaiseAt::Child);
    ProgramAfterFork();
    if (const int ms = g_holdChildMs.load()) {
        const timespec hold = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&hold, nullptr);
    }
    if (g_openInForkChild.load()) {
        try {
            GetKeltMainInit().TryToMarkDeviceAsOpenAtomic(g_childOpenKey);
            g_childDevice = new ZolDevice(g_childOpenType, 0);
        } catch (const std::exception &e) {
            g_childOpenError = e.what();
        }
    }
    if (!g_mapInForkChild.load())
        return;
    for (char *&region : g_childRegions) {
        void *mapped = mmap(nullptr, kRegistrySize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        region = mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
        if (region)
            region[0] = 'm';
    }
}

// Whether the regions of ProgramInChild (if any) are all still mapped and marked.
bool ChildRegionsKept() {
    if (!g_mapInForkChild.load())
        return true;
    for (char *region : g_childRegions) {
        unsigned char resident = 0;
        if (region == nullptr || mincore(region, 1, &resident) != 0 || region[0] != 'm')
            return false;
    }
    return true;
}

// Moves a descriptor of the registry object to another number, again and again until done (a
// program that moves the kit's descriptor behind its back while its other threads call the kit).
__attribute__((noinline)) void MoveRegistryDescriptorUntil(const std::atomic<bool> &done) {
    while (!done.load()) {
        const std::vector<int> fds = RegistryDescriptors();
        if (fds.empty())
            continue;
        const int moved = fcntl(fds[0], F_DUPFD, 200);
        if (moved >= 0)
            close(fds[0]);
    }
}

// Empty when the child's open of open-in-fork-child (if any) is its own: its device is not taken
// for its parent's, its key reads open, and its ID slot is locked by it alone.
const char *ChildOpenProblem() {
    static std::string problem;
    if (!g_openInForkChild.load())
        return "";
    try {
        if (!g_childOpenError.empty())
            problem = g_childOpenError;
        else if (g_childDevice == nullptr || g_childDevice->Inherited())
            problem = "the device reads as the parent's";
        else if (!GetKeltMainInit().IsDeviceMarkedOpenAtomic(g_childOpenKey))
            problem = "the key reads closed";
        else
            g_childDevice->GetDeviceID();
    } catch (const std::exception &e) {
        problem = e.what();
    }
    return problem.c_str();
}

void RegisterProgramForkHandlers(int, char **, char **) {
    pthread_atfork(ProgramPrepare, ProgramInParent, ProgramInChild);
}
__attribute__((section(".preinit_array"), used)) void (*const g_registerProgramForkHandlers)(
    int, char **, char **) = RegisterProgramForkHandlers;

using kelt_test::ForkWaitingChildInHandler;
using kelt_test::SayForked;

// The first process of the helper (a child made by fork-and-go-on-in-handler is another).
pid_t g_firstPid = 0;

// Forks; the child returns from the handler and goes on wherever its parent's thread was
// interrupted, as the parent does. Reports "forked <pid>" in the parent.
void ForkGoingOnInHandler(int) {
    const int saved = errno;
    const pid_t child = fork();
    if (child > 0)
        SayForked(child);
    errno = saved;
}

// fork-storm's timer and the moment its handler arms it no more (CLOCK_MONOTONIC).
timer_t g_stormTimer;
timespec g_stormEnd = {};

void ArmStormTimer() {
    const itimerspec in5ms = {{0, 0}, {0, 5000000}};
    timer_settime(g_stormTimer, 0, &in5ms, nullptr);
}

// Forks a child that ends at once; while the storm lasts, arms the timer again. Async-signal-safe
// calls only.
void ForkEndingChildInHandler(int) {
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < g_stormEnd.tv_sec ||
        (now.tv_sec == g_stormEnd.tv_sec && now.tv_nsec < g_stormEnd.tv_nsec))
        ArmStormTimer();
    errno = saved;
}

// Waits for every child of the process to end.
void ReapAllChildren() {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (errno != ECHILD)
        throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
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
        // Kept open until the process ends (or release-id).
        auto *device = new ZolDevice(static_cast<NUV::eHardwareType>(Number(argv[i + 1])), 0);
        g_heldDevice = device;
        Say("ok " + std::to_string(device->GetDeviceID()));
        return i + 2;
    }
    if (command == "release-id") {
        if (g_heldDevice == nullptr)
            throw std::runtime_error("no handle held");
        try {
            g_heldDevice->UnInitInstance();
            Say("ok");
        } catch (const std::exception &e) {
            Say("refused " + OneLine(e.what()));
        }
        delete g_heldDevice;
        g_heldDevice = nullptr;
        return i + 1;
    }
    if (command == "fork-held-child") {
        need(1);
        g_holdChildMs.store(static_cast<int>(Number(argv[i + 1])));
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        g_holdChildMs.store(0);
        if (child < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        Say("ok " + std::to_string(child));
        return i + 2;
    }
    if (command == "null-registry-descriptor") {
        need(1);
        const bool all = std::string(argv[i + 1]) == "all";
        int nulled = 0;
        for (int fd : RegistryDescriptors()) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, fd) != fd)
                throw std::runtime_error(std::string("dup2: ") + std::strerror(errno));
            close(null);
            ++nulled;
            if (!all)
                break;
        }
        if (nulled == 0)
            throw std::runtime_error("no descriptor of the registry object");
        Say("ok " + std::to_string(nulled));
        return i + 2;
    }
    if (command == "move-while-forking") {
        need(3);
        const int rounds = static_cast<int>(Number(argv[i + 1]));
        const auto type = static_cast<NUV::eHardwareType>(Number(argv[i + 2]));
        const uint32_t key = Number(argv[i + 3]);
        std::atomic<bool> done{false};
        std::thread mover([&done] { MoveRegistryDescriptorUntil(done); });
        int refused = 0;
        int failedCloses = 0;
        for (int round = 0; round < rounds; ++round) {
            const pid_t child = fork();
            if (child == 0)
                _exit(0);
            try {
                registry.TryToUnMarkDeviceAsOpenAtomic(key);
                registry.TryToMarkDeviceAsOpenAtomic(key);
            } catch (const std::exception &) {
                ++refused;
            }
            try {
                if (g_heldDevice != nullptr)
                    g_heldDevice->UnInitInstance();
            } catch (const std::exception &) {
                ++failedCloses;
            }
            delete g_heldDevice;
            g_heldDevice = nullptr;
            try {
                g_heldDevice = new ZolDevice(type, 0);
            } catch (const std::exception &) {
                ++failedCloses;
            }
            if (child > 0)
                waitpid(child, nullptr, 0);
        }
        done.store(true);
        mover.join();
        Say("ok " + std::to_string(refused) + " " + std::to_string(failedCloses));
        return i + 4;
    }
    if (command == "open-in-fork-child") {
        need(2);
        g_childOpenType = static_cast<NUV::eHardwareType>(Number(argv[i + 1]));
        g_childOpenKey = Number(argv[i + 2]);
        g_openInForkChild.store(true);
        Say("ok");
        return i + 3;
    }
    if (command == "open-descriptors") {
        need(1);
        const int count = static_cast<int>(Number(argv[i + 1]));
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int k = 0; k < count; ++k)
            if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0)
                throw std::runtime_error(std::string("open: ") + std::strerror(errno));
        Say("ok");
        return i + 2;
    }
    if (command == "traced-is-open") {
        need(2);
        const uint32_t key = Number(argv[i + 1]);
        const int count = static_cast<int>(Number(argv[i + 2]));
        Say("waiting");
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        int signal = 0;
        while (sigwait(&usr1, &signal) != 0) {
        }
        int open = 0;
        syscall(SYS_getppid);
        for (int k = 0; k < count; ++k)
            open += registry.IsDeviceMarkedOpenAtomic(key) ? 1 : 0;
        syscall(SYS_getppid);
        Say("ok " + std::to_string(open));
        return i + 3;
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
    if (command == "is-open") {
        need(1);
        Say(registry.IsDeviceMarkedOpenAtomic(Number(argv[i + 1])) ? "ok 1" : "ok 0");
        return i + 2;
    }
    if (command == "try-mark") {
        need(1);
        try {
            registry.TryToMarkDeviceAsOpenAtomic(Number(argv[i + 1]));
            Say("ok");
        } catch (const std::exception &e) {
            Say("refused " + OneLine(e.what()));
        }
        return i + 2;
    }
    if (command == "fork-beside-fork-lock") {
        need(1);
        g_programLockInForks.store(true);
        pthread_mutex_lock(&g_programLock);
        std::atomic<bool> forked{false};
        std::thread forker([&forked] {
            const pid_t child = fork();
            if (child == 0)
                _exit(0);
            if (child > 0)
                while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
            forked.store(true);
        });
        while (!g_programPrepareEntered.load())
            usleep(1000);
        usleep(20000); // the fork waits in the program's prepare handler for the lock
        std::string result = "ok";
        try {
            registry.TryToMarkDeviceAsOpenAtomic(Number(argv[i + 1]));
        } catch (const std::exception &e) {
            result = "error " + OneLine(e.what());
        }
        pthread_mutex_unlock(&g_programLock);
        forker.join();
        g_programLockInForks.store(false);
        Say(forked.load() ? result : "error the fork did not end");
        return i + 2;
    }
    if (command == "fork-storm") {
        need(1);
        const long ms = std::strtol(argv[i + 1], nullptr, 0);
        clock_gettime(CLOCK_MONOTONIC, &g_stormEnd);
        g_stormEnd.tv_sec += ms / 1000 + (g_stormEnd.tv_nsec + ms % 1000 * 1000000) / 1000000000;
        g_stormEnd.tv_nsec = (g_stormEnd.tv_nsec + ms % 1000 * 1000000) % 1000000000;
        sigevent alarm = {};
        alarm.sigev_notify = SIGEV_SIGNAL;
        alarm.sigev_signo = SIGALRM;
        if (timer_create(CLOCK_MONOTONIC, &alarm, &g_stormTimer) != 0)
            throw std::runtime_error(std::string("timer_create: ") + std::strerror(errno));
        struct sigaction action = {};
        action.sa_handler = ForkEndingChildInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
        const auto forkEndingChild = [] {
            pid_t child;
            while ((child = fork()) < 0 && (errno == EAGAIN || errno == EINTR)) {
            }
            if (child == 0)
                _exit(0);
            if (child < 0)
                throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        };
        for (const RaiseAt at : {RaiseAt::Prepare, RaiseAt::Parent, RaiseAt::Child}) {
            t_raiseAt = at;
            forkEndingChild();
            t_raiseAt = RaiseAt::Nowhere;
            ReapAllChildren();
        }
        ArmStormTimer();
        timespec now = {};
        do {
            forkEndingChild();
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec < g_stormEnd.tv_sec ||
                 (now.tv_sec == g_stormEnd.tv_sec && now.tv_nsec < g_stormEnd.tv_nsec));
        // The time is up: the handler arms the timer no more (a signal still pending runs it
        // once more on the way back from this call).
        timer_delete(g_stormTimer);
        ReapAllChildren();
        Say("ok");
        return i + 2;
    }
    if (command == "fork-in-handler") {
        struct sigaction action = {};
        action.sa_handler = ForkWaitingChildInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
        Say("ok");
        return i + 1;
    }
    if (command == "fill-descriptors") {
        need(1);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) >= 0)
                highest = fd;
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(highest + 17);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
        std::vector<int> filled;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filled.push_back(fd);
        if (errno != EMFILE)
            throw std::runtime_error(std::string("open: ") + std::strerror(errno));
        const size_t free = Number(argv[i + 1]);
        for (size_t k = 0; k < free && k < filled.size(); ++k)
            close(filled[k]);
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
    if (command == "fork-and-go-on-in-handler") {
        struct sigaction action = {};
        action.sa_handler = ForkGoingOnInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
        Say("ok");
        return i + 1;
    }
    if (command == "unmark-in-child") {
        need(1);
        if (getpid() != g_firstPid)
            registry.TryToUnMarkDeviceAsOpenAtomic(Number(argv[i + 1]));
        Say("ok");
        return i + 2;
    }
    if (command == "map-in-fork-child") {
        g_mapInForkChild.store(true);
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

#if defined(__SANITIZE_THREAD__)
// This program's signal handlers fork on purpose (tests/tsan.supp names them): ThreadSanitizer
// is told not to report it here rather than to report and suppress it, which symbolizes a stack
// in every child a handler forks, seconds each on a busy machine.
extern "C" const char *__tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

int main(int argc, char **argv) {
    // SIGUSR1 is only ever taken by wait-signal, SIGUSR2 by fork-on-signal, in any thread.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigaddset(&usr1, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    g_firstPid = getpid();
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
