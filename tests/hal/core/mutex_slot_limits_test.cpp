// Tests of the limits of the named mutex slots. Filling every slot of the registry cannot be
// undone (a named slot keeps its name), so this binary holds only this test.
#include "mutex_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dll_kelt_main_init.h"
#include "registry_layout.h"

namespace KELT_HAL {
namespace {

// The raw creation expects its caller to hold the global mutex.
std::string CreateRaw(const std::string &name, MutexSlot **slot) {
    MutexSlot *global = GetKeltMainInit().GlobalMutex();
    AtomicGetMutex(global, 1000);
    std::string what = "no error";
    try {
        AtomicCreateMutex(name.c_str(), slot);
    } catch (const std::runtime_error &e) {
        what = e.what();
    }
    AtomicReleaseMutex(global);
    return what;
}

unsigned FreeSlots() {
    unsigned free = 0;
    for (const MutexSlot &slot : GetKeltMainInit().Registry()->mutexSlots)
        free += slot.name[0] == '\0' ? 1 : 0;
    return free;
}

TEST(MutexSlotLimits, NameLengthAndSlotCount) {
    ASSERT_TRUE(GetKeltMainInit().initialised) << GetKeltMainInit().initText;
    MutexSlot *slot = nullptr;
    EXPECT_EQ(CreateRaw(std::string(255, 'n'), &slot), "AtomicCreateMutex: Name is to long!");
    EXPECT_EQ(CreateRaw(std::string(254, 'n'), &slot), "no error");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::string(slot->name), std::string(254, 'n'));

    const unsigned free = FreeSlots();
    ASSERT_GT(free, 0u);
    for (unsigned i = 0; i < free; ++i)
        ASSERT_EQ(CreateRaw("fill" + std::to_string(i), &slot), "no error");
    EXPECT_EQ(FreeSlots(), 0u);
    EXPECT_EQ(CreateRaw("one too many", &slot), "AtomicCreateMutex: no free Mutex found!");
    // An existing name is still found with every slot taken.
    EXPECT_EQ(CreateRaw("fill0", &slot), "no error");
    EXPECT_EQ(slot->useCount, 2u);
}

} // namespace
} // namespace KELT_HAL
