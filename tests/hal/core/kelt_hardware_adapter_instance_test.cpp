// The hardware object: device listing, index mapping, open keys, unit creation and versions.
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dll_kelt_main_init.h"
#include "hal_device_constructors.h"
#include "helper_process.h"
#include "kelt_models.h"
#include "models_fixture.h"
#include "mutex_slot.h"
#include "zol_device.h"

namespace {

using KELT_HAL::HALDeviceConstructor;
using KELT_HAL::KeltHardwareAdapter;
using kelt_test::ErrorOf;
using keltsim::Entity;

// --- Stand-in units: the factory is tested without any unit's hardware -------------------------

std::atomic<int> g_liveUnits{0};

// Holds the arguments of the most recently constructed unit, so a test can check what the factory
// passed for hardware type and index after CreateHALDevice returns.
struct UnitArguments {
    uint32_t unitIndex;
    uint32_t openKey;
    NUV::eHardwareType hwType;
    uint32_t hwIndex;
};
// Each StandInUnit constructor overwrites this, so it describes only the last unit built.
UnitArguments g_lastArguments;

// Each device type gets its own class, and InitHALDevice is given that Type, so GetDeviceType
// reports the type the factory asked for without any hardware behind it.
template <NUV::eDeviceType Type>
class StandInUnit : public NUV::iHALDevice {
public:
    StandInUnit(uint32_t unitIndex, uint32_t openKey, NUV::eHardwareType hwType, uint32_t hwIndex) {
        InitHALDevice(unitIndex, Type, openKey);
        g_lastArguments = {unitIndex, openKey, hwType, hwIndex};
        // g_liveUnits counts units still alive; tests expect 0 once every created unit has gone
        // through a delete function.
        ++g_liveUnits;
    }
    ~StandInUnit() override { --g_liveUnits; }
};

// Throws after the factory has taken the open mark but before any unit exists, so CreateHALDevice
// must remove the mark itself.
NUV::iHALDevice *ThrowingConstructor(uint32_t, uint32_t, NUV::eHardwareType, uint32_t) {
    throw std::runtime_error("KeltLed::KeltLed(): no LED controller");
}

// While this constructor fails, another thread holds the registry's global mutex longer than the
// registry waits for it (100 ms): the roll-back must still remove the mark.
NUV::iHALDevice *ThrowingUnderContention(uint32_t, uint32_t, NUV::eHardwareType, uint32_t) {
    std::atomic<bool> held{false};
    // The holder sets held only after it owns the global mutex, and the loop below spins until
    // then, so the throw always happens while the mutex is taken. It keeps the mutex for 350 ms,
    // longer than one 100 ms wait, so the roll-back succeeds only if it keeps waiting.
    std::thread holder([&held] {
        KELT_HAL::MutexSlot *global = KELT_HAL::GetKeltMainInit().GlobalMutex();
        KELT_HAL::AtomicGetMutex(global, -1);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        KELT_HAL::AtomicReleaseMutex(global);
    });
    // Detached because this function leaves by throwing long before the holder releases the mutex;
    // the thread releases it on its own.
    holder.detach();
    while (!held)
        std::this_thread::yield();
    throw std::runtime_error("KeltLed::KeltLed(): no LED controller");
}

// saved_ is filled in this order and TearDown restores the constructors by the same index, so both
// loops must walk this array.
constexpr NUV::eDeviceType kStandInTypes[] = {NUV::DT_LED, NUV::DT_DIGITAL_OUTPUT, NUV::DT_SERVICE,
                                              NUV::DT_MULTIPLEXER};

// A KELT5 with a digital I/O module in slot 1, so that digital output 0 is unit 1:
// open key 0x0C000401.
class HardwareObjectTest : public kelt_test::ModelsTest {
protected:
    // Saves the registered constructors before replacing them, so TearDown can put back whatever
    // was there, including nullptr.
    void SetUp() override {
        ModelsTest::SetUp();
        for (NUV::eDeviceType type : kStandInTypes)
            saved_.push_back(KELT_HAL::GetHALDeviceConstructor(type));
        KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_LED, ConstructHALDevice<NUV::DT_LED>);
        KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_DIGITAL_OUTPUT,
                                               ConstructHALDevice<NUV::DT_DIGITAL_OUTPUT>);
        KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_SERVICE,
                                               ConstructHALDevice<NUV::DT_SERVICE>);
        // With no constructor for the multiplexer, creating one must fail even though the board
        // lists that type.
        KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_MULTIPLEXER, nullptr);
        // Reset per test, because a test that fails midway may leave units alive.
        g_liveUnits = 0;

        board_ = boards_.add(Entity::Kelt5).board;
        boards_.set_module(board_, 1, keltsim::IoModule::DigitalIo);
        // Created after the module is set, so the hardware object's tables already see digital
        // output 0 as unit 1.
        kelt5_ = Create(NUV::HWT_KELT5);
    }
    void TearDown() override {
        // The hardware object is released before the constructors are restored and before the base
        // fixture tears down the models it was built on.
        kelt5_.reset();
        for (size_t i = 0; i < saved_.size(); ++i)
            KELT_HAL::RegisterHALDeviceConstructor(kStandInTypes[i], saved_[i]);
        ModelsTest::TearDown();
    }

    // Has the HALDeviceConstructor signature, so one instantiation per type can be registered
    // directly.
    template <NUV::eDeviceType Type>
    static NUV::iHALDevice *ConstructHALDevice(uint32_t unit, uint32_t key, NUV::eHardwareType hw,
                                               uint32_t index) {
        return new StandInUnit<Type>(unit, key, hw, index);
    }

    // Whether key is recorded among the registry's open keys.
    bool Marked(uint32_t key) const {
        // Linear scan of the whole open-key table; order of entries does not matter.
        for (uint32_t k : registry_->openKey)
            if (k == key)
                return true;
        return false;
    }

    KeltHardwareAdapter &adapter() { return Adapter(kelt5_); }

    int board_ = 0;
    Hardware kelt5_{nullptr, nullptr};
    std::vector<HALDeviceConstructor> saved_;
};

constexpr uint32_t kOutputKey = 0x0C000401;
constexpr uint32_t kLedKey = 0x0C000200;

// --- Listing and index mapping ------------------------------------------------------------------

TEST_F(HardwareObjectTest, ListsDeviceTypesInBothForms) {
    // LED, digital in, digital out, service, trigger generator, multiplexer
    EXPECT_EQ(Devices(*kelt5_), "2:1 3:1 4:1 7:1 8:1 9:1");

    NUV::DeviceInfo list[8];
    // Filling with 0xAB makes any entry the call leaves untouched read back as 0xABABABAB.
    std::memset(static_cast<void *>(list), 0xAB, sizeof list);
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetDeviceInfo(nullptr, 8); }),
              "System::GetDeviceInfo(): bad pointer");
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetDeviceInfo(list, 0); }),
              "System::GetDeviceInfo(): wrong buffer size");
    // Six types are listed, so five entries are too few; the check below shows the call fails
    // before writing anything.
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetDeviceInfo(list, 5); }),
              "System::GetDeviceInfo(): buffer too small");
    EXPECT_EQ(list[0].m_Number, 0xABABABABu) << "nothing written when it does not fit";

    // Returns the number written. Entry 2 is the third listed type, digital output, and entry 6
    // lies beyond the six and stays unwritten.
    ASSERT_EQ(kelt5_->GetDeviceInfo(list, 6), 6u);
    EXPECT_EQ(list[2].GetDeviceType(), NUV::DT_DIGITAL_OUTPUT);
    EXPECT_EQ(list[2].GetNumberEntities(), 1u);
    EXPECT_EQ(list[6].m_Number, 0xABABABABu);

    // The one-argument form takes a pointer to a container and checks it separately from the array
    // form.
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetDeviceInfo(nullptr); }),
              "KeltHardwareAdapter::GetDeviceInfo(): Invalid pointer!");
}

TEST_F(HardwareObjectTest, MapsUserIndexesAndFormsOpenKeys) {
    // User index 0 of digital output maps to real unit 1, the digital I/O module in slot 1.
    EXPECT_EQ(adapter().UserToRealIndex(NUV::DT_DIGITAL_OUTPUT, 0), 1u);
    EXPECT_EQ(ErrorOf([&] { adapter().UserToRealIndex(NUV::DT_RS232, 0); }),
              "KeltHardwareAdapter::UserToRealIndex(): Invalid device type");
    EXPECT_EQ(ErrorOf([&] { adapter().UserToRealIndex(NUV::DT_DIGITAL_OUTPUT, 1); }),
              "KeltHardwareAdapter::UserToRealIndex(): Invalid index");

    // Open keys are formed from the real index (1), not the user index.
    EXPECT_EQ(adapter().GetInstanceCounterFlag(NUV::DT_DIGITAL_OUTPUT, 1), kOutputKey);
    // The service device yields key 0, which is why it is never held exclusively.
    EXPECT_EQ(adapter().GetInstanceCounterFlag(NUV::DT_SERVICE, 3), 0u);
    // 255 is the highest index accepted; 256 throws instead of forming a key.
    EXPECT_EQ(ErrorOf([&] { adapter().GetInstanceCounterFlag(NUV::DT_LED, 256); }),
              "KeltHardwareAdapter::GetInstanceCounterFlag(): DeviceIndex is out of range");
    EXPECT_EQ(adapter().GetInstanceCounterFlag(NUV::DT_LED, 255), 0x0C0002FFu);

    // An object that was never initialised has no table yet.
    KELT_HAL::Kelt5Hardware empty(0);
    EXPECT_EQ(ErrorOf([&] { empty.UserToRealIndex(NUV::DT_LED, 0); }),
              "KeltHardwareAdapter::UserToRealIndex(): Invalid Index LUT");
    std::vector<NUV::sDeviceInfo> infos;
    EXPECT_EQ(ErrorOf([&] { empty.GetDeviceInfo(&infos); }),
              "KeltHardwareAdapter::GetDeviceInfo(): Invalid LUT!");
}

// --- Creating and deleting units ----------------------------------------------------------------

TEST_F(HardwareObjectTest, CreatesAMarkedUnitOnceUntilItIsDeleted) {
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_RS232, 0); }),
              "KeltHardwareAdapter::CreateHALDevice(): Invalid device type");
    // An index past the last unit is caught by the index mapping, so its text comes from
    // UserToRealIndex.
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 1); }),
              "KeltHardwareAdapter::UserToRealIndex(): Invalid index");

    NUV::iHALDevice *output = kelt5_->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetDeviceSubType(), 1u);
    EXPECT_EQ(output->GetDeviceType(), NUV::DT_DIGITAL_OUTPUT);
    EXPECT_EQ(output->GetInstanceCounterFlag(), kOutputKey);
    // The unit carries no delete function of its own; deletion goes through the adapter.
    EXPECT_EQ(output->GetDeleteFunction(), nullptr);
    // A new unit starts with one reference, held by the caller.
    EXPECT_EQ(output->m_RefCount, 1);
    EXPECT_EQ(g_lastArguments.hwType, NUV::HWT_KELT5);
    EXPECT_EQ(g_lastArguments.hwIndex, 0u);
    EXPECT_TRUE(Marked(kOutputKey));

    // A second create of the same unit fails in the mark step, while the first unit stays open.
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 0); }),
              "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by this "
              "process.");
    EXPECT_TRUE(kelt5_->IsOpen(NUV::DT_DIGITAL_OUTPUT, 0));

    // Units outlive the hardware object that made them.
    const auto deleteUnit = kelt5_->GetDeleteHALDeviceFunction();
    kelt5_.reset();
    deleteUnit(output);
    EXPECT_EQ(g_liveUnits, 0);
    // Deleting the unit also removes its open mark, which lets the next create of the same unit
    // succeed.
    EXPECT_FALSE(Marked(kOutputKey));

    kelt5_ = Create(NUV::HWT_KELT5);
    NUV::iHALDevice *again = kelt5_->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 0);
    KeltHardwareAdapter::DeleteHALDevice(again);

    EXPECT_EQ(ErrorOf([] { KeltHardwareAdapter::DeleteHALDevice(nullptr); }),
              "KeltHardware::DeleteHALDevice(): Invalid object");
    EXPECT_EQ(ErrorOf([] { KeltHardwareAdapter::DeleteInstance(nullptr); }),
              "KeltHardwareAdapter::DeleteInstance(): Invalid pointer");
}

TEST_F(HardwareObjectTest, ServiceDeviceIsNeverHeldExclusively) {
    NUV::iHALDevice *first = kelt5_->CreateHALDevice(NUV::DT_SERVICE, 0);
    // Creating the service device twice succeeds because it takes no mark.
    NUV::iHALDevice *second = kelt5_->CreateHALDevice(NUV::DT_SERVICE, 0);
    EXPECT_EQ(first->GetInstanceCounterFlag(), 0u);
    // IsOpen refuses the service type instead of answering false.
    EXPECT_EQ(ErrorOf([&] { kelt5_->IsOpen(NUV::DT_SERVICE, 0); }),
              "KeltHardwareAdapter::IsOpen(): invalid device type");
    KeltHardwareAdapter::DeleteHALDevice(first);
    KeltHardwareAdapter::DeleteHALDevice(second);
    EXPECT_EQ(g_liveUnits, 0);
}

TEST_F(HardwareObjectTest, TypeWithoutAUnitClassIsRefusedWithoutAMark) {
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_MULTIPLEXER, 0); }),
              "KeltHardwareAdapter::CreateHALDevice(): Invalid device type");
    // Refused before any mark is taken, so nothing must be rolled back.
    EXPECT_FALSE(Marked(0x0C000900));
}

TEST_F(HardwareObjectTest, FailedConstructionLeavesNoMark) {
    KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_LED, ThrowingConstructor);
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_LED, 0); }),
              "KeltLed::KeltLed(): no LED controller");
    // The failed constructor's own text reaches the caller unchanged, and its mark is gone.
    EXPECT_FALSE(Marked(kLedKey));

    KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_LED, ThrowingUnderContention);
    EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_LED, 0); }),
              "KeltLed::KeltLed(): no LED controller");
    EXPECT_FALSE(Marked(kLedKey)) << "the roll-back waited for the busy registry";

    // Restoring the working constructor proves the LED can still be created after both failures.
    KELT_HAL::RegisterHALDeviceConstructor(NUV::DT_LED, ConstructHALDevice<NUV::DT_LED>);
    NUV::iHALDevice *led = kelt5_->CreateHALDevice(NUV::DT_LED, 0);
    KeltHardwareAdapter::DeleteHALDevice(led);
}

// --- Open test ----------------------------------------------------------------------------------

TEST_F(HardwareObjectTest, IsOpenProbesWithoutMarking) {
    uint32_t before[KELT_HAL::kOpenKeyCount];
    // A bytewise snapshot of every open key, so any mark IsOpen took or left behind shows up in
    // the comparison.
    std::memcpy(before, registry_->openKey, sizeof before);
    EXPECT_FALSE(kelt5_->IsOpen(NUV::DT_LED, 0));
    EXPECT_EQ(std::memcmp(before, registry_->openKey, sizeof before), 0) << "no mark was taken";

    NUV::iHALDevice *led = kelt5_->CreateHALDevice(NUV::DT_LED, 0);
    // The unit was created with index 0, and -1 finds it too.
    EXPECT_TRUE(kelt5_->IsOpen(NUV::DT_LED, -1)) << "a negative index counts as 0";
    KeltHardwareAdapter::DeleteHALDevice(led);
    EXPECT_FALSE(kelt5_->IsOpen(NUV::DT_LED, 0));
    EXPECT_EQ(ErrorOf([&] { kelt5_->IsOpen(NUV::DT_LED, 1); }),
              "KeltHardwareAdapter::UserToRealIndex(): Invalid index");
}

// A registry that cannot be asked is a failure, not an open device.
TEST_F(HardwareObjectTest, IsOpenReportsABusyRegistryAsAFailure) {
    std::atomic<bool> held{false}, done{false};
    // Holds the global mutex until done is set, polling every 5 ms, so IsOpen meets a registry it
    // cannot lock.
    std::thread holder([&] {
        KELT_HAL::MutexSlot *global = KELT_HAL::GetKeltMainInit().GlobalMutex();
        KELT_HAL::AtomicGetMutex(global, -1);
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KELT_HAL::AtomicReleaseMutex(global);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(ErrorOf([&] { kelt5_->IsOpen(NUV::DT_LED, 0); }),
              "AtomicGetMutex: pthread_mutex_lock failed with with (110)");
    // Once the holder has released the mutex and been joined, the same query answers normally.
    done = true;
    holder.join();
    EXPECT_FALSE(kelt5_->IsOpen(NUV::DT_LED, 0));
}

TEST_F(HardwareObjectTest, UnitHeldByAnotherProcessIsOpenUntilThatProcessEnds) {
    {
        // The helper writes its open line and then ready once its mark is in place; reading both
        // first ensures the checks below run while the other process holds the LED.
        kelt_test::HelperProcess holder("hal_device_holder", {"12", "0", "2", "0"});
        ASSERT_EQ(holder.ReadLine(), "open 0x0C000200");
        ASSERT_EQ(holder.ReadLine(), "ready");
        EXPECT_TRUE(kelt5_->IsOpen(NUV::DT_LED, 0));
        EXPECT_EQ(ErrorOf([&] { kelt5_->CreateHALDevice(NUV::DT_LED, 0); }),
                  "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by "
                  "another process.");
        // The other process holds only the LED; the digital output stays free.
        EXPECT_FALSE(kelt5_->IsOpen(NUV::DT_DIGITAL_OUTPUT, 0)) << "other units are not held";
    } // killed: the kernel drops its record locks
    EXPECT_FALSE(kelt5_->IsOpen(NUV::DT_LED, 0));
    NUV::iHALDevice *led = kelt5_->CreateHALDevice(NUV::DT_LED, 0);
    KeltHardwareAdapter::DeleteHALDevice(led);
}

// --- Versions -----------------------------------------------------------------------------------

TEST_F(HardwareObjectTest, VersionStringNeedsRoomForItsTerminatingZero) {
    // The 'x' fill has no terminating zero, so the text read below ends only where
    // GetVersionString wrote one.
    std::vector<char> buffer(4096, 'x');
    kelt5_->GetVersionString(*buffer.data(), buffer.size());
    const std::string text(buffer.data());
    // rfind with position 0 succeeds only at position 0, so this checks that the text starts with
    // the HAL and driver sections.
    EXPECT_EQ(text.rfind("\n<-- HAL -->\nVersion Number (major.minor.patchlevel.buildnumber):\n"
                         "    1071200\n    1.7.12.0\nCompile Date:\n    0\n"
                         "    Jun 23 2025 - 12:15:22\nSpecial Feature ID:\n    0x0\n"
                         "\n<-- Driver -->\nVersion Number (major.minor.patchlevel.buildnumber):\n"
                         "    1020200\n    1.2.2.0\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n<-- FPGA -->\nVersion Number (major.minor.patchlevel.buildnumber):\n"
                        "    1000045\n    1.0.0.45\n"),
              std::string::npos)
        << text;

    // A buffer exactly as long as the text, with no room for the zero, is refused. One more byte
    // fits and gives back the same text.
    std::vector<char> exact(text.size(), 'x');
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetVersionString(*exact.data(), exact.size()); }),
              "KeltHardwareAdapter::GetVersionString(): String buffer is too small");
    std::vector<char> fits(text.size() + 1, 'x');
    kelt5_->GetVersionString(*fits.data(), fits.size());
    EXPECT_EQ(std::string(fits.data()), text);
}

TEST_F(HardwareObjectTest, FirmwareVersionIsTheFpgasAtIndexZeroOnly) {
    // Prefilled with 9s, so the checks below show which fields GetFirmwareVersion wrote.
    NUV::NUVSystem::Version4Parts version = {9, 9, 9, 9};
    EXPECT_EQ(ErrorOf([&] { kelt5_->GetFirmwareVersion(version, 1); }),
              "KeltHardwareAdapter::GetFirmwareVersion(): only firmware index 0 is available");
    SetFpga(board_, 1020304);
    kelt5_->GetFirmwareVersion(version, 0);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 2);
    EXPECT_EQ(version.patchlevel, 3);
    EXPECT_EQ(version.buildnumber, 4);
}

// The control device is opened on the parent's file under the parent's "CtrlTarget" mutex.
TEST_F(HardwareObjectTest, SubHardwareControlDeviceIsTheParentsFpga) {
    boards_.attach_poe(board_);
    Hardware poe = Create(NUV::HWT_KELT5_POETOE);
    // The PoE hardware's control device is a handle of the parent KELT5 on the parent board's
    // device file.
    KELT_HAL::ZolDevice *control = Adapter(poe).GetControlDevice();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetHardwareTypeOfHandle(), NUV::HWT_KELT5);
    EXPECT_EQ(control->GetDeviceFile(), sim_.device_file(board_));
    // At least one user of the parent's CtrlTarget mutex shows that the control device took it.
    EXPECT_GE(MutexUseCount("CtrlTarget", 0, NUV::HWT_KELT5, 0), 1u);
}

} // namespace
