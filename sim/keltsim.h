// Test-side API of the virtual controller: machine builder, stimuli, log and fault injection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The virtual controller stands in for the kernel driver "keltdrv" and the FPGAs behind it.
//
// A virtual machine is a directory (named by the environment variable KELTSIM_DIR) holding a
// config file "machine.conf" and a shared state file "state" (boards, registers, the driver's
// device-ID pool, pending blocking reads, injected faults and the request log). Every process
// that names the same directory sees the same machine: the state is mapped MAP_SHARED and
// guarded by one robust process-shared mutex, so a process killed inside the sim does not wedge
// the others.
//
// The interposed driver (linked into every test binary, or preloaded as libkeltsim.so) answers:
//   - "/sys/class/" and "/sys/class/keltdrv/..." from the machine directory (one directory per
//     board entry);
//   - open("/dev/<entry>") with a descriptor of its own (a /dev/null descriptor, so fstat shows
//     a character device); write/read/ioctl/close on it speak the driver protocol;
//   - shm_open/shm_unlink/sem_open/sem_unlink of "/KELT_HAL_SHARED_MEM" and "/KELT_HAL_MUTEX"
//     (with or without the leading slash) with names private to the machine.
// Everything else passes to the C library untouched.
//
// When KELTSIM_DIR is unset at first use, the process creates a private machine in a fresh
// temporary directory, exports KELTSIM_DIR (so fork+exec'd helpers share it) and removes the
// directory and its private registry objects when the creating process exits.
//
// Thread safety: every function here is thread-safe; calls act on the shared state under its
// mutex and may be made from any thread of any process attached to the machine.

namespace keltsim {

// Board models the driver can report (the value is the hardware code of ioctl 4).
enum class Model : uint8_t {
    Kelt = 1,
    Kelt2 = 2,
    Drc0 = 3,
    Kelt2Cl = 4,
    Tqxm = 5,
    Torian = 6,
    PcieCl = 7,
    Kelt5 = 8,
    Kelt5Cl = 9,
    Veldan = 10,
    Wkrt3 = 11,
    Drn2 = 12,
    Oz = 13,
    Tqxm2 = 14,
};

// Module ids of the I/O-module slots (bits 0-3 of a slot's module-ID register).
enum class IoModule : uint32_t {
    DigitalIo = 0,     // one digital input and one digital output
    TriggerStrobe = 7, // two camera-trigger and two strobe channels
    Empty = 0xF,       // no module (any id no unit claims)
};

// Name of a model as used by the tool and machine.conf ("kelt", "kelt2", "drc0", "kelt2_cl",
// "tqxm", "torian", "pcie_cl", "kelt5", "kelt5_cl", "veldan", "wkrt3", "drn2", "oz", "tqxm2").
const char *model_name(Model model);
// Model of a name; false when the name is unknown.
bool model_from_name(const std::string &name, Model *model);

// FPGA identification registers (address, select).
constexpr uint32_t kFpgaIdAddress = 0x12000000;
constexpr uint32_t kFpgaVersionSelect = 1;
constexpr uint32_t kFpgaDateSelect = 2;
constexpr uint32_t kFpgaFeatureSelect = 8;

// Defaults of a new board.
constexpr const char *kDefaultDriverVersion = "1.2.2.0";
constexpr const char *kDefaultDriverDate = "Jun 23 2025 12:15:22";
constexpr uint32_t kDefaultFpgaDateCode = 2506231215u; // "06 23 2025 - 12:15"

// Limits of one machine.
constexpr int kMaxBoards = 16;
constexpr int kDeviceIdCount = 128; // the driver issues IDs 0..127

// Description of one board (one sysfs entry and device file).
struct BoardSpec {
    Model model = Model::Kelt2;
    uint8_t hardware_code = 2; // what ioctl 4 reports; any value (0, 15, ...) for fault tests
    unsigned packet_words = 4; // 3 or 4: write packets of 12 or 16 bytes
    std::string entry;         // sysfs entry name; empty: "keltdrv<board index>"
    std::string driver_version = kDefaultDriverVersion; // text of ioctl 0
    std::string driver_date = kDefaultDriverDate;       // text of ioctl 1
    uint32_t fpga_version = 1000045;                    // 0x12000000 select 1 (decimal: 1.0.0.45)
    uint32_t fpga_date_code = kDefaultFpgaDateCode;     // select 2
    uint32_t fpga_features = 0x4;                       // select 8

    // The defaults of a model: its hardware code, packet size and an FPGA that passes the
    // model's version rules (see board_models.cpp for the table).
    static BoardSpec of(Model model);
    BoardSpec &with_entry(std::string name) {
        entry = std::move(name);
        return *this;
    }
    BoardSpec &with_driver(std::string version, std::string date = kDefaultDriverDate) {
        driver_version = std::move(version);
        driver_date = std::move(date);
        return *this;
    }
    BoardSpec &with_fpga(uint32_t version, uint32_t features,
                         uint32_t date = kDefaultFpgaDateCode) {
        fpga_version = version;
        fpga_features = features;
        fpga_date_code = date;
        return *this;
    }
    BoardSpec &with_code(uint8_t code) {
        hardware_code = code;
        return *this;
    }
};

// What the driver was asked.
enum class Op : uint8_t {
    Open,      // open of a device file (also refused ones)
    Close,     // close of a device descriptor
    Write,     // register write packet
    Read,      // register read request
    Ioctl,     // ioctl request
    ShmOpen,   // shm_open of a registry name
    ShmUnlink, // shm_unlink of a registry name
    SemOpen,   // sem_open of a registry name
    SemUnlink, // sem_unlink of a registry name
    Event,     // something a board did on its own (a watchdog reset): name says what
    List,      // opendir/scandir of one of the driver's sysfs directories (never logged: only
               // faults apply to it)
};
const char *op_name(Op op);

constexpr int kAnyBoard = -1;

// One request seen by the driver (or by the registry-name rewriting), with what it answered.
struct LogEntry {
    uint64_t seq = 0; // machine-wide order, from 1
    pid_t pid = 0;    // requesting process
    Op op = Op::Open;
    int board = kAnyBoard;      // board of the descriptor or path; kAnyBoard for registry names
    std::vector<uint8_t> bytes; // raw bytes as passed (write packet, read request, ioctl buffer in)
    size_t length = 0;          // length passed to write/read (ioctl: size of the request)

    // Decoded fields (write packets and read requests; zero where not applicable).
    uint32_t address = 0;
    uint32_t select = 0;
    uint32_t value = 0;          // write: the value; read: the value answered
    uint32_t extra_word = 0;     // write: the 4th word of a 4-word packet
    uint32_t timeout_ms = 0;     // read: word 2
    uint32_t command_length = 0; // read: word 1
    uint32_t command_word = 0;   // read: word 4
    bool restart = false;        // read: restart form
    int device_id = -1;          // read: word 0; ioctl 2/3/5: the ID released/issued/cancelled

    // ioctl
    unsigned long request = 0;
    int ioctl_nr = -1;

    // open / shm / sem
    std::string name;         // path or name as requested
    std::string private_name; // registry objects: the name actually used
    int flags = 0;
    mode_t mode = 0;
    int umask = -1; // registry requests: the caller's file-creation mask during the call (-1:
                    // not known)

    long result = 0; // return value given to the caller
    int error = 0;   // errno given to the caller (0 on success)
};
// One line for failure messages and the tool.
std::string to_string(const LogEntry &entry);

// A fault the driver applies to the next matching requests.
struct Fault {
    enum class Kind : uint8_t {
        Errno,  // fail with errno = value
        Result, // succeed but return value as result (byte count / result count)
    };
    Op op = Op::Write; // Write, Read, Ioctl, Open or List (List: Errno faults only)
    Kind kind = Kind::Errno;
    long value = 0;
    int board = kAnyBoard; // not for List
    int ioctl_nr = -1;     // Ioctl: only this request number (-1: any)
    // List: only the listing of this directory, "/sys/class" or "/sys/class/keltdrv" ("": either)
    std::string directory;
    unsigned times = 1; // number of requests to hit; kForever for all

    static constexpr unsigned kForever = ~0u;
    static Fault error(Op op, int err, unsigned times = 1) {
        Fault f;
        f.op = op;
        f.kind = Kind::Errno;
        f.value = err;
        f.times = times;
        return f;
    }
    static Fault result(Op op, long count, unsigned times = 1) {
        Fault f;
        f.op = op;
        f.kind = Kind::Result;
        f.value = count;
        f.times = times;
        return f;
    }
    Fault &on_board(int b) {
        board = b;
        return *this;
    }
    Fault &on_ioctl(int nr) {
        ioctl_nr = nr;
        return *this;
    }
    Fault &on_directory(std::string path) {
        directory = std::move(path);
        return *this;
    }
};

// Where a breakpoint holds a process in its registry requests, or a thread in its driver requests.
enum class BreakAt : uint8_t {
    ShmOpen,        // entering shm_open of the registry name
    SemaphoreTaken, // a wait on the registry semaphore (sem_wait, sem_timedwait, sem_clockwait,
                    // sem_trywait) has just succeeded: the process holds the semaphore
    ReadAnswered,   // a read of a register (the breakpoint's board and address) has been answered,
                    // with a value or a failure: the thread that made it is held before the
                    // answer returns to it; the other threads of its process go on
    ShmCreated,     // a shm_open of the registry name with O_CREAT | O_EXCL has just succeeded:
                    // the process made the object and is held before the call returns
    SemaphoreCreated, // the same for a sem_open of the registry semaphore's name
    WriteAnswered,    // a write packet of a register (the breakpoint's board and address) has been
                      // answered, applied or refused: the thread that made it is held before the
                      // answer returns to it, as for ReadAnswered
    IoctlAnswered,    // a driver request (the breakpoint's board; its number, 0 to 255, as the
                      // address) has been answered: the thread is held as for ReadAnswered
    ReadPending,      // a read of a register (board and address) found no answer and waits in the
                      // driver: its time-out stands still until the breakpoint is released, then
                      // runs anew; an answer, a cancel, a signal or an unplug still ends it
    ShmOpened,        // a shm_open of the registry name (any flags) has just succeeded: the thread
                      // is held before the call returns, with the new descriptor open
    RegistryOpened,   // an open or openat (any path, /proc/self/fd/N say; not shm_open) has just
                      // returned a descriptor of the process's registry object: the thread is
                      // held before the call returns, with the new descriptor open
    RegistryMapped,   // an mmap of a descriptor of the process's registry object has just
                      // succeeded: the thread is held before the call returns, with the mapping
                      // in place
    RegistryMapping,  // an mmap of a descriptor of the process's registry object is about to be
                      // made: the thread is held on entering the call, before the mapping exists
};

// A read that is blocked in the driver.
struct PendingRead {
    pid_t pid = 0;
    int board = 0;
    int device_id = 0;
    uint32_t address = 0;
    uint32_t select = 0;
};

struct MachineState; // the shared state (private)

// A handle on one virtual machine. Non-copyable; movable.
class Machine {
public:
    // The machine of this process: the one KELTSIM_DIR names, or the private one created on
    // first use. Never destroyed.
    static Machine &local();
    // Creates a new machine in the existing empty directory dir (throws std::runtime_error when
    // it cannot). The directory stays after the handle is gone; remove it with destroy().
    static Machine create(const std::string &dir);
    // Creates a machine in a fresh temporary directory that the returned handle removes (with its
    // registry objects) when destroyed. For tests that need a second machine.
    static Machine create_temporary();
    // Attaches to the machine in dir (building it from dir/machine.conf when it has no state yet).
    static Machine open(const std::string &dir);
    // Removes a machine directory and its private registry objects.
    static void destroy(const std::string &dir);

    Machine(Machine &&) noexcept;
    Machine &operator=(Machine &&) noexcept;
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine();

    const std::string &dir() const;
    // "KELTSIM_DIR=<dir>", for the environment of a helper process.
    std::string env() const;

    // Back to an empty machine: no boards, registers, faults, pending reads, log; issued device
    // IDs forgotten. The registry objects are kept (a library that is loaded keeps its mapping).
    void reset();

    // --- Set-up ---------------------------------------------------------------------------------
    // Adds a board and its sysfs entry; returns its index (0, 1, ...). Throws when full.
    int add_board(const BoardSpec &spec);
    int add_board(Model model) { return add_board(BoardSpec::of(model)); }
    int board_count() const;
    BoardSpec board(int index) const;
    // "/dev/<entry>" of a board.
    std::string device_file(int board) const;
    // Unplugging removes the sysfs entry; the device file can no longer be opened and requests on
    // descriptors opened before fail with ENODEV. Plugging restores both.
    void unplug(int board);
    void plug(int board);
    // Removes "/sys/class/keltdrv" as if the driver were not loaded (true) or restores it (false).
    void set_driver_unloaded(bool unloaded);

    // --- What is plugged into a controller (written into the registers that report it) ---------
    // The module in I/O-module slot `slot` (module-ID register ((slot + 4) << 28) | 0x1200000,
    // select 1): KELT2/KELT5 slots 0-2, DRC0 slots 0-4; DRN2's one module position is slot 1.
    // Any slot 0-4 of any model is written (a fault test may want one the model lacks);
    // ModelBoards::set_module is the model-checked form. Throws std::runtime_error beyond slot 4.
    void set_module(int board, unsigned slot, IoModule module);
    // A Power-over-Ethernet board behind the controller (attachment register 0x18000000, select 1):
    // KELT2/KELT5 take port 0 only (value 8); DRC0 has port 0 ('SyncA', bits 0-7) and port 1
    // ('SyncB', bits 8-15). detach_poe empties the port again. The layout is the model's
    // (board_models.cpp); ModelBoards::attach_poe also adds the PoE board's microcontroller.
    void attach_poe(int board, unsigned port = 0);
    void detach_poe(int board, unsigned port = 0);
    // A KELT4 behind a DRC0: bit 3 of the FPGA feature word.
    void attach_kelt4(int board, bool attached = true);
    // Number of I/O schedulers (bits 8-11 of register 0xB4000000, select 1; the FPGA also needs
    // feature bit 2 and version 1.0.0.20 for the library to look).
    void set_io_schedulers(int board, unsigned count);

    // --- FPGA registers (stimulus and observation) ----------------------------------------------
    void set_register(int board, uint32_t address, uint32_t select, uint32_t value);
    // The value a read would answer now (0 for a register never written).
    uint32_t get_register(int board, uint32_t address, uint32_t select) const;
    // Reads of (board, address), any select, wait for an event (post_event) until their time-out;
    // this replaces the board model's own behaviour of that register until it is switched off.
    void set_blocking(int board, uint32_t address, bool blocking = true);
    // Queues an event for (board, address): the oldest blocked read of that register (or the next
    // one) completes with value.
    void post_event(int board, uint32_t address, uint32_t value);
    // Events posted and not yet consumed by a read.
    int queued_events(int board, uint32_t address) const;

    // --- Driver state ---------------------------------------------------------------------------
    std::vector<PendingRead> pending_reads() const;
    // Waits until at least n reads are blocked (on board/address when given; kAnyBoard and
    // address 0 match all). True when reached within the time-out.
    bool wait_for_pending_reads(size_t n, std::chrono::milliseconds timeout, int board = kAnyBoard,
                                uint32_t address = 0) const;
    // Device IDs currently issued by the driver (ascending).
    std::vector<int> issued_ids() const;
    // The process the driver issued device ID id to (0 when id is not issued).
    pid_t id_holder(int id) const;

    // --- Faults ---------------------------------------------------------------------------------
    void inject(const Fault &fault);
    void clear_faults();

    // --- Breakpoints ----------------------------------------------------------------------------
    // The next process of the machine to reach `at` is held there, doing nothing, until the
    // breakpoint is released or the process is killed; processes after it pass. Returns the
    // breakpoint's number. Throws std::runtime_error when too many are set.
    int set_breakpoint(BreakAt at);
    // The same for a driver request of one register: BreakAt::ReadAnswered, ReadPending or
    // WriteAnswered of address on board (kAnyBoard: of any board), or IoctlAnswered of the
    // request whose number is address.
    int set_breakpoint(BreakAt at, int board, uint32_t address);
    // The process held at breakpoint `number` (0 when none got there within the time-out).
    pid_t wait_for_breakpoint(int number, std::chrono::milliseconds timeout) const;
    // Removes the breakpoint; the process held there goes on.
    void release_breakpoint(int number);

    // --- Log ------------------------------------------------------------------------------------
    // Entries still held (the newest kLogCapacity), oldest first; with since, only seq > since.
    std::vector<LogEntry> log(uint64_t since = 0) const;
    // Entries of one kind, optionally of one board.
    std::vector<LogEntry> log_of(Op op, int board = kAnyBoard, uint64_t since = 0) const;
    // Sequence number of the newest entry (0 when none): a mark for log(since).
    uint64_t log_mark() const;
    void clear_log();
    static constexpr size_t kLogCapacity = 4096;

    // --- Registry isolation ---------------------------------------------------------------------
    // The private names that "/KELT_HAL_SHARED_MEM" and "/KELT_HAL_MUTEX" are rewritten to, for
    // shm_open/sem_open by a test that pre-creates or inspects them (call the real functions with
    // these names: they are passed through untouched).
    std::string registry_shm_name() const;
    std::string registry_sem_name() const;

private:
    struct Impl;
    explicit Machine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace keltsim
