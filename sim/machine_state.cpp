// Creation, mapping, locking and naming of a virtual machine's shared state.
#include "machine_state.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "machine_ops.h"

namespace keltsim {

namespace {

// Every message gets the "keltsim: " prefix and the text for err, so callers pass the errno they
// captured right after the call that failed.
[[noreturn]] void fail(const std::string &what, int err) {
    throw std::runtime_error("keltsim: " + what + ": " + std::strerror(err));
}

// Writes "<pid>_<16 hex digits>" into out, cut to size by snprintf. For example, pid 4321 gives 21
// characters plus the NUL, well inside the 32 bytes of machine_id; even a seven-digit pid needs
// only 25 bytes.
void make_machine_id(char *out, size_t size) {
    unsigned char random[8] = {};
    // When getrandom fails or returns fewer than 8 bytes, a value mixed from the pid and the time
    // fills the random part, so an ID is still produced.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        uint64_t fallback = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                            static_cast<uint64_t>(time(nullptr));
        std::memcpy(random, &fallback, sizeof random);
    }
    std::snprintf(out, size, "%d_%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<int>(getpid()),
                  random[0], random[1], random[2], random[3], random[4], random[5], random[6],
                  random[7]);
}

// Turns a null mapping into an exception carrying mmap's errno, so callers of create and attach
// never get a null state.
SharedMapping<MachineState> map_state(int fd) {
    SharedMapping<MachineState> mapping = SharedMapping<MachineState>::map(fd);
    if (mapping.get() == nullptr)
        fail("mmap of the machine state", errno);
    return mapping;
}

} // namespace

// Sequence numbers start at 1, because create sets log_next to 1, so seq - 1 indexes the ring. Seq
// 1 lands in slot 0 and seq 4096 in slot 4095; seq 4097 overwrites slot 0 again. A seq of 0
// therefore marks a slot never written. device_id, ioctl_nr and umask start at -1, meaning not
// known.
LogRecord *begin_log_record(MachineState *state, uint8_t op, int board) {
    const uint64_t seq = state->log_next++;
    LogRecord *r = &state->log[(seq - 1) % kStateLog];
    std::memset(r, 0, sizeof *r);
    r->seq = seq;
    r->pid = getpid();
    r->op = op;
    r->board = static_cast<int8_t>(board);
    r->device_id = -1;
    r->ioctl_nr = -1;
    r->umask = -1;
    return r;
}

// Scans the table in order, so the first matching slot wins. A record must match op, and board
// unless it holds kAnyBoard. ioctl_nr -1 matches any ioctl and kAnyListing matches any listing,
// and each of these filters applies only to its own op. The record is copied to out before it is
// counted, so the caller still sees a fault that this use exhausts.
bool take_fault(MachineState *state, uint8_t op, int board, int ioctl_nr, FaultRecord *out,
                uint8_t directory) {
    for (FaultRecord &f : state->faults) {
        if (!f.used || f.op != op)
            continue;
        if (f.board != kAnyBoard && f.board != board)
            continue;
        if (op == static_cast<uint8_t>(Op::Ioctl) && f.ioctl_nr != -1 && f.ioctl_nr != ioctl_nr)
            continue;
        if (op == static_cast<uint8_t>(Op::List) && f.directory != kAnyListing &&
            f.directory != directory)
            continue;
        *out = f;
        // kForever never counts down. Otherwise the count drops, and at zero the slot is zeroed,
        // which clears used and frees it. For example, remaining 3 fires on three requests, and
        // then the slot is free.
        if (f.remaining != Fault::kForever && --f.remaining == 0)
            f = FaultRecord{};
        return true;
    }
    return false;
}

bool is_errno_fault(const FaultRecord &fault) {
    return static_cast<Fault::Kind>(fault.kind) == Fault::Kind::Errno;
}

// The word is bumped before FUTEX_WAKE, so a waiter that saw the old value either finds the change
// or is woken. INT_MAX wakes every waiter, and since the operation is not a private futex it
// reaches waiters in other processes sharing the mapping.
void wake_all(MachineState *state) {
    __atomic_add_fetch(&state->wake_word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &state->wake_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::string state_path(const std::string &dir) { return dir + "/state"; }
std::string config_path(const std::string &dir) { return dir + "/machine.conf"; }
std::string sysfs_class_path(const std::string &dir) { return dir + "/sys/class"; }
std::string sysfs_driver_path(const std::string &dir) { return dir + "/sys/class/keltdrv"; }

// For example, machine_id "4321_…" and base "KELT_HAL_MUTEX" give
// "/keltsim.4321_….KELT_HAL_MUTEX". The leading slash is the form shm_open and sem_open names
// take.
std::string private_registry_name(const MachineState *state, const char *base) {
    return std::string("/keltsim.") + state->machine_id + "." + base;
}

// Only the tables are zeroed. magic, layout, mutex, wake_word, log_next, event_next and machine_id
// are kept, so sequence numbers keep rising and registry names stay the same after a clear.
void clear_state(MachineState *state) {
    std::memset(state->boards, 0, sizeof state->boards);
    std::memset(state->id_issued, 0, sizeof state->id_issued);
    std::memset(state->id_owner, 0, sizeof state->id_owner);
    std::memset(state->registers, 0, sizeof state->registers);
    std::memset(state->blocking, 0, sizeof state->blocking);
    std::memset(state->events, 0, sizeof state->events);
    // Blocked readers find their record gone and fail like a cancelled read.
    std::memset(state->pending, 0, sizeof state->pending);
    std::memset(state->faults, 0, sizeof state->faults);
    std::memset(state->breakpoints, 0, sizeof state->breakpoints);
    std::memset(state->log, 0, sizeof state->log);
    state->driver_unloaded = 0;
}

// chmod runs even after a successful mkdir, because the umask trims mkdir's mode; an existing
// directory is also reset to mode. On false, errno comes from whichever call failed.
bool make_dir(const std::string &path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return chmod(path.c_str(), mode) == 0;
}

// The order of steps matters. The sysfs directories come first. Then O_EXCL lets only one process
// create the file. The exclusive flock is held while the file is sized and filled, and magic is
// stored last with release ordering before the unlock. A process taking LOCK_SH in attach
// therefore blocks until the file is complete.
StateMapping StateMapping::create(const std::string &dir) {
    for (const std::string &d :
         {dir + "/sys", dir + "/sys/devices", sysfs_class_path(dir), sysfs_driver_path(dir)}) {
        if (!make_dir(d, 0755))
            fail("cannot create " + d, errno);
    }

    Fd fd(::open(state_path(dir).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        fail("cannot create " + state_path(dir), errno);
    // Attachers wait on this lock until the file is complete.
    flock(fd.get(), LOCK_EX);
    // Sets exactly 0600, whatever the umask removed at open.
    fchmod(fd.get(), 0600);
    if (ftruncate(fd.get(), sizeof(MachineState)) != 0)
        fail("ftruncate of the state", errno);
    StateMapping mapping;
    mapping.mapping_ = map_state(fd.get());
    mapping.dir_ = dir;
    MachineState *s = mapping.state();
    s->layout = kStateLayout;
    s->size = sizeof(MachineState);
    init_mutex(&s->mutex);
    s->log_next = 1;
    s->event_next = 1;
    make_machine_id(s->machine_id, sizeof s->machine_id);
    __atomic_store_n(&s->magic, kStateMagic, __ATOMIC_RELEASE);
    flock(fd.get(), LOCK_UN);
    return mapping;
}

// A missing state file is created and loaded from machine.conf. If create throws, for example
// because another process won O_EXCL, the file is reopened and attached. When that reopen also
// fails, the original error is rethrown.
StateMapping StateMapping::attach(const std::string &dir) {
    int raw = ::open(state_path(dir).c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        // A directory prepared by hand with only a machine.conf: build the state from it. Two
        // processes racing here: the loser of O_EXCL attaches to the winner's file.
        try {
            StateMapping mapping = create(dir);
            apply_config_file(mapping.state(), dir);
            return mapping;
        } catch (const std::runtime_error &) {
            raw = ::open(state_path(dir).c_str(), O_RDWR | O_CLOEXEC);
            if (raw < 0)
                throw;
        }
    }
    if (raw < 0)
        fail("cannot open " + state_path(dir), errno);
    Fd fd(raw);
    flock(fd.get(), LOCK_SH); // waits for a creator still building the file
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        fail("fstat of the state", errno);
    // The size check before mapping rejects files of a different MachineState layout. The magic
    // and layout check after mapping rejects files never completed or of another kind.
    if (static_cast<size_t>(st.st_size) != sizeof(MachineState)) {
        throw std::runtime_error("keltsim: " + state_path(dir) +
                                 " was made by another build of the sim (size differs)");
    }
    StateMapping mapping;
    mapping.mapping_ = map_state(fd.get());
    mapping.dir_ = dir;
    // The lock is dropped once the file is mapped. The acquire load of magic pairs with the
    // release store in create.
    flock(fd.get(), LOCK_UN);
    if (__atomic_load_n(&mapping.state()->magic, __ATOMIC_ACQUIRE) != kStateMagic ||
        mapping.state()->layout != kStateLayout) {
        throw std::runtime_error("keltsim: " + state_path(dir) + " is not a machine state file");
    }
    return mapping;
}

// Attaching is needed only to learn machine_id for the registry names. Any exception skips the
// unlinks, and remove_all's errors are swallowed through ec.
void remove_machine_dir(const std::string &dir) {
    try {
        StateMapping mapping = StateMapping::attach(dir);
        shm_unlink(private_registry_name(mapping.state(), "KELT_HAL_SHARED_MEM").c_str());
        sem_unlink(private_registry_name(mapping.state(), "KELT_HAL_MUTEX").c_str());
    } catch (const std::exception &) {
        // No state: nothing private was ever named.
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// --- The machine of this process ----------------------------------------------------------------
// Plain data set up under pthread_once: the interposed functions may run before any C++ global
// of the program is constructed, and after they are destroyed.
namespace {

// g_state is published with release stores and read with acquire loads. g_setup serializes the
// creation of a private machine.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_setup = PTHREAD_MUTEX_INITIALIZER;
MachineState *g_state = nullptr;
char g_dir[PATH_MAX] = {};
pid_t g_creator = 0; // pid of the process that made a private machine (0: none)
bool g_failed = false;

// A forked child inherits this atexit handler but has another pid, so only the creating process
// removes the machine.
void remove_private_machine() {
    if (g_creator != 0 && g_creator == getpid()) {
        // The mapping stays valid after the files go; late interposed calls still work.
        remove_machine_dir(g_dir);
    }
}

// Returns true whenever KELTSIM_DIR is set, even when attaching fails. g_failed then keeps
// process_state from falling back to a private machine.
bool attach_from_env() {
    const char *env = getenv("KELTSIM_DIR");
    if (env == nullptr || *env == '\0')
        return false;
    try {
        StateMapping mapping = StateMapping::attach(env);
        std::snprintf(g_dir, sizeof g_dir, "%s", env);
        // The process mapping lives until exit.
        __atomic_store_n(&g_state, mapping.release(), __ATOMIC_RELEASE);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        g_failed = true;
    }
    return true;
}

constexpr char kOwnerFile[] = "/owner";

// Private machines of processes that died without running their exit handlers (killed, or
// ended through _exit) are removed by the next process that makes one.
void sweep_dead_machines(const std::string &tmp) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("keltsim.", 0) != 0)
            continue;
        FILE *f = std::fopen((e.path().string() + kOwnerFile).c_str(), "re");
        if (f == nullptr)
            continue;
        long pid = 0;
        bool read = std::fscanf(f, "%ld", &pid) == 1;
        std::fclose(f);
        if (read && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            remove_machine_dir(e.path().string());
        }
    }
}

// Runs before the state file exists, so a directory left half-built by a killed creator is still
// swept. A failed write is ignored.
void write_owner(const char *dir) {
    std::string path = std::string(dir) + kOwnerFile;
    if (FILE *f = std::fopen(path.c_str(), "we")) {
        std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
        std::fclose(f);
    }
}

// mkdtemp rewrites XXXXXX in place and so needs a writable buffer, hence the vector copy. chmod
// 0700 applies whatever the umask is. Exporting KELTSIM_DIR makes child processes attach to this
// machine. Every failure sets g_failed, so no retry happens.
void create_private() {
    const char *env_tmp = getenv("TMPDIR");
    const std::string tmp = env_tmp != nullptr && *env_tmp != '\0' ? env_tmp : "/tmp";
    sweep_dead_machines(tmp);
    std::string pattern = tmp + "/keltsim.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr || chmod(buf.data(), 0700) != 0) {
        std::fprintf(stderr, "keltsim: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
        g_failed = true;
        return;
    }
    write_owner(buf.data());
    try {
        StateMapping mapping = StateMapping::create(buf.data());
        std::snprintf(g_dir, sizeof g_dir, "%s", buf.data());
        g_creator = getpid();
        setenv("KELTSIM_DIR", g_dir, 1);
        atexit(remove_private_machine);
        __atomic_store_n(&g_state, mapping.release(), __ATOMIC_RELEASE);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        remove_machine_dir(buf.data());
        g_failed = true;
    }
}

// Only the KELTSIM_DIR attach runs under pthread_once. A private machine is made later, and only
// when a caller asks for one.
void setup_once() { attach_from_env(); }

} // namespace

// A published state returns without locking. Otherwise the check under g_setup lets at most one
// thread create the private machine.
MachineState *process_state(bool create_private_machine) {
    pthread_once(&g_once, setup_once);
    MachineState *s = __atomic_load_n(&g_state, __ATOMIC_ACQUIRE);
    if (s != nullptr || !create_private_machine)
        return s;
    pthread_mutex_lock(&g_setup);
    if (g_state == nullptr && !g_failed)
        create_private();
    s = g_state;
    pthread_mutex_unlock(&g_setup);
    return s;
}

// Reads g_state alone, so it never triggers set-up and returns null while set-up is still running.
MachineState *loaded_state() { return __atomic_load_n(&g_state, __ATOMIC_ACQUIRE); }

// Runs the KELTSIM_DIR attach first but never creates a machine. g_dir stays empty unless an
// attach or a creation succeeded.
const char *process_dir() {
    process_state(false);
    return g_dir;
}

} // namespace keltsim
