// Layout of a virtual machine's shared state file and the helpers that lock, map and name it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "fd.h"
#include "robust_mutex.h"
#include "shared_mapping.h"

namespace keltsim {

// Capacities of the fixed tables in the state file.
constexpr int kStateBoards = 16;
constexpr int kStateDeviceIds = 128;
constexpr int kStateRegisters = 8192; // power of two: open addressing
constexpr int kStateBlocking = 64;
constexpr int kStateEvents = 256;
constexpr int kStatePending = 64;
constexpr int kStateFaults = 32;
constexpr int kStateBreakpoints = 8;
constexpr int kStateLog = 4096;
constexpr int kLogBytes = 128; // raw bytes kept per log record
constexpr int kLogName = 112;  // name bytes kept per log record
constexpr int kEntryName = 64;
constexpr int kVersionText = 128;

constexpr uint64_t kStateMagic = 0x4b454c5453494d31ull; // "KELTSIM1"
constexpr uint32_t kStateLayout = 5;

struct BoardRecord {
    uint8_t used;
    uint8_t present; // plugged in: sysfs entry exists, device file opens
    uint8_t model;
    uint8_t hardware_code;
    uint8_t packet_words;
    uint8_t pad[3];
    uint32_t fpga_version;
    uint32_t fpga_date_code;
    uint32_t fpga_features;
    uint32_t pad2;
    char entry[kEntryName];
    char driver_version[kVersionText];
    char driver_date[kVersionText];
};

struct RegisterRecord {
    uint8_t used;
    uint8_t board;
    uint8_t pad[2];
    uint32_t address;
    uint32_t select;
    uint32_t value;
};

struct BlockingRecord {
    uint8_t used;
    uint8_t board;
    uint8_t pad[2];
    uint32_t address;
};

struct EventRecord {
    uint8_t used;
    uint8_t board;
    uint8_t pad[2];
    uint32_t address;
    uint32_t value;
    uint32_t pad2;
    uint64_t seq; // post order
};

struct PendingRecord {
    uint8_t used;
    uint8_t cancelled; // a cancel ioctl for its ID arrived
    uint8_t board;
    uint8_t device_id;
    int32_t pid;
    int32_t tid;
    uint32_t address;
    uint32_t select;
};

// The driver's sysfs directories a listing fault may be limited to.
enum ListingDirectory : uint8_t {
    kAnyListing = 0,
    kClassListing = 1,  // /sys/class
    kDriverListing = 2, // /sys/class/keltdrv
};

struct FaultRecord {
    uint8_t used;
    uint8_t op;   // keltsim::Op
    uint8_t kind; // keltsim::Fault::Kind
    int8_t board;
    int16_t ioctl_nr;
    uint8_t directory; // List: a ListingDirectory
    uint8_t pad;
    uint32_t remaining; // ~0u: for ever
    uint32_t pad2;
    int64_t value;
};

struct BreakpointRecord {
    uint8_t used;
    uint8_t at;   // keltsim::BreakAt
    int8_t board; // driver requests: the board (kAnyBoard: any)
    uint8_t pad;
    int32_t held_pid; // 0 until a process reaches it
    uint32_t address; // driver requests: the register
};

struct LogRecord {
    uint64_t seq; // 0: empty
    uint64_t request;
    int64_t result;
    int32_t pid;
    int32_t error;
    int32_t flags;
    uint32_t mode;
    uint32_t length;
    uint32_t address;
    uint32_t select;
    uint32_t value;
    uint32_t extra_word;
    uint32_t timeout_ms;
    uint32_t command_length;
    uint32_t command_word;
    int16_t device_id;
    int16_t ioctl_nr;
    uint16_t byte_count; // raw bytes kept (at most kLogBytes)
    uint8_t op;
    int8_t board;
    uint8_t restart;
    uint8_t pad[3];
    int32_t umask; // registry requests: the caller's file-creation mask (-1: not known)
    char name[kLogName];
    char private_name[kLogName];
    uint8_t bytes[kLogBytes];
};

struct MachineState {
    uint64_t magic; // written last when the file is built
    uint32_t layout;
    uint32_t size;
    pthread_mutex_t mutex; // robust, process-shared; guards everything below except wake_word
    uint32_t wake_word;    // futex word: bumped on every change a blocked read may wait for
    uint8_t driver_unloaded;
    uint8_t pad[3];
    uint64_t log_next;   // seq of the next log record
    uint64_t event_next; // seq of the next event
    char machine_id[32]; // makes the private registry names unique
    BoardRecord boards[kStateBoards];
    uint8_t id_issued[kStateDeviceIds];
    int32_t id_owner[kStateDeviceIds];
    RegisterRecord registers[kStateRegisters];
    BlockingRecord blocking[kStateBlocking];
    EventRecord events[kStateEvents];
    PendingRecord pending[kStatePending];
    FaultRecord faults[kStateFaults];
    BreakpointRecord breakpoints[kStateBreakpoints];
    LogRecord log[kStateLog];
};

static_assert(std::is_standard_layout<MachineState>::value, "shared state must be standard-layout");
static_assert(std::is_trivially_copyable<LogRecord>::value, "log records are copied raw");
static_assert(sizeof(LogRecord) == 440, "log record layout");
static_assert(sizeof(BoardRecord) == 344, "board record layout");
static_assert(offsetof(MachineState, wake_word) % 4 == 0, "futex word must be aligned");

// Holds the machine's mutex.
class StateLock : public RobustLock {
public:
    explicit StateLock(MachineState *state) : RobustLock(&state->mutex) {}
};

// Wakes every blocked read of the machine (any process) so that it re-examines the state.
void wake_all(MachineState *state);

// Starts the next log record (overwriting the oldest): sequence number, process, op (a
// keltsim::Op) and board; everything else zero. Caller holds the lock.
LogRecord *begin_log_record(MachineState *state, uint8_t op, int board);

// Takes the first injected fault matching a request (op: a keltsim::Op; ioctl_nr only for
// ioctl requests, directory (a ListingDirectory) only for listings) into out and counts it used.
// Caller holds the lock.
bool take_fault(MachineState *state, uint8_t op, int board, int ioctl_nr, FaultRecord *out,
                uint8_t directory = kAnyListing);
// The fault fails its request with errno = value (else it changes the request's result count).
bool is_errno_fault(const FaultRecord &fault);

// A mapping of a machine's state file. Owns the mapping; movable, not copyable.
class StateMapping {
public:
    // Builds a new empty machine in the existing directory dir. Throws std::runtime_error.
    static StateMapping create(const std::string &dir);
    // Maps the machine in dir; builds it from dir/machine.conf when the state file is missing.
    static StateMapping attach(const std::string &dir);

    MachineState *state() const { return mapping_.get(); }
    const std::string &dir() const { return dir_; }
    // Gives up ownership: the mapping stays until the process ends.
    MachineState *release() { return mapping_.release(); }

private:
    SharedMapping<MachineState> mapping_;
    std::string dir_;
};

// Empties a machine (boards, registers, events, pending reads, faults, breakpoints, log, device
// IDs; held processes go on). Caller holds the lock and wakes the waiters.
void clear_state(MachineState *state);

// Directory layout of a machine.
std::string state_path(const std::string &dir);
std::string config_path(const std::string &dir);
std::string sysfs_class_path(const std::string &dir);  // <dir>/sys/class
std::string sysfs_driver_path(const std::string &dir); // <dir>/sys/class/keltdrv

// Private names of the registry objects of a machine.
std::string private_registry_name(const MachineState *state, const char *base);

// mkdir with exactly this mode (the caller's umask may be anything, even 0111), succeeding when
// the directory exists. False with errno on failure.
bool make_dir(const std::string &path, mode_t mode);

// Removes a machine directory tree and its private registry objects (ignores what is missing).
void remove_machine_dir(const std::string &dir);

// The machine of this process: KELTSIM_DIR's, or a private one created on first call (see
// keltsim.h). Null when it cannot be set up (a message is printed once to stderr).
// create_private: false → null instead of creating a private machine when KELTSIM_DIR is unset
// and none exists yet.
MachineState *process_state(bool create_private = true);
// The machine of this process when it is set up already, else null; sets nothing up (for calls
// that the set-up itself makes, mmap say).
__attribute__((no_sanitize("address", "thread", "undefined"))) MachineState *loaded_state();
// Directory of the process machine ("" when none).
const char *process_dir();

} // namespace keltsim
