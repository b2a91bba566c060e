// Tests of NUV::NUVSystem: the entity table, system objects, listings, the factory and last error.
#include "NUV_Interface.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/nuv_thread_last_error.h"
#include "fake_hardware.h"
#include "fake_units.h"

namespace {

using NUV::NUVSystem;
using nuvtest::EntityScript;
using nuvtest::LastError;
using nuvtest::world;

// Runs during static initialisation; SetUp asserts the result so each fixture test fails rather
// than running without the fake models.
const bool kFakeModelsRegistered = nuvtest::RegisterFakeModels();

// Units of every type are plain recorded digital outputs here; the type a unit reports is
// not what these tests look at, except where they say so.
NUV::iHALDevice *MakeDigitalOutput(NUV::eDeviceType, uint32_t index, NUV::eHardwareType type,
                                   uint32_t hwIndex) {
    // The device type is ignored. Each unit records the requested index, hardware type and
    // hardware index.
    return new nuvtest::FakeDigitalOutput(index, type, hwIndex);
}

class NuvSystemTest : public nuvtest::FakeHardwareTest {
protected:
    // The base SetUp runs first, then the unit maker is installed in the shared world() state, so
    // every fixture test starts with digital-output units.
    void SetUp() override {
        FakeHardwareTest::SetUp();
        ASSERT_TRUE(kFakeModelsRegistered);
        world().makeUnit = &MakeDigitalOutput;
    }

    // A system object of the entity at a position; fails the test when it cannot be made.
    NUVSystem *Create(NUV::eSystemType type, unsigned position) {
        // Returns null after a failed EXPECT, so callers ASSERT_NE on the result before using it.
        NUVSystem *system = nullptr;
        EXPECT_TRUE(NUVSystem::CreateInstance(&system, type, position)) << LastError();
        return system;
    }
};

// The text every process starts with, read by a process that has called nothing before.
TEST(NuvLastError, StartsAsNoErrorInAFreshProcess) {
    // A separate process guarantees no earlier call in this binary has set the text. pclose
    // returning 0 means the helper exited with status 0; at most 255 bytes are read.
    const std::string command = std::string(KELT_HELPER_DIR) + "/nuv_probe last-error";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[256] = {};
    const size_t got = fread(text, 1, sizeof text - 1, pipe);
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(std::string(text, got), "No Error!");
}

TEST(NuvLastError, EachThreadKeepsTheTextOfItsOwnLastFailure) {
    // The buffer has one byte more than the length, filled with 'x', so the check below catches a
    // write past the length. The default 4096 exceeds any text here.
    const auto threadText = [](unsigned length = 4096) {
        std::vector<char> text(length + 1, 'x');
        NUV::internal::GetThreadLastErrorString(text[0], length);
        EXPECT_EQ(text[length], 'x'); // nothing written past the length
        return std::string(text.data());
    };
    // Fails on this thread, setting both this thread's text and the process-wide text.
    EXPECT_FALSE(NUVSystem::DeleteInstance(nullptr));
    // Another thread starts with no failure of its own, then fails another call, which becomes
    // the process-wide text but leaves this thread's own.
    std::string fresh, own;
    // join makes the other thread's results visible before they are checked. Its failure comes
    // after this thread's, so it becomes the process-wide text.
    std::thread([&] {
        fresh = threadText();
        EXPECT_FALSE(NUVSystem::CreateInstance(nullptr));
        own = threadText();
    }).join();
    EXPECT_EQ(fresh, "No Error!");
    EXPECT_EQ(own, "NUVSystem::CreateInstance(): Invalid pointer");
    EXPECT_EQ(LastError(), "NUVSystem::CreateInstance(): Invalid pointer");
    EXPECT_EQ(threadText(), "NUVSystem::DeleteInstance(): Invalid pointer!");
    // Read with the bounds of the process-wide text; length 0 leaves the buffer untouched.
    EXPECT_EQ(threadText(5), "NUVS");
    EXPECT_EQ(threadText(1), "");
    char untouched = 'x';
    NUV::internal::GetThreadLastErrorString(untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

TEST_F(NuvSystemTest, WithoutHardwareNothingIsListedAndNothingCanBeCreated) {
    NUV::SystemInfo list[1];
    // Preset to 99 so the check shows the call wrote 0 even with a zero-sized list.
    unsigned count = 99;
    EXPECT_TRUE(NUVSystem::GetSystemInfo(list, 0, count)) << LastError();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(NUVSystem::GetNumberOfSystemTypes(count));
    EXPECT_EQ(count, 0u);

    // A sentinel that is never dereferenced; it stays unchanged when creation fails.
    NUVSystem *untouched = reinterpret_cast<NUVSystem *>(0x1);
    EXPECT_FALSE(NUVSystem::CreateInstance(&untouched));
    EXPECT_EQ(LastError(), "NUVSystem::InitInstance, SystemType is not supported!");
    EXPECT_EQ(untouched, reinterpret_cast<NUVSystem *>(0x1));
}

// Six entities give five system types, so two of them share the base board. The expected order is
// not the numeric one: SYST_INTERNAL_PCI (4) comes second.
TEST_F(NuvSystemTest, ListsSystemTypesInTheApiOrderWithTheirEntityCounts) {
    for (NUV::eHardwareType type : {NUV::HWT_WKRT3, NUV::HWT_TORIAN, NUV::HWT_TQXM, NUV::HWT_OZ,
                                    NUV::HWT_TQXM2, NUV::HWT_VELDAN})
        AddEntity(type);

    NUV::SystemInfo list[7];
    // Only the first count entries are written, so the 777 placed at index 5 must survive a count
    // of 5.
    list[5] = NUV::SystemInfo(NUV::SYST_CL, 777); // behind the entries written: left alone
    unsigned count = 0;
    ASSERT_TRUE(NUVSystem::GetSystemInfo(list, 7, count)) << LastError();
    ASSERT_EQ(count, 5u);
    const struct {
        NUV::eSystemType type;
        unsigned entities;
    } expected[] = {{NUV::SYST_BASEBOARD, 2},
                    {NUV::SYST_INTERNAL_PCI, 1},
                    {NUV::SYST_CL, 1},
                    {NUV::SYST_NETWORK, 1},
                    {NUV::SYST_EXTERNAL_USB, 1}};
    for (unsigned i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].GetSystemType(), expected[i].type);
        EXPECT_EQ(list[i].GetNumberEntities(), expected[i].entities);
    }
    EXPECT_EQ(list[5].GetNumberEntities(), 777u);

    EXPECT_TRUE(NUVSystem::GetNumberOfSystemTypes(count));
    EXPECT_EQ(count, 5u);

    // A list of 4 cannot take 5 types. The call fails, and texts are compared exactly.
    EXPECT_FALSE(NUVSystem::GetSystemInfo(list, 4, count));
    EXPECT_EQ(LastError(), "NUVSystem::GetSystemInfo: pSystemInfoList is too smal!");
    EXPECT_FALSE(NUVSystem::GetSystemInfo(nullptr, 7, count));
    EXPECT_EQ(LastError(), "System::GetSystemInfo(): bad pointer!");
}

// An entity can be reached by system type and position, by hardware type and index, or by the
// default form. Each system object made adds one record to world().apiVersions and one live
// hardware object.
TEST_F(NuvSystemTest, CreatesEntitiesBySystemTypeOrHardwareTypeWithTheApiVersion) {
    AddEntity(NUV::HWT_VELDAN);
    AddEntity(NUV::HWT_OZ);

    NUVSystem *byPosition = Create(NUV::SYST_INTERNAL_PCI, 0);
    ASSERT_NE(byPosition, nullptr);
    // Preset to HWT_KELT, which no entity here has, so a passing check proves the call wrote the
    // type.
    NUV::eHardwareType type = NUV::HWT_KELT;
    EXPECT_TRUE(byPosition->GetHardwareType(type));
    EXPECT_EQ(type, NUV::HWT_OZ);

    NUVSystem *byType = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&byType, NUV::HWT_VELDAN, 0)) << LastError();
    EXPECT_TRUE(byType->GetHardwareType(type));
    EXPECT_EQ(type, NUV::HWT_VELDAN);

    // The default form is position 0 of the base board.
    NUVSystem *main = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&main)) << LastError();
    EXPECT_TRUE(main->GetHardwareType(type));
    EXPECT_EQ(type, NUV::HWT_VELDAN);

    ASSERT_EQ(world().apiVersions.size(), 3u);
    for (const auto &api : world().apiVersions) {
        EXPECT_EQ(api.major, 1);
        EXPECT_EQ(api.minor, 7);
        EXPECT_EQ(api.patchlevel, 12);
        EXPECT_EQ(api.buildnumber, 0);
    }
    NUVSystem::Version4Parts version = {};
    EXPECT_TRUE(main->GetAPIVersion(version));
    // 1*1000000 + 7*10000 + 12*100 + 0 = 1071200.
    EXPECT_EQ(version.major * 1000000 + version.minor * 10000 + version.patchlevel * 100 +
                  version.buildnumber,
              1071200);

    EXPECT_EQ(world().hardwareLive, 3);
    for (NUVSystem *system : {byPosition, byType, main})
        EXPECT_TRUE(NUVSystem::DeleteInstance(system));
    // Three deletes take the three live hardware objects back to 0.
    EXPECT_EQ(world().hardwareLive, 0);
}

TEST_F(NuvSystemTest, RefusesWhatCannotBeCreatedAndLeavesTheOutPointer) {
    AddEntity(NUV::HWT_TQXM);
    // Never dereferenced; each refused create must leave it in place.
    NUVSystem *const sentinel = reinterpret_cast<NUVSystem *>(0x10);
    const struct {
        const char *name;
        std::function<bool(NUVSystem **)> create;
        const char *text;
    } rows[] = {
        {"position beyond the grabbers",
         [](NUVSystem **out) { return NUVSystem::CreateInstance(out, NUV::SYST_CL, 5); },
         "NUVSystem::InitInstance, Index is not valid!"},
        {"system type without entities",
         [](NUVSystem **out) { return NUVSystem::CreateInstance(out, NUV::SYST_NETWORK, 0); },
         "NUVSystem::InitInstance, SystemType is not supported!"},
        {"hardware type without a model",
         [](NUVSystem **out) { return NUVSystem::CreateInstance(out, NUV::HWT_KELT3, 0); },
         "NUVSystem::CreateInstance(): specified hardware not detected"},
        {"hardware index not present",
         [](NUVSystem **out) { return NUVSystem::CreateInstance(out, NUV::HWT_TQXM, 1); },
         "NUVSystem::CreateInstance(): specified hardware not detected"},
    };
    // Each row must fail with its exact text and leave the out pointer unchanged.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        NUVSystem *out = sentinel;
        EXPECT_FALSE(row.create(&out));
        EXPECT_EQ(LastError(), row.text);
        EXPECT_EQ(out, sentinel);
    }

    EXPECT_FALSE(NUVSystem::CreateInstance(nullptr, NUV::SYST_CL, 0));
    EXPECT_EQ(LastError(), "NUVSystem::CreateInstance(): Invalid pointer");
    // The hardware-type form finds the entity first; the inner call reports the pointer.
    EXPECT_FALSE(NUVSystem::CreateInstance(nullptr, NUV::HWT_TQXM, 0));
    EXPECT_EQ(LastError(), "NUVSystem::CreateInstance(): Invalid pointer");

    EXPECT_FALSE(NUVSystem::DeleteInstance(nullptr));
    EXPECT_EQ(LastError(), "NUVSystem::DeleteInstance(): Invalid pointer!");
    // None of the refusals left a hardware object alive.
    EXPECT_EQ(world().hardwareLive, 0);
}

TEST_F(NuvSystemTest, AnEntityThatDisappearsKeepsItsPositionAndSoDoTheOthers) {
    const int first = AddEntity(NUV::HWT_TQXM);
    const int second = AddEntity(NUV::HWT_TQXM);
    // Each board's version report is its device file, so the last line of the version string tells
    // which board sits at a position.
    Script(first).versionReport = sim_.device_file(first);
    Script(second).versionReport = sim_.device_file(second);

    // Which board holds which position is the registry's choice; note it.
    std::string fileAt[2];
    for (unsigned position = 0; position < 2; ++position) {
        NUVSystem *system = Create(NUV::SYST_CL, position);
        ASSERT_NE(system, nullptr);
        std::vector<char> text(8192);
        ASSERT_TRUE(system->GetVersionString(text.data(), text.size())) << LastError();
        const std::string report(text.data());
        // The text after the last newline. If there were no newline, rfind gives npos, npos + 1
        // wraps to 0, and the whole report is taken.
        fileAt[position] = report.substr(report.rfind('\n') + 1);
        NUVSystem::DeleteInstance(system);
    }
    ASSERT_NE(fileAt[0], fileAt[1]);

    // gone is the position held by the board about to be unplugged.
    const unsigned gone = fileAt[0] == sim_.device_file(first) ? 0 : 1;
    sim_.unplug(first);

    NUV::SystemInfo list[8];
    unsigned count = 0;
    ASSERT_TRUE(NUVSystem::GetSystemInfo(list, 8, count)) << LastError();
    // One system type stays listed, still counting 2 entities after the unplug.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].GetNumberEntities(), 2u);

    NUVSystem *system = nullptr;
    EXPECT_FALSE(NUVSystem::CreateInstance(&system, NUV::SYST_CL, gone));
    // Only checks that some failure text was set; its wording is not fixed here.
    EXPECT_NE(LastError(), "No Error!");
    // The other position: gone 0 gives 1, gone 1 gives 0.
    system = Create(NUV::SYST_CL, 1 - gone);
    ASSERT_NE(system, nullptr);
    NUV::eHardwareType type = NUV::HWT_KELT;
    EXPECT_TRUE(system->GetHardwareType(type));
    EXPECT_EQ(type, NUV::HWT_TQXM);
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, ForwardsListingsOpenStateAndFirmwareVersion) {
    EntityScript script;
    // Three listed device types; open makes IsOpen report true, and the firmware version ends in
    // build 77.
    script.devices = {{NUV::DT_LED, 1}, {NUV::DT_DIGITAL_OUTPUT, 2}, {NUV::DT_SERVICE, 1}};
    script.firmware = {1, 0, 0, 77};
    script.open = true;
    AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);

    unsigned count = 0;
    EXPECT_TRUE(system->GetNumberOfDeviceTypes(count));
    EXPECT_EQ(count, 3u);
    NUV::DeviceInfo list[4];
    EXPECT_TRUE(system->GetDeviceInfo(list, 4, count));
    ASSERT_EQ(count, 3u);
    // Entries keep the script's order, so index 1 is the digital output with 2 units.
    EXPECT_EQ(list[1].GetDeviceType(), NUV::DT_DIGITAL_OUTPUT);
    EXPECT_EQ(list[1].GetNumberEntities(), 2u);
    // A list of 2 cannot take the 3 types.
    EXPECT_FALSE(system->GetDeviceInfo(list, 2, count));
    EXPECT_EQ(LastError(), "System::GetDeviceInfo(): buffer too small");

    bool open = false;
    EXPECT_TRUE(system->IsOpen(NUV::DT_LED, 0, open));
    EXPECT_TRUE(open);

    // Preset to 9s so the checks show which fields the call wrote.
    NUVSystem::Version4Parts version = {9, 9, 9, 9};
    EXPECT_TRUE(system->GetFirmwareVersion(version, 0));
    EXPECT_EQ(version.buildnumber, 77);
    version = {9, 9, 9, 9};
    EXPECT_FALSE(system->GetFirmwareVersion(version, 1));
    EXPECT_EQ(LastError(), "fake: only firmware index 0");
    EXPECT_EQ(version.major, 9); // unwritten on failure
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, VersionStringIsTheApiBlockFollowedByTheHardwareReport) {
    EntityScript script;
    script.versionReport = "\n<-- HAL -->\n Version Number: 1.7.12.0\n";
    AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);

    // The regex checks an API block with the version, the compile date as a three-letter month,
    // day, year and time, and feature id 0x0. The hardware report follows verbatim.
    std::vector<char> buffer(4096, 'x');
    ASSERT_TRUE(system->GetVersionString(buffer.data(), buffer.size())) << LastError();
    const std::string text(buffer.data());
    EXPECT_TRUE(std::regex_match(
        text, std::regex("<-- API -->\n"
                         "Version Number \\(major\\.minor\\.patchlevel\\.buildnumber\\):\n"
                         "    1\\.7\\.12\\.0\n"
                         "Compile Date:\n"
                         "    [A-Z][a-z]{2} [1-3]?[0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                         "Special Feature ID:\n"
                         "    0x0\n"
                         "\n<-- HAL -->\n Version Number: 1\\.7\\.12\\.0\n")))
        << text;

    // The text and its terminator must fit: one byte short fails, exactly enough succeeds.
    std::vector<char> exact(text.size() + 1, 'x');
    // Passing text.size() leaves no room for the terminator, so the call fails, and exact[0] stays
    // 'x' because nothing is written.
    EXPECT_FALSE(system->GetVersionString(exact.data(), text.size()));
    EXPECT_EQ(LastError(), "NUVSystem::GetVersionString(): Buffer too small!");
    EXPECT_EQ(exact[0], 'x');
    EXPECT_TRUE(system->GetVersionString(exact.data(), text.size() + 1));
    EXPECT_EQ(std::string(exact.data()), text);

    // A null buffer and a zero size are refused with different texts.
    EXPECT_FALSE(system->GetVersionString(nullptr, 100));
    EXPECT_EQ(LastError(), "NUVSystem::GetVersionString(): Bad pointer!");
    EXPECT_FALSE(system->GetVersionString(buffer.data(), 0));
    EXPECT_EQ(LastError(), "NUVSystem::GetVersionString(): Wrong buffer size!");
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, OpenDeviceRefusalsLeaveANullDeviceAndNoUnit) {
    EntityScript script;
    // Type 18 is listed by the fake hardware but lies past DT_WKX (17), the last enumerator the
    // NUV side names.
    script.devices = {{NUV::DT_DIGITAL_OUTPUT, 2}, {static_cast<NUV::eDeviceType>(18), 1}};
    const int board = AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);

    const struct {
        const char *name;
        NUV::eDeviceType type;
        int index;
        std::function<void(EntityScript &)> arrange;
        const char *text;
    } rows[] = {
        {"type not listed", NUV::DT_TQX, 0, nullptr,
         "NUVSystem::OpenDevice(): can't find device type!"},
        {"index at the count", NUV::DT_DIGITAL_OUTPUT, 2, nullptr,
         "NUVSystem::OpenDevice(): No device for the given index!"},
        {"negative index", NUV::DT_DIGITAL_OUTPUT, -1, nullptr,
         "NUVSystem::OpenDevice(): No support for auto index!"},
        {"hardware refuses", NUV::DT_DIGITAL_OUTPUT, 0,
         [](EntityScript &s) {
             s.createError = "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                             "opened by another process.";
         },
         "TryToMarkDeviceAsOpenAtomic(): The requested device is already opened by another "
         "process."},
        {"no unit", NUV::DT_DIGITAL_OUTPUT, 0, [](EntityScript &s) { s.createReturnsNull = true; },
         "NUVSystem::OpenDevice(): Can't create Hal object!"},
        {"foreign exception", NUV::DT_DIGITAL_OUTPUT, 0,
         [](EntityScript &s) { s.createThrowsNonStd = true; }, "Unknown Error!"},
        {"type without a class", static_cast<NUV::eDeviceType>(18), 0, nullptr,
         "NUVSystem::OpenDevice(): Invalid type!"},
    };
    // Each row restores the base script, then applies its own arrangement, so no row's fault leaks
    // into the next.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Script(board) = script;
        if (row.arrange)
            row.arrange(Script(board));
        // Preset to a non-null sentinel. Unlike CreateInstance, OpenDevice writes null on every
        // refusal.
        NUV::iDevice *device = reinterpret_cast<NUV::iDevice *>(0x10);
        EXPECT_FALSE(system->OpenDevice(row.type, row.index, &device));
        EXPECT_EQ(LastError(), row.text);
        EXPECT_EQ(device, nullptr);
    }
    // The unit made for the type without a class was freed again.
    EXPECT_EQ(world().unitsDeleted.size(), 1u);

    // Type and index are valid here, so only the null out pointer is refused.
    EXPECT_FALSE(system->OpenDevice(NUV::DT_DIGITAL_OUTPUT, 0, nullptr));
    EXPECT_EQ(LastError(), "NUVSystem::OpenDevice(): Invalid pointer");
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, FactoryDevicesOutliveTheirSystemAndCloseThroughAnyOther) {
    EntityScript script;
    script.devices = {{NUV::DT_DIGITAL_OUTPUT, 2}};
    AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);

    NUV::iDevice *device = nullptr;
    ASSERT_TRUE(system->OpenDevice(NUV::DT_DIGITAL_OUTPUT, 1, &device)) << LastError();
    // Preset to DT_STROBE so the check shows GetType wrote the type.
    NUV::eDeviceType type = NUV::DT_STROBE;
    EXPECT_TRUE(device->GetType(type));
    EXPECT_EQ(type, NUV::DT_DIGITAL_OUTPUT);
    auto *output = dynamic_cast<NUV::DigitalOutput *>(device);
    ASSERT_NE(output, nullptr);

    NUV::DigitalOutput *typed = nullptr;
    // Opens digital output 0 by the typed form. The Led form then fails because no LED is listed,
    // and it nulls its pointer.
    ASSERT_TRUE(system->OpenDevice(0, typed)) << LastError();
    ASSERT_NE(typed, nullptr);
    NUV::Led *led = reinterpret_cast<NUV::Led *>(0x10);
    EXPECT_FALSE(system->OpenDevice(led));
    EXPECT_EQ(led, nullptr);

    EXPECT_TRUE(NUVSystem::DeleteInstance(system));
    // Deleting the system object frees its hardware object while the two units stay alive.
    EXPECT_EQ(world().hardwareLive, 0);

    // The units need nothing of the deleted system object.
    EXPECT_TRUE(output->Set(0x5));
    unsigned outputs = 0;
    EXPECT_TRUE(typed->GetNumberOfOutputs(outputs));
    // The fake unit reports 8 outputs.
    EXPECT_EQ(outputs, 8u);
    EXPECT_FALSE(output->Close());
    EXPECT_EQ(LastError(), "iDevice::Close(): Device object was opened using the NUVSytem factory");
    // The refused Close freed nothing; factory units are freed through a system object's
    // CloseDevice.
    EXPECT_TRUE(world().unitsDeleted.empty());

    NUVSystem *other = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(other, nullptr);
    // A new system object for the same entity closes both units, which deletes them.
    // CloseDevice(nullptr) succeeds.
    EXPECT_TRUE(other->CloseDevice(device));
    EXPECT_TRUE(other->CloseDevice(typed));
    EXPECT_EQ(world().unitsDeleted.size(), 2u);
    EXPECT_TRUE(other->CloseDevice(nullptr));
    NUVSystem::DeleteInstance(other);
}

TEST_F(NuvSystemTest, CreateHALDeviceHandsOutUnitsWithTheHardwaresDeleteFunction) {
    EntityScript script;
    script.devices = {{NUV::DT_DIGITAL_OUTPUT, 1}};
    const int board = AddEntity(NUV::HWT_OZ, script);
    NUVSystem *system = Create(NUV::SYST_INTERNAL_PCI, 0);
    ASSERT_NE(system, nullptr);

    NUV::iHALDevice *unit = system->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 0);
    ASSERT_NE(unit, nullptr);
    // Units are freed through their own delete function rather than delete, as the next line does.
    EXPECT_EQ(unit->GetDeleteFunction(), &nuvtest::DeleteFakeUnit);
    unit->GetDeleteFunction()(unit);

    // No handler of its own: the hardware library's exception reaches the caller.
    Script(board).createError = "KeltHardwareAdapter::CreateHALDevice(): Invalid device type";
    // The fake throws std::runtime_error when createError is set, and CreateHALDevice passes it
    // on.
    EXPECT_THROW(system->CreateHALDevice(NUV::DT_DIGITAL_OUTPUT, 0), std::runtime_error);
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, LastErrorIsReadWithinTheCallersBuffer) {
    // A stored text longer than the 2048-byte store.
    EntityScript script;
    script.devices = {{NUV::DT_DIGITAL_OUTPUT, 1}};
    // 3000 characters, more than the store can keep: it holds 2047 plus a terminator.
    script.createError = std::string(3000, 'e');
    AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);
    NUV::iDevice *device = nullptr;
    EXPECT_FALSE(system->OpenDevice(NUV::DT_DIGITAL_OUTPUT, 0, &device));

    const struct {
        unsigned length;
        size_t characters; // then a zero byte
    } rows[] = {{1, 0}, {2, 1}, {512, 511}, {2048, 2047}, {4096, 2047}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        std::vector<char> buffer(row.length + 1, 'x');
        NUVSystem::GetLastErrorString(buffer[0], row.length);
        // strnlen stays within the buffer even if no terminator was written.
        EXPECT_EQ(strnlen(buffer.data(), buffer.size()), row.characters);
        EXPECT_EQ(std::string(buffer.data()), std::string(row.characters, 'e'));
        EXPECT_EQ(buffer[row.length], 'x'); // nothing written past the length
    }

    char untouched = 'x';
    NUVSystem::GetLastErrorString(untouched, 0);
    EXPECT_EQ(untouched, 'x');

    // Successes never clear it.
    unsigned count = 0;
    EXPECT_TRUE(system->GetNumberOfDeviceTypes(count));
    // A later success leaves the stored text unchanged.
    EXPECT_EQ(LastError(), std::string(2047, 'e'));
    NUVSystem::DeleteInstance(system);
}

TEST_F(NuvSystemTest, AFailureThatTravelsThroughAnInnerCallIsCutTo511Characters) {
    EntityScript script;
    // 25 characters of prefix plus 600, so 625 in all, well below the 2047 the store keeps.
    script.deviceInfoError = "System::GetDeviceInfo(): " + std::string(600, 'r');
    AddEntity(NUV::HWT_VELDAN, script);
    NUVSystem *system = Create(NUV::SYST_BASEBOARD, 0);
    ASSERT_NE(system, nullptr);

    // Directly the whole text is kept ...
    unsigned count = 0;
    EXPECT_FALSE(system->GetNumberOfDeviceTypes(count));
    EXPECT_EQ(LastError(), script.deviceInfoError);
    // ... through OpenDevice it passes the 512-byte buffer of the inner call.
    NUV::iDevice *device = nullptr;
    EXPECT_FALSE(system->OpenDevice(NUV::DT_DIGITAL_OUTPUT, 0, &device));
    // Of the 625 characters, the first 511 survive, with the terminator in the 512th byte.
    EXPECT_EQ(LastError(), script.deviceInfoError.substr(0, 511));
    NUVSystem::DeleteInstance(system);
}

// The text is one buffer for the process: whatever a reader gets is one whole text that some
// thread stored, never a mix of two.
TEST_F(NuvSystemTest, ConcurrentFailuresAndReadersSeeWholeTexts) {
    AddEntity(NUV::HWT_VELDAN);
    AddEntity(NUV::HWT_TQXM);
    // One text for each failing writer below; any other text except "No Error!" counts as torn.
    const std::set<std::string> texts = {"Led: Device object is not open",
                                         "DigitalOutput: Device object is not open",
                                         "NUVSystem::InitInstance, Index is not valid!"};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        // Each pass makes a temporary unopened device whose call fails and stores its text.
        while (!stop)
            NUV::Led().Reset();
    });
    writers.emplace_back([&] {
        while (!stop)
            NUV::DigitalOutput().Set(1);
    });
    writers.emplace_back([&] {
        // Reads and merges the entity table while the others fail.
        while (!stop) {
            NUVSystem *system = nullptr;
            // One TQXM entity gives a single CL position, so position 3 fails and nothing needs
            // deleting.
            NUVSystem::CreateInstance(&system, NUV::SYST_CL, 3);
        }
    });

    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = LastError();
        // "No Error!" is accepted because the reads can begin before any writer has failed.
        if (text != "No Error!" && texts.count(text) == 0)
            ++torn;
    }
    // The atomic flag lets the writers see the stop; joining before checking keeps the threads
    // from outliving the test.
    stop = true;
    for (std::thread &writer : writers)
        writer.join();
    EXPECT_EQ(torn, 0);

    NUV::SystemInfo list[8];
    unsigned count = 0;
    ASSERT_TRUE(NUVSystem::GetSystemInfo(list, 8, count));
    // The entity table still lists both types after the concurrent reads and merges.
    EXPECT_EQ(count, 2u);
}

} // namespace
