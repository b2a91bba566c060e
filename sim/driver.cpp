// The virtual kernel driver: device files, write packets, read requests, ioctls and sysfs paths.
#include "driver.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dma/dma_engine.h"
#include "fpga.h"
#include "keltsim.h"
#include "machine_state.h"

namespace keltsim::front {

namespace {

// --- Descriptor table ---------------------------------------------------------------------------
// Board + 1 of every descriptor the driver handed out in this process (0: not ours). Plain
// zero-initialised data, accessed atomically.
constexpr int kMaxFd = 65536;
int16_t g_fd_board[kMaxFd];

int fd_board(int fd) {
    if (fd < 0 || fd >= kMaxFd)
        return -1;
    return __atomic_load_n(&g_fd_board[fd], __ATOMIC_ACQUIRE) - 1;
}

// --- Protocol constants -------------------------------------------------------------------------
constexpr uint32_t kReadCommandBits = 0x80000001; // read command word: (id << 20) | these
constexpr int kReadCommandIdShift = 20;
constexpr size_t kReadResult = 12; // bytes answered by a successful read
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;
constexpr uint8_t kIoctlType = 0x5B;
constexpr size_t kVersionBuffer = 128;

// How long one futex wait lasts at most; waits re-check the machine afterwards, so a waker that
// died between its change and its wake-up delays a reader by this much at worst.
constexpr long kWaitSliceMs = 200;

// --- Paths --------------------------------------------------------------------------------------
constexpr char kSysClass[] = "/sys/class";
constexpr char kSysDriver[] = "/sys/class/keltdrv";
constexpr char kDevPrefix[] = "/dev/";

// Collapses repeated slashes and drops a trailing one. False when path is not absolute or too
// long.
bool normalize(const char *path, char *out, size_t size) {
    if (path == nullptr || path[0] != '/')
        return false;
    size_t n = 0;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' && n > 0 && out[n - 1] == '/')
            continue;
        if (n + 1 >= size)
            return false;
        out[n++] = *p;
    }
    if (n > 1 && out[n - 1] == '/')
        --n;
    out[n] = '\0';
    return true;
}

bool is_sysfs(const char *norm) {
    if (std::strcmp(norm, kSysClass) == 0)
        return true;
    size_t len = sizeof kSysDriver - 1;
    return std::strncmp(norm, kSysDriver, len) == 0 && (norm[len] == '\0' || norm[len] == '/');
}

// The entry name of "/dev/<name>", or null.
const char *device_entry(const char *norm) {
    size_t len = sizeof kDevPrefix - 1;
    if (std::strncmp(norm, kDevPrefix, len) != 0)
        return nullptr;
    const char *name = norm + len;
    if (*name == '\0' || std::strchr(name, '/') != nullptr)
        return nullptr;
    return name;
}

// Where the C library keeps the registry objects: "/dev/shm/<name>" for shm_open's and
// "/dev/shm/sem.<name>" for sem_open's (the name without its leading slashes).
constexpr char kShmDirectory[] = "/dev/shm/";
constexpr char kSemaphorePrefix[] = "sem.";

// The file of a registry object as the machine names it, written to out: norm is
// "/dev/shm/[sem.]<registry name>". False for any other path, or without a machine.
bool registry_file(const char *norm, char *out, size_t size) {
    const size_t dirLen = sizeof kShmDirectory - 1;
    if (std::strncmp(norm, kShmDirectory, dirLen) != 0)
        return false;
    const char *base = norm + dirLen;
    const char *prefix = "";
    if (std::strncmp(base, kSemaphorePrefix, sizeof kSemaphorePrefix - 1) == 0) {
        base += sizeof kSemaphorePrefix - 1;
        prefix = kSemaphorePrefix;
    }
    char name[256];
    const char *used = registry_name(base, name, sizeof name); // base itself: no registry name
    if (used == nullptr || used == base)
        return false;
    while (*used == '/')
        ++used;
    return std::snprintf(out, size, "%s%s%s", kShmDirectory, prefix, used) < static_cast<int>(size);
}

// The calling process's file-creation mask as the kernel reports it (Linux 4.7 and later), or
// -1. Read, never set and restored: that would change it for every thread of the caller.
int current_umask() {
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return -1;
    char text[4096];
    size_t n = 0;
    for (;;) {
        const long got = syscall(SYS_read, fd, text + n, sizeof text - 1 - n);
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
        if (n == sizeof text - 1)
            break;
    }
    syscall(SYS_close, fd);
    text[n] = '\0';
    const char *line = std::strstr(text, "\nUmask:");
    if (line == nullptr)
        return -1;
    char *end = nullptr;
    const long mask = std::strtol(line + 7, &end, 8);
    return end != line + 7 ? static_cast<int>(mask) : -1;
}

// Board with this entry name (plugged or not), or -1. Lock held.
int find_entry(const MachineState *s, const char *name) {
    for (int b = 0; b < kStateBoards; ++b) {
        if (s->boards[b].used && std::strncmp(s->boards[b].entry, name, kEntryName) == 0)
            return b;
    }
    return -1;
}

// --- Log ----------------------------------------------------------------------------------------
LogRecord *log_begin(MachineState *s, Op op, int board) {
    return begin_log_record(s, static_cast<uint8_t>(op), board);
}

// The record of seq, unless newer ones have overwritten it meanwhile.
LogRecord *log_find(MachineState *s, uint64_t seq) {
    LogRecord *r = &s->log[(seq - 1) % kStateLog];
    return r->seq == seq ? r : nullptr;
}

void log_bytes(LogRecord *r, const void *data, size_t count) {
    size_t n = count < static_cast<size_t>(kLogBytes) ? count : kLogBytes;
    if (data != nullptr && n > 0)
        std::memcpy(r->bytes, data, n);
    r->byte_count = static_cast<uint16_t>(data != nullptr ? n : 0);
}

void log_name(char *dst, const char *src) {
    std::snprintf(dst, kLogName, "%s", src != nullptr ? src : "");
}

// Ends a request: logs the answer and sets errno for a failure.
long answer(LogRecord *r, long result, int error) {
    if (r != nullptr) {
        r->result = error != 0 ? -1 : result;
        r->error = error;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return result;
}

uint32_t word_at(const uint8_t *bytes, size_t index) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * index, sizeof w);
    return w;
}

int64_t ns_until(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
           (deadline.tv_nsec - now.tv_nsec);
}

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// --- Request prologue ---------------------------------------------------------------------------
// What a write, read or ioctl on a device descriptor brings along.
struct RequestHead {
    Op op;
    size_t length;             // count of write/read; the size encoded in an ioctl request
    const void *bytes;         // the caller's buffer as logged (null: nothing logged)
    unsigned long request = 0; // ioctl: the request
    bool supported = true;     // ioctl: a request the driver knows (else ENOTTY)
};

// The common start of every request on a device descriptor: locks the process's machine, opens
// the request's log record (length, raw bytes, ioctl number), checks that the board is plugged
// in and the request supported, and takes the first matching injected fault. An errno fault or
// a failed check is the request's refusal(); a result fault changes what succeed() answers.
class DeviceRequest {
public:
    DeviceRequest(int fd, const RequestHead &head)
        : board_(fd_board(fd)), state_(process_state(false)) {
        if (state_ == nullptr) {
            refusal_ = ENODEV;
            return;
        }
        lock_.emplace(state_);
        record_ = log_begin(state_, head.op, board_);
        seq_ = record_->seq;
        int ioctl_nr = -1;
        if (head.op == Op::Ioctl) {
            ioctl_nr = static_cast<int>(head.request & 0xFF);
            record_->request = head.request;
            record_->ioctl_nr = static_cast<int16_t>(ioctl_nr);
        }
        record_->length = static_cast<uint32_t>(head.length);
        log_bytes(record_, head.bytes, head.length);
        if (board_ < 0 || !board().used || !board().present) {
            refusal_ = ENODEV;
        } else if (!head.supported) {
            refusal_ = ENOTTY;
        } else if (take_fault(state_, static_cast<uint8_t>(head.op), board_, ioctl_nr, &fault_)) {
            faulted_ = true;
            if (is_errno_fault(fault_))
                refusal_ = static_cast<int>(fault_.value);
        }
    }
    DeviceRequest(const DeviceRequest &) = delete;
    DeviceRequest &operator=(const DeviceRequest &) = delete;

    // 0 when the request goes on; otherwise the errno it ends with (fail(refusal())).
    int refusal() const { return refusal_; }

    MachineState *state() const { return state_; }
    StateLock &lock() { return *lock_; }
    int board_index() const { return board_; }
    const BoardRecord &board() const { return state_->boards[board_]; }
    // The log record; null when newer records overwrote it while the lock was let go.
    LogRecord *record() const { return record_; }
    // Finds the log record again after the lock was let go.
    void refind_record() { record_ = log_find(state_, seq_); }

    // Ends the request with errno error.
    long fail(int error) { return answer(record_, 0, error); }
    // Ends the request successfully with result (or the count an injected fault asks for).
    long succeed(long result) {
        return answer(record_, faulted_ ? static_cast<long>(fault_.value) : result, 0);
    }

private:
    int board_;
    MachineState *state_;
    std::optional<StateLock> lock_;
    LogRecord *record_ = nullptr;
    uint64_t seq_ = 0;
    FaultRecord fault_{};
    bool faulted_ = false;
    int refusal_ = 0;
};

// --- Read requests ------------------------------------------------------------------------------
bool reader_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

PendingRecord *add_pending(MachineState *s, int board, int id, uint32_t address, uint32_t select) {
    // Records of readers that were killed while waiting are taken over.
    for (PendingRecord &p : s->pending) {
        if (p.used && !reader_alive(p.pid))
            p = PendingRecord{};
    }
    for (PendingRecord &p : s->pending) {
        if (!p.used) {
            p = PendingRecord{};
            p.board = static_cast<uint8_t>(board);
            p.device_id = static_cast<uint8_t>(id);
            p.pid = getpid();
            p.tid = thread_id();
            p.address = address;
            p.select = select;
            p.used = 1;
            return &p;
        }
    }
    return nullptr;
}

// Still the same waiter's record (a reset of the machine clears it).
bool owns(const PendingRecord *p, pid_t pid, pid_t tid) {
    return p->used && p->pid == pid && p->tid == tid;
}

// The armed breakpoint of `at` that matches (board, address) and holds nobody yet, now held by
// this process; null when there is none. Lock held.
BreakpointRecord *claim_breakpoint(MachineState *s, int at, int board, uint32_t address) {
    for (BreakpointRecord &b : s->breakpoints) {
        if (b.used && b.at == at && b.held_pid == 0 && (b.board == kAnyBoard || b.board == board) &&
            b.address == address) {
            b.held_pid = getpid();
            wake_all(s);
            return &b;
        }
    }
    return nullptr;
}

// The monotonic time timeout_ms from now (now itself for no time limit: not used then).
timespec deadline_after(uint32_t timeout_ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (timeout_ms != kNoTimeLimit) {
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
    }
    return deadline;
}

// Waits for the FPGA's answer to a read. Lock held on entry and exit. Returns 0 or an errno.
int wait_for_answer(MachineState *s, StateLock &lock, int board, int id, uint32_t address,
                    uint32_t select, uint32_t timeout_ms, uint32_t *value) {
    if (fpga_read(s, board, address, select, id, value) == ReadAnswer::Value)
        return 0;

    timespec deadline = deadline_after(timeout_ms);
    PendingRecord *p = add_pending(s, board, id, address, select);
    if (p == nullptr)
        return EBUSY;
    const pid_t pid = getpid();
    const pid_t tid = thread_id();
    // Held pending: the time-out stands still until the breakpoint is released, then runs anew.
    const BreakpointRecord *held =
        claim_breakpoint(s, static_cast<int>(BreakAt::ReadPending), board, address);
    for (;;) {
        if (!owns(p, pid, tid) || p->cancelled) {
            if (owns(p, pid, tid))
                *p = PendingRecord{};
            return ECANCELED;
        }
        if (!s->boards[board].used || !s->boards[board].present) {
            *p = PendingRecord{};
            return ENODEV;
        }
        if (fpga_read(s, board, address, select, id, value) == ReadAnswer::Value) {
            *p = PendingRecord{};
            // The answer may have consumed state other readers wait on.
            wake_all(s);
            return 0;
        }
        int64_t left = kWaitSliceMs * 1000000;
        if (held != nullptr && !(held->used && held->held_pid == pid)) {
            held = nullptr;
            deadline = deadline_after(timeout_ms);
        }
        if (timeout_ms != kNoTimeLimit && held == nullptr) {
            int64_t until = ns_until(deadline);
            if (until <= 0) {
                *p = PendingRecord{};
                return ETIME;
            }
            if (until < left)
                left = until;
        }
        uint32_t seen = __atomic_load_n(&s->wake_word, __ATOMIC_SEQ_CST);
        lock.unlock();
        timespec slice{static_cast<time_t>(left / 1000000000),
                       static_cast<long>(left % 1000000000)};
        long rc = syscall(SYS_futex, &s->wake_word, FUTEX_WAIT, seen, &slice, nullptr, 0);
        int err = rc == 0 ? 0 : errno;
        lock.relock();
        if (err == EINTR) {
            if (owns(p, pid, tid))
                *p = PendingRecord{};
            return EINTR;
        }
    }
}

// --- ioctl requests -----------------------------------------------------------------------------
// What an ioctl handler gets: the machine (locked), the board, the caller's buffer (size bytes,
// as encoded in the request) and the log record to note decoded fields in.
struct IoctlContext {
    MachineState *state;
    int board;
    uint8_t *buf;
    size_t size;
    LogRecord *record;
    StateLock &lock; // for a request that waits: let go while waiting, as a blocking read does
};

// Result count (>= 0) or -errno.
using IoctlHandler = long (*)(IoctlContext &c);

long put_text(IoctlContext &c, const char *text) {
    size_t n = strnlen(text, kVersionBuffer - 1);
    std::memcpy(c.buf, text, n);
    c.buf[n] = 0;
    return static_cast<long>(n + 1);
}

long driver_version(IoctlContext &c) {
    return put_text(c, c.state->boards[c.board].driver_version);
}
long driver_date(IoctlContext &c) { return put_text(c, c.state->boards[c.board].driver_date); }

long release_id(IoctlContext &c) {
    int id = c.buf[0];
    c.record->device_id = static_cast<int16_t>(id);
    if (id >= kStateDeviceIds || !c.state->id_issued[id])
        return -EINVAL;
    c.state->id_issued[id] = 0;
    c.state->id_owner[id] = 0;
    return 0;
}

// A kernel driver's request runs to its end even when the caller is killed meanwhile; this one
// runs in the caller's process and can be cut short anywhere. The caller's buffer (which may be
// the registry slot that records the ID) therefore gets the ID before the ID counts as issued:
// a kill in between leaves a recorded ID the driver never issued, which the next load's release
// settles, never an issued ID that nobody records.
long new_id(IoctlContext &c) {
    for (int id = 0; id < kStateDeviceIds; ++id) {
        if (!c.state->id_issued[id]) {
            c.buf[0] = static_cast<uint8_t>(id);
            c.state->id_owner[id] = getpid();
            __atomic_store_n(&c.state->id_issued[id], static_cast<uint8_t>(1), __ATOMIC_RELEASE);
            c.record->device_id = static_cast<int16_t>(id);
            return 1;
        }
    }
    return -ENOSPC;
}

long hardware_code(IoctlContext &c) {
    c.buf[0] = c.state->boards[c.board].hardware_code;
    return 1;
}

long cancel_reads(IoctlContext &c) {
    int id = c.buf[0];
    c.record->device_id = static_cast<int16_t>(id);
    if (id >= kStateDeviceIds || !c.state->id_issued[id])
        return -EINVAL;
    for (PendingRecord &p : c.state->pending) {
        if (p.used && p.device_id == id)
            p.cancelled = 1;
    }
    wake_all(c.state);
    return 0;
}

// A driver release, as its version text "a.b.c.d" names it.
struct DriverRelease {
    unsigned part[4];
};

// Whether the version text names release since or a later one. A text that is not four dotted
// numbers counts as a current driver.
bool driver_is_at_least(const char *text, const DriverRelease &since) {
    unsigned v[4] = {};
    char tail = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return true;
    for (int i = 0; i < 4; ++i) {
        if (v[i] != since.part[i])
            return v[i] > since.part[i];
    }
    return true;
}

struct IoctlRequest {
    int nr;
    unsigned long request;
    IoctlHandler handler;
    DriverRelease since; // older drivers do not know the request
};

// The driver's requests (type 0x5B): number, full request code (direction, size, type, number),
// handler and the driver release that brought it. A request joins by a row here; everything
// before the handler (log, board and fault checks, ENOTTY from a driver older than the request)
// and after it (answer, result faults) is common. Requests 6 to 14 (DMA) are answered by the DMA
// engine (dma/dma_engine.cpp) before this table is consulted.
constexpr DriverRelease kFirstRelease = {{1, 0, 0, 0}};
constexpr IoctlRequest kIoctlRequests[] = {
    {0, 0x80805B00, driver_version, kFirstRelease},
    {1, 0x80805B01, driver_date, kFirstRelease},
    {2, 0xC0015B02, release_id, kFirstRelease},
    {3, 0x80015B03, new_id, kFirstRelease},
    {4, 0x80015B04, hardware_code, kFirstRelease},
    {5, 0xC0015B05, cancel_reads, {{1, 1, 5, 0}}}, // before 1.1.5.0 a blocked read runs its course
};

const IoctlRequest *find_request(unsigned long request) {
    for (const IoctlRequest &r : kIoctlRequests) {
        if (r.request == request)
            return &r;
    }
    return nullptr;
}

} // namespace

bool open_needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool is_exclusive_creation(int flags) { return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL); }

int at_fdcwd() { return AT_FDCWD; }

namespace {

int open_path(int dirfd, const char *path, int flags, mode_t mode, OpenFn real_open) {
    char norm[PATH_MAX];
    if (!normalize(path, norm, sizeof norm))
        return real_open(dirfd, path, flags, mode);

    if (const char *entry = device_entry(norm)) {
        MachineState *s = process_state(false);
        if (s != nullptr) {
            StateLock lock(s);
            int board = find_entry(s, entry);
            if (board >= 0) {
                LogRecord *r = log_begin(s, Op::Open, board);
                log_name(r->name, path);
                r->flags = flags;
                r->mode = mode;
                if (!s->boards[board].present)
                    return static_cast<int>(answer(r, 0, ENOENT));
                FaultRecord f;
                if (take_fault(s, static_cast<uint8_t>(Op::Open), board, -1, &f)) {
                    if (is_errno_fault(f))
                        return static_cast<int>(answer(r, 0, static_cast<int>(f.value)));
                }
                int fd = real_open(AT_FDCWD, "/dev/null", flags & (O_ACCMODE | O_CLOEXEC), 0);
                if (fd < 0)
                    return static_cast<int>(answer(r, 0, errno));
                if (fd >= kMaxFd) {
                    ::close(fd);
                    return static_cast<int>(answer(r, 0, EMFILE));
                }
                __atomic_store_n(&g_fd_board[fd], static_cast<int16_t>(board + 1),
                                 __ATOMIC_RELEASE);
                return static_cast<int>(answer(r, fd, 0));
            }
        }
    }
    if (is_sysfs(norm)) {
        if (process_state(true) != nullptr) {
            char mapped[PATH_MAX];
            if (std::snprintf(mapped, sizeof mapped, "%s%s", process_dir(), norm) <
                static_cast<int>(sizeof mapped)) {
                return real_open(AT_FDCWD, mapped, flags, mode);
            }
        }
    }
    return real_open(dirfd, path, flags, mode);
}

} // namespace

int open_at(int dirfd, const char *path, int flags, mode_t mode, OpenFn real_open) {
    const int fd = open_path(dirfd, path, flags, mode, real_open);
    if (fd >= 0)
        registry_descriptor_breakpoint(static_cast<int>(BreakAt::RegistryOpened), fd);
    return fd;
}

const char *map_path(int dirfd, const char *path, char *out, size_t size) {
    (void)dirfd; // only absolute paths name the driver's files
    char norm[PATH_MAX];
    if (!normalize(path, norm, sizeof norm))
        return path;
    if (registry_file(norm, out, size))
        return out;
    if (is_sysfs(norm)) {
        if (process_state(true) == nullptr)
            return path;
        if (std::snprintf(out, size, "%s%s", process_dir(), norm) >= static_cast<int>(size)) {
            return path;
        }
        return out;
    }
    if (const char *entry = device_entry(norm)) {
        MachineState *s = process_state(false);
        if (s == nullptr)
            return path;
        StateLock lock(s);
        int board = find_entry(s, entry);
        if (board >= 0 && s->boards[board].present) {
            // The device node of a plugged board is a character device.
            std::snprintf(out, size, "/dev/null");
            return out;
        }
    }
    return path;
}

int listing_fault(const char *path) {
    char norm[PATH_MAX];
    if (!normalize(path, norm, sizeof norm))
        return 0;
    uint8_t directory;
    if (std::strcmp(norm, kSysClass) == 0)
        directory = kClassListing;
    else if (std::strcmp(norm, kSysDriver) == 0)
        directory = kDriverListing;
    else
        return 0;
    MachineState *s = process_state(true);
    if (s == nullptr)
        return 0;
    StateLock lock(s);
    FaultRecord f;
    if (!take_fault(s, static_cast<uint8_t>(Op::List), kAnyBoard, -1, &f, directory))
        return 0;
    return static_cast<int>(f.value);
}

bool is_device(int fd) { return fd_board(fd) >= 0; }

void forget_device(int fd) {
    int board = fd_board(fd);
    if (board < 0)
        return;
    __atomic_store_n(&g_fd_board[fd], static_cast<int16_t>(0), __ATOMIC_RELEASE);
    if (MachineState *s = process_state(false)) {
        StateLock lock(s);
        LogRecord *r = log_begin(s, Op::Close, board);
        r->result = 0;
    }
}

int close_device(int fd, int (*real_close)(int)) {
    forget_device(fd);
    return real_close(fd);
}

namespace {

void hold_at_breakpoint(int at, int board, uint32_t address);

// Once a request of the device fd has been answered: holds the caller at a breakpoint of `at` on
// (its board, address), keeping the answer's errno.
void hold_after_answer(BreakAt at, int fd, uint32_t address) {
    const int err = errno;
    hold_at_breakpoint(static_cast<int>(at), fd_board(fd), address);
    errno = err;
}

ssize_t write_request(int fd, const void *buf, size_t count) {
    DeviceRequest q(fd, RequestHead{Op::Write, count, buf});
    if (q.refusal() != 0)
        return q.fail(q.refusal());
    const BoardRecord &b = q.board();
    // The driver takes one whole packet per write.
    if (count != 4u * b.packet_words)
        return q.fail(EINVAL);
    if (buf == nullptr)
        return q.fail(EFAULT);
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    LogRecord *r = q.record();
    r->address = word_at(bytes, 0);
    r->select = word_at(bytes, 1);
    r->value = word_at(bytes, 2);
    if (b.packet_words == 4)
        r->extra_word = word_at(bytes, 3);
    fpga_write(q.state(), q.board_index(), r->address, r->select, r->value);
    wake_all(q.state());
    return q.succeed(static_cast<long>(count));
}

} // namespace

ssize_t write_device(int fd, const void *buf, size_t count) {
    // The register, as the packet names it.
    const bool addressed = buf != nullptr && count >= 4;
    const uint32_t address = addressed ? word_at(static_cast<const uint8_t *>(buf), 0) : 0;
    const ssize_t result = write_request(fd, buf, count);
    if (addressed)
        hold_after_answer(BreakAt::WriteAnswered, fd, address);
    return result;
}

namespace {

ssize_t read_request(int fd, void *buf, size_t count) {
    DeviceRequest q(fd, RequestHead{Op::Read, count, buf});
    if (q.refusal() != 0)
        return q.fail(q.refusal());
    if (buf == nullptr)
        return q.fail(EFAULT);

    // Request: id, command length, time-out, address, command word, select, [0], [restart word].
    const size_t words = q.board().packet_words;
    const size_t plain = (words == 3) ? 24 : 28;
    const bool restart = count == plain + 4;
    if (count != plain && !restart)
        return q.fail(EINVAL);
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    const uint32_t id = word_at(bytes, 0);
    LogRecord *r = q.record();
    r->device_id = static_cast<int16_t>(id < kStateDeviceIds ? id : -1);
    r->command_length = word_at(bytes, 1);
    r->timeout_ms = word_at(bytes, 2);
    r->address = word_at(bytes, 3);
    r->command_word = word_at(bytes, 4);
    r->select = word_at(bytes, 5);
    r->restart = restart ? 1 : 0;
    if (words == 4)
        r->extra_word = word_at(bytes, 6);
    if (id >= kStateDeviceIds || !q.state()->id_issued[id])
        return q.fail(EINVAL);
    if (r->command_length != 4 * words)
        return q.fail(EINVAL);
    if (r->command_word != ((id << kReadCommandIdShift) | kReadCommandBits))
        return q.fail(EINVAL);
    if (restart && word_at(bytes, plain / 4) != 1)
        return q.fail(EINVAL);

    const uint32_t address = r->address;
    const uint32_t select = r->select;
    const uint32_t timeout = r->timeout_ms;
    uint32_t value = 0;
    int err = wait_for_answer(q.state(), q.lock(), q.board_index(), static_cast<int>(id), address,
                              select, timeout, &value);
    q.refind_record(); // the lock was let go while waiting
    if (err != 0)
        return q.fail(err);
    std::memcpy(static_cast<uint8_t *>(buf) + 8, &value, sizeof value);
    if (q.record() != nullptr)
        q.record()->value = value;
    return q.succeed(static_cast<long>(kReadResult));
}

} // namespace

ssize_t read_device(int fd, void *buf, size_t count) {
    // The register, before the answer is written over the request.
    const bool addressed = buf != nullptr && count >= 16;
    const uint32_t address = addressed ? word_at(static_cast<const uint8_t *>(buf), 3) : 0;
    const ssize_t result = read_request(fd, buf, count);
    if (addressed)
        hold_after_answer(BreakAt::ReadAnswered, fd, address);
    return result;
}

namespace {

int ioctl_request(int fd, unsigned long request, void *arg) {
    if (dma::is_request(request))
        return dma::ioctl_request(fd_board(fd), request, arg);
    const IoctlRequest *handler =
        ((request >> 8) & 0xFF) == kIoctlType ? find_request(request) : nullptr;
    RequestHead head{Op::Ioctl, (request >> 16) & 0x3FFF, nullptr, request, handler != nullptr};
    // Only a known request says how large the caller's record is.
    if (handler != nullptr)
        head.bytes = arg;
    DeviceRequest q(fd, head);
    if (q.refusal() != 0)
        return static_cast<int>(q.fail(q.refusal()));
    if (arg == nullptr)
        return static_cast<int>(q.fail(EFAULT));
    IoctlContext c{q.state(),   q.board_index(), static_cast<uint8_t *>(arg),
                   head.length, q.record(),      q.lock()};
    if (!driver_is_at_least(c.state->boards[c.board].driver_version, handler->since))
        return static_cast<int>(q.fail(ENOTTY));
    long result = handler->handler(c);
    if (result < 0)
        return static_cast<int>(q.fail(static_cast<int>(-result)));
    return static_cast<int>(q.succeed(result));
}

} // namespace

int ioctl_device(int fd, unsigned long request, void *arg) {
    const int result = ioctl_request(fd, request, arg);
    if (((request >> 8) & 0xFF) == kIoctlType)
        hold_after_answer(BreakAt::IoctlAnswered, fd, static_cast<uint32_t>(request & 0xFF));
    return result;
}

const char *registry_name(const char *name, char *out, size_t size) {
    if (name == nullptr)
        return name;
    const char *base = name;
    while (*base == '/')
        ++base;
    if (std::strcmp(base, "KELT_HAL_SHARED_MEM") != 0 && std::strcmp(base, "KELT_HAL_MUTEX") != 0) {
        return name;
    }
    MachineState *s = process_state(true);
    // Without a machine the request fails: the real registry is never touched.
    if (s == nullptr)
        return nullptr;
    std::snprintf(out, size, "/keltsim.%s.%s", s->machine_id, base);
    return out;
}

void log_registry(int op, const char *name, const char *used_name, int flags, mode_t mode,
                  long result, int error) {
    MachineState *s = process_state(false);
    if (s == nullptr)
        return;
    const int mask = current_umask();
    StateLock lock(s);
    LogRecord *r = log_begin(s, static_cast<Op>(op), kAnyBoard);
    r->umask = mask;
    log_name(r->name, name);
    log_name(r->private_name, used_name);
    r->flags = flags;
    r->mode = mode;
    r->result = result;
    r->error = error;
}

namespace {

// Holds the calling thread at the first armed breakpoint of `at` that matches (board, address)
// and holds nobody yet, until it is released.
void hold_at_breakpoint(int at, int board, uint32_t address) {
    MachineState *s = process_state(false);
    if (s == nullptr)
        return;
    // Most requests meet no breakpoint: look without the machine lock first.
    bool armed = false;
    for (const BreakpointRecord &b : s->breakpoints)
        armed |= __atomic_load_n(&b.used, __ATOMIC_ACQUIRE) != 0 &&
                 __atomic_load_n(&b.at, __ATOMIC_RELAXED) == at;
    if (!armed)
        return;
    const pid_t pid = getpid();
    StateLock lock(s);
    BreakpointRecord *held = claim_breakpoint(s, at, board, address);
    if (held == nullptr)
        return;
    // Held until the breakpoint is released (its record emptied) or the machine is reset.
    while (held->used && held->held_pid == pid) {
        uint32_t seen = __atomic_load_n(&s->wake_word, __ATOMIC_SEQ_CST);
        lock.unlock();
        timespec slice{0, kWaitSliceMs * 1000000};
        syscall(SYS_futex, &s->wake_word, FUTEX_WAIT, seen, &slice, nullptr, 0);
        lock.relock();
    }
}

} // namespace

void registry_breakpoint(int at) { hold_at_breakpoint(at, kAnyBoard, 0); }

bool registry_breakpoint_armed(int at) {
    MachineState *s = loaded_state();
    if (s == nullptr)
        return false;
    bool armed = false;
    for (const BreakpointRecord &b : s->breakpoints)
        armed |= __atomic_load_n(&b.used, __ATOMIC_ACQUIRE) != 0 &&
                 __atomic_load_n(&b.at, __ATOMIC_RELAXED) == at;
    return armed;
}

void registry_descriptor_breakpoint(int at, int fd) {
    MachineState *s = loaded_state();
    if (s == nullptr || !registry_breakpoint_armed(at))
        return;
    const int err = errno;
    char object[PATH_MAX];
    struct stat registry;
    struct stat described;
    if (std::snprintf(object, sizeof object, "/dev/shm/keltsim.%s.KELT_HAL_SHARED_MEM",
                      s->machine_id) < static_cast<int>(sizeof object) &&
        ::stat(object, &registry) == 0 && fstat(fd, &described) == 0 &&
        registry.st_dev == described.st_dev && registry.st_ino == described.st_ino)
        hold_at_breakpoint(at, kAnyBoard, 0);
    errno = err;
}

} // namespace keltsim::front
