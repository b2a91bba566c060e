// fork_bench: what the kit adds to a fork, and to a registry call, in a program with few and with
// 20,000 descriptors open.
//
// "20,000" is as many as the descriptor limit allows up to that, less 100 (20,000 is a common
// hard limit).
//
// - A fork of a child that ends at once, waited for, in this program (the kit loaded: its fork
//   handlers run), beside the same child made by a raw clone system call of the same process,
//   which runs no fork handlers: the difference is the kit's handlers, the child's giving up of
//   its parent's registry descriptors among them.
// - IsOpen of a key nobody holds, after the program has put /dev/null on the library's registry
//   descriptors (as a program that closes what it did not open), with 20,000 descriptors open
//   beside the same with few.
//
// Runs on the machine KELTSIM_DIR names or on a private one.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_table.h"
#include "dll_kelt_main_init.h"
#include "keltsim.h"

namespace {

constexpr int kManyDescriptors = 20000;
constexpr uint32_t kFreeKey = 0x01000100;

void WaitFor(pid_t child) {
    while (waitpid(child, nullptr, 0) < 0) {
    }
}

void ForkAndWait() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    WaitFor(child);
}

// The same child without fork handlers: clone as fork makes it, straight from the system.
void CloneAndWait() {
    const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0)
        syscall(SYS_exit_group, 0);
    WaitFor(static_cast<pid_t>(child));
}

// Puts /dev/null on every descriptor of the registry object (dup2).
bool NullRegistryDescriptors() {
    const int probe = shm_open("/KELT_HAL_SHARED_MEM", O_RDONLY | O_CLOEXEC, 0);
    struct stat object;
    if (probe < 0 || fstat(probe, &object) != 0)
        return false;
    close(probe);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool nulled = false;
    for (int fd = 3; fd < 1000; ++fd) {
        struct stat status;
        if (fd == null || fstat(fd, &status) != 0 || status.st_dev != object.st_dev ||
            status.st_ino != object.st_ino)
            continue;
        nulled = dup3(null, fd, O_CLOEXEC) == fd || nulled;
    }
    close(null);
    return nulled;
}

} // namespace

int main() {
    keltsim::Machine::local();
    KELT_HAL::DLL_Kelt_MainInit &registry = KELT_HAL::GetKeltMainInit();
    if (!registry.initialised) {
        std::fprintf(stderr, "the kit did not load: %s\n", registry.initText);
        return 1;
    }
    const auto isOpen = [&registry] { (void)registry.IsDeviceMarkedOpenAtomic(kFreeKey); };

    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kManyDescriptors + 100);
    setrlimit(RLIMIT_NOFILE, &limit);
    const size_t wanted = static_cast<size_t>(limit.rlim_cur) - 100;

    if (!NullRegistryDescriptors()) {
        std::fprintf(stderr, "no registry descriptor\n");
        return 1;
    }
    isOpen(); // finds the descriptors gone
    const double fewForkNs = kelt_bench::NsPerCall(ForkAndWait, 50, 5);
    const double fewCloneNs = kelt_bench::NsPerCall(CloneAndWait, 50, 5);
    const double fewIsOpenNs = kelt_bench::NsPerCall(isOpen, 2000, 5);

    std::vector<int> opened;
    while (opened.size() < wanted) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        opened.push_back(fd);
    }
    const std::string many = std::to_string(opened.size() + 10);
    kelt_bench::Row("fork + wait with the kit, few descriptors", fewForkNs / 1000, "us",
                    "the same fork without fork handlers", fewCloneNs / 1000, "report");
    if (opened.size() < wanted || opened.size() < 10000) {
        kelt_bench::TextRow("fork + wait with the kit, 20000 descriptors", "skipped",
                            "the descriptor limit is too low", "report");
        return 0;
    }
    const double manyForkNs = kelt_bench::NsPerCall(ForkAndWait, 20, 5);
    const double manyCloneNs = kelt_bench::NsPerCall(CloneAndWait, 20, 5);
    const double manyIsOpenNs = kelt_bench::NsPerCall(isOpen, 2000, 5);
    kelt_bench::Row(("fork + wait with the kit, " + many + " descriptors").c_str(),
                    manyForkNs / 1000, "us", "the same fork without fork handlers",
                    manyCloneNs / 1000, "report");
    kelt_bench::Row(
        ("IsOpen after the registry descriptors were overwritten, " + many + " descriptors")
            .c_str(),
        manyIsOpenNs, "ns", "with few descriptors", fewIsOpenNs, "close to 1x");
    return 0;
}
