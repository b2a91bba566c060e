// DLL_Kelt_MainInit: the process's attachment to the shared hardware registry.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "NUV_Interface.h"
#include "file_descriptor.h"
#include "registry_layout.h"

namespace KELT_HAL {

struct MutexSlot;

// The one object (built while the library loads, see library_load.cpp) that opens the registry
// (creating the object when there is none), then, under the load lock on its size word and the
// load semaphore "/KELT_HAL_MUTEX", initialises it or checks its layout version and releases the
// device IDs of dead processes, and then serves the registry's operations. Loading never fails:
// a failure leaves initialised false and its text in initText, which the callers that need the
// registry throw.
//
// Thread-safety: after construction every operation is thread-safe and process-safe; each runs
// under the registry's global mutex (a robust recursive cross-process mutex). Open keys and
// device IDs are held by the process, not by a thread: by record locks on the open file
// description of the one registry descriptor the process keeps (open-file-description locks),
// so that no other descriptor of the object that the process opens and closes drops them.
//
// A child made by fork() acts for itself only: before it does anything else with the registry it
// closes the inherited descriptors of the registry's lock descriptions (see TakeOverInChild),
// starts without marks, and opens a descriptor of its own when it first marks a key or records an
// ID. That happens in the library's fork child handler, or at the child's first call of the
// library when that comes first (a program's child handler registered before the library's, a
// process made by clone): every operation compares getpid() with the process the library's state
// belongs to. What it inherited it gives nothing back of (ZolDevice, and the unmark that sees
// only this process's marks).
//
// The registry is mapped through an open file description of its own that carries no lock, so
// that a child's copy of the mapping does not keep its parent's description (with the parent's
// locks) after the parent's end. The description with the locks is kept by a second mapping
// (the anchor), which children do not inherit, and by two descriptors (the library's and a spare
// one): a program that closes or overwrites one of them (dup2) loses none of its locks, the next
// operation takes the description again from the other. A program that closes both (a daemon
// closing every descriptor it did not open) loses none of its locks either: the next operation
// that needs them moves them to a new description (Reattach), waiting a moment for a child that
// was forked just before to give up its copy of the old one. A description with a library's
// locks is opened with status flags of its own (O_APPEND and O_NONBLOCK), by which a forked child
// finds every copy it must give up, and carries a file position (which nothing reads) with the
// process ID and a number drawn at each load, by which the process knows its own: a description
// of the registry that the program opens itself and that gets the closed descriptor's number is
// not taken for it, and one the program has moved to another number (dup2) is found there once,
// before the operation takes the global mutex, and made close-on-exec again. Lock descriptions
// that came with the process (left open across exec by an earlier image or by the program that
// started this one) are closed at the load. A fork waits for a load that another thread has in
// progress, holding nothing meanwhile; the load and every operation (with its reattachment) run
// with the thread's signal handlers held off (see SignalsHeld).
class DLL_Kelt_MainInit {
public:
    DLL_Kelt_MainInit();
    // Unregisters the hardware models. The registry stays mapped and its descriptor open (with
    // the process's record locks: attachment, open keys, device IDs) until the process ends, so
    // that threads still running at exit find it in place. Nothing is unlinked. The library's
    // own object is never destroyed.
    virtual ~DLL_Kelt_MainInit();

    DLL_Kelt_MainInit(const DLL_Kelt_MainInit &) = delete;
    DLL_Kelt_MainInit &operator=(const DLL_Kelt_MainInit &) = delete;

    // Marks the device with open key key (never 0) as open by this process (global mutex,
    // 100 ms). Throws "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by
    // this process." / "... by another process.", "TryToMarkDeviceAsOpenAtomic(), To many devices
    // are opened!" and the texts for key 0 or an unmapped registry. A key left by a dead process
    // is taken over. A free place that another process locks all the same (the table has lost
    // that process's key) refuses the mark: "TryToMarkDeviceAsOpenAtomic(): locking device
    // failed" with the lock's error number.
    void TryToMarkDeviceAsOpenAtomic(uint32_t key);
    // Unmarks key; a key that this process has not marked is nothing to do.
    void TryToUnMarkDeviceAsOpenAtomic(uint32_t key);

    // Whether key is open, without marking it: marked by this process, or recorded with its lock
    // still held by a live process (a key left by a dead process is not open). The answer can be
    // outdated as soon as it returns. Throws "IsDeviceMarkedOpenAtomic(), Invalid device flag!"
    // for key 0, "IsDeviceMarkedOpenAtomic(), SharedMem not open!", and the global mutex's texts.
    bool IsDeviceMarkedOpenAtomic(uint32_t key);

    // Records every device file of files (by type ascending, then list order) in the hardware
    // table, marks exactly those present, and copies all used entries into buffer (capacity
    // entries). Returns the number of entries copied. Each entry is written once, with its final
    // flag: a listed file never reads absent meanwhile. Throws "UpdateHardwareListAtomic(),
    // Invalid args!" and the functor's texts ("...No free space inside the HardwareTable!",
    // "...Device FileName is  too long!": the files before it are recorded, and every listed
    // file recorded before is present; "...No many items for the given buffer!").
    uint32_t
    UpdateHardwareListAtomic(const std::map<NUV::eHardwareType, std::vector<std::string>> *files,
                             HardwareTableEntry *buffer, uint32_t capacity);

    // The recorded device file name of instance (hwType, hwIndex). Throws
    // "GetDeviceFileNameAtomic_Functor(), No DeviceFileName found!" and
    // "GetDeviceFileNameAtomic_Functor(), Device is currently not available, e.g. disconnected!".
    std::string GetDeviceFileNameAtomic(uint32_t hwType, uint32_t hwIndex);

    // Device-ID slots. A process records every driver device ID it holds in a slot of the
    // instance's entry, write-locked by the process while it holds the ID, and frees exactly the
    // slot it recorded. The driver's step and the slot's step run under the global mutex
    // (1000 ms), so no other process is issued or recovers an ID between the two. The slot lookup
    // does not depend on present: a board that has gone away still gives its IDs back.
    //
    // Takes the first free slot of instance (hwType, hwIndex), write-locks it and calls issue with
    // the slot's byte, which must then hold the new ID (0 to 127): the driver writes it straight
    // into the slot, so a process killed once the driver has issued the ID has already recorded
    // it. Returns the slot index. Throws "ZolDevice::CreateNewDeviceID(): Hardware not found",
    // "ZolDevice::CreateNewDeviceID(): Device-ID table is full",
    // "ZolDevice::CreateNewDeviceID(): Device-ID lock failed" (with errno), before issue runs, and
    // "ZolDevice::CreateNewDeviceID(): Invalid response from driver" when the byte holds an ID
    // above 127 afterwards; whatever issue throws passes. When anything throws the slot is free
    // again; an ID the driver issued is then the caller's to give back.
    unsigned AllocateDeviceIDSlot(uint32_t hwType, uint32_t hwIndex,
                                  const std::function<void(uint8_t &slotByte)> &issue);
    // Records an ID the caller already holds; the same as above with the ID already known.
    unsigned AllocateDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex);
    // Frees slot (as returned by AllocateDeviceIDSlot), which must hold id: calls release (the
    // driver's step; may be empty) first, then unlocks the slot and marks it free. When release
    // throws, the slot stays recorded and locked and the exception passes. Throws
    // "ZolDevice::ReleaseDeviceID(): Hardware not found" and
    // "ZolDevice::ReleaseDeviceID(): Device-ID table entry not found" (the slot does not hold
    // id, or another live process holds it) before release runs.
    void ReleaseDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex, unsigned slot,
                             const std::function<void()> &release = {});

    // The mapped registry (null when the load failed) and its global mutex slot.
    SharedRegistry *Registry() const { return registry_; }
    MutexSlot *GlobalMutex() const { return globalMutex_; }

    // How many fork() calls lie between this process and the one that loaded the library: an
    // object made while it had another value was inherited from a parent and is not this
    // process's to use or give back. Cheap (no system call); in a child whose library fork handler
    // has not run yet, it first does that handler's work.
    static unsigned ForkGeneration();

    class TryToMarkDeviceAsOpenAtomic_Functor;
    class TryToUnMarkDeviceAsOpenAtomic_Functor;
    class UpdateHardwareListAtomic_Functor;
    class GetDeviceFileNameAtomic_Functor;

private:
    void OpenRegistry();
    void ClaimLockDescription();
    void EnterLoad(sem_t *semaphore);
    bool LeaveLoad(sem_t *semaphore);
    void Init();
    void AttachRegistry();
    void InitialiseRegistry();
    bool ReleaseDeadDeviceIds();
    bool RecordsDeviceIds() const;
    void Detach();
    HardwareTableEntry *FindEntryForIdSlots(uint32_t hwType, uint32_t hwIndex);
    bool IsIdHeldByALiveProcess(uint8_t id) const;
    int LockDescriptor();
    bool DescriptorIsTheRegistry() const;
    bool IsOwnLockDescriptor(int fd) const;
    int MovedLockDescriptor(int fd, int spare) const;
    int BeforeOperation();
    struct MovedMeanwhile;
    // Runs operation(moved, lastTry) after BeforeOperation(), and again (lastTry on the last
    // time) while it throws MovedMeanwhile; returns what it returns.
    template <typename Operation> auto FollowingMoves(Operation &&operation);
    // Runs functor under the global mutex through AtomicSerializer, following a moved descriptor.
    void SerializedFollowingMoves(iSerializedFunctor &functor);
    bool IsDeviceMarkedOpen(uint32_t key, int moved, bool lastTry);
    unsigned AllocateDeviceIDSlot(uint32_t hwType, uint32_t hwIndex,
                                  const std::function<void(uint8_t &slotByte)> &issue, int moved,
                                  bool lastTry);
    void ReleaseDeviceIDSlot(uint8_t id, uint32_t hwType, uint32_t hwIndex, unsigned slot,
                             const std::function<void()> &release, int moved, bool lastTry);
    void FollowMovedDescriptor(int moved, bool lastTry);
    void SetLockDescriptor(int fd);
    bool RecoverLockDescriptor();
    void Reattach();
    void TakeOverInChild();
    static void EnsureOwnProcess();
    static void BeforeFork();
    static void AfterForkInChild();

    void *mapping_;
    FileDescriptor fd_;
    // A second descriptor of fd_'s description, by which the process takes it again when the
    // program closes or overwrites fd_'s number; and fd_'s number for the check that runs before
    // the global mutex is taken, and the spare's.
    FileDescriptor spare_;
    std::atomic<int> publishedFd_{-1};
    std::atomic<int> publishedSpare_{-1};
    // The anchor: the registry mapped without access through fd_'s description (null in a forked
    // child until it opens its own), and the object's identity, which fd_ must still have.
    void *anchor_ = nullptr;
    dev_t registryDevice_ = 0;
    ino_t registryInode_ = 0;

public:
    uint32_t markedKeys[kOpenKeyCount]; // the keys this process marked, at openKey's indexes
    bool initialised;
    char initText[256];

private:
    SharedRegistry *registry_;
    MutexSlot *globalMutex_;
    // Load only: this process's exclusive open created the registry object.
    bool created_;
    // The ID slots this process has recorded (entry * kDeviceIdSlotCount + slot), whose locks a
    // new description must take again.
    std::bitset<kHardwareEntryCount * kDeviceIdSlotCount> heldIdSlots_;
};

// The process's registry object, defined in library_load.cpp so that it is built after the
// error-text locks and before the hardware models register.
DLL_Kelt_MainInit &GetKeltMainInit();

} // namespace KELT_HAL
