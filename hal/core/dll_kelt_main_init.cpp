// DLL_Kelt_MainInit: attachment to the shared hardware registry and its operations.
#include "dll_kelt_main_init.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "driver_protocol.h"
#include "iserialized_functor.h"
#include "kelt_error.h"
#include "kelt_hardware_adapter.h"
#include "mutex_slot.h"
#include "semaphore_handle.h"
#include "timing.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

constexpr const char kLoadSemaphoreName[] = "KELT_HAL_MUTEX"; // opened as "/KELT_HAL_MUTEX"
constexpr uint32_t kLoadSemaphoreTimeoutMs = 1000;
constexpr uint32_t kLoadLockPollMs = 1;
constexpr int32_t kFunctorTimeoutMs = 100;
constexpr int32_t kIdSlotTimeoutMs = 1000;
// How long a reattachment tries again a lock that a copy of the old description still holds.
constexpr uint32_t kReattachWaitMs = 1000;
constexpr const char kDefaultInitText[] = "DllMain: Error!";

// The open file descriptions that carry a process's record locks are opened with these status
// flags, which they carry from their first moment on: whatever the moment of a fork, the child
// tells the copies it must give up by them (a file position, see below, is only written after
// the open). They change nothing the library does with the description: it never reads or
// writes through it (the registry is mapped), and neither flag bears on locks, mappings or the
// size. A description of the registry that a program opens itself has no reason to carry both.
constexpr int kLockDescriptionFlags = O_APPEND | O_NONBLOCK;

// The file position of the open file description that carries a process's record locks: this
// base plus the image number of the library's load that opened it (shifted past the process IDs)
// plus the process ID of the process that opened it. The position tells this process's own
// description apart from one that came with the process (an earlier image's, which exec'd this
// one, or the starting program's) and from one the program has opened itself and that may get
// the number of a descriptor the program closed behind the library's back (locks taken there
// would go with the program's close); it finds the description again where the program has moved
// it. The image number is drawn at random at each load: a program that execs keeps its process
// ID. Below 2^44 bytes, the largest file some file systems allow; process IDs stay below 2^22.
constexpr off_t kLockDescriptionBase = off_t{0x4B454C54} << 8;
constexpr int kLockDescriptionPidBits = 22;
constexpr off_t kLockDescriptionImages = off_t{1} << 21;
static_assert(kLockDescriptionBase + (kLockDescriptionImages << kLockDescriptionPidBits) <=
                  off_t{1} << 44,
              "the position must stay below 2^44");

// This load's image number (see kLockDescriptionBase), drawn before the registry is opened.
off_t g_imageNumber = 0;

uint64_t DrawCookie() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // No entropy yet (early at boot): the moment of the load, in nanoseconds.
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        value =
            static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    }
    return value;
}

off_t DrawImageNumber() {
    return static_cast<off_t>(DrawCookie() % static_cast<uint64_t>(kLockDescriptionImages));
}

off_t OwnLockDescriptionPosition() {
    return kLockDescriptionBase + (g_imageNumber << kLockDescriptionPidBits) + getpid();
}

// Whether fd is a descriptor of the registry object (device, inode) whose description a library
// opened to carry its locks: this process's (own), or any process's or image's (a parent's,
// inherited through fork, or an earlier image's or another program's, inherited through exec).
// Async-signal-safe.
bool IsLockDescription(int fd, dev_t device, ino_t inode, bool own) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 ||
        (flags & (O_ACCMODE | kLockDescriptionFlags)) != (O_RDWR | kLockDescriptionFlags))
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_dev != device || status.st_ino != inode)
        return false;
    return !own || lseek(fd, 0, SEEK_CUR) == OwnLockDescriptionPosition();
}

// The number of descriptor slots of this process's table (above its highest open descriptor), from
// /proc/self/status; 0 when it cannot be read. Async-signal-safe (no allocation, no stdio).
int DescriptorTableSize() {
    const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status < 0)
        return 0;
    char text[4096];
    size_t length = 0;
    for (ssize_t got; length < sizeof text - 1 &&
                      (got = read(status, text + length, sizeof text - 1 - length)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(status);
    text[length] = '\0';
    static constexpr char kField[] = "\nFDSize:";
    const char *field = std::strstr(text, kField);
    if (field == nullptr)
        return 0;
    int size = 0;
    for (const char *digit = field + sizeof kField - 1; *digit != '\n' && *digit != '\0'; ++digit)
        if (*digit >= '0' && *digit <= '9' && size < (1 << 30) / 10)
            size = size * 10 + (*digit - '0');
    return size;
}

// Calls visit(fd) for each number that can be an open descriptor of this process (every number
// below the size of its descriptor table: visit's first check fails at once on a closed one)
// until it returns true. Async-signal-safe: also for the child of a fork. One fcntl per number is
// cheaper than listing /proc/self/fd, which makes the kernel build an entry per descriptor.
template <typename Visit> void ForEachOpenDescriptor(Visit &&visit) {
    int end = DescriptorTableSize();
    if (end <= 0) {
        // No /proc, or no number left to read it with (a process at its limit of descriptors,
        // whose forked child has every number its parent had): every number below the limit.
        rlimit limit = {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        end = static_cast<int>(limit.rlim_cur < rlim_t{1} << 30 ? limit.rlim_cur : rlim_t{1} << 30);
    }
    for (int fd = 0; fd < end; ++fd)
        if (visit(fd))
            return;
}

// Closes every descriptor of the registry object (device, inode) whose description a library
// opened to carry its locks, under whatever number the program has given it: in the child of a
// fork, whose copies of such descriptions are all its parent's, and at the load, before this
// image has one.
void CloseLockDescriptions(dev_t device, ino_t inode) {
    ForEachOpenDescriptor([&](int fd) {
        if (IsLockDescription(fd, device, inode, false))
            close(fd);
        return false;
    });
}

// The registry's record locks are open-file-description locks: they belong to the descriptor's
// open file description, not to the process, so a close of any other descriptor of the object in
// this process (another thread's, a diagnostic's, a plug-in's) leaves them alone, while the end of
// the process still drops them. They conflict with classic record locks as with each other, so a
// lock means the same to every process whichever kind it takes.
bool SetRecordLock(int fd, short type, off_t offset, off_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether a write lock on the range would be refused: 1 when another open file description (in
// practice another process) holds a lock on it, 0 when not, -1 when the test failed (errno set).
// The locks of fd's own description never count.
int LockedElsewhere(int fd, off_t offset, off_t length) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
}

// Opens a new open file description of the object that fd describes (so the very same object,
// whatever has its name since), with status flags beyond O_RDWR.
int ReopenRegistry(int fd, int flags) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int reopened = open(path, O_RDWR | O_CLOEXEC | flags);
    if (reopened >= 0)
        return reopened;
    const uint32_t error = static_cast<uint32_t>(errno);
    try {
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with", &error);
    } catch (const std::runtime_error &failure) {
        if (error != ENOENT)
            throw;
        throw std::runtime_error(std::string(failure.what()) +
                                 "(the library reaches its registry through /proc/self/fd: "
                                 "/proc must be mounted)");
    }
    return -1; // not reached
}

// Counts the fork() calls since the library loaded (see AfterForkInChild).
std::atomic<unsigned> g_forkGeneration{0};

// Whether the load is in progress, and in which thread. A fork from another thread waits for it
// (see BeforeFork).
std::atomic<bool> g_loading{false};
std::atomic<pthread_t> g_loadingThread{};

// The process the library's state belongs to: the one that loaded it, and in a forked child the
// child once it has given up what it inherited (see EnsureOwnProcess); and the process that is
// doing so (0: none).
size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

std::atomic<pid_t> g_processId{0};
std::atomic<pid_t> g_takingOver{0};

// A page that the system clears in every child (MADV_WIPEONFORK), holding kOwnProcessMark while
// the library's state is this process's: the check of every call and of every device request
// needs no system call. Null where the system has no such pages (getpid() is asked then).
constexpr uint32_t kOwnProcessMark = 0x4B454C54;
std::atomic<uint32_t> *g_ownProcessPage = nullptr;

void MarkOwnProcess() {
    if (g_ownProcessPage == nullptr) {
        void *page =
            mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return;
        if (madvise(page, PageSize(), MADV_WIPEONFORK) != 0) {
            munmap(page, PageSize());
            return;
        }
        g_ownProcessPage = new (page) std::atomic<uint32_t>(0);
    }
    g_ownProcessPage->store(kOwnProcessMark, std::memory_order_release);
}

// An anchor (see AttachRegistry) being mapped: its range, reserved together with one page after
// it (the marker) that holds this load's cookie and the range's address. A child forked until
// both are no longer passed on (one madvise takes both out at once) has a copy of the marker, and
// of the reservation or the anchor in front of it, and unmaps them; one forked later has neither,
// and leaves whatever its program has mapped there since alone.
struct AnchorMarker {
    uint64_t cookie;
    void *range;
};
std::atomic<AnchorMarker *> g_pendingMarker{nullptr};
uint64_t g_markerCookie = 0;

// The anchor's span: the registry's size rounded up to whole pages.
size_t AnchorSpan() {
    const size_t page = PageSize();
    return (kRegistrySize + page - 1) / page * page;
}

// The load, for a scope: marked in progress, with this thread's signals held.
class LoadInProgress {
public:
    LoadInProgress() {
        g_loadingThread.store(pthread_self(), std::memory_order_relaxed);
        g_loading.store(true, std::memory_order_seq_cst);
    }
    ~LoadInProgress() { g_loading.store(false, std::memory_order_release); }
    LoadInProgress(const LoadInProgress &) = delete;
    LoadInProgress &operator=(const LoadInProgress &) = delete;

private:
    const SignalsHeld signals_;
};

// Maps the registry without access through fd's description, so that the mapping keeps that
// description (and its locks) for as long as it lasts, in this process only: children never
// inherit it (MADV_DONTFORK). The range is reserved first, with the marker page behind it, and
// made known to the fork handler before the description's mapping takes its place: a child forked
// until the mapping is no longer passed on has a copy of the one or the other there, both the
// library's, and a copy of the marker, by which it knows so, and unmaps them. (The reservation is
// passed on, so that the range is never free in such a child, where the program's own fork
// handlers, which run before the library's, could map memory of theirs. A child forked before the
// range was made known keeps an unused reservation without access.)
void *MapAnchor(int fd) {
    const size_t span = AnchorSpan();
    const size_t page = PageSize();
    void *reserved =
        mmap(nullptr, span + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to mmap shared file with");
    auto *marker = reinterpret_cast<AnchorMarker *>(static_cast<char *>(reserved) + span);
    if (mprotect(marker, page, PROT_READ | PROT_WRITE) != 0) {
        const uint32_t error = static_cast<uint32_t>(errno);
        munmap(reserved, span + page);
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to mmap shared file with", &error);
    }
    marker->cookie = g_markerCookie;
    marker->range = reserved;
    g_pendingMarker.store(marker, std::memory_order_seq_cst);
    void *anchor = mmap(reserved, kRegistrySize, PROT_NONE, MAP_SHARED | MAP_FIXED, fd, 0);
    const bool kept = anchor != MAP_FAILED && madvise(reserved, span + page, MADV_DONTFORK) == 0;
    const uint32_t error = static_cast<uint32_t>(errno);
    g_pendingMarker.store(nullptr, std::memory_order_seq_cst);
    if (!kept) {
        munmap(reserved, span + page);
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to mmap shared file with", &error);
    }
    munmap(marker, page);
    return anchor;
}

// In a forked child: unmaps the copy of an anchor that its parent was mapping at the fork (or of
// the reservation under it) with the marker behind it, when the child has that marker. Read
// through process_vm_readv, which fails instead of faulting where the program has mapped memory
// without access since. Async-signal-safe.
void UnmapPendingAnchorCopy() {
    AnchorMarker *marker = g_pendingMarker.exchange(nullptr, std::memory_order_relaxed);
    if (marker == nullptr)
        return;
    AnchorMarker copy = {};
    iovec local = {&copy, sizeof copy};
    iovec remote = {marker, sizeof copy};
    const size_t span = AnchorSpan();
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof copy) &&
        copy.cookie == g_markerCookie &&
        static_cast<char *>(copy.range) + span == reinterpret_cast<char *>(marker))
        munmap(copy.range, span + PageSize());
}

std::string EntryFileName(const HardwareTableEntry &entry) {
    // The registry is writable by every user: never trust the terminator to be there.
    return std::string(entry.devFile, strnlen(entry.devFile, sizeof(entry.devFile)));
}

// Whether a failed open of a device file says that the device is not there: no such file
// (ENOENT), the driver knows no such device (ENODEV, also a name the driver does not list), or
// the device node has no device behind it (ENXIO). Any other failure belongs to the process
// that opened, or to the moment.
bool MeansDeviceGone(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

} // namespace

// ---------------------------------------------------------------------------------------------
// The four operations that run under the global mutex.
// ---------------------------------------------------------------------------------------------

class DLL_Kelt_MainInit::TryToMarkDeviceAsOpenAtomic_Functor : public iSerializedFunctor {
public:
    explicit TryToMarkDeviceAsOpenAtomic_Functor(uint32_t key) : key_(key) {}
    void ProcessIt(void *context, uint64_t moved, uint64_t lastTry) override {
        auto &self = *static_cast<DLL_Kelt_MainInit *>(context);
        self.FollowMovedDescriptor(static_cast<int>(static_cast<int64_t>(moved)), lastTry != 0);
        if (key_ == 0)
            throw std::runtime_error("TryToMarkDeviceAsOpenAtomic(), Invalid device flag!");
        SharedRegistry *registry = self.registry_;
        if (!registry)
            throw std::runtime_error("TryToMarkDeviceAsOpenAtomic(), SharedMem not open!");
        for (uint32_t marked : self.markedKeys)
            if (marked == key_)
                throw std::runtime_error("TryToMarkDeviceAsOpenAtomic(): The requested device is "
                                         "already opened by this process.");
        const int fd = self.LockDescriptor();
        for (unsigned i = 0; i < kOpenKeyCount; ++i) {
            if (registry->openKey[i] != key_)
                continue;
            // Granted only when the process that marked it has died: take the key over.
            if (!SetRecordLock(fd, F_WRLCK, OpenKeyLockOffset(i), 4))
                throw std::runtime_error("TryToMarkDeviceAsOpenAtomic(): The requested device is "
                                         "already opened by another process.");
            self.markedKeys[i] = key_;
            return;
        }
        for (unsigned i = 0; i < kOpenKeyCount; ++i) {
            if (registry->openKey[i] != 0)
                continue;
            // The key goes in before the lock is taken, so that a place is locked only while it
            // holds its key. A process killed in here hands the global mutex on before the
            // system drops its record locks: locked first, the place would read free and still
            // refuse the next process for that while. Killed after the key, it leaves a key of
            // a dead process, which the next mark of that key takes over.
            registry->openKey[i] = key_;
            if (!SetRecordLock(fd, F_WRLCK, OpenKeyLockOffset(i), 4)) {
                // Refused, a free place is locked by a live process whose key the table has
                // lost: taking another place would let that key be marked twice.
                const uint32_t error = static_cast<uint32_t>(errno);
                registry->openKey[i] = 0;
                ThrowSTDExceptionWithLastError(
                    "TryToMarkDeviceAsOpenAtomic(): locking device failed", &error);
            }
            self.markedKeys[i] = key_;
            return;
        }
        // No free place: reuse one whose holder has died, so that keys of dead processes cannot
        // fill the table for good. Our own places are skipped by markedKeys. A place is asked
        // first and written only when no other process locks it (only a mark, under the global
        // mutex, takes these locks); then, as above, the key goes in before the lock.
        for (unsigned i = 0; i < kOpenKeyCount; ++i) {
            if (self.markedKeys[i] != 0)
                continue;
            const int locked = LockedElsewhere(fd, OpenKeyLockOffset(i), 4);
            if (locked < 0)
                ThrowSTDExceptionWithLastError(
                    "TryToMarkDeviceAsOpenAtomic(): locking device failed");
            if (locked)
                continue;
            const uint32_t dead = registry->openKey[i];
            registry->openKey[i] = key_;
            if (!SetRecordLock(fd, F_WRLCK, OpenKeyLockOffset(i), 4)) {
                const uint32_t error = static_cast<uint32_t>(errno);
                registry->openKey[i] = dead;
                ThrowSTDExceptionWithLastError(
                    "TryToMarkDeviceAsOpenAtomic(): locking device failed", &error);
            }
            self.markedKeys[i] = key_;
            return;
        }
        throw std::runtime_error("TryToMarkDeviceAsOpenAtomic(), To many devices are opened!");
    }

private:
    uint32_t key_;
};

class DLL_Kelt_MainInit::TryToUnMarkDeviceAsOpenAtomic_Functor : public iSerializedFunctor {
public:
    explicit TryToUnMarkDeviceAsOpenAtomic_Functor(uint32_t key) : key_(key) {}
    void ProcessIt(void *context, uint64_t moved, uint64_t lastTry) override {
        auto &self = *static_cast<DLL_Kelt_MainInit *>(context);
        self.FollowMovedDescriptor(static_cast<int>(static_cast<int64_t>(moved)), lastTry != 0);
        if (key_ == 0)
            throw std::runtime_error("TryToUnMarkDeviceAsOpenAtomic(), Invalid device flag!");
        SharedRegistry *registry = self.registry_;
        if (!registry)
            throw std::runtime_error("TryToUnMarkDeviceAsOpenAtomic(), SharedMem not open!");
        // Only a place this process marked: the same key in another place is another process's
        // (a forked child's unmark of a key it inherited finds none, its marks start empty).
        for (unsigned i = 0; i < kOpenKeyCount; ++i) {
            if (self.markedKeys[i] != key_)
                continue;
            if (!SetRecordLock(self.LockDescriptor(), F_UNLCK, OpenKeyLockOffset(i), 4))
                ThrowSTDExceptionWithLastError(
                    "TryToUnMarkDeviceAsOpenAtomic(): unlocking of device failed");
            self.markedKeys[i] = 0;
            if (registry->openKey[i] == key_)
                registry->openKey[i] = 0;
            return;
        }
    }

private:
    uint32_t key_;
};

class DLL_Kelt_MainInit::UpdateHardwareListAtomic_Functor : public iSerializedFunctor {
public:
    UpdateHardwareListAtomic_Functor(
        const std::map<NUV::eHardwareType, std::vector<std::string>> &files,
        HardwareTableEntry *buffer, uint32_t capacity)
        : files_(files), buffer_(buffer), capacity_(capacity) {}
    void ProcessIt(void *context, uint64_t moved, uint64_t lastTry) override {
        auto &self = *static_cast<DLL_Kelt_MainInit *>(context);
        self.FollowMovedDescriptor(static_cast<int>(static_cast<int64_t>(moved)), lastTry != 0);
        SharedRegistry *registry = self.registry_;
        if (!registry)
            throw std::runtime_error("UpdateHardwareListAtomic_Functor(), SharedMem not open!");
        HardwareTableEntry *table = registry->hardware;
        // The new table is worked out in a copy and then written entry by entry, each once: a
        // listed board never reads absent, not even for the moment a process killed in here
        // leaves behind (every process reads the table after it, the global mutex being robust).
        std::array<HardwareTableEntry, kHardwareEntryCount> next;
        std::memcpy(next.data(), table, sizeof(registry->hardware));
        for (HardwareTableEntry &entry : next)
            entry.present = 0;
        // Every listed file that is recorded already is present, also when a later one of the
        // list cannot be recorded.
        for (const auto &typeFiles : files_)
            for (const std::string &file : typeFiles.second)
                if (HardwareTableEntry *entry =
                        Find(next.data(), static_cast<uint32_t>(typeFiles.first), file))
                    entry->present = 1;
        std::exception_ptr failure;
        try {
            for (const auto &typeFiles : files_) {
                const uint32_t type = static_cast<uint32_t>(typeFiles.first);
                for (const std::string &file : typeFiles.second)
                    Record(next.data(), type, file);
            }
        } catch (...) {
            failure = std::current_exception(); // the files handled before stay recorded
        }
        for (unsigned j = 0; j < kHardwareEntryCount; ++j)
            Write(table[j], next[j]);
        if (failure)
            std::rethrow_exception(failure);

        uint32_t used = 0;
        for (unsigned j = 0; j < kHardwareEntryCount; ++j)
            used += table[j].used ? 1 : 0;
        if (capacity_ < used)
            throw std::runtime_error(
                "UpdateHardwareListAtomic_Functor(): No many items for the given buffer!");
        uint32_t copied = 0;
        for (unsigned j = 0; j < kHardwareEntryCount; ++j)
            if (table[j].used)
                std::memcpy(&buffer_[copied++], &table[j], sizeof(HardwareTableEntry));
        result = copied;
    }

    uint32_t result = 0;

private:
    static HardwareTableEntry *Find(HardwareTableEntry *table, uint32_t type,
                                    const std::string &file) {
        for (unsigned j = 0; j < kHardwareEntryCount; ++j)
            if (table[j].used && table[j].hwType == type && EntryFileName(table[j]) == file)
                return &table[j];
        return nullptr;
    }

    // Writes the entry's new state over the shared one. An entry taken before only changes its
    // present byte. A new one is filled in first and marked used last, so that a process killed
    // meanwhile leaves a free entry behind, never a half-written used one.
    static void Write(HardwareTableEntry &shared, const HardwareTableEntry &entry) {
        if (shared.used) {
            if (shared.present != entry.present)
                shared.present = entry.present;
            return;
        }
        if (!entry.used)
            return;
        shared.hwType = entry.hwType;
        shared.hwIndex = entry.hwIndex;
        std::memcpy(shared.devFile, entry.devFile, sizeof(shared.devFile));
        std::memcpy(shared.devIdSlot, entry.devIdSlot, sizeof(shared.devIdSlot));
        shared.present = entry.present;
        std::atomic_signal_fence(std::memory_order_seq_cst); // no store moves past this one
        shared.used = 1;
    }

    static void Record(HardwareTableEntry *table, uint32_t type, const std::string &file) {
        if (file.size() + 1 > kDeviceFileNameSize)
            throw std::runtime_error(
                "UpdateHardwareListAtomic_Functor(): Device FileName is  too long!");
        uint32_t nextIndex = 0;
        for (unsigned j = 0; j < kHardwareEntryCount; ++j) {
            HardwareTableEntry &entry = table[j];
            if (!entry.used || entry.hwType != type)
                continue;
            if (EntryFileName(entry) == file) {
                entry.present = 1;
                return;
            }
            if (entry.hwIndex + 1 > nextIndex)
                nextIndex = entry.hwIndex + 1;
        }
        for (unsigned j = 0; j < kHardwareEntryCount; ++j) {
            HardwareTableEntry &entry = table[j];
            if (entry.used)
                continue;
            std::memset(&entry, 0, sizeof(entry));
            entry.used = 1;
            entry.hwType = type;
            entry.hwIndex = nextIndex;
            std::memcpy(entry.devFile, file.c_str(), file.size() + 1);
            std::memset(entry.devIdSlot, kFreeDeviceIdSlot, sizeof(entry.devIdSlot));
            entry.present = 1;
            return;
        }
        throw std::runtime_error(
            "UpdateHardwareListAtomic_Functor(): No free space inside the HardwareTable!");
    }

    const std::map<NUV::eHardwareType, std::vector<std::string>> &files_;
    HardwareTableEntry *buffer_;
    uint32_t capacity_;
};

class DLL_Kelt_MainInit::GetDeviceFileNameAtomic_Functor : public iSerializedFunctor {
public:
    GetDeviceFileNameAtomic_Functor(uint32_t type, uint32_t index) : type_(type), index_(index) {}
    void ProcessIt(void *context, uint64_t moved, uint64_t lastTry) override {
        auto &self = *static_cast<DLL_Kelt_MainInit *>(context);
        self.FollowMovedDescriptor(static_cast<int>(static_cast<int64_t>(moved)), lastTry != 0);
        SharedRegistry *registry = self.registry_;
        if (!registry)
            throw std::runtime_error("GetDeviceFileNameAtomic_Functor(), SharedMem not open!");
        for (const HardwareTableEntry &entry : registry->hardware) {
            if (!entry.used || entry.hwType != type_ || entry.hwIndex != index_)
                continue;
            if (!entry.present)
                throw std::runtime_error("GetDeviceFileNameAtomic_Functor(), Device is currently "
                                         "not available, e.g. disconnected!");
            result = EntryFileName(entry);
            return;
        }
        throw std::runtime_error("GetDeviceFileNameAtomic_Functor(), No DeviceFileName found!");
    }

    std::string result;

private:
    uint32_t type_;
    uint32_t index_;
};

// ---------------------------------------------------------------------------------------------
// Load and unload.
// ---------------------------------------------------------------------------------------------

DLL_Kelt_MainInit::DLL_Kelt_MainInit()
    : mapping_(MAP_FAILED), markedKeys{}, initialised(false), initText{}, registry_(nullptr),
      globalMutex_(nullptr), created_(false) {
    std::strncpy(initText, kDefaultInitText, sizeof(initText) - 1);
    g_processId.store(getpid(), std::memory_order_release);
    MarkOwnProcess();
    g_imageNumber = DrawImageNumber();
    g_markerCookie = DrawCookie();
    // The load is marked in progress before the handlers are registered: a fork that runs them
    // finds it so, and waits for its end (see BeforeFork).
    const LoadInProgress load;
    pthread_atfork(&DLL_Kelt_MainInit::BeforeFork, nullptr, &DLL_Kelt_MainInit::AfterForkInChild);
    try {
        std::unique_ptr<SemaphoreHandle, void (*)(SemaphoreHandle *)> semaphore(
            AtomicCreateSemaphore(kLoadSemaphoreName,
                                  "DLLMain:Init() failed to create named semaphore with"),
            AtomicFreeSemaphore);
        OpenRegistry();
        ClaimLockDescription();
        EnterLoad(semaphore->semaphore);
        try {
            Init();
        } catch (...) {
            LeaveLoad(semaphore->semaphore);
            throw;
        }
        if (!LeaveLoad(semaphore->semaphore))
            ThrowSTDExceptionWithLastError("AtomicSerializerWithSemaphore: sem_post failed with");
        semaphore.reset();
        SetLockDescriptor(fd_.get());
        initialised = true;
    } catch (const std::runtime_error &e) {
        std::strncpy(initText, e.what(), sizeof(initText) - 1);
        initText[sizeof(initText) - 1] = '\0';
    } catch (...) {
        // Keeps "DllMain: Error!".
    }
    // A registry that failed its checks (an incompatible layout, say) is not used at all. Its
    // descriptor is closed only now: that drops the load lock, which had to outlast the post.
    if (!initialised)
        Detach();
}

// The load runs under the load semaphore and, for as long as this process holds the semaphore,
// under a write lock on the registry's size word (the load lock). Taking the lock before the
// semaphore and dropping it only after the post leaves no moment in which a live loader holds
// the semaphore without the lock, so the lock alone keeps loaders out of each other's way: one
// loader at a time gets it, within the load's one second or not at all. Whoever holds the lock
// and finds the semaphore taken knows that its holder has died inside its load (the system
// dropped that process's lock, not its semaphore count) and takes the load over at once, without
// waiting out the second that every loader queued behind it would lose too. It posts only when
// the semaphore is at 0: a count is never added.
void DLL_Kelt_MainInit::EnterLoad(sem_t *semaphore) {
    const uint64_t start = NUV_TimerCount();
    while (!SetRecordLock(fd_.get(), F_WRLCK, kLoadLockOffset, kLoadLockLength)) {
        uint32_t error = static_cast<uint32_t>(errno);
        if (error == EACCES || error == EAGAIN) {
            // Another loader is inside; it gives the lock back at the end of its load.
            if (NUV_TimerGetTime(start) >= kLoadSemaphoreTimeoutMs * 1000.0)
                error = ETIMEDOUT;
            else {
                Wait_ms(kLoadLockPollMs);
                continue;
            }
        }
        ThrowSTDExceptionWithLastError("DLL_Kelt_MainInit: error waiting for named semaphore",
                                       &error);
    }
    while (sem_trywait(semaphore) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return; // taken by a loader that died inside its load: take its place (and its post)
        ThrowSTDExceptionWithLastError("DLL_Kelt_MainInit: error waiting for named semaphore");
    }
}

// Gives the semaphore back, once, and then the load lock. False when the post failed (errno
// set). A semaphore above 0 here counts too high already (two loaders posted, as a take-over of
// a live loader once made them): posting would let two loads in at once.
bool DLL_Kelt_MainInit::LeaveLoad(sem_t *semaphore) {
    int value = 0;
    bool posted = true;
    if (sem_getvalue(semaphore, &value) != 0 || value <= 0)
        posted = sem_post(semaphore) == 0;
    const int error = errno;
    SetRecordLock(fd_.get(), F_UNLCK, kLoadLockOffset, kLoadLockLength);
    errno = error;
    return posted;
}

// The registry stays mapped, and its descriptor open, until the process ends (the library's own
// object is never destroyed at all, see library_load.cpp). A process exits while other threads
// may still be inside calls and own robust mutexes of the registry (the global mutex, device
// mutexes): the system hands such a mutex on when its owner's thread ends only if it can still
// reach it then, so an unmapped one would stay owned by a dead thread for every later process.
// Closing the descriptor would drop the record locks of keys and device IDs still in use as
// well. Everything is let go when the process ends, as when it is killed.
DLL_Kelt_MainInit::~DLL_Kelt_MainInit() {
    KeltHardwareAdapter::UnRegister();
    (void)fd_.release();
    (void)spare_.release();
}

void DLL_Kelt_MainInit::Detach() {
    registry_ = nullptr;
    globalMutex_ = nullptr;
    if (mapping_ != MAP_FAILED)
        munmap(mapping_, kRegistrySize);
    mapping_ = MAP_FAILED;
    if (anchor_)
        munmap(anchor_, kRegistrySize);
    anchor_ = nullptr;
    // Closing the descriptors drops every record lock of the process on the registry.
    fd_.reset();
    spare_.reset();
    publishedFd_.store(-1, std::memory_order_release);
    publishedSpare_.store(-1, std::memory_order_release);
}

void DLL_Kelt_MainInit::Init() {
    try {
        AttachRegistry();
    } catch (...) {
        if (globalMutex_) {
            try {
                // As it was created: under the load, without the global mutex.
                AtomicFreeMutex(globalMutex_, kGlobalMutexHeld);
            } catch (...) {
            }
            globalMutex_ = nullptr;
        }
        throw;
    }
}

// Opens the registry object, creating it (empty) when there is none, before the load lock can be
// taken on it. What the object holds is decided only inside the load.
void DLL_Kelt_MainInit::OpenRegistry() {
    const uint64_t start = NUV_TimerCount();
    for (;;) {
        fd_.reset(shm_open(kRegistryName, O_RDWR | O_CREAT | O_EXCL, 0666));
        uint32_t error = static_cast<uint32_t>(errno);
        created_ = fd_.valid();
        if (created_) {
            // Every user of the controller shares the registry, whatever the creator's umask. The
            // umask itself is never changed: it belongs to every thread of the process, and a
            // file another thread created meanwhile would get this mode too.
            if (fchmod(fd_.get(), 0666) != 0)
                ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
            return;
        }
        if (error != EEXIST)
            ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with", &error);
        fd_.reset(shm_open(kRegistryName, O_RDWR, 0666));
        error = static_cast<uint32_t>(errno);
        if (fd_.valid())
            break;
        // Made by a process of another user that has not given it its mode yet: it does so
        // right after making it.
        if (error != EACCES || NUV_TimerGetTime(start) >= kLoadSemaphoreTimeoutMs * 1000.0)
            ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with", &error);
        Wait_ms(kLoadLockPollMs);
    }
    // A creator killed before it gave the object its mode left it closed to other users: the
    // first process that may set the mode (the creator's user, or root) sets it.
    struct stat status;
    if (fstat(fd_.get(), &status) == 0 && (status.st_mode & 0777) != 0666)
        (void)fchmod(fd_.get(), 0666); // refused to other users: not theirs to set
}

// Makes this image's lock description, before the load takes a lock: a new description of the
// object just opened, with the lock description's flags from its first moment on (the one
// shm_open made, which never carries a lock, is closed), and this image's file position (see
// kLockDescriptionBase). Descriptions of the registry object that carry locks and came with the
// process are closed first: an earlier image of the process, which exec'd this one, or the
// program that started it may have left them open without close-on-exec (moved to another
// number). Their locks are that image's or that program's, never this image's, and this
// process's copy would keep them held for as long as it lives (a program that started this one
// keeps its own descriptor).
void DLL_Kelt_MainInit::ClaimLockDescription() {
    struct stat status;
    if (fstat(fd_.get(), &status) != 0)
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
    registryDevice_ = status.st_dev;
    registryInode_ = status.st_ino;
    CloseLockDescriptions(registryDevice_, registryInode_);
    fd_.reset(ReopenRegistry(fd_.get(), kLockDescriptionFlags));
    if (lseek(fd_.get(), OwnLockDescriptionPosition(), SEEK_SET) != OwnLockDescriptionPosition())
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
}

void DLL_Kelt_MainInit::AttachRegistry() {
    // Another process may have opened the object this process created and run its load first.
    struct stat status;
    if (fstat(fd_.get(), &status) != 0)
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
    const bool created = created_ && status.st_size == 0;

    if (created && ftruncate(fd_.get(), kRegistrySize) != 0)
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed ftruncate with");
    // Mapped through a description of its own, opened anew from the descriptor (so the very same
    // object), which never carries a lock. The anchor keeps the descriptor's description.
    const FileDescriptor viewFd(ReopenRegistry(fd_.get(), 0));
    mapping_ = mmap(nullptr, kRegistrySize, PROT_READ | PROT_WRITE, MAP_SHARED, viewFd.get(), 0);
    if (mapping_ == MAP_FAILED)
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to mmap shared file with");
    registry_ = static_cast<SharedRegistry *>(mapping_);
    anchor_ = MapAnchor(fd_.get());

    bool fresh = created;
    bool othersAttached = true;
    if (created) {
        InitialiseRegistry();
    } else {
        // Pages beyond the object's end raise SIGBUS when touched: read only what exists.
        const off_t realSize = status.st_size;
        const bool fullSize = realSize >= static_cast<off_t>(kRegistrySize);
        // An object too small for its header was left by a creator that died before sizing it.
        const uint32_t version = realSize >= 8 ? registry_->version : 0;

        bool wipe = false;
        if (version >= kRegistryVersion) {
            othersAttached =
                !SetRecordLock(fd_.get(), F_WRLCK, kAttachLockOffset, kAttachLockLength);
            if (!othersAttached) {
                wipe = version != kRegistryVersion || !fullSize;
            } else if (version >= kRegistryIncompatibleVersion || !fullSize) {
                throw std::runtime_error("DLLMain:Init(): Shared memory for already running "
                                         "KELT_HAL instance is incompatible");
            }
        } else {
            for (unsigned i = 0; i < kOpenKeyCount; ++i) {
                if (OpenKeyLockOffset(i) + 4 > realSize)
                    break;
                if (registry_->openKey[i] != 0)
                    throw std::runtime_error("DLLMain:Init(): Existing shared memory version is "
                                             "incompatible and in use");
            }
            wipe = true;
        }
        if (wipe) {
            if (!fullSize && ftruncate(fd_.get(), kRegistrySize) != 0)
                ThrowSTDExceptionWithLastError("DLLMain:Init() failed ftruncate() with");
            InitialiseRegistry();
            fresh = true;
        }
    }

    AtomicCreateMutex(kGlobalMutexName, &globalMutex_);

    if (!SetRecordLock(fd_.get(), F_RDLCK, kAttachLockOffset, kAttachLockLength))
        ThrowSTDExceptionWithLastError("DLLMain:Init(): error locking 'Version' in shared memory:");

    if (!fresh) {
        GlobalMutexLock global(globalMutex_, kIdSlotTimeoutMs);
        ReleaseDeadDeviceIds();
        // Nobody else attached: the hardware table starts afresh, unless an entry still records
        // IDs of dead processes (its device file did not open during the recovery). Clearing it
        // would leave those IDs issued by the driver for good; kept, the table is cleared by a
        // later load that gives them back.
        if (!othersAttached && !RecordsDeviceIds())
            std::memset(registry_->hardware, 0, sizeof(registry_->hardware));
    }
}

void DLL_Kelt_MainInit::InitialiseRegistry() {
    std::memset(registry_, 0, kRegistrySize);
    registry_->sizeWord = kRegistryUsedSize;
    registry_->version = kRegistryVersion;
}

// Called under the global mutex while loading, and when an entry's slots are all recorded: every
// ID slot whose holder has died (its record lock can be taken) is freed, and its ID given back to
// the driver unless a live process records the same ID (returns whether it freed any). That happens
// when the holder died between giving the ID back to the driver and freeing its slot: the driver
// may have issued the ID again since, and releasing it then would take it from its new holder. A
// release the driver refuses (an ID it no longer issues) is dropped: the holder is dead either way,
// and the load must not fail for it.
//
// Entries an earlier hardware-list update or recovery found absent are tried as well: their
// dead IDs are still issued by the driver, and only their device file can give them back. When
// that file does not open, the entry's slots stay recorded, unlocked, for the next load to try
// again. Only an answer that the device is gone marks the entry absent (see MeansDeviceGone):
// every process's opens of the board fail then until the next hardware-list update, so a failure
// of this process's own (out of descriptors, interrupted, a driver fault) must not do so.
bool DLL_Kelt_MainInit::ReleaseDeadDeviceIds() {
    bool freed = false;
    for (unsigned j = 0; j < kHardwareEntryCount; ++j) {
        HardwareTableEntry &entry = registry_->hardware[j];
        if (!entry.used)
            continue;
        for (unsigned k = 0; k < kDeviceIdSlotCount; ++k) {
            uint8_t id = entry.devIdSlot[k];
            // This process's own slots take its lock again without a conflict: they are live.
            if (id == kFreeDeviceIdSlot || heldIdSlots_.test(j * kDeviceIdSlotCount + k))
                continue;
            const off_t slotLock = DeviceIdSlotLockOffset(j, k);
            if (!SetRecordLock(fd_.get(), F_WRLCK, slotLock, 1))
                continue; // the holder lives

            // The driver issues 0 to 127 only: anything else was never a held ID.
            if ((id & 0x80) == 0 && !IsIdHeldByALiveProcess(id)) {
                int openError = ENODEV;
                FileDescriptor device;
                try {
                    device.reset(ZolDevice::TryOpenDeviceFile(
                        KeltHardwareAdapter::DeviceFileOfName(EntryFileName(entry)), &openError));
                } catch (const std::exception &) {
                    openError = ENODEV; // a name that does not parse names no device file
                }
                if (!device.valid()) {
                    if (MeansDeviceGone(openError))
                        entry.present = 0;
                    SetRecordLock(fd_.get(), F_UNLCK, slotLock, 1);
                    break;
                }
                (void)ioctl(device.get(), driver::kIoctlReleaseDeviceId, &id);
            }
            SetRecordLock(fd_.get(), F_UNLCK, slotLock, 1);
            entry.devIdSlot[k] = kFreeDeviceIdSlot;
            freed = true;
        }
    }
    return freed;
}

// Whether any ID slot of the hardware table is recorded. Under the global mutex.
bool DLL_Kelt_MainInit::RecordsDeviceIds() const {
    for (const HardwareTableEntry &entry : registry_->hardware)
        for (uint8_t slot : entry.devIdSlot)
            if (entry.used && slot != kFreeDeviceIdSlot)
                return true;
    return false;
}

// Whether a slot of any entry records id with its lock held by another, live process, or by this
// one (the driver's IDs are one pool for all its device files). Under the global mutex.
bool DLL_Kelt_MainInit::IsIdHeldByALiveProcess(uint8_t id) const {
    for (unsigned j = 0; j < kHardwareEntryCount; ++j) {
        const HardwareTableEntry &entry = registry_->hardware[j];
        if (!entry.used)
            continue;
        for (unsigned k = 0; k < kDeviceIdSlotCount; ++k) {
            if (entry.devIdSlot[k] != id)
                continue;
            if (heldIdSlots_.test(j * kDeviceIdSlotCount + k))
                return true; // this process's own
            // Only other processes' locks are reported: this process's probe locks on the slots
            // of dead holders never count as live. A failing test counts as held: a leaked ID is
            // better than one taken away.
            if (LockedElsewhere(fd_.get(), DeviceIdSlotLockOffset(j, k), 1) != 0)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Operations of the other parts of the library.
// ---------------------------------------------------------------------------------------------

namespace {
// The moved descriptor that BeforeOperation found, as the functors' first argument.
uint64_t MovedArgument(int moved) { return static_cast<uint64_t>(static_cast<int64_t>(moved)); }

// How often an operation looks for its moved descriptor again when the program moved it once more
// meanwhile (see FollowMovedDescriptor).
constexpr int kFollowTries = 3;
} // namespace

// Thrown by FollowMovedDescriptor, under the global mutex, to have the operation look again.
struct DLL_Kelt_MainInit::MovedMeanwhile {};

template <typename Operation> auto DLL_Kelt_MainInit::FollowingMoves(Operation &&operation) {
    for (int attempt = 1;; ++attempt) {
        const int moved = BeforeOperation();
        try {
            return operation(moved, attempt == kFollowTries);
        } catch (const MovedMeanwhile &) {
        }
    }
}

void DLL_Kelt_MainInit::SerializedFollowingMoves(iSerializedFunctor &functor) {
    FollowingMoves([&](int moved, bool lastTry) {
        AtomicSerializer(globalMutex_, &functor, this, MovedArgument(moved), lastTry,
                         kFunctorTimeoutMs);
    });
}

void DLL_Kelt_MainInit::TryToMarkDeviceAsOpenAtomic(uint32_t key) {
    TryToMarkDeviceAsOpenAtomic_Functor functor(key);
    SerializedFollowingMoves(functor);
}

void DLL_Kelt_MainInit::TryToUnMarkDeviceAsOpenAtomic(uint32_t key) {
    TryToUnMarkDeviceAsOpenAtomic_Functor functor(key);
    SerializedFollowingMoves(functor);
}

bool DLL_Kelt_MainInit::IsDeviceMarkedOpenAtomic(uint32_t key) {
    if (key == 0)
        throw std::runtime_error("IsDeviceMarkedOpenAtomic(), Invalid device flag!");
    return FollowingMoves(
        [&](int moved, bool lastTry) { return IsDeviceMarkedOpen(key, moved, lastTry); });
}

bool DLL_Kelt_MainInit::IsDeviceMarkedOpen(uint32_t key, int moved, bool lastTry) {
    GlobalMutexLock global(globalMutex_, kFunctorTimeoutMs);
    if (!registry_)
        throw std::runtime_error("IsDeviceMarkedOpenAtomic(), SharedMem not open!");
    FollowMovedDescriptor(moved, lastTry);
    for (uint32_t marked : markedKeys)
        if (marked == key)
            return true;
    for (unsigned i = 0; i < kOpenKeyCount; ++i) {
        if (registry_->openKey[i] != key)
            continue;
        // Asks without taking: the lock of another, live process is reported, our own never.
        const int locked = LockedElsewhere(LockDescriptor(), OpenKeyLockOffset(i), 4);
        if (locked < 0)
            ThrowSTDExceptionWithLastError("IsDeviceMarkedOpenAtomic(): testing device failed");
        return locked != 0;
    }
    return false;
}

uint32_t DLL_Kelt_MainInit::UpdateHardwareListAtomic(
    const std::map<NUV::eHardwareType, std::vector<std::string>> *files, HardwareTableEntry *buffer,
    uint32_t capacity) {
    if (!files || !buffer || capacity == 0)
        throw std::runtime_error("UpdateHardwareListAtomic(), Invalid args!");
    UpdateHardwareListAtomic_Functor functor(*files, buffer, capacity);
    SerializedFollowingMoves(functor);
    return functor.result;
}

std::string DLL_Kelt_MainInit::GetDeviceFileNameAtomic(uint32_t hwType, uint32_t hwIndex) {
    GetDeviceFileNameAtomic_Functor functor(hwType, hwIndex);
    SerializedFollowingMoves(functor);
    return functor.result;
}

HardwareTableEntry *DLL_Kelt_MainInit::FindEntryForIdSlots(uint32_t hwType, uint32_t hwIndex) {
    if (!registry_)
        return nullptr;
    // Not by present: the IDs held on a board that an update or a recovery found absent are
    // still to be given back, and an entry is used for good.
    for (HardwareTableEntry &entry : registry_->hardware)
        if (entry.used && entry.hwType == hwType && entry.hwIndex == hwIndex)
            return &entry;
    return nullptr;
}

unsigned
DLL_Kelt_MainInit::AllocateDeviceIDSlot(uint32_t hwType, uint32_t hwIndex,
                                        const std::function<void(uint8_t &slotByte)> &issue) {
    return FollowingMoves([&](int moved, bool lastTry) {
        return AllocateDeviceIDSlot(hwType, hwIndex, issue, moved, lastTry);
    });
}

unsigned
DLL_Kelt_MainInit::AllocateDeviceIDSlot(uint32_t hwType, uint32_t hwIndex,
                                        const std::function<void(uint8_t &slotByte)> &issue,
                                        int moved, bool lastTry) {
    GlobalMutexLock global(globalMutex_, kIdSlotTimeoutMs);
    FollowMovedDescriptor(moved, lastTry);
    HardwareTableEntry *entry = FindEntryForIdSlots(hwType, hwIndex);
    if (!entry)
        throw std::runtime_error("ZolDevice::CreateNewDeviceID(): Hardware not found");
    const unsigned j = static_cast<unsigned>(entry - registry_->hardware);
    const int fd = LockDescriptor();
    for (unsigned k = 0;; ++k) {
        if (k == kDeviceIdSlotCount) {
            // Every slot is recorded. Those of processes that died holding their IDs (a forked
            // child killed with a device open) are otherwise given back only by the next load,
            // which a process that only forks never makes: give them back now and look again.
            if (!ReleaseDeadDeviceIds())
                break;
            k = 0;
        }
        uint8_t &slot = entry->devIdSlot[k];
        if (slot != kFreeDeviceIdSlot)
            continue;
        // Locked before the ID exists: a holder killed from here on leaves either nothing (the
        // lock goes with it and the slot reads free) or a recorded ID that recovery releases.
        const off_t slotLock = DeviceIdSlotLockOffset(j, k);
        if (!SetRecordLock(fd, F_WRLCK, slotLock, 1)) {
            // Under the global mutex a live process locks only recorded slots. A free one that
            // is locked belongs to a process killed inside this step: the mutex passes to the
            // next process before the dying one's record locks are dropped. Skip it.
            if (errno == EAGAIN || errno == EACCES)
                continue;
            ThrowSTDExceptionWithLastError("ZolDevice::CreateNewDeviceID(): Device-ID lock failed");
        }
        try {
            issue(slot);
            // The driver issues 0 to 127; 0xFF would read as a free slot while it stays locked.
            if (slot & 0x80)
                throw std::runtime_error(
                    "ZolDevice::CreateNewDeviceID(): Invalid response from driver");
        } catch (...) {
            slot = kFreeDeviceIdSlot;
            SetRecordLock(fd, F_UNLCK, slotLock, 1);
            throw;
        }
        heldIdSlots_.set(j * kDeviceIdSlotCount + k);
        return k;
    }
    throw std::runtime_error("ZolDevice::CreateNewDeviceID(): Device-ID table is full");
}

unsigned DLL_Kelt_MainInit::AllocateDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex) {
    if (id & 0x80)
        throw std::runtime_error("ZolDevice::CreateNewDeviceID(): Invalid response from driver");
    return AllocateDeviceIDSlot(hwType, hwIndex, [id](uint8_t &slotByte) { slotByte = id; });
}

void DLL_Kelt_MainInit::ReleaseDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex,
                                            unsigned slot, const std::function<void()> &release) {
    FollowingMoves([&](int moved, bool lastTry) {
        ReleaseDeviceIDSlot(id, hwType, hwIndex, slot, release, moved, lastTry);
    });
}

void DLL_Kelt_MainInit::ReleaseDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex,
                                            unsigned slot, const std::function<void()> &release,
                                            int moved, bool lastTry) {
    GlobalMutexLock global(globalMutex_, kIdSlotTimeoutMs);
    FollowMovedDescriptor(moved, lastTry);
    HardwareTableEntry *entry = FindEntryForIdSlots(hwType, hwIndex);
    if (!entry)
        throw std::runtime_error("ZolDevice::ReleaseDeviceID(): Hardware not found");
    // Only the slot this process recorded: another slot holding the same ID belongs to a process
    // that was issued the ID after a holder died without freeing its slot, and a slot that another
    // live process locks is that process's (a forked child's inherited one, say).
    const unsigned j = static_cast<unsigned>(entry - registry_->hardware);
    const int fd = LockDescriptor();
    if (slot >= kDeviceIdSlotCount || entry->devIdSlot[slot] != id ||
        LockedElsewhere(fd, DeviceIdSlotLockOffset(j, slot), 1) != 0)
        throw std::runtime_error("ZolDevice::ReleaseDeviceID(): Device-ID table entry not found");
    // The driver's step first: a holder killed after it leaves its slot recorded, and recovery
    // then releases the ID only when no live process records it.
    if (release)
        release();
    SetRecordLock(fd, F_UNLCK, DeviceIdSlotLockOffset(j, slot), 1);
    heldIdSlots_.reset(j * kDeviceIdSlotCount + slot);
    entry->devIdSlot[slot] = kFreeDeviceIdSlot;
}

// ---------------------------------------------------------------------------------------------
// Fork.
// ---------------------------------------------------------------------------------------------

unsigned DLL_Kelt_MainInit::ForkGeneration() {
    EnsureOwnProcess();
    return g_forkGeneration.load(std::memory_order_relaxed);
}

// Makes the library's state this process's (asked without a system call where the own-process
// page exists, see MarkOwnProcess): in a new process (a forked child whose library fork
// handler has not run yet, because a program's handler registered earlier calls the library; a
// process made by clone, which runs no fork handlers) it first gives up what it inherited
// (TakeOverInChild), once, whichever thread gets here first; the others wait for it. A process
// that was being taken over at a fork (its copy of g_takingOver names another process) is taken
// over anew. Async-signal-safe; the thread's signals are held while it works.
void DLL_Kelt_MainInit::EnsureOwnProcess() {
    if (g_ownProcessPage != nullptr &&
        g_ownProcessPage->load(std::memory_order_acquire) == kOwnProcessMark)
        return;
    const pid_t self = getpid();
    if (g_processId.load(std::memory_order_acquire) == self) {
        if (g_ownProcessPage != nullptr && g_takingOver.load(std::memory_order_acquire) == 0)
            g_ownProcessPage->store(kOwnProcessMark, std::memory_order_release);
        return;
    }
    const int error = errno;
    const SignalsHeld signals;
    for (;;) {
        pid_t taking = g_takingOver.load(std::memory_order_acquire);
        if (taking == self) { // another thread of this process is at it
            timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
            if (g_processId.load(std::memory_order_acquire) == self)
                break;
            continue;
        }
        if (!g_takingOver.compare_exchange_weak(taking, self, std::memory_order_acq_rel))
            continue;
        if (g_processId.load(std::memory_order_acquire) != self) {
            GetKeltMainInit().TakeOverInChild();
            g_processId.store(self, std::memory_order_release);
            MarkOwnProcess();
        }
        g_takingOver.store(0, std::memory_order_release);
        break;
    }
    errno = error;
}

// Runs in the thread that calls fork(), before the process is copied: waits for a load that
// another thread of the process has in progress (a late dlopen), so that the child gets the
// library loaded rather than a copy of a load that no thread of its own finishes. It holds
// nothing while it waits, and the load waits for nothing that a forking thread, its program's
// fork handlers or its signal handlers hold (its waits for other processes are bounded), so the
// wait ends. A reattachment is not waited for: the child gives up whatever description and
// anchor of the registry it copied (see AfterForkInChild).
void DLL_Kelt_MainInit::BeforeFork() {
    const int error = errno; // the forking code's, a signal handler's say
    while (g_loading.load(std::memory_order_seq_cst) &&
           !pthread_equal(g_loadingThread.load(std::memory_order_relaxed), pthread_self())) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    errno = error;
}

// Runs in the child of every fork() of this process, before fork() returns there (only
// async-signal-safe calls): see TakeOverInChild, which a call of the library in the child that
// comes first (from a program's child handler registered before this one) has already done.
void DLL_Kelt_MainInit::AfterForkInChild() { EnsureOwnProcess(); }

// The child shares the parent's open file descriptions of the registry, and with them the parent's
// record locks: through them, every unlock would be the parent's, and while the child kept one the
// parent's keys and IDs would stay held after the parent's end. So the child closes every
// descriptor of a lock description (they are all its parent's, known by their flags, which they
// carry from their first moment: a description the parent was opening or tagging at the fork
// counts as well), wherever the program has put them, and leaves a file of the program's own that
// has one of the library's numbers alone. It inherits no anchor (they are not passed on at fork),
// and unmaps the copy of one that the parent was mapping at the fork. It forgets the parent's
// marks and ID slots, and opens a description of its own when it needs one (LockDescriptor). The
// registry stays mapped (through a description without locks): the child reads it and takes its
// mutexes as before. (No load is in progress at a fork that runs the library's handlers: the
// prepare handler waited for it, and the load holds off its own thread's signals.)
void DLL_Kelt_MainInit::TakeOverInChild() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    std::memset(markedKeys, 0, sizeof(markedKeys));
    heldIdSlots_.reset();
    anchor_ = nullptr;
    // Their numbers are closed with every other copy of a lock description, unless they are files
    // of the program's own by now.
    (void)fd_.release();
    (void)spare_.release();
    publishedFd_.store(-1, std::memory_order_relaxed);
    publishedSpare_.store(-1, std::memory_order_relaxed);
    if (registry_)
        CloseLockDescriptions(registryDevice_, registryInode_);
    UnmapPendingAnchorCopy();
}

// Whether fd_ still is this process's lock descriptor of the registry object. Another part of the
// program may have closed it, and the number may have gone to a file of its own since, or to a
// description of the registry object of its own (see kLockDescriptionBase).
bool DLL_Kelt_MainInit::DescriptorIsTheRegistry() const { return IsOwnLockDescriptor(fd_.get()); }

// Whether fd is a descriptor of this process's lock description.
bool DLL_Kelt_MainInit::IsOwnLockDescriptor(int fd) const {
    return IsLockDescription(fd, registryDevice_, registryInode_, true);
}

// A descriptor that the program has given this process's lock description under another number
// than the library's two (dup2 or F_DUPFD, then a close of the old number), or -1.
int DLL_Kelt_MainInit::MovedLockDescriptor(int fd, int spare) const {
    int moved = -1;
    ForEachOpenDescriptor([&](int candidate) {
        if (candidate != fd && candidate != spare && IsOwnLockDescriptor(candidate))
            moved = candidate;
        return moved >= 0;
    });
    return moved;
}

// Before an operation takes the global mutex: makes the library's state this process's (see
// EnsureOwnProcess) and, when the program has closed or overwritten one of the library's two
// numbers of the lock description since the last operation, looks once for the number it may have
// moved the description to (returned, else -1). The walk over the descriptors runs here, without
// the global mutex; the operation follows its result under the mutex (FollowMovedDescriptor),
// after which both numbers are the library's again, or none: no later operation walks again for
// the same move.
int DLL_Kelt_MainInit::BeforeOperation() {
    EnsureOwnProcess();
    const int fd = publishedFd_.load(std::memory_order_acquire);
    const int spare = publishedSpare_.load(std::memory_order_acquire);
    if ((fd < 0 || IsOwnLockDescriptor(fd)) && (spare < 0 || IsOwnLockDescriptor(spare)))
        return -1;
    return MovedLockDescriptor(fd, spare);
}

// Under the global mutex, at the start of every operation on the registry. Where fd_ is no longer
// this process's lock descriptor, moved (as BeforeOperation found, checked again here) becomes the
// library's number, made close-on-exec again (the move may have left it open across exec, as
// dup2 does, and a program started from here on must not keep this process's locks after its
// end); else the spare descriptor gives the description again; else fd_ is let go, and
// LockDescriptor opens a new description when the operation needs one. Where only the spare is
// gone, moved (or a new copy) takes its place. A forked child, which has no lock description yet,
// has nothing to follow. Where the program has moved the description again since BeforeOperation
// found it (a thread of its own moving descriptors), the operation looks again (kFollowTries in
// all).
void DLL_Kelt_MainInit::FollowMovedDescriptor(int moved, bool lastTry) {
    if (!fd_.valid())
        return;
    const bool movedOwn = moved >= 0 && moved != fd_.get() && IsOwnLockDescriptor(moved);
    if (!DescriptorIsTheRegistry()) {
        // Nowhere to take the description from: it may have been moved again since
        // BeforeOperation looked, and a new description could not take the locks that the moved
        // one keeps in this process. Look again, without the global mutex.
        if (!movedOwn && !lastTry && !(spare_.valid() && IsOwnLockDescriptor(spare_.get())))
            throw MovedMeanwhile();
        (void)fd_.release(); // closed already, or another file's now
        if (movedOwn)
            SetLockDescriptor(moved);
        else if (!RecoverLockDescriptor())
            publishedFd_.store(-1, std::memory_order_release);
        return;
    }
    if (spare_.valid() && !IsOwnLockDescriptor(spare_.get())) {
        (void)spare_.release(); // closed already, or another file's now
        if (movedOwn) {
            (void)fcntl(moved, F_SETFD, FD_CLOEXEC);
            spare_.reset(moved);
        } else {
            spare_.reset(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
        }
        publishedSpare_.store(spare_.get(), std::memory_order_release);
    }
}

// Makes fd (a descriptor of this process's lock description) the library's, close-on-exec, with a
// spare descriptor of the same description beside it (a new one where the spare is gone).
void DLL_Kelt_MainInit::SetLockDescriptor(int fd) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)fd_.release(); // fd itself, or a number closed already or another file's now
    fd_.reset(fd);
    if (!spare_.valid() || spare_.get() == fd || !IsOwnLockDescriptor(spare_.get())) {
        (void)spare_.release(); // closed already, or another file's now
        // None left (a process at its limit of descriptors): the next loss of fd_ reattaches.
        spare_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    publishedFd_.store(fd, std::memory_order_release);
    publishedSpare_.store(spare_.get(), std::memory_order_release);
}

// Takes this process's lock description again from the spare descriptor, when that still is one;
// false when not (or no number is left for it).
bool DLL_Kelt_MainInit::RecoverLockDescriptor() {
    if (!spare_.valid())
        return false;
    if (!IsOwnLockDescriptor(spare_.get())) {
        (void)spare_.release(); // closed already, or another file's now
        publishedSpare_.store(-1, std::memory_order_release);
        return false;
    }
    const int fd = fcntl(spare_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return false;
    SetLockDescriptor(fd);
    return true;
}

// The descriptor whose open file description carries this process's record locks. Under the
// global mutex. A forked child opens one of its own on first use, and so does a process whose
// descriptors another part of the program has closed.
int DLL_Kelt_MainInit::LockDescriptor() {
    // Every operation has followed a moved description at its start (FollowMovedDescriptor).
    if (!DescriptorIsTheRegistry() && !RecoverLockDescriptor())
        Reattach();
    return fd_.get();
}

// Opens a lock description of the registry, attaches with it as a loading process does, makes it
// the anchor's and takes this process's locks again on it. The description that the anchor kept
// until then (after a close of both descriptors) goes with its locks: the global mutex, held here,
// keeps every other process from marking or recording meanwhile (the attachment, which a loader
// tests without it, is taken first). A child forked just before the close may still have a copy
// of the old description, with the locks, until its fork handler has closed it: a lock refused
// for that is tried again for a while (kReattachWaitMs in all). A forked child holds nothing yet.
// It waits for no lock of this process: a fork meanwhile, from any other thread, leaves its child
// nothing of it (see TakeOverInChild), and the thread's own signal handlers are held off with the
// global mutex.
void DLL_Kelt_MainInit::Reattach() {
    FileDescriptor own;
    {
        const FileDescriptor opened(shm_open(kRegistryName, O_RDWR, 0));
        if (!opened.valid())
            ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
        struct stat status;
        if (fstat(opened.get(), &status) != 0)
            ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
        if (status.st_dev != registryDevice_ || status.st_ino != registryInode_) {
            // The name has another object now: its locks would guard nothing this process maps.
            const uint32_t error = ENOENT;
            ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with", &error);
        }
        own.reset(ReopenRegistry(opened.get(), kLockDescriptionFlags));
    }
    if (lseek(own.get(), OwnLockDescriptionPosition(), SEEK_SET) != OwnLockDescriptionPosition())
        ThrowSTDExceptionWithLastError("DLLMain:Init() failed to open SharedMem with");
    if (!SetRecordLock(own.get(), F_RDLCK, kAttachLockOffset, kAttachLockLength))
        ThrowSTDExceptionWithLastError("DLLMain:Init(): error locking 'Version' in shared memory:");
    // The new anchor is in place before the old one goes: a failure keeps the locks where they
    // are.
    void *anchor = MapAnchor(own.get());
    if (anchor_)
        munmap(anchor_, kRegistrySize);
    anchor_ = anchor;
    const uint64_t start = NUV_TimerCount();
    const auto take = [&](off_t offset, off_t length) {
        while (!SetRecordLock(own.get(), F_WRLCK, offset, length) &&
               (errno == EAGAIN || errno == EACCES) &&
               NUV_TimerGetTime(start) < kReattachWaitMs * 1000.0)
            Wait_ms(1);
    };
    // A lock still refused then is the old description's, which a process then keeps open (a
    // program started between the close and this call, see README): the place or slot stays held
    // either way.
    for (unsigned i = 0; i < kOpenKeyCount; ++i)
        if (markedKeys[i] != 0)
            take(OpenKeyLockOffset(i), 4);
    for (unsigned j = 0; j < kHardwareEntryCount; ++j)
        for (unsigned k = 0; k < kDeviceIdSlotCount; ++k)
            if (heldIdSlots_.test(j * kDeviceIdSlotCount + k))
                take(DeviceIdSlotLockOffset(j, k), 1);
    (void)fd_.release(); // closed already, or another file's now
    (void)spare_.release();
    SetLockDescriptor(own.release());
}

} // namespace KELT_HAL
