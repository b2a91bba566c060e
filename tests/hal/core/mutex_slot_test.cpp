// Tests of the mutex slots: naming, use counts, owner death across threads and processes.
#include "mutex_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "auto_device_lock.h"
#include "dll_kelt_main_init.h"
#include "helper_process.h"
#include "iserialized_functor.h"
#include "kelt_hardware_adapter.h"
#include "keltsim.h"
#include "registry_layout.h"
#include "semaphore_handle.h"
#include "zol_device.h"

namespace KELT_HAL {
namespace {

template <typename F> std::string WhatOf(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

class MutexSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetKeltMainInit().initialised) << GetKeltMainInit().initText;
    }
};

TEST_F(MutexSlotTest, DeviceMutexNames) {
    EXPECT_EQ(CreateMutexName("CtrlTarget", 0), "ORVELMutex_DEVN:CtrlTarget_DEVI:0");
    EXPECT_EQ(CreateMutexName("IOModule", -1), "ORVELMutex_DEVN:IOModule_DEVI:-1");
    EXPECT_EQ(CreateMutexName(std::string(100, 'a').c_str(), 1).size(), 63u);
    EXPECT_EQ(WhatOf([] { CreateMutexName(nullptr, 0); }),
              "CreateMutexName() Names can't be NULL!");
    EXPECT_EQ(WhatOf([] { AtomicCreateMutex(1, 0, nullptr); }),
              "AtomicCreateMutex() Names can't be NULL!");
}

TEST_F(MutexSlotTest, SameNameSharesOneSlotThatKeepsItsNameWhenUnused) {
    const std::string area = CreateMutexName("TrigGen", 3);
    MutexSlot *first = AtomicCreateMutex(1, 2, area.c_str());
    MutexSlot *second = AtomicCreateMutex(1, 2, area.c_str());
    MutexSlot *other = AtomicCreateMutex(1, 3, area.c_str());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_STREQ(first->name, "Global\\ORVELMutex_DEVN:TrigGen_DEVI:3_HWT1_HWI2");
    EXPECT_EQ(first->useCount, 2u);
    const SharedRegistry *registry = GetKeltMainInit().Registry();
    EXPECT_GE(first, &registry->mutexSlots[0]);
    EXPECT_LT(first, &registry->mutexSlots[kMutexSlotCount]);

    AtomicFreeMutex(second);
    EXPECT_EQ(first->useCount, 1u);
    AtomicFreeMutex(first);
    EXPECT_EQ(first->useCount, 0u);
    EXPECT_STREQ(first->name, "Global\\ORVELMutex_DEVN:TrigGen_DEVI:3_HWT1_HWI2");
    EXPECT_EQ(WhatOf([&] { AtomicFreeMutex(first); }),
              "AtomicFreeMutex: Mutex use counter is invalid");
    EXPECT_EQ(WhatOf([&] { AtomicGetMutex(first, 10); }), "AtomicGetMutex Mutex is not opened");

    MutexSlot *again = AtomicCreateMutex(1, 2, area.c_str());
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->useCount, 1u);
    AtomicFreeMutex(again);
    AtomicFreeMutex(other);
    AtomicFreeMutex(nullptr); // nothing
}

TEST_F(MutexSlotTest, UnnamedSlotIsRecursiveAndPrivate) {
    MutexSlot *slot = AtomicCreateMutex();
    EXPECT_EQ(slot->useCount, 1u);
    EXPECT_EQ(slot->name[0], '\0');
    AtomicGetMutex(slot, -1);
    AtomicGetMutex(slot, 10); // again, same thread
    std::string fromOtherThread;
    std::thread([&] { fromOtherThread = WhatOf([&] { AtomicGetMutex(slot, 20); }); }).join();
    EXPECT_EQ(fromOtherThread, "AtomicGetMutex: pthread_mutex_lock failed with with (110)");
    AtomicReleaseMutex(slot);
    AtomicReleaseMutex(slot);
#ifndef __SANITIZE_THREAD__ // ThreadSanitizer reports the deliberate misuse itself
    EXPECT_EQ(WhatOf([&] { AtomicReleaseMutex(slot); }),
              "AtomicReleaseMutex: pthread_mutex_unlock failed with with (1)");
#endif
    AtomicFreeMutex(slot);
}

TEST_F(MutexSlotTest, NullHandlesAreRefused) {
    EXPECT_EQ(WhatOf([] { AtomicGetMutex(nullptr, 0); }), "AtomicGetMutex: Invalid Mutex handle!");
    EXPECT_EQ(WhatOf([] { AtomicReleaseMutex(nullptr); }),
              "AtomicReleaseMutex: Invalid Mutex handle");
    EXPECT_EQ(WhatOf([] { AutoDeviceLock lock(nullptr, -1); }), "AutoDeviceLock() invalid arg!");
}

class Recorder : public iSerializedFunctor {
public:
    explicit Recorder(MutexSlot *slot, bool fail) : slot_(slot), fail_(fail) {}
    void ProcessIt(void *context, uint64_t a, uint64_t b) override {
        sum = *static_cast<int *>(context) + static_cast<int>(a + b);
        // Held by this thread: another thread cannot take it meanwhile.
        std::thread([&] { heldMeanwhile = WhatOf([&] { AtomicGetMutex(slot_, 10); }); }).join();
        if (fail_)
            throw std::logic_error("functor failed");
    }
    int sum = 0;
    std::string heldMeanwhile;

private:
    MutexSlot *slot_;
    bool fail_;
};

TEST_F(MutexSlotTest, SerializerRunsUnderTheSlotAndPassesExceptionsUnchanged) {
    MutexSlot *slot = AtomicCreateMutex(1, 0, CreateMutexName("EEPROM", 0).c_str());
    int context = 1;
    Recorder ok(slot, false);
    AtomicSerializer(slot, &ok, &context, 2, 3, 100);
    EXPECT_EQ(ok.sum, 6);
    EXPECT_EQ(ok.heldMeanwhile, "AtomicGetMutex: pthread_mutex_lock failed with with (110)");

    Recorder failing(slot, true);
    EXPECT_THROW(AtomicSerializer(slot, &failing, &context, 0, 0, 100), std::logic_error);
    // Released after the failure: another thread gets it.
    std::string after;
    std::thread([&] {
        after = WhatOf([&] { AtomicGetMutex(slot, 100); });
        AtomicReleaseMutex(slot);
    }).join();
    EXPECT_EQ(after, "no error");

    EXPECT_EQ(WhatOf([&] { AtomicSerializer(slot, nullptr, nullptr, 0, 0, 0); }),
              "AtomicSerializer: Invalid Functor handle!");
    EXPECT_EQ(WhatOf([&] { AtomicSerializer(nullptr, &ok, nullptr, 0, 0, 0); }),
              "AtomicSerializer: Invalid Mutex handle!");
    AtomicFreeMutex(slot);
}

// A thread that ends holding a named mutex leaves the count as it is: its process still holds
// its handle. The next locker holds it and unlocks it.
TEST_F(MutexSlotTest, HolderUnlocksWhateverTheUseCountSays) {
    MutexSlot *slot = AtomicCreateMutex(2, 0, CreateMutexName("IOScheduler", 0).c_str());
    ASSERT_EQ(slot->useCount, 1u);
    std::thread([&] { AtomicGetMutex(slot, 100); }).join(); // ends holding it
    // Without a time limit: ThreadSanitizer follows an owner-death hand-over only through
    // pthread_mutex_lock.
    AtomicGetMutex(slot, -1); // owner died: we hold it now
    EXPECT_EQ(slot->useCount, 1u);
    EXPECT_NO_THROW(AtomicReleaseMutex(slot));
    std::string other;
    std::thread([&] {
        other = WhatOf([&] { pthread_mutex_lock(slot->Mutex()) == 0 ? void() : throw 1; });
        pthread_mutex_unlock(slot->Mutex());
    }).join();
    EXPECT_EQ(other, "no error");
}

TEST_F(MutexSlotTest, ProcessKilledHoldingADeviceMutexHandsItToTheNextLocker) {
    kelt_test::HelperProcess helper("registry_helper",
                                    {"hold-mutex", "12", "1", "TivaNode", "stay"});
    ASSERT_EQ(helper.ReadLine(), "load 1 DllMain: Error!");
    ASSERT_EQ(helper.ReadLine(), "ok");
    ASSERT_EQ(helper.ReadLine(), "ready");
    MutexSlot *slot = AtomicCreateMutex(12, 1, CreateMutexName("TivaNode", 0).c_str());
    EXPECT_EQ(slot->useCount, 2u) << "the helper's creation and ours share the slot";
    EXPECT_EQ(WhatOf([&] { AtomicGetMutex(slot, 50); }),
              "AtomicGetMutex: pthread_mutex_lock failed with with (110)");

    // Kill() reaps the helper: the kernel has marked the mutex as its dead owner's by
    // now, so the lock below is handed over without waiting; were it not, the lock
    // would never return and the test would end at its time limit.
    helper.Kill();
    AtomicGetMutex(slot, -1); // no limit: see HolderUnlocksWhateverTheUseCountSays
    // The holder's death takes no use off: a dead holder may have added none (a forked child).
    EXPECT_EQ(slot->useCount, 2u);
    AtomicReleaseMutex(slot);
    AtomicGetMutex(slot, 0); // consistent again
    AtomicReleaseMutex(slot);
    AtomicFreeMutex(slot);
}

TEST_F(MutexSlotTest, AutoDeviceLockHoldsTheHandlesCurrentMutex) {
    keltsim::Machine &sim = keltsim::Machine::local();
    sim.add_board(keltsim::Model::Kelt2);
    KeltHardwareAdapter::HardwareList list;
    KeltHardwareAdapter::GetHardwareList(list);
    ZolDevice device(NUV::HWT_KELT2, 0);
    device.SetDeviceMutex("CtrlTarget", 0);
    MutexSlot *slot = device.GetDeviceMutex();
    {
        AutoDeviceLock outer(&device, -1);
        AutoDeviceLock inner(&device, 10); // recursive
        std::string other;
        std::thread([&] { other = WhatOf([&] { AutoDeviceLock lock(&device, 20); }); }).join();
        EXPECT_EQ(other, "AtomicGetMutex: pthread_mutex_lock failed with with (110)");
    }
    // Both released: another thread (or process) gets it at once.
    std::string after;
    std::thread([&] {
        after = WhatOf([&] { AtomicGetMutex(slot, 0); });
        AtomicReleaseMutex(slot);
    }).join();
    EXPECT_EQ(after, "no error");
}

TEST(SemaphoreHandle, UnnamedSemaphoreStartsAtOne) {
    SemaphoreHandle *handle = AtomicCreateSemaphore(nullptr, "test");
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->named);
    EXPECT_EQ(sem_trywait(handle->semaphore), 0);
    EXPECT_NE(sem_trywait(handle->semaphore), 0);
    AtomicFreeSemaphore(handle);
    AtomicFreeSemaphore(nullptr);
}

TEST(SemaphoreHandle, FailureTextNamesContextAndName) {
    // A name with an inner slash is no valid semaphore name.
    const std::string what = WhatOf([] { AtomicCreateSemaphore("bad/name", "Init failed with"); });
    EXPECT_EQ(
        what.rfind("AtomicCreateSemaphore(): ' Init failed with Name: \"bad/name\" 'sem_open() "
                   "failed with\r\n error number= ",
                   0),
        0u)
        << what;
}

} // namespace
} // namespace KELT_HAL
