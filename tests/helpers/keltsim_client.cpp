// A second process on a virtual machine: raw driver requests for the sim's multi-process tests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keltsim.h"
#include "machine_state.h"

namespace {

constexpr unsigned long kNewId = 0x80015B03;

int open_device(const char *path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open errno %d\n", errno);
        std::exit(1);
    }
    return fd;
}

int new_id(int fd) {
    uint8_t id = 0;
    if (ioctl(fd, kNewId, &id) != 1) {
        std::printf("ioctl errno %d\n", errno);
        std::exit(1);
    }
    return id;
}

uint32_t num(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

} // namespace

// info                            -> "<KELTSIM_DIR> <registry shm name> <boards>"
// new-id DEV                      -> the ID issued
// write DEV WORDS ADDRESS SELECT VALUE
// wait-event DEV WORDS ADDRESS    -> "ready" once the ID is held, then the value or "errno N"
// die-holding-lock                -> exits while holding the machine's lock
// open-registry                   -> shm_open of the registry name: "fd" or "errno N"
int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "info") {
        keltsim::Machine &m = keltsim::Machine::local();
        std::printf("%s %s %d\n", m.dir().c_str(), m.registry_shm_name().c_str(), m.board_count());
        return 0;
    }
    if (a.size() == 2 && a[0] == "new-id") {
        std::printf("%d\n", new_id(open_device(a[1].c_str())));
        return 0;
    }
    if (a.size() == 6 && a[0] == "write") {
        int fd = open_device(a[1].c_str());
        std::vector<uint32_t> w = {num(argv[4]), num(argv[5]), num(argv[6]), 0};
        w.resize(num(argv[3]));
        ssize_t rc = ::write(fd, w.data(), w.size() * 4);
        std::printf("%zd\n", rc);
        return rc == static_cast<ssize_t>(w.size() * 4) ? 0 : 1;
    }
    if (a.size() == 4 && a[0] == "wait-event") {
        int fd = open_device(a[1].c_str());
        uint32_t words = num(argv[3]);
        uint32_t id = static_cast<uint32_t>(new_id(fd));
        // Long enough for any test, short enough that a failed test leaves no process behind.
        constexpr uint32_t kTimeoutMs = 30000;
        std::vector<uint32_t> w = {
            id, 4 * words, kTimeoutMs, num(argv[4]), (id << 20) | 0x80000001u, 1, 0};
        w.resize(words == 3 ? 6 : 7);
        std::printf("ready\n");
        if (::read(fd, w.data(), w.size() * 4) != 12) {
            std::printf("errno %d\n", errno);
            return 1;
        }
        std::printf("0x%x\n", w[2]);
        return 0;
    }
    if (a.size() == 1 && a[0] == "open-registry") {
        int fd = shm_open("/KELT_HAL_SHARED_MEM", O_RDWR, 0);
        if (fd < 0)
            std::printf("errno %d\n", errno);
        else
            std::printf("fd\n");
        return 0;
    }
    if (a.size() == 1 && a[0] == "die-holding-lock") {
        keltsim::MachineState *s = keltsim::process_state();
        if (s == nullptr)
            return 2;
        pthread_mutex_lock(&s->mutex);
        _exit(0);
    }
    std::fprintf(stderr, "keltsim_client: bad arguments\n");
    return 2;
}
