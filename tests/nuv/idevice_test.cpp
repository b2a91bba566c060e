// Tests of NUV::iDevice: opening by global index, shared units, assignment and closing.
#include "NUV_Interface.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_hardware.h"
#include "fake_units.h"

namespace {

using NUV::NUVSystem;
using nuvtest::EntityScript;
using nuvtest::FakeDigitalOutput;
using nuvtest::LastError;
using nuvtest::world;

// Runs during static initialisation of the test binary, so the six fake models are in the hardware
// registry before any test opens a device. SetUp asserts on the result.
const bool kFakeModelsRegistered = nuvtest::RegisterFakeModels();

// The units this test made, alive or not, in creation order.
std::vector<FakeDigitalOutput *> &made() {
    // Pointers stay in the list after their unit is deleted. A test may compare them by address
    // but may read only through the ones still alive; SetUp clears the list for each test.
    static std::vector<FakeDigitalOutput *> units;
    return units;
}

// The unit maker the fake hardware calls from CreateHALDevice. Whatever device type is asked for,
// it makes a digital output tagged with the unit index, hardware type and hardware index it was
// given.
NUV::iHALDevice *MakeDigitalOutput(NUV::eDeviceType, uint32_t index, NUV::eHardwareType type,
                                   uint32_t hwIndex) {
    auto *unit = new FakeDigitalOutput(index, type, hwIndex);
    made().push_back(unit);
    return unit;
}

// Matches by address only, so a unit made at the address of a deleted one would read as deleted.
// The factory-copy test clears the deletion list each round for that reason.
bool Deleted(const void *unit) {
    for (const void *gone : world().unitsDeleted)
        if (gone == unit)
            return true;
    return false;
}

class IDeviceTest : public nuvtest::FakeHardwareTest {
protected:
    // The base SetUp must run first because it replaces the whole World, which would also drop a
    // unit maker installed before it.
    void SetUp() override {
        FakeHardwareTest::SetUp();
        ASSERT_TRUE(kFakeModelsRegistered);
        made().clear();
        world().makeUnit = &MakeDigitalOutput;
    }

    // One entity with n digital outputs.
    int AddOutputs(NUV::eHardwareType type, unsigned n) {
        // Each entity lists one LED ahead of its outputs. The expected global indexes show that
        // the LED row adds nothing to the output count.
        EntityScript script;
        script.devices = {{NUV::DT_LED, 1}, {NUV::DT_DIGITAL_OUTPUT, n}};
        return AddEntity(type, script);
    }

    // Opens a self-opened digital output with a global index; its unit is made().back().
    void OpenOutput(NUV::DigitalOutput &output, unsigned index) {
        // An ASSERT here returns only from this helper, so the caller goes on after a failed open;
        // made().back() then holds whatever unit was made last.
        ASSERT_TRUE(output.Open(index)) << LastError();
    }

    // Puts a ';' after each recorded call: {"Set 3", "SetBit 1 1"} gives "Set 3;SetBit 1 1;".
    static std::string Calls(const FakeDigitalOutput *unit) {
        std::string text;
        for (const std::string &call : unit->calls)
            text += call + ";";
        return text;
    }
};

TEST_F(IDeviceTest, GlobalIndexesCountEntitiesInListingOrder) {
    // Base board: VELDAN (type 16) before TQXM2 (type 20); then internal PCI, Camera Link,
    // network (no outputs there) and USB.
    AddOutputs(NUV::HWT_WKRT3, 1);
    // Boards are added in a different order from the expected listing, so the indexes below follow
    // the listing and not the order in which boards were added.
    AddOutputs(NUV::HWT_TQXM, 1);
    AddOutputs(NUV::HWT_OZ, 3);
    AddOutputs(NUV::HWT_TQXM2, 1);
    AddOutputs(NUV::HWT_VELDAN, 2);
    // A network entity with only an LED is listed but adds no output index, so the USB entity's
    // output comes right after the Camera Link one.
    EntityScript ledOnly;
    ledOnly.devices = {{NUV::DT_LED, 1}};
    AddEntity(NUV::HWT_TORIAN, ledOnly);

    // Counting through: VELDAN's two outputs take 0 and 1, TQXM2 takes 2, OZ takes 3 to 5, TQXM
    // takes 6 and WKRT3 takes 7. Global 4 is not checked on its own.
    const struct {
        unsigned global;
        NUV::eHardwareType type;
        uint32_t userIndex;
    } rows[] = {
        {0, NUV::HWT_VELDAN, 0}, {1, NUV::HWT_VELDAN, 1}, {2, NUV::HWT_TQXM2, 0},
        {3, NUV::HWT_OZ, 0},     {5, NUV::HWT_OZ, 2},     {6, NUV::HWT_TQXM, 0},
        {7, NUV::HWT_WKRT3, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.global);
        NUV::DigitalOutput output;
        OpenOutput(output, row.global);
        ASSERT_FALSE(made().empty());
        EXPECT_EQ(made().back()->hwType, row.type);
        // The unit index is the index inside its own entity, so OZ's third output, global 5, has
        // user index 2.
        EXPECT_EQ(made().back()->GetDeviceSubType(), row.userIndex);
        // The temporary system objects are gone; the unit is the facade's alone.
        EXPECT_EQ(world().hardwareLive, 0);
    }

    NUV::DigitalOutput beyond;
    // Eight outputs in all take indexes 0 to 7, so 8 is the first index past the end.
    EXPECT_FALSE(beyond.Open(8));
    EXPECT_EQ(LastError(), "iDevice::Open(): Requested device not found");
    // No entity lists these types.
    NUV::Pavex pavex;
    EXPECT_FALSE(pavex.Open(0));
    EXPECT_EQ(LastError(), "iDevice::Open(): Requested device not found");
    NUV::Brenik brenik;
    EXPECT_FALSE(brenik.Open(0));
    EXPECT_EQ(LastError(), "iDevice::Open(): Requested device not found");
    // Failed opens also leave no hardware object alive.
    EXPECT_EQ(world().hardwareLive, 0);
}

TEST_F(IDeviceTest, OpenFailuresLeaveTheObjectClosed) {
    const int board = AddOutputs(NUV::HWT_VELDAN, 1);

    // Each row scripts one way for the open to fail and the last-error text it must leave; the
    // hardware's own message passes through unchanged.
    const struct {
        const char *name;
        std::function<void(EntityScript &)> arrange;
        const char *text;
    } rows[] = {
        {"hardware refuses",
         [](EntityScript &s) {
             s.createError = "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                             "opened by this process.";
         },
         "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by this "
         "process."},
        {"no unit", [](EntityScript &s) { s.createReturnsNull = true; },
         "iDevice::Open(): Can't create Hal object!"},
        {"listing fails", [](EntityScript &s) { s.deviceInfoError = "fake: listing failed"; },
         "fake: listing failed"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EntityScript &script = Script(board);
        // All three failure switches are cleared first, so each row sees only its own failure and
        // not the one left by the row before.
        script.createError.clear();
        script.createReturnsNull = false;
        script.deviceInfoError.clear();
        row.arrange(script);
        NUV::DigitalOutput output;
        EXPECT_FALSE(output.Open(0));
        EXPECT_EQ(LastError(), row.text);
        // Seeded with true so the check shows that isOpen wrote false, not that the variable was
        // left alone.
        bool open = true;
        EXPECT_TRUE(output.isOpen(open));
        EXPECT_FALSE(open);
        EXPECT_EQ(world().hardwareLive, 0);
    }

    // Clears the failure the last row left, so this open succeeds and the second Open on the same
    // object is the one refused.
    Script(board).deviceInfoError.clear();
    NUV::DigitalOutput output;
    OpenOutput(output, 0);
    EXPECT_FALSE(output.Open(0));
    EXPECT_EQ(LastError(), "iDevice::Open(): Device object is already open");
}

TEST_F(IDeviceTest, CopiesShareTheUnitUntilTheLastHolderLetsGo) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUV::DigitalOutput first;
    OpenOutput(first, 0);
    FakeDigitalOutput *unit = made().back();
    EXPECT_EQ(unit->m_RefCount, 1);

    NUV::DigitalOutput assigned;
    {
        NUV::DigitalOutput copy(first);
        assigned = first;
        // The copy constructor and the assignment each add one reference to the unit the first
        // object opened: 1 + 2 = 3.
        EXPECT_EQ(unit->m_RefCount, 3);

        // Closing one holder of three drops the count to 2 and leaves the unit alive and usable
        // through the others.
        EXPECT_TRUE(first.Close());
        EXPECT_FALSE(Deleted(unit));
        EXPECT_TRUE(copy.Set(0x3)) << LastError();
        EXPECT_EQ(unit->m_RefCount, 2);
    } // the copy's destructor lets go
    EXPECT_EQ(unit->m_RefCount, 1);
    EXPECT_FALSE(Deleted(unit));
    EXPECT_TRUE(assigned.SetBit(1, true)) << LastError();
    EXPECT_EQ(Calls(unit), "Set 3;SetBit 1 1;");

    // The last holder's Close drops the count to zero and frees the unit. A second Close of the
    // same object fails, as it holds no unit any more.
    EXPECT_TRUE(assigned.Close());
    EXPECT_TRUE(Deleted(unit));
    EXPECT_FALSE(assigned.Close());
    EXPECT_EQ(LastError(), "iDevice::Close(): Device object is not open");
    // The device can be opened again, as a new unit.
    const size_t units = made().size();
    // The object closed earlier opens again and gets a fresh unit, shown by made() growing by one.
    OpenOutput(first, 0);
    EXPECT_EQ(made().size(), units + 1);
}

TEST_F(IDeviceTest, DestroyingTheLastSelfOpenedHolderFreesTheUnit) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    FakeDigitalOutput *unit = nullptr;
    {
        NUV::DigitalOutput output;
        OpenOutput(output, 0);
        unit = made().back();
    }
    // The destructor of a self-opened holder with the last reference frees the unit without a
    // Close.
    EXPECT_TRUE(Deleted(unit));
}

// The hardware library's delete function reports a failed unmark after the unit is gone: the
// object must not keep pointing at it.
TEST_F(IDeviceTest, CloseLetsGoOfTheUnitEvenWhenFreeingItReportsAFailure) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUV::DigitalOutput output;
    OpenOutput(output, 0);
    FakeDigitalOutput *unit = made().back();
    // From here on, DeleteFakeUnit deletes and records the unit and then throws this text.
    world().deleteError = "TryToUnMarkDeviceAsOpenAtomic(): failed";

    // Close returns false with the thrown text as the last error. Yet the unit is already deleted
    // and the object reads closed.
    EXPECT_FALSE(output.Close());
    EXPECT_EQ(LastError(), "TryToUnMarkDeviceAsOpenAtomic(): failed");
    EXPECT_TRUE(Deleted(unit));
    bool open = true;
    EXPECT_TRUE(output.isOpen(open));
    EXPECT_FALSE(open);
    EXPECT_FALSE(output.Set(1));
    EXPECT_EQ(LastError(), "DigitalOutput: Device object is not open");
    // A single entry shows the failed close did not free the unit a second time.
    EXPECT_EQ(world().unitsDeleted.size(), 1u);
}

TEST_F(IDeviceTest, AssignmentClosesTheOwnUnitFirstAndSelfAssignmentChangesNothing) {
    AddOutputs(NUV::HWT_VELDAN, 2);
    NUV::DigitalOutput a;
    NUV::DigitalOutput b;
    OpenOutput(a, 0);
    FakeDigitalOutput *unitA = made().back();
    OpenOutput(b, 1);
    FakeDigitalOutput *unitB = made().back();

    // Assigning the object to itself through a reference must leave its count at 1 and its unit
    // alive.
    NUV::DigitalOutput &alias = a;
    a = alias;
    EXPECT_EQ(unitA->m_RefCount, 1);
    EXPECT_FALSE(Deleted(unitA));

    // Assigning b over a frees a's unit, whose only reference a held, and gives b's unit a second
    // holder.
    a = b;
    EXPECT_TRUE(Deleted(unitA));
    EXPECT_EQ(unitB->m_RefCount, 2);
    EXPECT_TRUE(a.Reset()) << LastError();
    EXPECT_EQ(Calls(unitB), "Reset;");
}

TEST_F(IDeviceTest, FactoryAndSelfOpenedObjectsRefuseEachOthersClose) {
    AddOutputs(NUV::HWT_VELDAN, 2);
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();

    NUV::DigitalOutput selfOpened;
    OpenOutput(selfOpened, 0);
    FakeDigitalOutput *own = made().back();
    // CloseDevice refuses an object opened by Open(), and the refusal leaves its unit alive and
    // working.
    EXPECT_FALSE(system->CloseDevice(&selfOpened));
    EXPECT_EQ(LastError(),
              "iDevice::CloseDevice(): Device object was opened using iDevice::Open()");
    EXPECT_FALSE(Deleted(own));
    EXPECT_TRUE(selfOpened.Set(1)) << LastError();

    NUV::DigitalOutput *factory = nullptr;
    // Global index 1 is the second output of the single VELDAN entity.
    ASSERT_TRUE(system->OpenDevice(1, factory)) << LastError();
    FakeDigitalOutput *owned = made().back();
    // In turn, Close() refuses the factory-made object; only CloseDevice lets it go.
    EXPECT_FALSE(factory->Close());
    EXPECT_EQ(LastError(), "iDevice::Close(): Device object was opened using the NUVSytem factory");
    {
        // A copy shares the factory's unit, changes no count and cannot be closed.
        NUV::DigitalOutput copy(*factory);
        // The count stays 1 while the copy holds the unit, so the copy's destructor must not free
        // it; the Deleted check after the block confirms this.
        EXPECT_EQ(owned->m_RefCount, 1);
        EXPECT_FALSE(copy.Close());
        EXPECT_TRUE(copy.Set(2)) << LastError();
    }
    EXPECT_FALSE(Deleted(owned));
    EXPECT_TRUE(factory->Set(4)) << LastError();
    // The copy's call and the factory object's call both reached the same unit, in that order.
    EXPECT_EQ(Calls(owned), "Set 2;Set 4;");
    EXPECT_TRUE(system->CloseDevice(factory));
    EXPECT_TRUE(Deleted(owned));
    NUVSystem::DeleteInstance(system);
}

// Copies of a factory-made object (copy-constructed, assigned, copied from a copy) share its
// unit uncounted; CloseDevice through any one of them frees the unit once, and every holder then
// reads closed instead of reaching the freed unit.
TEST_F(IDeviceTest, FactoryCopiesReadClosedOnceAnyHolderClosedTheUnit) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    // Counts how often one address was freed; each round expects exactly 1.
    auto timesDeleted = [](const void *unit) {
        return std::count(world().unitsDeleted.begin(), world().unitsDeleted.end(), unit);
    };
    auto expectClosed = [](NUV::DigitalOutput &device) {
        bool open = true;
        EXPECT_TRUE(device.isOpen(open));
        EXPECT_FALSE(open);
        EXPECT_FALSE(device.Set(1));
        EXPECT_EQ(LastError(), "DigitalOutput: Device object is not open");
    };

    const char *const closers[] = {"factory object", "copy", "copy of a copy", "assigned copy"};
    // Each round closes the unit through a different one of the four holders and then checks the
    // other three.
    for (size_t which = 0; which < 4; ++which) {
        SCOPED_TRACE(closers[which]);
        world().unitsDeleted.clear(); // a new unit may take the address of the last one
        NUV::DigitalOutput *factory = nullptr;
        ASSERT_TRUE(system->OpenDevice(0, factory)) << LastError();
        const FakeDigitalOutput *unit = made().back();
        NUV::DigitalOutput copy(*factory);
        auto copyOfCopy = std::make_unique<NUV::DigitalOutput>(copy);
        NUV::DigitalOutput assigned;
        assigned = *factory;
        EXPECT_TRUE(assigned.Set(2)) << LastError();

        std::vector<NUV::DigitalOutput *> holders = {&copy, copyOfCopy.get(), &assigned};
        // Round 0 closes through the factory object itself; rounds 1 to 3 close through the copy,
        // the copy of a copy and the assigned copy in turn.
        NUV::DigitalOutput *const closing = which == 0 ? factory : holders[which - 1];
        ASSERT_TRUE(system->CloseDevice(closing)) << LastError();
        EXPECT_EQ(timesDeleted(unit), 1);
        // When the factory object did the closing, CloseDevice deleted it, so it joins the holders
        // to check only while it is still alive.
        if (closing != factory)
            holders.push_back(factory);
        for (NUV::DigitalOutput *holder : holders) {
            if (holder == closing)
                continue;
            expectClosed(*holder);
            // Closing it again frees nothing a second time.
            if (holder != factory) {
                EXPECT_FALSE(system->CloseDevice(holder));
                EXPECT_EQ(LastError(), "iDevice::CloseDevice(): Device object is not open");
            }
        }
        if (closing != factory) {
            expectClosed(*closing); // a copy stays its owner's, closed
            // The object OpenDevice made is deleted by its CloseDevice all the same.
            EXPECT_TRUE(system->CloseDevice(factory)) << LastError();
        }
        // Still one free after every holder was checked and the factory object deleted.
        EXPECT_EQ(timesDeleted(unit), 1);
        // The device opens again.
        NUV::DigitalOutput again;
        // A fresh open succeeds, so the closed unit no longer holds the device. This object leaves
        // scope and frees its unit before the next round.
        OpenOutput(again, 0);
    }
    NUVSystem::DeleteInstance(system);
}

// A factory-made object closed through a copy, and such a copy, stay factory-owned: a unit
// Open() gave them could never be let go (Close() refuses them, their destructor leaves the unit
// alone), and the device would stay held until the process ends.
TEST_F(IDeviceTest, AFactoryObjectOrCopyClosedByCloseDeviceDoesNotOpenAgain) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    NUV::DigitalOutput *factory = nullptr;
    ASSERT_TRUE(system->OpenDevice(0, factory)) << LastError();
    NUV::DigitalOutput copy(*factory);
    // The unit is let go through the copy, leaving the copy and the factory object both closed but
    // still factory-owned.
    ASSERT_TRUE(system->CloseDevice(&copy)) << LastError();

    for (NUV::DigitalOutput *closed : {&copy, factory}) {
        const size_t units = made().size();
        EXPECT_FALSE(closed->Open(0));
        EXPECT_EQ(LastError(),
                  "iDevice::Open(): Device object was opened using the NUVSystem factory");
        // made() keeps its size, so the refused Open stopped before asking the hardware for a
        // unit.
        EXPECT_EQ(made().size(), units) << "a unit was made that nothing lets go of";
        bool open = true;
        EXPECT_TRUE(closed->isOpen(open));
        EXPECT_FALSE(open);
    }
    // CloseDevice still deletes the closed factory object, after which a plain open of the device
    // succeeds.
    EXPECT_TRUE(system->CloseDevice(factory)) << LastError();
    NUV::DigitalOutput again;
    OpenOutput(again, 0);
    NUVSystem::DeleteInstance(system);
}

// A copy's owner may let it go on one thread while another thread closes the device through
// the object OpenDevice made: the copy's destructor must not read the unit field that the close
// clears (the thread sanitizer reports such a read as a race).
TEST_F(IDeviceTest, AFactoryCopyGoesOnOneThreadWhileAnotherClosesTheUnit) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    // Fifty rounds give the two threads many chances to overlap; each round joins the thread
    // before the next OpenDevice.
    for (int round = 0; round < 50; ++round) {
        NUV::DigitalOutput *factory = nullptr;
        ASSERT_TRUE(system->OpenDevice(0, factory)) << LastError();
        auto copy = std::make_unique<NUV::DigitalOutput>(*factory);
        // The copy is destroyed on the other thread while this thread closes the unit through the
        // factory object.
        std::thread owner([&copy] { copy.reset(); });
        EXPECT_TRUE(system->CloseDevice(factory)) << LastError();
        owner.join();
    }
    NUVSystem::DeleteInstance(system);
}

TEST_F(IDeviceTest, AssignmentOntoAFactoryObjectIsRefusedSoItsUnitStaysReachable) {
    AddOutputs(NUV::HWT_VELDAN, 2);
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    NUV::DigitalOutput *factory = nullptr;
    ASSERT_TRUE(system->OpenDevice(0, factory)) << LastError();
    FakeDigitalOutput *owned = made().back();
    NUV::DigitalOutput other;
    OpenOutput(other, 1);
    FakeDigitalOutput *otherUnit = made().back();

    *factory = other;
    // The refused assignment shows only in the last error. other's count stays 1, and the factory
    // object still reaches its own unit.
    EXPECT_EQ(LastError(),
              "iDevice::operator=(): Device object was opened using the NUVSystem factory");
    EXPECT_EQ(otherUnit->m_RefCount, 1);
    EXPECT_TRUE(factory->Set(7)) << LastError();
    EXPECT_EQ(Calls(owned), "Set 7;");

    // Closing the factory object frees only its own unit; the other object's unit, never shared,
    // stays alive.
    EXPECT_TRUE(system->CloseDevice(factory));
    EXPECT_TRUE(Deleted(owned));
    EXPECT_FALSE(Deleted(otherUnit));
    NUVSystem::DeleteInstance(system);
}

TEST_F(IDeviceTest, AssignmentAcrossDeviceClassesIsRefused) {
    AddOutputs(NUV::HWT_VELDAN, 1);
    NUV::DigitalOutput output;
    OpenOutput(output, 0);
    FakeDigitalOutput *unit = made().back();

    NUV::Led led;
    // Assigning through the iDevice reference reaches iDevice::operator=, which refuses at run
    // time because the two objects' device types differ.
    NUV::iDevice &asDevice = led;
    asDevice = output;
    EXPECT_EQ(LastError(), "iDevice::operator=(): Device objects are of different device types");
    bool open = true;
    led.isOpen(open);
    EXPECT_FALSE(open);
    // The refused assignment leaves the Led closed and adds no reference to the output's unit.
    EXPECT_EQ(unit->m_RefCount, 1);
}

// Every class reports its own not-open text; Close and isOpen of a closed object.
TEST(DeviceClasses, ClosedObjectsReportTheirClassAndType) {
    // Each row pairs a call on a temporary closed object, which must fail with its class's own
    // text, with a separate closed instance for GetType, isOpen and Close. The test uses no
    // fixture, so no boards are added and the one-test-per-process skip does not apply.
    const struct {
        const char *text;
        NUV::eDeviceType type;
        std::function<bool()> operation;
        std::shared_ptr<NUV::iDevice> device;
    } rows[] = {
        {"Strobe: Device object is not open", NUV::DT_STROBE,
         [] {
             // The value is never read; only the result and the last error are checked.
             int v;
             return NUV::Strobe().GetCurrent(v);
         },
         std::make_shared<NUV::Strobe>()},
        {"Led: Device object is not open", NUV::DT_LED, [] { return NUV::Led().Reset(); },
         std::make_shared<NUV::Led>()},
        {"DigitalInput: Device object is not open", NUV::DT_DIGITAL_INPUT,
         [] {
             unsigned v;
             return NUV::DigitalInput().Get(v);
         },
         std::make_shared<NUV::DigitalInput>()},
        {"DigitalOutput: Device object is not open", NUV::DT_DIGITAL_OUTPUT,
         [] { return NUV::DigitalOutput().Set(1); }, std::make_shared<NUV::DigitalOutput>()},
        {"Rs422: Device object is not open", NUV::DT_RS422, [] { return NUV::Rs422().Set(1); },
         std::make_shared<NUV::Rs422>()},
        {"CameraTrigger: Device object is not open", NUV::DT_CAMERA_TRIGGER,
         [] { return NUV::CameraTrigger().Reset(); }, std::make_shared<NUV::CameraTrigger>()},
        {"Service: Device object is not open", NUV::DT_SERVICE,
         [] { return NUV::Service().WatchdogService(); }, std::make_shared<NUV::Service>()},
        {"TriggerGenerator: Device object is not open", NUV::DT_TRIGGER_GENERATOR,
         [] { return NUV::TriggerGenerator().ConfigureSet("x"); },
         std::make_shared<NUV::TriggerGenerator>()},
        {"Multiplexer: Device object is not open", NUV::DT_MULTIPLEXER,
         [] { return NUV::Multiplexer().AbortWaitingForEvent(); },
         std::make_shared<NUV::Multiplexer>()},
        {"IOScheduler: Device object is not open", NUV::DT_IOSCHEDULER,
         [] { return NUV::IOScheduler().Start(); }, std::make_shared<NUV::IOScheduler>()},
        {"CameraLinkIn: Device object is not open", NUV::DT_CAMERALINK_INPUT,
         [] { return NUV::CameraLinkIn().AbortBufferUsage(0); },
         std::make_shared<NUV::CameraLinkIn>()},
        {"TriggerOverEthernet: Device object is not open", NUV::DT_TRIGGER_OVER_ETHERNET,
         [] { return NUV::TriggerOverEthernet().Reset(); },
         std::make_shared<NUV::TriggerOverEthernet>()},
        {"PowerOverEthernet: Device object is not open", NUV::DT_POWER_OVER_ETHERNET,
         [] {
             unsigned v;
             return NUV::PowerOverEthernet().GetNumberOfPorts(v);
         },
         std::make_shared<NUV::PowerOverEthernet>()},
        {"Rs232: Device object is not open", NUV::DT_RS232,
         [] { return NUV::Rs232().ConfigureBaudRate(9600); }, std::make_shared<NUV::Rs232>()},
        {"LCD: Device object is not open", NUV::DT_LCD, [] { return NUV::LCD().ClearDisplay(); },
         std::make_shared<NUV::LCD>()},
        {"Pavex: Device object is not open", NUV::DT_TQX,
         [] { return NUV::Pavex().Sensor_SetReset(true); }, std::make_shared<NUV::Pavex>()},
        {"Brenik: Device object is not open", NUV::DT_WKX,
         [] {
             int v;
             return NUV::Brenik().PRU_GetStrobeMode(v);
         },
         std::make_shared<NUV::Brenik>()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_FALSE(row.operation());
        EXPECT_EQ(LastError(), row.text);

        // Seeded with 0 so the check requires GetType to write the row's type; Pavex reports
        // DT_TQX and Brenik reports DT_WKX.
        NUV::eDeviceType type = static_cast<NUV::eDeviceType>(0);
        EXPECT_TRUE(row.device->GetType(type));
        EXPECT_EQ(type, row.type);
        bool open = true;
        EXPECT_TRUE(row.device->isOpen(open));
        EXPECT_FALSE(open);
        // Close of a never-opened object fails with the iDevice text, not the class's own.
        EXPECT_FALSE(row.device->Close());
        EXPECT_EQ(LastError(), "iDevice::Close(): Device object is not open");
    }
}

} // namespace
