// Tests of the shared hardware registry: layout, open keys, hardware table, device-ID slots,
// and what processes find when they load next to live, dead or incompatible others.
#include "dll_kelt_main_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "keltsim.h"
#include "mutex_slot.h"
#include "registry_layout.h"
#include "registry_locks.h"

namespace KELT_HAL {
namespace {

using Files = std::map<NUV::eHardwareType, std::vector<std::string>>;
using kelt_test::HelperProcess;

template <typename F> std::string WhatOf(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

// Whether a process holds a record lock that conflicts with a write lock on the range of the
// registry object shmName. Asked through a description of the test's own, which holds none: the
// library's locks are on the library's description, so this process's count as well.
bool LockedOnObject(const std::string &shmName, off_t offset, off_t length) {
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = length;
    const bool locked = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0)
        close(fd);
    return locked;
}

// The same on the registry of this process's machine.
bool LockedOnRegistry(off_t offset, off_t length) {
    return LockedOnObject(keltsim::Machine::local().registry_shm_name(), offset, length);
}

// ---------------------------------------------------------------------------------------------
// This process's registry.
// ---------------------------------------------------------------------------------------------

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(main_.initialised) << main_.initText;
        registry_ = main_.Registry();
        ASSERT_NE(registry_, nullptr);
        // Start every test from an empty hardware table and no marks of ours.
        for (uint32_t key : main_.markedKeys)
            if (key)
                main_.TryToUnMarkDeviceAsOpenAtomic(key);
        AtomicGetMutex(main_.GlobalMutex(), 1000);
        std::memset(registry_->hardware, 0, sizeof(registry_->hardware));
        AtomicReleaseMutex(main_.GlobalMutex());
    }

    uint32_t Update(const Files &files, uint32_t capacity = kHardwareEntryCount) {
        buffer_.assign(capacity ? capacity : 1, HardwareTableEntry{});
        return main_.UpdateHardwareListAtomic(&files, buffer_.data(), capacity);
    }

    DLL_Kelt_MainInit &main_ = GetKeltMainInit();
    SharedRegistry *registry_ = nullptr;
    std::vector<HardwareTableEntry> buffer_;
};

TEST_F(RegistryTest, FreshRegistryHoldsHeaderAndGlobalMutex) {
    EXPECT_EQ(registry_->sizeWord, 25640u);
    EXPECT_EQ(registry_->version, 110000u);
    EXPECT_STREQ(registry_->mutexSlots[0].name, "KELT_HAL_MUTEX");
    EXPECT_EQ(main_.GlobalMutex(), &registry_->mutexSlots[0]);
    EXPECT_GE(main_.GlobalMutex()->useCount, 1u);
    EXPECT_TRUE(LockedOnRegistry(kAttachLockOffset, kAttachLockLength))
        << "attached processes hold a read lock on the version word";
}

TEST_F(RegistryTest, MarkingKeysWithinTheProcess) {
    EXPECT_EQ(WhatOf([&] { main_.TryToMarkDeviceAsOpenAtomic(0); }),
              "TryToMarkDeviceAsOpenAtomic(), Invalid device flag!");
    EXPECT_EQ(WhatOf([&] { main_.TryToUnMarkDeviceAsOpenAtomic(0); }),
              "TryToUnMarkDeviceAsOpenAtomic(), Invalid device flag!");

    const uint32_t key = 0x01000304;
    main_.TryToMarkDeviceAsOpenAtomic(key);
    unsigned index = kOpenKeyCount;
    for (unsigned i = 0; i < kOpenKeyCount; ++i)
        if (registry_->openKey[i] == key)
            index = i;
    ASSERT_LT(index, kOpenKeyCount);
    EXPECT_EQ(main_.markedKeys[index], key);
    EXPECT_TRUE(LockedOnRegistry(OpenKeyLockOffset(index), 4));
    EXPECT_EQ(WhatOf([&] { main_.TryToMarkDeviceAsOpenAtomic(key); }),
              "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by this "
              "process.");

    main_.TryToUnMarkDeviceAsOpenAtomic(key);
    EXPECT_EQ(registry_->openKey[index], 0u);
    EXPECT_EQ(main_.markedKeys[index], 0u);
    EXPECT_FALSE(LockedOnRegistry(OpenKeyLockOffset(index), 4));
    main_.TryToUnMarkDeviceAsOpenAtomic(key); // not marked: nothing to do
    main_.TryToMarkDeviceAsOpenAtomic(key);   // and it can be marked again
    main_.TryToUnMarkDeviceAsOpenAtomic(key);
}

TEST_F(RegistryTest, AtMost96KeysAreOpen) {
    for (uint32_t k = 1; k <= kOpenKeyCount; ++k)
        ASSERT_EQ(WhatOf([&] { main_.TryToMarkDeviceAsOpenAtomic(0x100 + k); }), "no error") << k;
    EXPECT_EQ(WhatOf([&] { main_.TryToMarkDeviceAsOpenAtomic(0x1000); }),
              "TryToMarkDeviceAsOpenAtomic(), To many devices are opened!");
    for (uint32_t k = 1; k <= kOpenKeyCount; ++k)
        main_.TryToUnMarkDeviceAsOpenAtomic(0x100 + k);
}

TEST_F(RegistryTest, KeyOfALiveProcessIsRefusedAndOfADeadOneTakenOver) {
    const uint32_t key = 0x0C010702;
    EXPECT_FALSE(main_.IsDeviceMarkedOpenAtomic(key));
    {
        HelperProcess holder("registry_helper", {"mark", "0x0C010702", "stay"});
        ASSERT_EQ(holder.ReadLine(), "load 1 DllMain: Error!");
        ASSERT_EQ(holder.ReadLine(), "ok");
        ASSERT_EQ(holder.ReadLine(), "ready");
        EXPECT_TRUE(main_.IsDeviceMarkedOpenAtomic(key));
        EXPECT_EQ(WhatOf([&] { main_.TryToMarkDeviceAsOpenAtomic(key); }),
                  "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by "
                  "another process.");
    } // killed
    EXPECT_FALSE(main_.IsDeviceMarkedOpenAtomic(key)) << "its holder is dead";
    unsigned index = kOpenKeyCount;
    for (unsigned i = 0; i < kOpenKeyCount; ++i)
        if (registry_->openKey[i] == key)
            index = i;
    ASSERT_LT(index, kOpenKeyCount) << "a dead process's key stays in the table";
    main_.TryToMarkDeviceAsOpenAtomic(key);
    EXPECT_EQ(main_.markedKeys[index], key) << "taken over at the same place";
    EXPECT_TRUE(main_.IsDeviceMarkedOpenAtomic(key));
    main_.TryToUnMarkDeviceAsOpenAtomic(key);
    EXPECT_FALSE(main_.IsDeviceMarkedOpenAtomic(key));
    EXPECT_EQ(WhatOf([&] { main_.IsDeviceMarkedOpenAtomic(0); }),
              "IsDeviceMarkedOpenAtomic(), Invalid device flag!");
}

TEST_F(RegistryTest, HardwareFilesGetStableIndexesPerType) {
    EXPECT_EQ(WhatOf([&] { main_.UpdateHardwareListAtomic(nullptr, buffer_.data(), 1); }),
              "UpdateHardwareListAtomic(), Invalid args!");
    EXPECT_EQ(WhatOf([&] { Update(Files{}, 0); }), "UpdateHardwareListAtomic(), Invalid args!");
    Files none;
    EXPECT_EQ(WhatOf([&] { main_.UpdateHardwareListAtomic(&none, nullptr, 4); }),
              "UpdateHardwareListAtomic(), Invalid args!");

    Files files;
    files[NUV::HWT_KELT5] = {"/dev/keltdrv2"};
    files[NUV::HWT_KELT2] = {"/dev/keltdrv0", "/dev/keltdrv1"};
    ASSERT_EQ(Update(files), 3u);
    // Types in ascending order, files in list order.
    const struct {
        uint32_t type, index;
        const char *file;
    } expected[] = {{NUV::HWT_KELT2, 0, "/dev/keltdrv0"},
                    {NUV::HWT_KELT2, 1, "/dev/keltdrv1"},
                    {NUV::HWT_KELT5, 0, "/dev/keltdrv2"}};
    for (unsigned j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const HardwareTableEntry &entry = buffer_[j];
        EXPECT_EQ(entry.used, 1);
        EXPECT_EQ(entry.present, 1);
        EXPECT_EQ(uint32_t{entry.hwType}, expected[j].type);
        EXPECT_EQ(uint32_t{entry.hwIndex}, expected[j].index);
        EXPECT_STREQ(entry.devFile, expected[j].file);
        EXPECT_EQ(std::memcmp(&entry, &registry_->hardware[j], sizeof(entry)), 0);
        for (uint8_t slot : entry.devIdSlot)
            ASSERT_EQ(slot, kFreeDeviceIdSlot);
    }
    EXPECT_EQ(main_.GetDeviceFileNameAtomic(NUV::HWT_KELT2, 1), "/dev/keltdrv1");

    // Unplugged: entry and index stay, the file is not available.
    files[NUV::HWT_KELT2] = {"/dev/keltdrv1"};
    ASSERT_EQ(Update(files), 3u);
    EXPECT_EQ(registry_->hardware[0].present, 0);
    EXPECT_EQ(WhatOf([&] { main_.GetDeviceFileNameAtomic(NUV::HWT_KELT2, 0); }),
              "GetDeviceFileNameAtomic_Functor(), Device is currently not available, e.g. "
              "disconnected!");
    EXPECT_EQ(WhatOf([&] { main_.GetDeviceFileNameAtomic(NUV::HWT_KELT2, 7); }),
              "GetDeviceFileNameAtomic_Functor(), No DeviceFileName found!");

    // A new file of the type gets the next index; the old one, back, its own again.
    files[NUV::HWT_KELT2] = {"/dev/keltdrv9", "/dev/keltdrv0"};
    ASSERT_EQ(Update(files), 4u);
    EXPECT_EQ(uint32_t{registry_->hardware[3].hwIndex}, 2u);
    EXPECT_STREQ(registry_->hardware[3].devFile, "/dev/keltdrv9");
    EXPECT_EQ(registry_->hardware[0].present, 1);
    EXPECT_EQ(registry_->hardware[1].present, 0);
    EXPECT_EQ(main_.GetDeviceFileNameAtomic(NUV::HWT_KELT2, 0), "/dev/keltdrv0");

    EXPECT_EQ(WhatOf([&] { Update(files, 3); }),
              "UpdateHardwareListAtomic_Functor(): No many items for the given buffer!");
}

TEST_F(RegistryTest, HardwareTableLimits) {
    Files files;
    files[NUV::HWT_KELT] = {std::string(239, 'f')};
    ASSERT_EQ(Update(files), 1u);
    EXPECT_EQ(std::string(registry_->hardware[0].devFile), std::string(239, 'f'));

    files[NUV::HWT_KELT] = {"/dev/a", std::string(240, 'g'), "/dev/b", std::string(239, 'f')};
    EXPECT_EQ(WhatOf([&] { Update(files); }),
              "UpdateHardwareListAtomic_Functor(): Device FileName is  too long!");
    EXPECT_STREQ(registry_->hardware[1].devFile, "/dev/a") << "files before it stay recorded";
    EXPECT_EQ(registry_->hardware[1].present, 1);
    EXPECT_EQ(registry_->hardware[2].used, 0);
    EXPECT_EQ(registry_->hardware[0].present, 1) << "a recorded file listed after it is present";

    files.clear();
    for (int i = 0; i < 17; ++i)
        files[NUV::HWT_DRN2].push_back("/dev/drn" + std::to_string(i));
    EXPECT_EQ(WhatOf([&] { Update(files); }),
              "UpdateHardwareListAtomic_Functor(): No free space inside the HardwareTable!");
}

TEST_F(RegistryTest, DeviceIdSlots) {
    Files files;
    files[NUV::HWT_KELT2] = {"/dev/keltdrv0"};
    ASSERT_EQ(Update(files), 1u);

    EXPECT_EQ(main_.AllocateDeviceIDSlot(5, NUV::HWT_KELT2, 0), 0u);
    EXPECT_EQ(main_.AllocateDeviceIDSlot(9, NUV::HWT_KELT2, 0), 1u);
    const HardwareTableEntry &entry = registry_->hardware[0];
    EXPECT_EQ(entry.devIdSlot[0], 5);
    EXPECT_EQ(entry.devIdSlot[1], 9);
    EXPECT_TRUE(LockedOnRegistry(DeviceIdSlotLockOffset(0, 1), 1));

    main_.ReleaseDeviceIDSlot(5, NUV::HWT_KELT2, 0, 0);
    EXPECT_EQ(entry.devIdSlot[0], kFreeDeviceIdSlot);
    EXPECT_FALSE(LockedOnRegistry(DeviceIdSlotLockOffset(0, 0), 1));
    EXPECT_EQ(WhatOf([&] { main_.ReleaseDeviceIDSlot(5, NUV::HWT_KELT2, 0, 0); }),
              "ZolDevice::ReleaseDeviceID(): Device-ID table entry not found");
    EXPECT_EQ(WhatOf([&] { main_.ReleaseDeviceIDSlot(9, NUV::HWT_KELT2, 0, 128); }),
              "ZolDevice::ReleaseDeviceID(): Device-ID table entry not found");
    main_.ReleaseDeviceIDSlot(9, NUV::HWT_KELT2, 0, 1);

    // The driver issues 0 to 127: anything else would corrupt the table (0xFF reads as free).
    for (int id : {128, 0xFF})
        EXPECT_EQ(WhatOf([&] { main_.AllocateDeviceIDSlot(id, NUV::HWT_KELT2, 0); }),
                  "ZolDevice::CreateNewDeviceID(): Invalid response from driver");

    EXPECT_EQ(WhatOf([&] { main_.AllocateDeviceIDSlot(1, NUV::HWT_KELT2, 1); }),
              "ZolDevice::CreateNewDeviceID(): Hardware not found");
    EXPECT_EQ(WhatOf([&] { main_.ReleaseDeviceIDSlot(1, NUV::HWT_KELT5, 0, 0); }),
              "ZolDevice::ReleaseDeviceID(): Hardware not found");

    for (int k = 0; k < 128; ++k)
        main_.AllocateDeviceIDSlot(static_cast<uint8_t>(k), NUV::HWT_KELT2, 0);
    EXPECT_EQ(entry.devIdSlot[0], 0);
    EXPECT_EQ(entry.devIdSlot[127], 127);
    EXPECT_EQ(WhatOf([&] { main_.AllocateDeviceIDSlot(3, NUV::HWT_KELT2, 0); }),
              "ZolDevice::CreateNewDeviceID(): Device-ID table is full");
}

// Two slots may record one ID: a holder that died between giving the ID back to the driver and
// freeing its slot leaves it recorded while the driver issues it again. A release frees the
// slot its process recorded, never the other one.
TEST_F(RegistryTest, ReleaseFreesTheRecordedSlotOnly) {
    Files files;
    files[NUV::HWT_KELT2] = {"/dev/keltdrv0"};
    ASSERT_EQ(Update(files), 1u);
    HardwareTableEntry &entry = registry_->hardware[0];
    entry.devIdSlot[0] = 4; // left by a dead holder (unlocked)
    const unsigned ours = main_.AllocateDeviceIDSlot(4, NUV::HWT_KELT2, 0);
    ASSERT_EQ(ours, 1u);

    int driverSteps = 0;
    main_.ReleaseDeviceIDSlot(4, NUV::HWT_KELT2, 0, ours, [&] { ++driverSteps; });
    EXPECT_EQ(driverSteps, 1);
    EXPECT_EQ(entry.devIdSlot[0], 4) << "the other process's slot is kept";
    EXPECT_EQ(entry.devIdSlot[1], kFreeDeviceIdSlot);
    EXPECT_FALSE(LockedOnRegistry(DeviceIdSlotLockOffset(0, 1), 1));
    entry.devIdSlot[0] = kFreeDeviceIdSlot;
}

// A driver step that fails leaves the slot as it was: unrecorded after a failed issue, still
// recorded (and locked) after a refused release.
TEST_F(RegistryTest, FailingDriverStepsLeaveTheSlotConsistent) {
    Files files;
    files[NUV::HWT_KELT2] = {"/dev/keltdrv0"};
    ASSERT_EQ(Update(files), 1u);
    const HardwareTableEntry &entry = registry_->hardware[0];

    EXPECT_EQ(WhatOf([&] {
                  main_.AllocateDeviceIDSlot(NUV::HWT_KELT2, 0, [](uint8_t &slot) {
                      slot = 3;
                      throw std::runtime_error("driver refused");
                  });
              }),
              "driver refused");
    EXPECT_EQ(WhatOf([&] {
                  main_.AllocateDeviceIDSlot(NUV::HWT_KELT2, 0, [](uint8_t &slot) { slot = 0x80; });
              }),
              "ZolDevice::CreateNewDeviceID(): Invalid response from driver");
    EXPECT_EQ(entry.devIdSlot[0], kFreeDeviceIdSlot);
    EXPECT_FALSE(LockedOnRegistry(DeviceIdSlotLockOffset(0, 0), 1));

    const unsigned slot =
        main_.AllocateDeviceIDSlot(NUV::HWT_KELT2, 0, [](uint8_t &byte) { byte = 6; });
    EXPECT_EQ(WhatOf([&] {
                  main_.ReleaseDeviceIDSlot(6, NUV::HWT_KELT2, 0, slot,
                                            [] { throw std::runtime_error("release refused"); });
              }),
              "release refused");
    EXPECT_EQ(entry.devIdSlot[slot], 6);
    EXPECT_TRUE(LockedOnRegistry(DeviceIdSlotLockOffset(0, slot), 1));
    main_.ReleaseDeviceIDSlot(6, NUV::HWT_KELT2, 0, slot);
}

// A hardware-list update marks an entry absent (sub-hardware is recorded only by the second
// update of a list); the ID slots of such an entry must stay reachable.
TEST_F(RegistryTest, IdSlotsDoNotDependOnPresent) {
    Files files;
    files[NUV::HWT_KELT2] = {"/dev/keltdrv0"};
    ASSERT_EQ(Update(files), 1u);
    const unsigned slot = main_.AllocateDeviceIDSlot(7, NUV::HWT_KELT2, 0);
    ASSERT_EQ(Update(Files{{NUV::HWT_KELT5, {"/dev/keltdrv1"}}}), 2u);
    ASSERT_EQ(registry_->hardware[0].present, 0);
    main_.ReleaseDeviceIDSlot(7, NUV::HWT_KELT2, 0, slot);
    EXPECT_EQ(registry_->hardware[0].devIdSlot[0], kFreeDeviceIdSlot);
    EXPECT_EQ(main_.AllocateDeviceIDSlot(8, NUV::HWT_KELT2, 0), 0u);
    EXPECT_EQ(registry_->hardware[0].devIdSlot[0], 8);
    main_.ReleaseDeviceIDSlot(8, NUV::HWT_KELT2, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Other processes on machines of their own.
// ---------------------------------------------------------------------------------------------

// A view of a machine's registry object from the test process (not this process's registry,
// so opening and closing it does not touch this process's locks).
class RegistryObject {
public:
    explicit RegistryObject(const std::string &name, bool create = false, off_t size = 0) {
        fd_ = shm_open(name.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0666);
        if (fd_ < 0)
            return;
        if (create && ftruncate(fd_, size) != 0)
            return;
        void *m = mmap(nullptr, kRegistrySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m != MAP_FAILED)
            registry_ = static_cast<SharedRegistry *>(m);
    }
    ~RegistryObject() {
        if (registry_)
            munmap(registry_, kRegistrySize);
        if (fd_ >= 0)
            close(fd_);
    }
    off_t Size() const {
        struct stat status = {};
        fstat(fd_, &status);
        return status.st_size;
    }
    // Only valid up to Size().
    SharedRegistry *operator->() const { return registry_; }
    explicit operator bool() const { return registry_ != nullptr; }

private:
    int fd_ = -1;
    SharedRegistry *registry_ = nullptr;
};

// Runs the helper on machine with args to its end and returns its output lines.
std::vector<std::string> RunToEnd(const keltsim::Machine &machine,
                                  const std::vector<std::string> &args) {
    HelperProcess helper("registry_helper", args, machine.env());
    std::vector<std::string> lines;
    for (std::string line = helper.ReadLine(); line != "<eof>" && line != "<timeout>";
         line = helper.ReadLine())
        lines.push_back(line);
    helper.Wait();
    return lines;
}

std::string LoadLine(const keltsim::Machine &machine) {
    const std::vector<std::string> lines = RunToEnd(machine, {});
    return lines.empty() ? "<nothing>" : lines[0];
}

// Starts a helper that stays attached after running args; returned once it is idle (it stays,
// or waits for SIGUSR1 at a wait-signal in args).
std::unique_ptr<HelperProcess> Attached(const keltsim::Machine &machine,
                                        std::vector<std::string> args = {}) {
    args.push_back("stay");
    auto helper = std::make_unique<HelperProcess>("registry_helper", args, machine.env());
    std::string line;
    do
        line = helper->ReadLine();
    while (line != "ready" && line != "waiting" && line != "<eof>" && line != "<timeout>" &&
           line.rfind("error", 0));
    EXPECT_TRUE(line == "ready" || line == "waiting") << line;
    return helper;
}

// The objects are shared by every user of the controller whatever the creator's umask, and the
// umask is never changed to get there: it belongs to every thread of the process, so a file that
// another thread creates meanwhile would get the library's mode.
TEST(RegistryObjects, LiteralNamesFlagsAndModes) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    constexpr mode_t kOwnUmask = 077; // the helpers inherit it
    const mode_t testUmask = umask(kOwnUmask);
    const std::string first = LoadLine(machine);
    const std::string second = LoadLine(machine);
    umask(testUmask);
    ASSERT_EQ(first, "load 1 DllMain: Error!");
    ASSERT_EQ(second, "load 1 DllMain: Error!");
    for (const keltsim::LogEntry &entry : machine.log()) {
        if (entry.op == keltsim::Op::ShmOpen || entry.op == keltsim::Op::SemOpen) {
            EXPECT_EQ(entry.umask, static_cast<int>(kOwnUmask)) << keltsim::to_string(entry);
        }
    }

    const std::vector<keltsim::LogEntry> shm = machine.log_of(keltsim::Op::ShmOpen);
    ASSERT_GE(shm.size(), 3u);
    // The first process creates the object exclusively; the second finds it and opens it.
    EXPECT_EQ(shm[0].name, "/KELT_HAL_SHARED_MEM");
    EXPECT_EQ(shm[0].flags, O_RDWR | O_CREAT | O_EXCL);
    EXPECT_EQ(shm[0].mode, 0666u);
    EXPECT_EQ(shm[0].error, 0);
    EXPECT_EQ(shm[1].flags, O_RDWR | O_CREAT | O_EXCL);
    EXPECT_EQ(shm[1].error, EEXIST);
    EXPECT_EQ(shm[2].name, "/KELT_HAL_SHARED_MEM");
    EXPECT_EQ(shm[2].flags, O_RDWR);
    EXPECT_EQ(shm[2].mode, 0666u);

    // The same for the semaphore: the exclusive creation tells the creator, which alone sets the
    // mode.
    const std::vector<keltsim::LogEntry> sem = machine.log_of(keltsim::Op::SemOpen);
    ASSERT_EQ(sem.size(), 3u);
    for (const keltsim::LogEntry &entry : sem)
        EXPECT_EQ(entry.name, "/KELT_HAL_MUTEX");
    EXPECT_EQ(sem[0].flags, O_CREAT | O_EXCL);
    EXPECT_EQ(sem[0].mode, 0666u);
    EXPECT_EQ(sem[0].error, 0);
    EXPECT_EQ(sem[1].flags, O_CREAT | O_EXCL);
    EXPECT_EQ(sem[1].error, EEXIST);
    EXPECT_EQ(sem[2].flags, 0);
    EXPECT_EQ(sem[2].error, 0);
    EXPECT_TRUE(machine.log_of(keltsim::Op::ShmUnlink).empty()) << "nothing is ever unlinked";
    EXPECT_TRUE(machine.log_of(keltsim::Op::SemUnlink).empty());

    struct stat status = {};
    ASSERT_EQ(stat(("/dev/shm/" + machine.registry_shm_name()).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(("/dev/shm/sem." + machine.registry_sem_name().substr(1)).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry.Size(), 0x7000);
    EXPECT_EQ(registry->sizeWord, 25640u);
    EXPECT_EQ(registry->version, 110000u);
}

TEST(RegistryObjects, AttachingKeepsTheTableUnlessNobodyElseIsAttached) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    auto first = Attached(machine, {"record", "1", "/dev/keltdrv0", "mark", "0x01000100"});
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->hardware[0].used, 1);

    ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    EXPECT_EQ(registry->hardware[0].used, 1) << "another process is attached: nothing cleared";
    EXPECT_STREQ(registry->hardware[0].devFile, "/dev/keltdrv0");
    EXPECT_EQ(registry->mutexSlots[0].useCount, 2u)
        << "one use per attached process (the second one has exited without freeing it)";

    first->Kill();
    ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    EXPECT_EQ(registry->hardware[0].used, 0) << "nobody else attached: the table is cleared";
    EXPECT_EQ(registry->openKey[0], 0x01000100u) << "open keys are kept";
    EXPECT_EQ(registry->version, 110000u);
}

struct VersionCase {
    const char *name;
    uint32_t version;
    bool inUse;          // another process stays attached
    uint32_t openKey;    // written to openKey[0]
    const char *load;    // the next process's load line
    uint32_t afterwards; // the stored version after that load
};

class RegistryVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(RegistryVersions, DecideKeepWipeOrFail) {
    const VersionCase &c = GetParam();
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    std::unique_ptr<HelperProcess> other;
    if (c.inUse)
        other = Attached(machine);
    else
        ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    registry->version = c.version;
    registry->openKey[0] = c.openKey;

    EXPECT_EQ(LoadLine(machine), c.load);
    EXPECT_EQ(registry->version, c.afterwards);
    if (c.afterwards == 110000 && c.version != 110000) {
        EXPECT_EQ(registry->openKey[0], 0u) << "wiped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, RegistryVersions,
    ::testing::Values(
        VersionCase{"Current", 110000, true, 0, "load 1 DllMain: Error!", 110000},
        VersionCase{"NewerCompatibleInUse", 115000, true, 0, "load 1 DllMain: Error!", 115000},
        VersionCase{"NewerCompatibleUnused", 115000, false, 0, "load 1 DllMain: Error!", 110000},
        VersionCase{"IncompatibleInUse", 120000, true, 0,
                    "load 0 DLLMain:Init(): Shared memory for already running KELT_HAL instance "
                    "is incompatible",
                    120000},
        VersionCase{"IncompatibleUnused", 120000, false, 0, "load 1 DllMain: Error!", 110000},
        VersionCase{"OlderWithOpenKey", 100000, false, 0x01000100,
                    "load 0 DLLMain:Init(): Existing shared memory version is incompatible and "
                    "in use",
                    100000},
        VersionCase{"OlderUnused", 100000, false, 0, "load 1 DllMain: Error!", 110000}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

// An object smaller than the layout (a creator that died before sizing it, or an older,
// shorter layout) must not be touched beyond its end: that raises SIGBUS during the load.
TEST(RegistryObjects, UndersizedObjectIsGrownInsteadOfTouchedBeyondItsEnd) {
    for (off_t size : {off_t(0), off_t(4096)}) {
        SCOPED_TRACE(size);
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        {
            RegistryObject small(machine.registry_shm_name(), true, size);
            ASSERT_TRUE(small);
            if (size >= 8)
                small->version = 110000;
        }
        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        RegistryObject registry(machine.registry_shm_name());
        ASSERT_TRUE(registry);
        ASSERT_EQ(registry.Size(), 0x7000);
        EXPECT_EQ(registry->version, 110000u);
        EXPECT_EQ(registry->sizeWord, 25640u);
        EXPECT_STREQ(registry->mutexSlots[0].name, "KELT_HAL_MUTEX");
    }
}

// The value of the machine's load semaphore (-1 when it cannot be read).
int LoadSemaphoreValue(const keltsim::Machine &machine) {
    sem_t *semaphore = sem_open(machine.registry_sem_name().c_str(), 0);
    if (semaphore == SEM_FAILED)
        return -1;
    int value = -1;
    if (sem_getvalue(semaphore, &value) != 0)
        value = -1;
    sem_close(semaphore);
    return value;
}

bool IsLoadTimeout(const std::string &line) {
    return line.rfind("load 0 DLL_Kelt_MainInit: error waiting for named semaphore", 0) == 0 &&
           line.find("error number= 110") != std::string::npos;
}

// A loader that has just taken the load semaphore must not look dead to a loader that times out
// beside it: were both to load and both to post, the semaphore would count 2 and from then on two
// loads could run at once. The first loader is held right after its wait succeeded, with the
// registry already there or still to be created.
TEST(RegistryObjects, LiveLoaderHoldingTheSemaphoreIsNotTakenOver) {
    for (const bool registryExists : {true, false}) {
        SCOPED_TRACE(registryExists ? "registry exists" : "no registry yet");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        if (registryExists) {
            ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        }
        const int held = machine.set_breakpoint(keltsim::BreakAt::SemaphoreTaken);
        HelperProcess first("registry_helper", {}, machine.env());
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), first.pid());
        EXPECT_EQ(LoadSemaphoreValue(machine), 0);

        const std::string beside = LoadLine(machine);
        EXPECT_TRUE(IsLoadTimeout(beside)) << beside;

        machine.release_breakpoint(held);
        EXPECT_EQ(first.ReadLine(), "load 1 DllMain: Error!");
        EXPECT_EQ(first.Wait(), 0);
        EXPECT_EQ(LoadSemaphoreValue(machine), 1) << "given back once";

        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        EXPECT_EQ(LoadSemaphoreValue(machine), 1);
        RegistryObject registry(machine.registry_shm_name());
        ASSERT_TRUE(registry);
        EXPECT_EQ(registry->version, 110000u);
        EXPECT_EQ(registry->mutexSlots[0].useCount, registryExists ? 3u : 2u)
            << "every load attached once: none wiped the registry under another";
    }
}

// The same while a second thread of the loader opens and closes a descriptor of the registry
// object of its own (as a diagnostic or a plug-in of the program may): what tells a live loader
// from a dead one must not go with that descriptor.
TEST(RegistryObjects, LoaderWhoseOtherThreadClosesADescriptorIsNotTakenOver) {
    for (const bool registryExists : {true, false}) {
        SCOPED_TRACE(registryExists ? "registry exists" : "no registry yet");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        if (registryExists) {
            ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        }
        const int held = machine.set_breakpoint(keltsim::BreakAt::SemaphoreTaken);
        HelperProcess loader("registry_late_loader", {}, machine.env());
        ASSERT_EQ(loader.ReadLine(), "started");
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), loader.pid());
        kill(loader.pid(), SIGUSR1);
        ASSERT_EQ(loader.ReadLine(), "touched");

        const std::string beside = LoadLine(machine);
        EXPECT_TRUE(IsLoadTimeout(beside)) << beside;

        machine.release_breakpoint(held);
        EXPECT_EQ(loader.ReadLine(), "loaded");
        EXPECT_EQ(LoadSemaphoreValue(machine), 1) << "given back once";
        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        EXPECT_EQ(LoadSemaphoreValue(machine), 1);
        RegistryObject registry(machine.registry_shm_name());
        ASSERT_TRUE(registry);
        EXPECT_EQ(registry->mutexSlots[0].useCount, registryExists ? 3u : 2u)
            << "every load attached once: none initialised the registry under another";
    }
}

// A loader killed anywhere between its wait and its post must not make every later load fail,
// nor leave the semaphore counting more than 1 once the next loader has taken its place.
struct DeadLoaderCase {
    const char *name;
    bool registryExists;
    bool breakpoint;        // a loader held there and killed; else a process that only waited
    keltsim::BreakAt where; // the breakpoint
};

class DeadLoader : public ::testing::TestWithParam<DeadLoaderCase> {};

TEST_P(DeadLoader, LoadSemaphoreIsTakenOver) {
    const DeadLoaderCase &c = GetParam();
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    if (c.registryExists) {
        ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    }
    // Loaders that come while a loader lives all get through once it has died: the first to get
    // the load lock takes the load over at once. A loader's second runs from its wait for the load
    // lock on, and each loader waits for the whole load of every loader before it; how long the
    // system takes to end a killed process and drop its locks is not the loaders' to wait for
    // (a sanitized process on a busy machine may take most of a second). So the loaders are held
    // as they open the registry (before that wait), the first goes on once the dead loader's load
    // lock is gone, and each of the others once the one before it has loaded.
    std::vector<std::unique_ptr<HelperProcess>> queued;
    const auto queueLoaders = [&] {
        for (int i = 0; i < 3; ++i)
            queued.push_back(std::make_unique<HelperProcess>(
                "registry_helper", std::vector<std::string>{}, machine.env()));
    };
    std::vector<int> arrivals; // where each of queued is held, in queued's order
    if (c.breakpoint) {
        const int held = machine.set_breakpoint(c.where);
        HelperProcess killed("registry_helper", {}, machine.env());
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), killed.pid());
        // These come while it lives.
        std::vector<int> breakpoints;
        for (int i = 0; i < 3; ++i)
            breakpoints.push_back(machine.set_breakpoint(keltsim::BreakAt::ShmOpen));
        queueLoaders();
        std::map<pid_t, int> heldAt;
        for (const int b : breakpoints) {
            const pid_t pid = machine.wait_for_breakpoint(b, std::chrono::seconds(30));
            ASSERT_NE(pid, 0);
            heldAt[pid] = b;
        }
        for (const auto &loader : queued) {
            ASSERT_EQ(heldAt.count(loader->pid()), 1u);
            arrivals.push_back(heldAt[loader->pid()]);
        }
        killed.Kill();
        machine.release_breakpoint(held);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (LockedOnObject(machine.registry_shm_name(), kLoadLockOffset, kLoadLockLength)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the killed loader's load lock outlived it";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        machine.release_breakpoint(arrivals[0]);
    } else {
        auto stuck = Attached(machine, {"hold-load-semaphore"});
        stuck.reset(); // killed holding it
        queueLoaders();
    }
    for (size_t i = 0; i < queued.size(); ++i) {
        if (i > 0 && !arrivals.empty())
            machine.release_breakpoint(arrivals[i]);
        EXPECT_EQ(queued[i]->ReadLine(), "load 1 DllMain: Error!");
        EXPECT_EQ(queued[i]->Wait(), 0);
    }
    EXPECT_EQ(LoadSemaphoreValue(machine), 1) << "the semaphore was given back";
    EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    EXPECT_EQ(LoadSemaphoreValue(machine), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadLoader,
    ::testing::Values(
        DeadLoaderCase{"HelperHoldingTheSemaphore", true, false, keltsim::BreakAt::ShmOpen},
        DeadLoaderCase{"LoaderThatTookTheSemaphore", true, true, keltsim::BreakAt::SemaphoreTaken},
        DeadLoaderCase{"LoaderThatTookTheSemaphoreOfANewRegistry", false, true,
                       keltsim::BreakAt::SemaphoreTaken},
        DeadLoaderCase{"LoaderOpeningTheRegistry", true, true, keltsim::BreakAt::ShmOpen},
        DeadLoaderCase{"LoaderCreatingTheRegistry", false, true, keltsim::BreakAt::ShmOpen}),
    [](const ::testing::TestParamInfo<DeadLoaderCase> &info) { return info.param.name; });

// A semaphore that counts 2 (left by two loaders that both posted, as a take-over of a live loader
// once did) lets two loads in at once; the next load gives back only what it took.
TEST(RegistryObjects, LoadSemaphoreCountingTooHighIsBroughtBackToOne) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    sem_t *semaphore = sem_open(machine.registry_sem_name().c_str(), 0);
    ASSERT_NE(semaphore, SEM_FAILED);
    ASSERT_EQ(sem_post(semaphore), 0);
    sem_close(semaphore);
    ASSERT_EQ(LoadSemaphoreValue(machine), 2);

    EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    EXPECT_EQ(LoadSemaphoreValue(machine), 1);
}

// A process that makes a registry object gives it its mode for every user only after making it,
// under its own umask: for that moment another user's process finds the object closed to it, and
// a creator killed then leaves it so. Another user's loader waits for the creator to set the
// mode; after a killed creator, the next load of a process that may set it does.
struct CreatorModeCase {
    const char *name;
    keltsim::BreakAt where; // the creator is held right after making the object
    bool killed;            // and killed there; else released once the other user was refused
};

class CreatorMode : public ::testing::TestWithParam<CreatorModeCase> {};

constexpr uid_t kOtherUser = 65534; // the helpers' other user (nobody)

// A helper program for another user: a copy of it, of the libraries of this build that this
// process loads (the helper loads the same) and of the sanitizers' suppression files, in a fresh
// directory under /tmp that every user reaches, whatever the permissions on the way to the
// checkout. Removed with the object.
class CopyForAnotherUser {
public:
    explicit CopyForAnotherUser(const std::string &program) {
        char dir[] = "/tmp/kelt-other-user.XXXXXX";
        if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) {
            Fail("directory", dir);
            return;
        }
        dir_ = dir;
        made_.push_back(dir_);
        if (mkdir((dir_ + "/lib").c_str(), 0755) != 0 ||
            chmod((dir_ + "/lib").c_str(), 0755) != 0) {
            Fail("directory", dir_ + "/lib");
            return;
        }
        made_.push_back(dir_ + "/lib");
        program_ = Copy(std::string(KELT_HELPER_DIR) + "/" + program, "");
        // The libraries go first on the search path; the build's own, in the helper's run path,
        // may be out of the other user's reach.
        std::vector<std::string> libraries;
        dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *found) {
                const std::string build =
                    std::string(KELT_HELPER_DIR)
                        .substr(0, std::string(KELT_HELPER_DIR).rfind('/') + 1);
                if (std::string(info->dlpi_name).rfind(build, 0) == 0)
                    static_cast<std::vector<std::string> *>(found)->push_back(info->dlpi_name);
                return 0;
            },
            &libraries);
        for (const std::string &library : libraries)
            Copy(library, "lib/");
        const char *searched = std::getenv("LD_LIBRARY_PATH");
        env_.push_back("LD_LIBRARY_PATH=" + dir_ + "/lib" +
                       (searched != nullptr && *searched ? std::string(":") + searched : ""));
        // A sanitizer dies when it cannot read its suppressions.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *value = std::getenv(name);
            if (value == nullptr)
                continue;
            std::string options = value, rewritten;
            for (size_t at = 0; at < options.size();) {
                const size_t end = std::min(options.find_first_of(" ,:\t\r\n", at), options.size());
                std::string option = options.substr(at, end - at);
                if (option.rfind("suppressions=", 0) == 0)
                    option = "suppressions=" + Copy(option.substr(13), "");
                if (!option.empty())
                    rewritten += (rewritten.empty() ? "" : " ") + option;
                at = end + 1;
            }
            env_.push_back(std::string(name) + "=" + rewritten);
        }
    }
    ~CopyForAnotherUser() {
        for (auto path = made_.rbegin(); path != made_.rend(); ++path)
            remove(path->c_str());
    }
    CopyForAnotherUser(const CopyForAnotherUser &) = delete;
    CopyForAnotherUser &operator=(const CopyForAnotherUser &) = delete;

    // Empty when the copy is complete, else what failed.
    const std::string &failure() const { return failure_; }
    // The path of the program's copy, and the environment entries it runs with.
    const std::string &program() const { return program_; }
    const std::vector<std::string> &env() const { return env_; }

private:
    void Fail(const std::string &what, const std::string &path) {
        if (failure_.empty())
            failure_ = what + " " + path + ": " + std::strerror(errno);
    }

    // Copies file into sub (of the directory) under its own name, readable and executable by
    // everyone; the copy's path.
    std::string Copy(const std::string &file, const std::string &sub) {
        const std::string copy = dir_ + "/" + sub + file.substr(file.rfind('/') + 1);
        const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (out >= 0)
            made_.push_back(copy);
        bool copied = in >= 0 && out >= 0 && fchmod(out, 0755) == 0;
        for (ssize_t n = 1; copied && n > 0;) {
            char chunk[1 << 16];
            n = read(in, chunk, sizeof chunk);
            copied = n >= 0 && (n == 0 || write(out, chunk, static_cast<size_t>(n)) == n);
        }
        if (!copied)
            Fail("copy", copy);
        for (int fd : {in, out})
            if (fd >= 0)
                close(fd);
        return copy;
    }

    std::string dir_, program_, failure_;
    std::vector<std::string> made_; // to remove, in reverse order
    std::vector<std::string> env_;
};

// Whether a registry request of process pid was refused for lack of permission.
bool RefusedAccess(const keltsim::Machine &machine, pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const keltsim::LogEntry &e : machine.log())
            if (e.pid == pid && e.error == EACCES &&
                (e.op == keltsim::Op::ShmOpen || e.op == keltsim::Op::SemOpen))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_P(CreatorMode, AnotherUserLoadsBesideOrAfterTheCreator) {
    if (geteuid() != 0)
        GTEST_SKIP() << "running a process as another user needs root";
    const CreatorModeCase &c = GetParam();
    const CopyForAnotherUser copy("registry_helper");
    ASSERT_EQ(copy.failure(), "");
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    // The other user's processes reach the virtual controller as they would its device files.
    ASSERT_EQ(chmod(machine.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((machine.dir() + "/state").c_str(), 0666), 0);
    std::vector<std::string> otherEnv = copy.env();
    otherEnv.push_back(machine.env());

    const int held = machine.set_breakpoint(c.where);
    const mode_t testUmask = umask(077); // the creator's, inherited
    HelperProcess creator("registry_helper", {}, machine.env());
    umask(testUmask);
    ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), creator.pid());
    if (c.killed) {
        creator.Kill();
        machine.release_breakpoint(held);
        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        HelperProcess other(copy.program(), {}, otherEnv, kOtherUser);
        EXPECT_EQ(other.ReadLine(), "load 1 DllMain: Error!");
        EXPECT_EQ(other.Wait(), 0);
    } else {
        HelperProcess other(copy.program(), {}, otherEnv, kOtherUser);
        ASSERT_TRUE(RefusedAccess(machine, other.pid(), std::chrono::seconds(10)));
        machine.release_breakpoint(held);
        EXPECT_EQ(creator.ReadLine(), "load 1 DllMain: Error!");
        EXPECT_EQ(other.ReadLine(), "load 1 DllMain: Error!");
        EXPECT_EQ(other.Wait(), 0);
    }
    struct stat status = {};
    ASSERT_EQ(stat(("/dev/shm/" + machine.registry_shm_name()).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(("/dev/shm/sem." + machine.registry_sem_name().substr(1)).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreatorMode,
    ::testing::Values(
        CreatorModeCase{"RegistryBeingMade", keltsim::BreakAt::ShmCreated, false},
        CreatorModeCase{"SemaphoreBeingMade", keltsim::BreakAt::SemaphoreCreated, false},
        CreatorModeCase{"RegistryOfAKilledCreator", keltsim::BreakAt::ShmCreated, true},
        CreatorModeCase{"SemaphoreOfAKilledCreator", keltsim::BreakAt::SemaphoreCreated, true}),
    [](const ::testing::TestParamInfo<CreatorModeCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A process that ends while another of its threads is inside a call.
// ---------------------------------------------------------------------------------------------

// A program ends (main returns, or another thread calls exit() on SIGTERM) while a thread is
// inside a call and owns a robust mutex: of the registry (the global mutex, a device mutex) or of
// the virtual controller's state (its C interface). The system hands such a mutex on to the next
// process when the owner's thread ends, but only while it can still reach it: unmapped by the
// unload before, it stays owned by a dead thread, and every later process aborts in the C library
// (or, for the virtual controller, waits for good). A thread whose calls fail meanwhile still
// stores and reads their text: the lock of the last-error text must outlive the library's
// destructors, or reading the text throws out of the getter. Repeated, since each run ends the
// thread at another moment of its calls; every run must end cleanly and leave the next process
// working.
struct BusyEndCase {
    const char *name;
    const char *work;  // busy_exit_helper's work
    bool exitOnSignal; // ended by SIGTERM, on which a thread calls exit(); else main returns
};

void PrintTo(const BusyEndCase &c, std::ostream *os) { *os << c.name; }

class ProcessEndingWhileBusy : public ::testing::TestWithParam<BusyEndCase> {};

TEST_P(ProcessEndingWhileBusy, LeavesEveryMutexToTheNextProcess) {
    const BusyEndCase &c = GetParam();
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    const int board = machine.add_board(keltsim::Model::Kelt5);
    machine.set_module(board, 0, keltsim::IoModule::DigitalIo);
    constexpr int kRuns = 10;
    for (int run = 0; run < kRuns; ++run) {
        const std::string ending = c.exitOnSignal ? "sigterm" : "return:" + std::to_string(run % 5);
        HelperProcess busy("busy_exit_helper", {c.work, ending}, machine.env());
        ASSERT_EQ(busy.ReadLine(), "busy") << "run " << run << ": " << busy.Doing();
        if (c.exitOnSignal) {
            std::this_thread::sleep_for(std::chrono::milliseconds(run % 5));
            kill(busy.pid(), SIGTERM);
        }
        EXPECT_EQ(busy.Wait(), 0) << "run " << run << ": the process did not end cleanly ("
                                  << busy.Ending() << ")";
        HelperProcess next("busy_exit_helper", {"check", c.work}, machine.env());
        ASSERT_EQ(next.ReadLine(), "ok") << "run " << run << ": the next process: " << next.Doing();
        EXPECT_EQ(next.Wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessEndingWhileBusy,
    ::testing::Values(BusyEndCase{"GlobalMutexMainReturns", "is-open", false},
                      BusyEndCase{"GlobalMutexExitOnTermSignal", "is-open", true},
                      BusyEndCase{"DeviceMutexMainReturns", "output", false},
                      BusyEndCase{"OpeningAndClosingMainReturns", "open-close", false},
                      BusyEndCase{"CreatingSystemsMainReturns", "create", false},
                      BusyEndCase{"FailingEventWaitsMainReturns", "input-wait", false},
                      BusyEndCase{"FailingEventWaitsExitOnTermSignal", "input-wait", true},
                      BusyEndCase{"VirtualControllerStateMainReturns", "sim-inputs", false}),
    [](const ::testing::TestParamInfo<BusyEndCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Open keys of a holder cut short.
// ---------------------------------------------------------------------------------------------

// Tracing a helper process (x86-64 only, where the tracers below rewrite registers or set
// debug registers).
#if defined(__x86_64__)
// Seizes pid and stops it; false when the system refuses.
bool SeizeAndStop(pid_t pid, long options) {
    return ptrace(PTRACE_SEIZE, pid, nullptr, options) == 0 &&
           ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0;
}

// Kills pid once the deadline passes, unless called off first (at destruction): a tracer's waits
// for pid's stops end by then at the latest.
class KillAtDeadline {
public:
    KillAtDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline)
        : watch_([this, pid, deadline] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!calledOff_.wait_until(lock, deadline, [this] { return off_; }))
                  kill(pid, SIGKILL);
          }) {}
    ~KillAtDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            off_ = true;
        }
        calledOff_.notify_one();
        watch_.join();
    }
    KillAtDeadline(const KillAtDeadline &) = delete;
    KillAtDeadline &operator=(const KillAtDeadline &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable calledOff_;
    bool off_ = false;
    std::thread watch_; // last: starts once the rest is made
};

// Waits for the next stop of the traced pid and gives its wait status; false when pid ended
// instead of stopping. Woken by the stop itself: a tracer that stops its tracee at every
// instruction goes on at once, also on a crowded machine.
bool NextStop(pid_t pid, int &status) {
    pid_t stopped = -1;
    do
        stopped = waitpid(pid, &status, __WALL);
    while (stopped < 0 && errno == EINTR);
    return stopped == pid && WIFSTOPPED(status);
}

// The signal to pass on when the tracee resumes from this stop: the one that stopped it, unless
// the stop is the tracer's own (a ptrace event).
int SignalToDeliver(int status) { return status >> 16 == 0 ? WSTOPSIG(status) : 0; }
#endif

// Traces the first thread of pid (which waits for SIGUSR1: it gets it once the tracer is in
// place) up to the moment its fcntl call has just locked an open-key place, lets atLock act on the
// thread stopped there, and detaches. The place's index, or -1 when no such lock was taken or
// atLock failed.
#if defined(__x86_64__)
int TraceUntilAnOpenKeyIsLocked(pid_t pid, const std::chrono::seconds limit,
                                const std::function<bool(pid_t)> &atLock) {
    if (!SeizeAndStop(pid, PTRACE_O_TRACESYSGOOD))
        return -1;
    bool released = false; // the helper waits for SIGUSR1 until the tracer is in place
    int place = -1;        // of the fcntl call between its entry and its exit
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const KillAtDeadline killer(pid, deadline);
    int status = 0;
    while (NextStop(pid, status)) {
        int deliver = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0)
                return -1;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                place = -1;
                struct flock lock = {};
                iovec local = {&lock, sizeof(lock)};
                iovec remote = {reinterpret_cast<void *>(info.entry.args[2]), sizeof(lock)};
                const bool setLock =
                    info.entry.args[1] == F_OFD_SETLK || info.entry.args[1] == F_SETLK;
                if (info.entry.nr == SYS_fcntl && setLock &&
                    process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof(lock) &&
                    lock.l_type == F_WRLCK && lock.l_whence == SEEK_SET &&
                    lock.l_start >= OpenKeyLockOffset(0) &&
                    lock.l_start < OpenKeyLockOffset(kOpenKeyCount))
                    place = static_cast<int>((lock.l_start - OpenKeyLockOffset(0)) / 4);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && place >= 0) {
                if (info.exit.rval == 0) {
                    if (!atLock(pid) || ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
                        return -1;
                    return place;
                }
                place = -1;
            }
        } else {
            deliver = SignalToDeliver(status); // a signal on its way: let it through
        }
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0)
            return -1;
        if (!released) {
            kill(pid, SIGUSR1);
            released = true;
        }
    }
    return -1;
}

// A process killed while it holds the global mutex hands it on (the robust mutex is released
// when its threads end) before the system drops its record locks (when its files are closed),
// and on a busy machine that takes a while. Here the gap is held open for good: the helper's
// first thread is traced up to the moment its fcntl call has just locked an open-key place, and
// then ends right there, as a killed one would; the process lives on in a second thread and
// keeps its record locks. The place's index, or -1 when no such lock was taken.
int EndFirstThreadOnceAnOpenKeyIsLocked(pid_t pid, const std::chrono::seconds limit) {
    return TraceUntilAnOpenKeyIsLocked(pid, limit, [](pid_t stopped) {
        // Back onto the system call instruction, as exit(0) of this thread only.
        user_regs_struct regs = {};
        if (ptrace(PTRACE_GETREGS, stopped, nullptr, &regs) != 0)
            return false;
        regs.rax = SYS_exit;
        regs.rdi = 0;
        regs.rip -= 2;
        return ptrace(PTRACE_SETREGS, stopped, nullptr, &regs) == 0;
    });
}
#endif

// Whether the first thread of pid has ended (it stays a zombie while another thread runs).
bool FirstThreadEnded(pid_t pid, std::chrono::seconds limit) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size())
            return false;
        if (text[close + 2] == 'Z' || text[close + 2] == 'X')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A mark cut short right after it locked its place must not leave a place that reads free and
// refuses every other process's lock ("locking device failed", EAGAIN): the key is in the place
// before the lock is taken.
TEST(OpenKeyPlaces, AMarkCutShortLeavesNoFreePlaceLocked) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer rewrites x86-64 registers";
#else
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess cut("registry_helper", {"keep-thread", "wait-signal", "mark", "0x01000100"},
                      machine.env());
    ASSERT_EQ(cut.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(cut.ReadLine(), "ok");
    ASSERT_EQ(cut.ReadLine(), "waiting");
    const int place = EndFirstThreadOnceAnOpenKeyIsLocked(cut.pid(), std::chrono::seconds(10));
    ASSERT_GE(place, 0) << "the mark took no lock on an open-key place";
    ASSERT_TRUE(FirstThreadEnded(cut.pid(), std::chrono::seconds(10)));
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->openKey[place], 0x01000100u) << "a locked place holds its key";

    // The global mutex is free again (its holder's thread ended); the place stays locked.
    using Lines = std::vector<std::string>;
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000200"}), (Lines{"load 1 DllMain: Error!", "ok"}));
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (Lines{"load 1 DllMain: Error!",
                     "error TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                     "opened by another process."}));
    cut.Kill();
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}), (Lines{"load 1 DllMain: Error!", "ok"}))
        << "the dead holder's key is taken over";
    EXPECT_EQ(registry->openKey[place], 0x01000100u);

    // A free place that a live process locks all the same means that the table has lost that
    // process's key. The mark is refused with the lock's error rather than going on to another
    // place: that key could be marked a second time then.
    auto holder = Attached(machine, {"mark", "0x01000400"});
    unsigned held = kOpenKeyCount;
    for (unsigned i = 0; i < kOpenKeyCount; ++i)
        if (registry->openKey[i] == 0x01000400u)
            held = i;
    ASSERT_LT(held, kOpenKeyCount);
    registry->openKey[held] = 0;
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000300"}),
              (Lines{"load 1 DllMain: Error!",
                     "error TryToMarkDeviceAsOpenAtomic(): locking device failed   error number= "
                     "11,   strerror()=Resource temporarily unavailable "}));
    EXPECT_EQ(registry->openKey[held], 0u) << "the place is left free";
    for (unsigned i = 0; i < kOpenKeyCount; ++i)
        EXPECT_NE(registry->openKey[i], 0x01000300u) << "no other place was taken: " << i;
#endif
}

// The same cut on the path that reuses the place of a dead holder when no place is free: the
// place must hold the new key once it is locked. Were the dead key left in it, that key would
// read as held by the cut (live) process, and the new key, not in the table, could be marked
// again by another process.
TEST(OpenKeyPlaces, AReuseCutShortLeavesItsKeyInThePlace) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer rewrites x86-64 registers";
#else
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    auto live = Attached(machine, {"mark", "0x01000100"});
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->openKey[0], 0x01000100u);
    for (unsigned i = 1; i < kOpenKeyCount; ++i)
        registry->openKey[i] = 0x02000000u + i; // keys of dead processes (nobody locks them)

    HelperProcess cut("registry_helper", {"keep-thread", "wait-signal", "mark", "0x01000200"},
                      machine.env());
    ASSERT_EQ(cut.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(cut.ReadLine(), "ok");
    ASSERT_EQ(cut.ReadLine(), "waiting");
    const int place = EndFirstThreadOnceAnOpenKeyIsLocked(cut.pid(), std::chrono::seconds(10));
    ASSERT_EQ(place, 1) << "the first place of a dead holder, past the live holder's";
    ASSERT_TRUE(FirstThreadEnded(cut.pid(), std::chrono::seconds(10)));
    EXPECT_EQ(registry->openKey[1], 0x01000200u) << "a locked place holds its key";
    EXPECT_EQ(registry->openKey[0], 0x01000100u) << "the live holder's place is not written";

    using Lines = std::vector<std::string>;
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000200"}),
              (Lines{"load 1 DllMain: Error!",
                     "error TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                     "opened by another process."}));
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (Lines{"load 1 DllMain: Error!",
                     "error TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                     "opened by another process."}));
#endif
}

// Kills a process that the test did not start itself (a helper's child) at the end of the scope.
struct StrayProcess {
    pid_t pid = 0;
    // Takes the process ID of a helper's line "forked <pid>"; whether one has been taken.
    bool TakeForked(const std::string &line) {
        if (line.rfind("forked ", 0) == 0)
            pid = static_cast<pid_t>(std::stol(line.substr(7)));
        return pid > 0;
    }
    ~StrayProcess() {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

// Whether a lock on the machine's registry (offset, length) is still held 5 s on: the system drops
// a killed process's locks as it ends, a moment after its end at most.
bool StaysLocked(keltsim::Machine &machine, off_t offset, off_t length) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LockedOnObject(machine.registry_shm_name(), offset, length)) {
        if (std::chrono::steady_clock::now() > deadline)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A signal handler forks (a child that returns from the handler and goes on, as its parent does)
// in the middle of a mark, right after the mark locked its place. The child gets no part of the
// mark: it does not go on with it under the global mutex that it does not hold, it has not marked
// the key, so its unmark leaves the parent's key in its place, and no other process marks the
// key while the parent holds it.
TEST(OpenKeyPlaces, AChildForkedByASignalHandlerInTheMiddleOfAMarkLeavesTheParentsKey) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer is built for x86-64";
#else
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess parent("registry_helper",
                         {"fork-and-go-on-in-handler", "wait-signal", "try-mark", "0x01000100",
                          "unmark-in-child", "0x01000100", "stay"},
                         machine.env());
    ASSERT_EQ(parent.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(parent.ReadLine(), "ok");
    ASSERT_EQ(parent.ReadLine(), "waiting");
    const int place =
        TraceUntilAnOpenKeyIsLocked(parent.pid(), std::chrono::seconds(10), [](pid_t stopped) {
            return syscall(SYS_tgkill, stopped, stopped, SIGALRM) == 0;
        });
    ASSERT_GE(place, 0) << "the mark took no lock on an open-key place";
    StrayProcess child;
    std::vector<std::string> lines; // of both processes
    for (int ready = 0; ready < 2;) {
        const std::string line = parent.ReadLine();
        ASSERT_TRUE(line != "<timeout>" && line != "<eof>") << line;
        if (line == "ready")
            ++ready;
        else if (line.rfind("forked ", 0) == 0)
            child.TakeForked(line);
        else
            lines.push_back(line);
    }
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(lines, std::vector<std::string>(4, "ok"));
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->openKey[place], 0x01000100u) << "the child's unmark took the parent's key";
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (std::vector<std::string>{"load 1 DllMain: Error!",
                                        "error TryToMarkDeviceAsOpenAtomic(): The requested "
                                        "device is already opened by another process."}));
#endif
}

// ---------------------------------------------------------------------------------------------
// Holders that open and close descriptors of the registry object of their own.
// ---------------------------------------------------------------------------------------------

// A process holds a device ID and an open key, and then opens and closes a descriptor of the
// registry object of its own (another thread, a diagnostic or a plug-in of the program may). It
// still holds both: the next process to load gives back none of its IDs, and no other process
// marks its key.
TEST(LiveHolders, KeepKeyAndIdWhenAnotherDescriptorOfTheRegistryCloses) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    const int board = machine.add_board(keltsim::Model::Kelt2);
    auto holder = Attached(machine, {"hold-id", "1", "mark", "0x01000100", "touch-registry"});
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    ASSERT_EQ(machine.issued_ids().size(), 1u);
    const int id = machine.issued_ids()[0];
    ASSERT_EQ(registry->hardware[0].devIdSlot[0], id);
    ASSERT_EQ(registry->openKey[0], 0x01000100u);
    const uint64_t mark = machine.log_mark();

    EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    for (const keltsim::LogEntry &e : machine.log_of(keltsim::Op::Ioctl, board, mark))
        EXPECT_NE(e.ioctl_nr, 2) << "ID " << e.device_id << " given back";
    EXPECT_EQ(machine.issued_ids(), std::vector<int>{id});
    EXPECT_EQ(registry->hardware[0].used, 1) << "the holder is attached: the table is kept";
    EXPECT_EQ(registry->hardware[0].devIdSlot[0], id);
    using Lines = std::vector<std::string>;
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (Lines{"load 1 DllMain: Error!",
                     "error TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                     "opened by another process."}));

    const std::vector<kelt_test::RegistryLock> locks =
        kelt_test::RegistryLocks(machine.registry_shm_name());
    EXPECT_EQ(kelt_test::LockHolders(locks, DeviceIdSlotLockOffset(0, 0), 1),
              std::vector<pid_t>{holder->pid()});
    EXPECT_EQ(kelt_test::LockHolders(locks, OpenKeyLockOffset(0), 4),
              std::vector<pid_t>{holder->pid()});
    EXPECT_EQ(kelt_test::LockHolders(locks, kAttachLockOffset, kAttachLockLength),
              std::vector<pid_t>{holder->pid()});

    holder.reset(); // killed: now both are a dead process's
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}), (Lines{"load 1 DllMain: Error!", "ok"}));
    EXPECT_TRUE(machine.issued_ids().empty()) << "the load gave the dead holder's ID back";
}

// A forked child that never uses the library outlives its parent, which held a key and an ID:
// what the parent held goes with the parent (the child's copy of the registry's mapping must not
// keep the parent's locks), so the next process marks the key and gives the ID back.
TEST(LiveHolders, AChildOutlivingItsParentKeepsNothingOfIt) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    machine.add_board(keltsim::Model::Kelt2);
    HelperProcess parent("registry_helper",
                         {"hold-id", "1", "mark", "0x01000100", "fork-child", "stay"},
                         machine.env());
    const std::vector<std::string> lines = {parent.ReadLine(), parent.ReadLine(), parent.ReadLine(),
                                            parent.ReadLine()};
    ASSERT_EQ(lines[3].rfind("ok ", 0), 0u) << lines[3];
    const pid_t child = static_cast<pid_t>(std::stol(lines[3].substr(3)));
    struct ChildKiller {
        pid_t pid;
        ~ChildKiller() { kill(pid, SIGKILL); }
    } killer{child};
    ASSERT_EQ(parent.ReadLine(), "ready");
    ASSERT_EQ(machine.issued_ids().size(), 1u);

    parent.Kill();
    ASSERT_EQ(kill(child, 0), 0) << "the child lives on";
    EXPECT_FALSE(LockedOnObject(machine.registry_shm_name(), OpenKeyLockOffset(0), 4));
    EXPECT_FALSE(LockedOnObject(machine.registry_shm_name(), DeviceIdSlotLockOffset(0, 0), 1));
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (std::vector<std::string>{"load 1 DllMain: Error!", "ok"}));
    EXPECT_TRUE(machine.issued_ids().empty()) << "the load gave the dead parent's ID back";
}

// A daemon closes every descriptor it has not opened itself, the registry's among them, and opens
// a file of its own, which gets the registry's number. What it held before and what it marks and
// records after is held on the registry, by it alone: the file gets no lock, no other process
// marks its keys, and the next load gives none of its IDs back.
TEST(LiveHolders, ADaemonThatClosesEveryDescriptorHoldsOnTheRegistry) {
    struct Case {
        const char *name;
        std::vector<std::string> before; // run before the descriptors are closed
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"closed at the start", {}, {"hold-id", "1", "mark", "0x01000100", "mark", "0x01000200"}},
        {"closed while holding", {"hold-id", "1", "mark", "0x01000100"}, {"mark", "0x01000200"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        machine.add_board(keltsim::Model::Kelt2);
        const std::string file = machine.dir() + "/daemon.log";
        std::vector<std::string> args = c.before;
        args.insert(args.end(), {"close-descriptors", file});
        args.insert(args.end(), c.after.begin(), c.after.end());
        auto daemon = Attached(machine, args);
        ASSERT_EQ(machine.issued_ids().size(), 1u);
        const int id = machine.issued_ids()[0];

        const int log = open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(log, F_OFD_GETLK, &probe), 0);
        EXPECT_EQ(probe.l_type, F_UNLCK) << "the daemon's file got a lock";
        close(log);

        const std::vector<kelt_test::RegistryLock> locks =
            kelt_test::RegistryLocks(machine.registry_shm_name());
        for (off_t offset : {OpenKeyLockOffset(0), OpenKeyLockOffset(1)})
            EXPECT_EQ(kelt_test::LockHolders(locks, offset, 4), std::vector<pid_t>{daemon->pid()})
                << "place at " << offset;
        EXPECT_EQ(kelt_test::LockHolders(locks, DeviceIdSlotLockOffset(0, 0), 1),
                  std::vector<pid_t>{daemon->pid()});
        const std::string refused = "error TryToMarkDeviceAsOpenAtomic(): The requested device "
                                    "is already opened by another process.";
        for (const char *key : {"0x01000100", "0x01000200"})
            EXPECT_EQ(RunToEnd(machine, {"mark", key}),
                      (std::vector<std::string>{"load 1 DllMain: Error!", refused}))
                << key;
        EXPECT_EQ(machine.issued_ids(), std::vector<int>{id}) << "the daemon's ID was given back";
        EXPECT_EQ(machine.id_holder(id), daemon->pid());
    }
}

// Such a daemon (or a diagnostic, a plug-in of it) then opens a descriptor of the registry object
// of its own, which gets the registry's number, and closes it again later. What the daemon marks
// and records while that descriptor is open is held on the registry all the same: its close takes
// no key or ID of the daemon with it.
TEST(LiveHolders, ADaemonsOwnDescriptorOfTheRegistryWithItsNumberTakesNoLockWithIt) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    machine.add_board(keltsim::Model::Kelt2);
    HelperProcess daemon("registry_helper",
                         {"close-all", "open-registry", "hold-id", "1", "mark", "0x01000100",
                          "close-registry", "stay"},
                         machine.env());
    ASSERT_EQ(daemon.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(daemon.ReadLine(), "ok");
    ASSERT_EQ(daemon.ReadLine().rfind("ok ", 0), 0u);
    ASSERT_EQ(daemon.ReadLine().rfind("ok ", 0), 0u);
    ASSERT_EQ(daemon.ReadLine(), "ok");
    ASSERT_EQ(daemon.ReadLine(), "ok");
    ASSERT_EQ(daemon.ReadLine(), "ready");
    ASSERT_EQ(machine.issued_ids().size(), 1u);
    const int id = machine.issued_ids()[0];

    const std::vector<kelt_test::RegistryLock> locks =
        kelt_test::RegistryLocks(machine.registry_shm_name());
    EXPECT_EQ(kelt_test::LockHolders(locks, OpenKeyLockOffset(0), 4),
              std::vector<pid_t>{daemon.pid()});
    EXPECT_EQ(kelt_test::LockHolders(locks, DeviceIdSlotLockOffset(0, 0), 1),
              std::vector<pid_t>{daemon.pid()});
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
              (std::vector<std::string>{"load 1 DllMain: Error!",
                                        "error TryToMarkDeviceAsOpenAtomic(): The requested "
                                        "device is already opened by another process."}));
    EXPECT_EQ(machine.issued_ids(), std::vector<int>{id}) << "the daemon's ID was given back";
    EXPECT_EQ(machine.id_holder(id), daemon.pid());
}

// A program moves the library's registry descriptor to another number (as one that keeps its
// low numbers free does) and closes the old one. An open key it unmarks afterwards is free for
// other processes: the moved descriptor keeps no lock of the process that the library has let go.
TEST(LiveHolders, AnUnmarkAfterTheProgramMovedTheRegistryDescriptorFreesTheKey) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess program("registry_helper",
                          {"mark", "0x01000100", "move-registry-descriptor", "mark", "0x01000200",
                           "unmark", "0x01000100", "unmark", "0x01000200", "stay"},
                          machine.env());
    ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(program.ReadLine(), "ok");
    const std::string moved = program.ReadLine();
    ASSERT_EQ(moved.rfind("ok ", 0), 0u) << moved;
    for (int step = 0; step < 3; ++step)
        ASSERT_EQ(program.ReadLine(), "ok");
    ASSERT_EQ(program.ReadLine(), "ready");
    for (const char *key : {"0x01000100", "0x01000200"})
        EXPECT_EQ(RunToEnd(machine, {"mark", key}),
                  (std::vector<std::string>{"load 1 DllMain: Error!", "ok"}))
            << key;
}

// A program that moved the library's registry descriptor forks a child that never uses the
// library and outlives its parent: the parent's key goes with the parent. Also when the program
// has no descriptor number left, so that the child has none to list its descriptors with.
TEST(LiveHolders, AChildOfAProgramThatMovedTheRegistryDescriptorKeepsNothingOfItsParent) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "every descriptor taken" : "descriptors free");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        std::vector<std::string> args = {"mark", "0x01000100", "move-registry-descriptor"};
        if (full)
            args.insert(args.end(), {"fill-descriptors", "2"}); // the two the fork's pipe takes
        args.insert(args.end(), {"fork-child", "stay"});
        HelperProcess parent("registry_helper", args, machine.env());
        ASSERT_EQ(parent.ReadLine(), "load 1 DllMain: Error!");
        ASSERT_EQ(parent.ReadLine(), "ok");
        ASSERT_EQ(parent.ReadLine().rfind("ok ", 0), 0u);
        if (full) {
            ASSERT_EQ(parent.ReadLine(), "ok");
        }
        StrayProcess child;
        const std::string forked = parent.ReadLine();
        ASSERT_EQ(forked.rfind("ok ", 0), 0u) << forked;
        child.pid = static_cast<pid_t>(std::stol(forked.substr(3)));
        ASSERT_EQ(parent.ReadLine(), "ready");
        parent.Kill();
        ASSERT_EQ(kill(child.pid, 0), 0) << "the child lives on";
        EXPECT_FALSE(StaysLocked(machine, OpenKeyLockOffset(0), 4)) << "the child holds the key";
        EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
                  (std::vector<std::string>{"load 1 DllMain: Error!", "ok"}));
    }
}

// A child forked by such a daemon gives up the registry descriptor it inherited, not the file that
// has the number since.
TEST(LiveHolders, AChildOfADaemonKeepsTheFileWithTheRegistrysNumber) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    const std::string file = machine.dir() + "/daemon.log";
    HelperProcess daemon("registry_helper", {"close-descriptors", file, "fork-child", "stay"},
                         machine.env());
    ASSERT_EQ(daemon.ReadLine(), "load 1 DllMain: Error!");
    const std::string closed = daemon.ReadLine();
    const std::string forked = daemon.ReadLine();
    ASSERT_EQ(closed.rfind("ok ", 0), 0u) << closed;
    ASSERT_EQ(forked.rfind("ok ", 0), 0u) << forked;
    const pid_t child = static_cast<pid_t>(std::stol(forked.substr(3)));
    struct ChildKiller {
        pid_t pid;
        ~ChildKiller() { kill(pid, SIGKILL); }
    } killer{child};
    ASSERT_EQ(daemon.ReadLine(), "ready");
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + closed.substr(3);
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link << " is closed";
    EXPECT_EQ(std::string(target), file);
}

// ---------------------------------------------------------------------------------------------
// The registry descriptor across spawn, exec and a fork inside the load.
// ---------------------------------------------------------------------------------------------

// A program moves the library's registry descriptor with dup2, which leaves the new number open
// across exec, makes a call of the kit that reaches the registry (one that takes a lock, or one
// that only asks, or is refused), and then starts a program that never uses the kit. That program
// gets no copy of the description with the holder's locks: once the holder has ended, its key is
// free and the next load gives its device ID back.
TEST(LiveHolders, AProgramStartedAfterTheKitFoundItsDescriptorMovedKeepsNothingOfTheHolder) {
    struct Case {
        std::vector<std::string> call; // made after the move
        const char *answer;
        const char *how;
    };
    const char *const refused = "refused TryToMarkDeviceAsOpenAtomic(): The requested device is "
                                "already opened by this process.";
    const Case cases[] = {
        {{"mark", "0x01000200"}, "ok", "posix_spawn"},
        {{"mark", "0x01000200"}, "ok", "vfork"},
        {{"mark", "0x01000200"}, "ok", "system"},
        {{"is-open", "0x01000100"}, "ok 1", "posix_spawn"}, // held by this process
        {{"is-open", "0x01000300"}, "ok 0", "posix_spawn"}, // free
        {{"try-mark", "0x01000100"}, refused, "posix_spawn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call[0] + " " + c.call[1] + ", " + c.how);
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        machine.add_board(keltsim::Model::Kelt2);
        std::vector<std::string> args = {"hold-id", "1", "mark", "0x01000100",
                                         "move-registry-descriptor"};
        args.insert(args.end(), c.call.begin(), c.call.end());
        args.insert(args.end(), {"spawn", c.how, "stay"});
        HelperProcess holder("registry_helper", args, machine.env());
        StrayProcess idle;
        bool ready = false;
        std::vector<std::string> lines;
        while (!ready || idle.pid == 0) {
            const std::string line = holder.ReadLine();
            if (line == "<eof>" || line == "<timeout>")
                break;
            if (line.rfind("idle ", 0) == 0)
                idle.pid = static_cast<pid_t>(std::stol(line.substr(5)));
            else if (line == "ready")
                ready = true;
            else
                lines.push_back(line);
        }
        ASSERT_TRUE(ready && idle.pid > 0) << (lines.empty() ? "" : lines.back());
        ASSERT_EQ(lines.size(), 6u) << lines.back();
        EXPECT_EQ(lines[4], c.answer);
        EXPECT_EQ(lines[5], "ok") << "the spawn";
        ASSERT_EQ(machine.issued_ids().size(), 1u);

        holder.Kill();
        ASSERT_EQ(kill(idle.pid, 0), 0) << "the started program lives on";
        EXPECT_FALSE(LockedOnObject(machine.registry_shm_name(), OpenKeyLockOffset(0), 4));
        EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
                  (std::vector<std::string>{"load 1 DllMain: Error!", "ok"}));
        EXPECT_TRUE(machine.issued_ids().empty()) << "the load gave the dead holder's ID back";
    }
}

// A program moves the library's registry descriptor with dup2 and then execs itself: the new image
// of the process inherits the earlier image's description, with the earlier image's locks and the
// same process ID. The new image gives those locks up (the earlier image's key is free for other
// processes), and never takes that description for its own: after it has moved its own
// descriptor in turn, an unmark unlocks its own place, which no other process's mark finds locked.
TEST(LiveHolders, AProgramThatExecsItselfGivesUpWhatItsEarlierImageHeld) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess program("registry_helper",
                          {"mark", "0x01000100", "move-registry-descriptor", "exec-self", "mark",
                           "0x01000200", "move-registry-descriptor", "unmark", "0x01000200",
                           "stay"},
                          machine.env());
    for (int image = 0; image < 2; ++image) {
        SCOPED_TRACE(image);
        ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
        ASSERT_EQ(program.ReadLine(), "ok");
        const std::string moved = program.ReadLine();
        ASSERT_EQ(moved.rfind("ok ", 0), 0u) << moved;
    }
    ASSERT_EQ(program.ReadLine(), "ok");
    ASSERT_EQ(program.ReadLine(), "ready");

    using Lines = std::vector<std::string>;
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000300"}), (Lines{"load 1 DllMain: Error!", "ok"}))
        << "a free place stays locked";
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}), (Lines{"load 1 DllMain: Error!", "ok"}))
        << "the earlier image's key is still held";
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000200"}), (Lines{"load 1 DllMain: Error!", "ok"}));
    EXPECT_EQ(kill(program.pid(), 0), 0) << "the program lives on";
}

// Another thread forks while the process loads the library, with the registry open and the load
// lock taken: the loader is held right after it took the load semaphore. The fork waits for the
// load, so no child gets a copy of the description that the load locks: a loader killed inside
// its load leaves no lock behind (every later load would time out while the child lived), and one
// killed after it leaves its child nothing of its own (no attachment, nothing held).
TEST(LoadAndFork, AForkWaitsForTheLoadInProgress) {
    for (const bool killedInTheLoad : {true, false}) {
        SCOPED_TRACE(killedInTheLoad ? "killed inside the load" : "killed after the load");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        const int held = machine.set_breakpoint(keltsim::BreakAt::SemaphoreTaken);
        HelperProcess loader("registry_late_loader", {"fork"}, machine.env());
        ASSERT_EQ(loader.ReadLine(), "started");
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), loader.pid());
        kill(loader.pid(), SIGUSR1);
        StrayProcess child;
        const std::string early = loader.ReadLine(std::chrono::milliseconds(500));
        EXPECT_FALSE(child.TakeForked(early)) << "forked inside the load: " << early;
        if (killedInTheLoad) {
            loader.Kill();
            machine.release_breakpoint(held);
        } else {
            machine.release_breakpoint(held);
            bool loaded = false;
            for (int i = 0; i < 2; ++i) {
                const std::string line = loader.ReadLine();
                loaded = loaded || line == "loaded";
                child.TakeForked(line);
            }
            ASSERT_TRUE(loaded && child.pid > 0);
            loader.Kill();
            ASSERT_EQ(kill(child.pid, 0), 0) << "the child lives on";
        }
        EXPECT_FALSE(StaysLocked(machine, kLoadLockOffset, kLoadLockLength))
            << "the load lock is held";
        EXPECT_FALSE(StaysLocked(machine, kAttachLockOffset, kAttachLockLength))
            << "the dead loader still reads as attached";
        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    }
}

// Reads a helper's lines until it has reported "ready" and a forked child: the other lines must
// be "ok". The child is the test's to kill.
void ReadUntilReadyAndForked(HelperProcess &helper, StrayProcess &child) {
    bool ready = false;
    while (!ready || child.pid == 0) {
        const std::string line = helper.ReadLine();
        if (line == "<eof>" || line == "<timeout>")
            break;
        ready = ready || line == "ready";
        if (!child.TakeForked(line) && line != "ready") {
            ASSERT_EQ(line, "ok");
        }
    }
    ASSERT_TRUE(ready && child.pid > 0) << "ready " << ready << ", child " << child.pid;
}

// Whether the machine's registry still reads as holding the parent's key places 0 and 1 or its
// attachment, once the parent has been killed and only its child (which never used the kit) lives.
void ExpectNothingHeldAfterTheParent(keltsim::Machine &machine) {
    EXPECT_FALSE(StaysLocked(machine, OpenKeyLockOffset(0), 4)) << "the child holds a key";
    EXPECT_FALSE(StaysLocked(machine, OpenKeyLockOffset(1), 4)) << "the child holds a key";
    EXPECT_FALSE(StaysLocked(machine, kAttachLockOffset, kAttachLockLength))
        << "the dead holder still reads as attached";
}

// The program has closed the library's registry descriptor (as a daemon that closes all its
// descriptors does); the next mark opens a new description, to take the process's locks again on
// it. Another thread forks meanwhile, at each moment of that work: the reattaching thread is held
// right after its shm_open, right after it opened the description it locks, about to map that
// description and right after it mapped it. The fork does not wait for the reattachment, and the
// child, which outlives its parent and never uses the kit, keeps none of the locks the parent
// takes. The program's own fork handler maps memory in the child before the library's handler
// runs (the kernel may place it where the parent was about to map): the child keeps all of it.
TEST(LoadAndFork, AChildForkedDuringAReattachmentKeepsNothingOfItsParent) {
    for (const keltsim::BreakAt at :
         {keltsim::BreakAt::ShmOpened, keltsim::BreakAt::RegistryOpened,
          keltsim::BreakAt::RegistryMapping, keltsim::BreakAt::RegistryMapped}) {
        SCOPED_TRACE(static_cast<int>(at));
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        HelperProcess holder("registry_helper",
                             {"mark", "0x01000100", "close-all", "map-in-fork-child",
                              "fork-on-signal", "wait-signal", "mark", "0x01000200", "stay"},
                             machine.env());
        ASSERT_EQ(holder.ReadLine(), "load 1 DllMain: Error!");
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(holder.ReadLine(), "ok");
        ASSERT_EQ(holder.ReadLine(), "waiting");
        const int held = machine.set_breakpoint(at);
        kill(holder.pid(), SIGUSR1);
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), holder.pid());
        kill(holder.pid(), SIGUSR2);
        StrayProcess child;
        const std::string forked = holder.ReadLine();
        ASSERT_TRUE(child.TakeForked(forked)) << forked
                                              << " (\"<timeout>\": the fork waits for "
                                                 "the reattachment)";
        machine.release_breakpoint(held);
        ReadUntilReadyAndForked(holder, child);
        holder.Kill();
        ASSERT_EQ(kill(child.pid, 0), 0) << "the child lives on";
        ExpectNothingHeldAfterTheParent(machine);
    }
}

// A signal handler of the thread that opens the registry forks (a child that only waits), while
// that thread is held right after its shm_open: in the load, and in a reattachment. The child,
// which outlives its parent and never uses the kit, keeps nothing of what the parent then takes:
// no load lock, no attachment, no key.
TEST(LoadAndFork, AChildForkedByTheOpeningThreadsSignalHandlerKeepsNothingOfItsParent) {
    {
        SCOPED_TRACE("in the load");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
        const int held = machine.set_breakpoint(keltsim::BreakAt::ShmOpened);
        HelperProcess loader("registry_late_loader", {"fork-in-handler"}, machine.env());
        ASSERT_EQ(loader.ReadLine(), "started");
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), loader.pid());
        kill(loader.pid(), SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a handler would run by now
        machine.release_breakpoint(held);
        StrayProcess child;
        bool loaded = false;
        for (int i = 0; i < 2; ++i) {
            const std::string line = loader.ReadLine();
            loaded = loaded || line == "loaded";
            child.TakeForked(line);
        }
        ASSERT_TRUE(loaded && child.pid > 0);
        loader.Kill();
        ASSERT_EQ(kill(child.pid, 0), 0) << "the child lives on";
        EXPECT_FALSE(StaysLocked(machine, kLoadLockOffset, kLoadLockLength))
            << "the load lock is held";
        EXPECT_FALSE(StaysLocked(machine, kAttachLockOffset, kAttachLockLength))
            << "the dead loader still reads as attached";
        EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    }
    {
        SCOPED_TRACE("in a reattachment");
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        HelperProcess holder("registry_helper",
                             {"mark", "0x01000100", "close-all", "fork-in-handler", "wait-signal",
                              "mark", "0x01000200", "stay"},
                             machine.env());
        ASSERT_EQ(holder.ReadLine(), "load 1 DllMain: Error!");
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(holder.ReadLine(), "ok");
        ASSERT_EQ(holder.ReadLine(), "waiting");
        const int held = machine.set_breakpoint(keltsim::BreakAt::ShmOpened);
        kill(holder.pid(), SIGUSR1);
        ASSERT_EQ(machine.wait_for_breakpoint(held, std::chrono::seconds(10)), holder.pid());
        kill(holder.pid(), SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        machine.release_breakpoint(held);
        StrayProcess child;
        ReadUntilReadyAndForked(holder, child);
        holder.Kill();
        ASSERT_EQ(kill(child.pid, 0), 0) << "the child lives on";
        ExpectNothingHeldAfterTheParent(machine);
    }
}

// A program's own fork handlers take a lock of the program; they were registered before the
// library's, so the library's prepare handler runs first. One thread holds that lock and makes a
// kit call that reattaches (the program closed the library's descriptor), while another thread
// forks and waits in the program's prepare handler for the lock. The call ends, and so does the
// fork: the library's prepare handler holds nothing that the reattachment waits for.
TEST(ForkHandlers, AProgramsForkHandlerAndAReattachmentDoNotWaitForEachOther) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess program(
        "registry_helper",
        {"mark", "0x01000100", "close-all", "fork-beside-fork-lock", "0x01000200", "stay"},
        machine.env());
    ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(program.ReadLine(), "ok");
    ASSERT_EQ(program.ReadLine(), "ok");
    EXPECT_EQ(program.ReadLine(), "ok") << "the mark or the fork hangs";
    EXPECT_EQ(program.ReadLine(), "ready");
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000200"}),
              (std::vector<std::string>{"load 1 DllMain: Error!",
                                        "error TryToMarkDeviceAsOpenAtomic(): The requested "
                                        "device is already opened by another process."}))
        << "the program's mark holds";
}

// A single-threaded program forks from its SIGALRM handler in the middle of its own forks: once
// from each of its fork handlers (after the library's prepare handler, before the library's
// parent handler, and in the child before the library's child handler), then for 1.5 s in a loop
// while a timer raises the signal 5 ms after each handler's fork, so that a handler's fork now
// and then interrupts a fork of the loop anywhere, inside the library's fork handlers among
// others. Every fork ends and every child ends: however long a fork takes on this machine, the
// loop goes on between the handler's forks, and the handler stops its timer once the time is up.
TEST(ForkHandlers, AForkFromASignalHandlerDuringAForkEnds) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess program("registry_helper", {"mark", "0x01000100", "fork-storm", "1500"},
                          machine.env());
    ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(program.ReadLine(), "ok");
    EXPECT_EQ(program.ReadLine(std::chrono::seconds(60)), "ok") << "the forks hang";
}

// A program holds a key and a device ID, forks a child that never uses the kit, and at once puts
// /dev/null on the library's registry descriptor (one of them, or every one, as a program that
// closes what it did not open), while the child still has its copy of the description with the
// locks (its program's fork handler, which runs before the library's, holds it for a moment).
// Closing and opening again works as without the fork: the unmark frees the key, the mark that
// follows gets it, and the ID goes back to the driver.
TEST(LiveHolders, ADescriptorOverwrittenRightAfterAForkLosesNothing) {
    for (const char *which : {"one", "all"}) {
        SCOPED_TRACE(which);
        keltsim::Machine machine = keltsim::Machine::create_temporary();
        machine.add_board(keltsim::Model::Kelt2);
        HelperProcess program("registry_helper",
                              {"hold-id", "1", "mark", "0x01000100", "fork-held-child", "100",
                               "null-registry-descriptor", which, "unmark", "0x01000100",
                               "try-mark", "0x01000100", "release-id", "stay"},
                              machine.env());
        ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
        for (int step = 0; step < 4; ++step) {
            const std::string line = program.ReadLine();
            ASSERT_EQ(line.rfind("ok", 0), 0u) << line;
        }
        EXPECT_EQ(program.ReadLine(), "ok") << "the unmark";
        EXPECT_EQ(program.ReadLine(), "ok") << "the mark after the unmark";
        EXPECT_EQ(program.ReadLine(), "ok") << "the ID's release";
        ASSERT_EQ(program.ReadLine(), "ready");
        EXPECT_TRUE(machine.issued_ids().empty()) << "the released ID is still issued";
        EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000100"}),
                  (std::vector<std::string>{"load 1 DllMain: Error!",
                                            "error TryToMarkDeviceAsOpenAtomic(): The requested "
                                            "device is already opened by another process."}))
            << "the program's second mark holds";
    }
}

// One thread of a program moves the library's registry descriptor to another number, over and
// over, while the first forks children that end at once and, after each fork, unmarks and marks
// a key and closes and opens a device: no mark is refused, no close fails, and the driver has one
// ID issued at the end, the open handle's.
TEST(LiveHolders, AThreadMovingTheDescriptorWhileTheProgramForksLosesNothing) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    machine.add_board(keltsim::Model::Kelt2);
    HelperProcess program("registry_helper",
                          {"hold-id", "1", "mark", "0x01000100", "move-while-forking", "20", "1",
                           "0x01000100", "stay"},
                          machine.env());
    ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(program.ReadLine().rfind("ok ", 0), 0u);
    ASSERT_EQ(program.ReadLine(), "ok");
    EXPECT_EQ(program.ReadLine(std::chrono::seconds(60)), "ok 0 0")
        << "refused marks, failed closes";
    ASSERT_EQ(program.ReadLine(), "ready");
    EXPECT_EQ(machine.issued_ids().size(), 1u);
}

// The system calls that pid's first thread makes between its two next getppid() calls (the
// helper's traced-is-open marks its span so; the helper waits for SIGUSR1, sent once the tracer is
// in place); -1 when tracing fails.
long SyscallsBetweenMarks(pid_t pid) {
    if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
        return -1;
    std::atomic<bool> done{false};
    std::thread watchdog([&done, pid] { // a tracer's waits end by then at the latest
        for (int k = 0; k < 1200 && !done.load(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load())
            kill(pid, SIGKILL);
    });
    long count = 0;
    int marks = 0;
    bool released = false;
    int status = 0;
    while (marks < 2) {
        pid_t stopped = -1;
        do
            stopped = waitpid(pid, &status, __WALL);
        while (stopped < 0 && errno == EINTR);
        if (stopped != pid || !WIFSTOPPED(status)) {
            count = -1;
            break;
        }
        int deliver = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                if (info.entry.nr == SYS_getppid)
                    ++marks;
                else if (marks == 1)
                    ++count;
            }
        } else if (status >> 16 == 0) {
            deliver = WSTOPSIG(status); // a signal on its way: let it through
        }
        if (ptrace(marks < 2 ? PTRACE_SYSCALL : PTRACE_DETACH, pid, nullptr, deliver) != 0) {
            count = -1;
            break;
        }
        if (!released) {
            kill(pid, SIGUSR1);
            released = true;
        }
    }
    done.store(true);
    watchdog.join();
    return count;
}

// After the program has moved the library's registry descriptor to another number, or closed
// every descriptor, and one call has found that out, the calls that follow cost the same with
// 3000 more descriptors open in the process: counted in system calls, which a busy machine does
// not change.
TEST(LiveHolders, ACallsCostDoesNotGrowWithTheProgramsDescriptors) {
    for (const char *loss : {"move-registry-descriptor", "close-all"}) {
        SCOPED_TRACE(loss);
        long calls[2] = {};
        for (const int descriptors : {0, 3000}) {
            keltsim::Machine machine = keltsim::Machine::create_temporary();
            std::vector<std::string> args = {"mark", "0x01000100", loss};
            if (descriptors > 0)
                args.insert(args.end(), {"open-descriptors", std::to_string(descriptors)});
            args.insert(args.end(),
                        {"is-open", "0x01000200", "traced-is-open", "0x01000200", "20", "stay"});
            HelperProcess program("registry_helper", args, machine.env());
            ASSERT_EQ(program.ReadLine(), "load 1 DllMain: Error!");
            for (size_t step = 0; step < (descriptors > 0 ? 4u : 3u); ++step) {
                const std::string line = program.ReadLine();
                ASSERT_EQ(line.rfind("ok", 0), 0u) << line;
            }
            ASSERT_EQ(program.ReadLine(), "waiting");
            calls[descriptors > 0] = SyscallsBetweenMarks(program.pid());
            ASSERT_GT(calls[descriptors > 0], 0) << "tracing the program failed";
            EXPECT_EQ(program.ReadLine(), "ok 0");
            ASSERT_EQ(program.ReadLine(), "ready");
        }
        EXPECT_LT(calls[1], calls[0] + 200)
            << calls[0] << " system calls for 20 calls, " << calls[1] << " with 3000 descriptors";
    }
}

// A program's fork handler in the child, registered before the library's (so it runs first),
// marks a key and opens a device: both are the child's own. The device is not taken for the
// parent's, the key reads open, the child holds the lock of its key and of its ID slot, and a
// process that loads afterwards gives none of the child's IDs back. The program's memory mapped
// in that handler stays mapped.
TEST(ForkHandlers, AnOpenInAProgramsChildHandlerBeforeTheLibrarysIsTheChilds) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    machine.add_board(keltsim::Model::Kelt2);
    HelperProcess parent("registry_helper",
                         {"hold-id", "1", "open-in-fork-child", "1", "0x01000200",
                          "map-in-fork-child", "fork-child", "stay"},
                         machine.env());
    ASSERT_EQ(parent.ReadLine(), "load 1 DllMain: Error!");
    for (int step = 0; step < 3; ++step)
        ASSERT_EQ(parent.ReadLine().rfind("ok", 0), 0u);
    const std::string forked = parent.ReadLine();
    ASSERT_EQ(forked.rfind("ok ", 0), 0u) << forked;
    StrayProcess child;
    child.pid = static_cast<pid_t>(std::stol(forked.substr(3)));
    ASSERT_EQ(parent.ReadLine(), "ready");
    ASSERT_EQ(machine.issued_ids().size(), 2u);

    const std::vector<kelt_test::RegistryLock> locks =
        kelt_test::RegistryLocks(machine.registry_shm_name());
    EXPECT_EQ(kelt_test::LockHolders(locks, OpenKeyLockOffset(0), 4),
              std::vector<pid_t>{child.pid});
    int childSlots = 0;
    for (unsigned k = 0; k < kDeviceIdSlotCount; ++k)
        for (pid_t holder : kelt_test::LockHolders(locks, DeviceIdSlotLockOffset(0, k), 1))
            childSlots += holder == child.pid ? 1 : 0;
    EXPECT_EQ(childSlots, 1) << "the child's ID slot is not locked by it";
    EXPECT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    EXPECT_EQ(machine.issued_ids().size(), 2u) << "a load gave a live process's ID back";
    parent.Kill();
    EXPECT_EQ(RunToEnd(machine, {"mark", "0x01000200"}),
              (std::vector<std::string>{"load 1 DllMain: Error!",
                                        "error TryToMarkDeviceAsOpenAtomic(): The requested "
                                        "device is already opened by another process."}))
        << "the child's key";
}

// The library reaches its registry through /proc: without it the load fails, and its text says
// what is missing.
TEST(LoadAndFork, LoadWithoutProcSaysThatProcIsNeeded) {
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding /proc in a mount namespace of its own needs root";
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    HelperProcess loader("registry_late_loader", {"no-proc"}, machine.env());
    ASSERT_EQ(loader.ReadLine(), "started");
    EXPECT_EQ(loader.ReadLine(),
              "load 0 DLLMain:Init() failed to open SharedMem with   error number= 2,   "
              "strerror()=No such file or directory (the library reaches its registry through "
              "/proc/self/fd: /proc must be mounted)");
}

// ---------------------------------------------------------------------------------------------
// A hardware-list update cut short.
// ---------------------------------------------------------------------------------------------

// The address at which process pid maps the registry object of machine for reading and writing
// (0 when it does not). Its other mapping of the object allows no access.
uintptr_t RegistryAddressIn(pid_t pid, const keltsim::Machine &machine) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string file = "/dev/shm" + machine.registry_shm_name();
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < file.size() || line.compare(line.size() - file.size(), file.size(), file))
            continue;
        // "7f47...-7f47... rw-s 00000000 00:1a:5 ... /dev/shm/..."
        if (line.find(" rw-s ") == std::string::npos)
            continue;
        return static_cast<uintptr_t>(std::stoull(line, nullptr, 16));
    }
    return 0;
}

// How a tracer finds the first write of a process to one of a few bytes of its memory. Debug
// registers (hardware watchpoints) let the process run at full speed and stop it right after the
// write; some virtual machines accept them but never trap. Single steps work everywhere: the
// process stops after every instruction and the bytes are read at each stop, so the first write
// that changes one is found right after it.
enum class WriteWatch { Watchpoints, SingleSteps };

// Traces the first thread of pid, releases it (SIGUSR1) and kills it right after its first write
// to one of the bytes (at most four; by single steps, its first write that changes one), as a kill
// that lands at that instant would. Returns the index of the byte written, or -1 and why not:
// none was written before the process ended, within the time limit or, by single steps, within
// maxSteps instructions.
#if defined(__x86_64__)
int KillAtFirstWrite(pid_t pid, const std::vector<uintptr_t> &bytes, WriteWatch how,
                     std::chrono::seconds limit, std::string &why, long maxSteps = 0) {
    const auto debugRegister = [](size_t i) {
        return reinterpret_cast<void *>(offsetof(struct user, u_debugreg) +
                                        i * sizeof(unsigned long));
    };
    // The bytes as the process has them, read at each single step.
    std::vector<unsigned char> now(bytes.size()), before;
    std::vector<iovec> local, remote;
    for (size_t i = 0; i < bytes.size(); ++i) {
        local.push_back({&now[i], 1});
        remote.push_back({reinterpret_cast<void *>(bytes[i]), 1});
    }
    const auto read = [&] {
        return process_vm_readv(pid, local.data(), local.size(), remote.data(), remote.size(), 0) ==
               static_cast<ssize_t>(bytes.size());
    };
    if (bytes.size() > 4 || !SeizeAndStop(pid, 0)) {
        why = "the process could not be traced";
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const KillAtDeadline killer(pid, deadline);
    long steps = 0;
    const auto failed = [&](const std::string &what) {
        why = what;
        if (std::chrono::steady_clock::now() >= deadline)
            why = "no write within " + std::to_string(limit.count()) + " s";
        if (how == WriteWatch::SingleSteps)
            why += " (" + std::to_string(steps) + " single steps)";
        return -1;
    };
    const auto killAt = [pid](size_t i) {
        kill(pid, SIGKILL);
        return static_cast<int>(i);
    };
    const __ptrace_request resume =
        how == WriteWatch::SingleSteps ? PTRACE_SINGLESTEP : PTRACE_CONT;
    bool released = false; // the watch is in place, and the process released
    int status = 0;
    while (NextStop(pid, status)) {
        int deliver = 0;
        if (!released && how == WriteWatch::SingleSteps) {
            if (!read())
                return failed("the bytes could not be read");
            before = now;
        } else if (!released) {
            // Enabled (local), break on writes, one byte long.
            unsigned long control = 0;
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (ptrace(PTRACE_POKEUSER, pid, debugRegister(i), bytes[i]) != 0)
                    return failed("the debug registers could not be set");
                control |= (1ul << (2 * i)) | (1ul << (16 + 4 * i));
            }
            if (ptrace(PTRACE_POKEUSER, pid, debugRegister(7), control) != 0)
                return failed("the debug registers could not be set");
        } else if (how == WriteWatch::SingleSteps) {
            if (!read())
                return failed("the bytes could not be read");
            for (size_t i = 0; i < bytes.size(); ++i)
                if (now[i] != before[i])
                    return killAt(i);
            if (++steps >= maxSteps)
                return failed("no write");
            // A step's own trap is the tracer's; any other signal goes through.
            deliver = WSTOPSIG(status) == SIGTRAP ? 0 : SignalToDeliver(status);
        } else if (WSTOPSIG(status) == SIGTRAP && status >> 16 == 0) {
            const long hit = ptrace(PTRACE_PEEKUSER, pid, debugRegister(6), nullptr);
            for (size_t i = 0; i < bytes.size(); ++i)
                if (hit & (1l << i))
                    return killAt(i);
        } else {
            deliver = SignalToDeliver(status); // a signal on its way: let it through
        }
        if (!released) {
            // Pending before the process resumes: its sigwait returns at once.
            kill(pid, SIGUSR1);
            released = true;
        }
        if (ptrace(resume, pid, nullptr, deliver) != 0)
            return failed("the process could not be resumed");
    }
    return failed("the process ended");
}
#endif

// Whether hardware watchpoints trap on this machine: a child of the test writes a watched byte.
#if defined(__x86_64__)
bool WatchpointsTrap() {
    static const bool trap = [] {
        static volatile unsigned char watched = 0;
        sigset_t usr1, old;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &old); // until the child takes it with sigwait
        const pid_t child = fork();
        if (child == 0) {
            int signal = 0;
            while (sigwait(&usr1, &signal) != 0) {
            }
            for (unsigned char i = 1; i <= 5; ++i)
                watched = i;
            _exit(0);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (child < 0)
            return false;
        std::string why;
        const int written = KillAtFirstWrite(child, {reinterpret_cast<uintptr_t>(&watched)},
                                             WriteWatch::Watchpoints, std::chrono::seconds(5), why);
        // Killed at the write, or never stopped there (then ended and reaped already).
        if (kill(child, SIGKILL) == 0)
            waitpid(child, nullptr, __WALL);
        return written == 0;
    }();
    return trap;
}

// Watchpoints where they trap, else single steps; KELT_TEST_FORCE_SINGLESTEP=1 takes single steps
// anyway, so that a run on any machine shows that they find the write too.
WriteWatch WriteWatchOfThisMachine() {
    const char *forced = std::getenv("KELT_TEST_FORCE_SINGLESTEP");
    if (forced != nullptr && std::string(forced) == "1")
        return WriteWatch::SingleSteps;
    return WatchpointsTrap() ? WriteWatch::Watchpoints : WriteWatch::SingleSteps;
}
#endif

// A listed board must never read absent, not even for the instant a process killed inside the
// update leaves behind: every process's open of the board would fail until the next update. The
// updater lists board 0 while board 1 is recorded too; it is killed right after its first write
// to either entry's present flag (board 1's is cleared, as it is no longer listed).
TEST(HardwareListUpdate, AListedBoardNeverReadsAbsentWhenTheUpdaterIsKilled) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the watchpoints are x86-64 debug registers";
#else
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    const std::string files[] = {machine.device_file(machine.add_board(keltsim::Model::Kelt2)),
                                 machine.device_file(machine.add_board(keltsim::Model::Kelt2))};
    auto bystander = Attached(machine); // keeps the table from being cleared at the next loads
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    for (unsigned j = 0; j < 2; ++j) {
        HardwareTableEntry &entry = registry->hardware[j];
        entry.used = 1;
        entry.hwType = NUV::HWT_KELT2;
        entry.hwIndex = j;
        std::strncpy(entry.devFile, files[j].c_str(), sizeof(entry.devFile) - 1);
        std::memset(entry.devIdSlot, kFreeDeviceIdSlot, sizeof(entry.devIdSlot));
        entry.present = 1;
    }

    // The updater makes the same update once before it waits: the dynamic linker binds each
    // function the update calls at its first call, so the traced update runs none of the linker's
    // code (tens of thousands of single steps). The flag that first update cleared is set again.
    const std::vector<std::string> update = {"record", std::to_string(NUV::HWT_KELT2), files[0]};
    std::vector<std::string> args = update;
    args.push_back("wait-signal");
    args.insert(args.end(), update.begin(), update.end());
    HelperProcess updater("registry_helper", args, machine.env());
    ASSERT_EQ(updater.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(updater.ReadLine(), "ok");
    ASSERT_EQ(updater.ReadLine(), "waiting");
    ASSERT_EQ(registry->hardware[1].present, 0);
    registry->hardware[1].present = 1;
    const uintptr_t mapped = RegistryAddressIn(updater.pid(), machine);
    ASSERT_NE(mapped, 0u);
    const auto presentOf = [mapped](unsigned j) {
        return mapped + offsetof(SharedRegistry, hardware) + j * sizeof(HardwareTableEntry) +
               offsetof(HardwareTableEntry, present);
    };
    const WriteWatch how = WriteWatchOfThisMachine();
    SCOPED_TRACE(how == WriteWatch::Watchpoints ? "by watchpoints" : "by single steps");
    std::string why;
    const int written = KillAtFirstWrite(updater.pid(), {presentOf(0), presentOf(1)}, how,
                                         std::chrono::seconds(90), why, 1000000);
    ASSERT_GE(written, 0) << "the update wrote neither flag: " << why;
    EXPECT_EQ(registry->hardware[0].present, 1)
        << "the listed board read absent at the write to entry " << written;
    updater.Kill();

    // The next process opens the listed board as the registry records it.
    const std::vector<std::string> opened =
        RunToEnd(machine, {"open", std::to_string(NUV::HWT_KELT2)});
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].rfind("ok ", 0), 0u) << opened[1];
#endif
}

// ---------------------------------------------------------------------------------------------
// Device IDs of dead processes.
// ---------------------------------------------------------------------------------------------

class DeadIdHolder : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = machine_.add_board(keltsim::Model::Kelt2);
        // Keeps the hardware table from being cleared when the next process attaches.
        bystander_ = Attached(machine_, BystanderArgs());
        auto holder = Attached(machine_, {"hold-id", "1"});
        registry_ = std::make_unique<RegistryObject>(machine_.registry_shm_name());
        ASSERT_TRUE(*registry_);
        ASSERT_EQ(machine_.issued_ids().size(), 1u);
        id_ = machine_.issued_ids()[0];
        ASSERT_EQ((*registry_)->hardware[0].devIdSlot[0], id_);
        holder->Kill();
        mark_ = machine_.log_mark();
    }

    // What the bystander does once loaded (before the holder dies).
    virtual std::vector<std::string> BystanderArgs() const { return {}; }

    std::vector<keltsim::LogEntry> Releases() {
        std::vector<keltsim::LogEntry> releases;
        for (const keltsim::LogEntry &e : machine_.log_of(keltsim::Op::Ioctl, board_, mark_))
            if (e.ioctl_nr == 2)
                releases.push_back(e);
        return releases;
    }

    keltsim::Machine machine_ = keltsim::Machine::create_temporary();
    int board_ = 0;
    std::unique_ptr<HelperProcess> bystander_;
    std::unique_ptr<RegistryObject> registry_;
    int id_ = -1;
    uint64_t mark_ = 0;
};

TEST_F(DeadIdHolder, NextLoadReleasesTheIdThroughTheDriver) {
    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    const auto releases = Releases();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].device_id, id_);
    EXPECT_EQ(releases[0].error, 0);
    EXPECT_TRUE(machine_.issued_ids().empty());
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], kFreeDeviceIdSlot);
    EXPECT_EQ((*registry_)->hardware[0].present, 1);

    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    EXPECT_EQ(Releases().size(), 1u) << "released once only";
}

TEST_F(DeadIdHolder, UnreachableHardwareIsMarkedAbsentAndKeepsTheId) {
    machine_.unplug(board_);
    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    EXPECT_TRUE(Releases().empty());
    EXPECT_EQ((*registry_)->hardware[0].present, 0);
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], id_);
}

// The holder is dead whatever the driver answers: a refused release frees the slot and the load
// goes on.
TEST_F(DeadIdHolder, RefusedReleaseStillFreesTheSlotAndTheLoadSucceeds) {
    machine_.inject(keltsim::Fault::error(keltsim::Op::Ioctl, EIO).on_ioctl(2));
    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    ASSERT_EQ(Releases().size(), 1u);
    EXPECT_EQ(Releases()[0].error, EIO);
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], kFreeDeviceIdSlot);
    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    EXPECT_EQ(Releases().size(), 1u);
}

// A holder killed between giving its ID back to the driver and freeing its slot leaves the slot
// recorded, and the driver may meanwhile have issued the ID to a live process: recovery frees
// the dead slot but must not release the live process's ID.
TEST_F(DeadIdHolder, IdThatALiveProcessRecordsIsNotReleased) {
    auto live = Attached(machine_, {"hold-id", "1"}); // its load recovers the dead holder's ID
    ASSERT_EQ(machine_.issued_ids(), std::vector<int>{id_}) << "the driver issues it again";
    ASSERT_EQ((*registry_)->hardware[0].devIdSlot[0], id_);
    (*registry_)->hardware[0].devIdSlot[1] = static_cast<uint8_t>(id_); // the dead leftover
    mark_ = machine_.log_mark();

    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    EXPECT_TRUE(Releases().empty());
    EXPECT_EQ(machine_.issued_ids(), std::vector<int>{id_});
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], id_);
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[1], kFreeDeviceIdSlot);
}

// The recovery's open of the device file fails. Only an answer that the device is gone marks
// the entry absent for every process; any other failure belongs to the recovering process (a
// fault, a signal, its descriptors) and must not make a bystander's open of the board fail.
// Either way the dead ID stays recorded, and a later load gives it back.
struct RecoveryOpenFault {
    const char *name;
    int error;
    bool gone;
};

void PrintTo(const RecoveryOpenFault &c, std::ostream *os) { *os << c.name; }

class DeadIdHolderOpenFault : public DeadIdHolder,
                              public ::testing::WithParamInterface<RecoveryOpenFault> {
protected:
    // The bystander opens the board as soon as it is told to, without updating the hardware list.
    std::vector<std::string> BystanderArgs() const override {
        return {"wait-signal", "open", std::to_string(NUV::HWT_KELT2)};
    }
};

TEST_P(DeadIdHolderOpenFault, OnlyAGoneDeviceIsMarkedAbsent) {
    const RecoveryOpenFault &run = GetParam();
    machine_.inject(keltsim::Fault::error(keltsim::Op::Open, run.error));
    ASSERT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    ASSERT_EQ(machine_.log_of(keltsim::Op::Open, board_, mark_).size(), 1u);
    EXPECT_EQ(machine_.log_of(keltsim::Op::Open, board_, mark_)[0].error, run.error);
    EXPECT_TRUE(Releases().empty());
    EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], id_) << "kept for a later load";
    EXPECT_EQ((*registry_)->hardware[0].present, run.gone ? 0 : 1);

    // The bystander opens the board right away.
    kill(bystander_->pid(), SIGUSR1);
    const std::string opened = bystander_->ReadLine();
    if (run.gone)
        EXPECT_EQ(opened, "error GetDeviceFileNameAtomic_Functor(), Device is currently not "
                          "available, e.g. disconnected!");
    else
        EXPECT_EQ(opened.rfind("ok ", 0), 0u) << opened;

    // A later load gives the dead ID back.
    EXPECT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    ASSERT_EQ(Releases().size(), 1u);
    EXPECT_EQ(Releases()[0].device_id, id_);
    // (When the bystander's open failed it has ended, and that load, alone, cleared the table.)
    EXPECT_TRUE(!(*registry_)->hardware[0].used ||
                (*registry_)->hardware[0].devIdSlot[0] == kFreeDeviceIdSlot);
    for (int issued : machine_.issued_ids())
        EXPECT_NE(issued, id_);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DeadIdHolderOpenFault,
    ::testing::Values(RecoveryOpenFault{"NoSuchFile", ENOENT, true},
                      RecoveryOpenFault{"NoSuchDevice", ENODEV, true},
                      RecoveryOpenFault{"NoDeviceBehindTheNode", ENXIO, true},
                      RecoveryOpenFault{"LinkSevered", ENOLINK, false},
                      RecoveryOpenFault{"Interrupted", EINTR, false},
                      RecoveryOpenFault{"ProcessOutOfDescriptors", EMFILE, false},
                      RecoveryOpenFault{"SystemOutOfDescriptors", ENFILE, false},
                      RecoveryOpenFault{"PermissionDenied", EACCES, false},
                      RecoveryOpenFault{"DeviceBusy", EBUSY, false}),
    [](const ::testing::TestParamInfo<RecoveryOpenFault> &info) { return info.param.name; });

// A board behind a controller is reached through the controller's device file: so is the
// release of a dead holder's ID on it, also once a failed recovery has marked its entry absent.
TEST(DeadSubHardwareIdHolder, IdIsReleasedThroughTheParentsFile) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    const int board = machine.add_board(keltsim::Model::Kelt2);
    machine.attach_poe(board);
    auto bystander = Attached(machine);
    auto holder = Attached(machine, {"hold-id", std::to_string(NUV::HWT_KELT2_POETOE)});
    RegistryObject registry(machine.registry_shm_name());
    ASSERT_TRUE(registry);
    ASSERT_EQ(machine.issued_ids().size(), 1u);
    const int id = machine.issued_ids()[0];
    holder->Kill();

    machine.inject(keltsim::Fault::error(keltsim::Op::Open, ENODEV));
    ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    const uint64_t mark = machine.log_mark();
    ASSERT_EQ(machine.issued_ids(), std::vector<int>{id}) << "the open fault kept it";
    for (const HardwareTableEntry &entry : registry->hardware) {
        if (entry.used && entry.devIdSlot[0] == id) {
            EXPECT_EQ(entry.present, 0) << "gone: " << entry.devFile;
        }
    }
    ASSERT_EQ(LoadLine(machine), "load 1 DllMain: Error!");
    std::vector<keltsim::LogEntry> releases;
    for (const keltsim::LogEntry &e : machine.log_of(keltsim::Op::Ioctl, board, mark))
        if (e.ioctl_nr == 2)
            releases.push_back(e);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].device_id, id);
    EXPECT_TRUE(machine.issued_ids().empty());
    for (const HardwareTableEntry &entry : registry->hardware)
        for (uint8_t slot : entry.devIdSlot)
            EXPECT_TRUE(!entry.used || slot == kFreeDeviceIdSlot) << entry.devFile;
}

// The next process to load finds nobody else attached, so it clears the hardware table; an ID
// it could not give back (an open fault in its recovery, or an entry a recovery before had to
// mark absent) must stay recorded for a later load instead of being forgotten with the table.
struct AloneCase {
    const char *name;
    bool markedAbsentBefore; // an earlier recovery could not open the device file
    bool openFaultNow;       // this load's recovery cannot open it
};

void PrintTo(const AloneCase &c, std::ostream *os) { *os << c.name; }

class DeadIdHolderAlone : public DeadIdHolder, public ::testing::WithParamInterface<AloneCase> {};

TEST_P(DeadIdHolderAlone, IdIsGivenBackOrKeptForTheNextLoad) {
    const AloneCase &run = GetParam();
    if (run.markedAbsentBefore) {
        machine_.inject(keltsim::Fault::error(keltsim::Op::Open, ENODEV));
        ASSERT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
        ASSERT_EQ((*registry_)->hardware[0].present, 0);
    }
    bystander_->Kill();
    if (run.openFaultNow)
        machine_.inject(keltsim::Fault::error(keltsim::Op::Open, ENOLINK));
    ASSERT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    if (run.openFaultNow) {
        EXPECT_TRUE(Releases().empty());
        EXPECT_EQ(machine_.issued_ids(), std::vector<int>{id_});
        EXPECT_EQ((*registry_)->hardware[0].used, 1) << "the entry holding a dead ID is kept";
        EXPECT_EQ((*registry_)->hardware[0].devIdSlot[0], id_);
        ASSERT_EQ(LoadLine(machine_), "load 1 DllMain: Error!");
    }
    ASSERT_EQ(Releases().size(), 1u);
    EXPECT_EQ(Releases()[0].device_id, id_);
    EXPECT_TRUE(machine_.issued_ids().empty()) << "the ID was given back to the driver";
    EXPECT_EQ((*registry_)->hardware[0].used, 0) << "then the table is cleared";
}

std::string AloneCaseName(const ::testing::TestParamInfo<AloneCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadIdHolderAlone,
                         ::testing::Values(AloneCase{"OpenFaultInThisRecovery", false, true},
                                           AloneCase{"EntryMarkedAbsentBefore", true, false},
                                           AloneCase{"EntryMarkedAbsentBeforeAndOpenFaultAgain",
                                                     true, true}),
                         AloneCaseName);

} // namespace
} // namespace KELT_HAL
