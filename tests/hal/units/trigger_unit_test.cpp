// Tests of the trigger-unit record: open, reset, read commands and the last-error text.
#include "trigger_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "recording_zol_device.h"

using namespace trigger_test;

namespace {

constexpr uint32_t kSelVersion = 0x10000000;
constexpr uint32_t kSelCaps = 0x40000002;

// Reads the last-error text into a 512-byte buffer, which holds the whole stored text because
// texts are cut to 511 characters; a non-zero result fails the test but still returns whatever the
// buffer holds.
std::string LastError() {
    char text[512];
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, sizeof text), 0);
    return text;
}

// Queues the version and capability-word answers on address 0 before opening, because open reads
// them from the device; caps defaults to 0 for units whose version is too low to read it.
// EXPECT_NE is used because gtest's ASSERT macros cannot appear in a function that returns a
// value, so callers that need a unit check for null again.
std::unique_ptr<NUV_TriggerUnit> OpenUnit(RecordingZolDevice &device, uint32_t version,
                                          uint32_t caps = 0) {
    device.Answer(0, kSelVersion, {version});
    device.Answer(0, kSelCaps, {caps});
    auto unit = NUV_TriggerUnitOpen(&device);
    EXPECT_NE(unit, nullptr);
    return unit;
}

// versionRead is the word the device answers, and version is the value the record must keep;
// readsCaps says whether a second read of kSelCaps is expected, and writes lists the register
// writes open must make.
struct OpenCase {
    const char *name;
    uint32_t versionRead;
    uint32_t caps;
    uint32_t version;
    uint8_t generators, trigInterns, dividers, counters, luts, trigIns;
    bool readsCaps;
    std::vector<RegisterWrite> writes;
};

TEST(TriggerUnitOpen, TakesCountsFromVersionAndCapabilityWord) {
    // The boundaries follow from the cases. An answer equal to the select itself (0x10000000) or
    // zero counts as no firmware: version 0, every count 0, TrigIn count 8. Versions up to
    // 1008239999 get fixed counts of 2, 4, 1, 2, 0 and 8 without reading the capability word. From
    // 1008240000 that word is read and generators, dividers, counters and LUTs are capped at 2, 1,
    // 2 and 4. Its TrigIn count is used only above 1205310000, where 15 is kept as it is.
    const OpenCase cases[] = {
        {"no firmware echoes the select", 0x10000000, 0x7777, 0, 0, 0, 0, 0, 0, 8, false, {}},
        {"version zero", 0, 0x7777, 0, 0, 0, 0, 0, 0, 8, false, {}},
        {"fixed counts before capabilities",
         1000000000,
         0x7777,
         1000000000,
         2,
         4,
         1,
         2,
         0,
         8,
         false,
         {}},
        {"last version without capabilities",
         1008239999,
         0,
         1008239999,
         2,
         4,
         1,
         2,
         0,
         8,
         false,
         {}},
        // 5 generators and 7 counters are limited to 2; only 2 on words are cleared.
        {"capabilities limited",
         1008240000,
         Capabilities(5, 7, 3, 7, 12, 7),
         1008240000,
         2,
         7,
         1,
         2,
         4,
         8,
         true,
         {W(12, 0x80000000), W(12, 0x90000000)}},
        {"TrigIn count ignored at 1205310000",
         1205310000,
         Capabilities(1, 2, 0, 1, 3, 1),
         1205310000,
         1,
         2,
         0,
         1,
         1,
         8,
         true,
         {W(12, 0x80000000)}},
        {"TrigIn count read above 1205310000",
         1205310001,
         Capabilities(1, 2, 0, 0, 3, 1),
         1205310001,
         1,
         2,
         0,
         0,
         1,
         3,
         true,
         {}},
        {"TrigIn count beyond 8 kept",
         2100000000,
         Capabilities(2, 7, 1, 2, 15, 4),
         2100000000,
         2,
         7,
         1,
         2,
         4,
         15,
         true,
         {W(12, 0x80000000), W(12, 0x90000000)}},
    };
    // Each case gets a fresh device, so the reads and writes it compares come from this open
    // alone.
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingZolDevice device;
        auto unit = OpenUnit(device, c.versionRead, c.caps);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->device, &device);
        // The base address is the same for every version, including the no-firmware cases.
        EXPECT_EQ(unit->baseAddress, 0xA0000000u);
        EXPECT_EQ(unit->version, c.version);
        EXPECT_EQ(unit->generatorCount, c.generators);
        EXPECT_EQ(unit->trigInternCount, c.trigInterns);
        EXPECT_EQ(unit->dividerCount, c.dividers);
        EXPECT_EQ(unit->counterCount, c.counters);
        EXPECT_EQ(unit->lutCount, c.luts);
        EXPECT_EQ(unit->trigInCount, c.trigIns);
        // The version read always comes first; the capability read follows only for versions that
        // have one.
        std::vector<RegisterRead> reads{R(0, kSelVersion)};
        if (c.readsCaps)
            reads.push_back(R(0, kSelCaps));
        EXPECT_EQ(device.reads, reads);
        // Open writes one word to address 12 for each counter present: two for two counters, none
        // for zero.
        EXPECT_EQ(device.writes, c.writes);
        EXPECT_TRUE(device.selectWrites.empty());
    }
}

TEST(TriggerUnitOpen, RefusesMissingDeviceAndPassesDriverErrors) {
    EXPECT_EQ(NUV_TriggerUnitOpen(nullptr), nullptr);
    RecordingZolDevice silent; // answers no read
    // The device has no queued answer, so the version read fails; open lets the runtime_error
    // through instead of returning null.
    EXPECT_THROW(NUV_TriggerUnitOpen(&silent), std::runtime_error);
}

// Two trigger generators in one process each keep their own record and device.
TEST(TriggerUnitOpen, RecordsOfTwoUnitsStayApart) {
    RecordingZolDevice first, second;
    auto a = OpenUnit(first, 2100000000, Capabilities(2, 7, 1, 2, 8, 4));
    auto b = OpenUnit(second, 1000000000);
    // Clearing drops the traffic of open, so only the Set writes are compared below.
    first.Clear();
    second.Clear();

    ASSERT_EQ(NUV_TriggerUnitSet(a.get(), "trigout0_mux=gena"), 0);
    ASSERT_EQ(NUV_TriggerUnitSet(b.get(), "trigout1_mux=genb"), 0);
    // Each write is 0x20000000 ORed with that unit's own trigOutWord (0x1 and 0x20). Neither
    // unit's word leaks into the other unit's write or record.
    EXPECT_EQ(first.writes, (std::vector<RegisterWrite>{W(0, 0x20000001)}));
    EXPECT_EQ(second.writes, (std::vector<RegisterWrite>{W(0, 0x20000020)}));
    EXPECT_EQ(a->trigOutWord, 0x1u);
    EXPECT_EQ(b->trigOutWord, 0x20u);

    // The older unit still works after the newer one is gone.
    b.reset();
    uint32_t value = 0;
    EXPECT_EQ(NUV_TriggerUnitGet(a.get(), "version", &value), 0);
    EXPECT_EQ(value, 2100000000u);
}

struct ResetCase {
    const char *name;
    uint32_t version;
    uint32_t caps;
    std::vector<RegisterWrite> writes;
};

// Reset never reads. Which writes appear depends on the counts: no firmware gives only the first
// trigout word. Addresses 5 to 7 appear only with a second generator, and W(12, 0) only with a
// divider. The 0x9, 0xD and 0x5 words on address 12 appear only with a second counter. The number
// of address-14 writes follows the capability word: eight for the full unit, two for the
// one-generator unit.
TEST(TriggerUnitReset, WritesEveryPresentRegisterInOrder) {
    const ResetCase cases[] = {
        {"no firmware", 0, 0, {W(0, 0x20000000)}},
        {"fixed counts",
         1000000000,
         0,
         {W(0, 0x20000000), W(0, 0x30000000), W(1, 0), W(2, 0), W(3, 0), W(5, 0), W(6, 0), W(7, 0),
          W(12, 0), W(12, 0x80000000), W(12, 0xC0000000), W(12, 0x44000000), W(12, 0x90000000),
          W(12, 0xD0000000), W(12, 0x54000000)}},
        {"full unit",
         2100000000,
         Capabilities(2, 7, 1, 2, 8, 4),
         {W(0, 0x20000000),  W(0, 0x30000000),  W(0, 0x50000000),  W(14, 0x00000000),
          W(14, 0x10000000), W(14, 0x20000000), W(14, 0x30000000), W(14, 0x40000000),
          W(14, 0x50000000), W(14, 0x60000000), W(14, 0x70000000), W(1, 0),
          W(2, 0),           W(3, 0),           W(5, 0),           W(6, 0),
          W(7, 0),           W(12, 0),          W(12, 0x80000000), W(12, 0xC0000000),
          W(12, 0x44000000), W(12, 0x90000000), W(12, 0xD0000000), W(12, 0x54000000)}},
        {"one generator, one counter, five lines",
         2100000000,
         Capabilities(1, 5, 0, 1, 8, 1),
         {W(0, 0x20000000), W(0, 0x30000000), W(0, 0x50000000), W(14, 0x00000000),
          W(14, 0x10000000), W(1, 0), W(2, 0), W(3, 0), W(12, 0x80000000), W(12, 0xC0000000),
          W(12, 0x44000000)}},
    };
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingZolDevice device;
        auto unit = OpenUnit(device, c.version, c.caps);
        // Open's own counter writes are cleared so that only the reset's writes are compared.
        device.Clear();
        NUV_TriggerUnitReset(unit.get());
        EXPECT_EQ(device.writes, c.writes);
        EXPECT_TRUE(device.reads.empty());
    }
    // A null unit returns without touching any device.
    NUV_TriggerUnitReset(nullptr); // harmless
}

TEST(TriggerUnitReset, StoredWordsMirrorTheResetHardware) {
    RecordingZolDevice device;
    auto unit = OpenUnit(device, 2100000000, Capabilities(2, 7, 1, 2, 8, 4));
    // Sets one field of each kind first, so that the checks below show that reset clears the
    // stored copies and not only the registers.
    ASSERT_EQ(
        NUV_TriggerUnitSet(unit.get(),
                           "trigout0_mux=gena muxintern5=genb gena_tlow=1 gena_thigh=2 "
                           "gena_tdelay=3 dividera=9 countera=5 countera_off=7 counterb_start=off"),
        0);
    NUV_TriggerUnitReset(unit.get());
    EXPECT_EQ(unit->trigOutWord, 0u);
    EXPECT_EQ(unit->muxInternWords[1], 0u);
    EXPECT_EQ(unit->dividerWord, 0u);
    EXPECT_EQ(unit->generatorLowTimes[0], 0u);
    EXPECT_EQ(unit->generatorHighTimes[0], 0u);
    EXPECT_EQ(unit->generatorDelays[0], 0u);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(unit->counterOnWords[j], 0u);
        EXPECT_EQ(unit->counterOffWords[j], 0u);
        // Reset starts the counters; a later value keeps them running.
        EXPECT_EQ(unit->counterControlWords[j], 0x04000000u);
    }
    device.Clear();
    ASSERT_EQ(NUV_TriggerUnitSet(unit.get(), "countera=100"), 0);
    // Trace for countera=100: the on word becomes 0x80000000 | 0x64. The control word keeps the
    // 0x04000000 bit from reset: 0x40000000 | 0x04000000 | 0x64 = 0x44000064.
    EXPECT_EQ(device.writes, (std::vector<RegisterWrite>{W(12, 0x80000064), W(12, 0x44000064)}));
}

struct GetCase {
    const char *name;
    uint32_t version;
    const char *command;
    int result;
    uint32_t value;    // when result is 0
    const char *error; // when result is -1
    std::vector<RegisterRead> reads;
};

// 127 characters pass the length check, even when followed by a space, while 128 characters
// without a space are refused as too long. Error texts show the command lowercased and cut after
// the first space, space included.
TEST(TriggerUnitGet, AnswersReadCommands) {
    const std::string longest(127, 'x');
    const std::string tooLong(128, 'x');
    const std::string longestWithSpace = std::string(127, 'x') + " ";
    // Trace for the reset suffix: from 1603010000 to 2011229999 the counter is read at 0x..300000
    // and then reset at 0x..200000, and the value comes from the first read (1000). Before or
    // after that range only the 0x..200000 read happens, and its answer (3000) is returned. trigin
    // needs at least 909170000 and trigintern at least 1209280000.
    const GetCase cases[] = {
        {"version", 1603010000, "version", 0, 1603010000, nullptr, {}},
        {"capitals", 1603010000, "VeRsIoN", 0, 1603010000, nullptr, {}},
        {"trailing space is part of the command",
         1603010000,
         "VERSION ",
         -1,
         0,
         "NUV_TriggerUnitGet(): Invalid command (version )\n",
         {}},
        {"only the first word counts",
         1603010000,
         "version x",
         -1,
         0,
         "NUV_TriggerUnitGet(): Invalid command (version )\n",
         {}},
        {"empty", 1603010000, "", -1, 0, "NUV_TriggerUnitGet(): command is invalid!\n", {}},
        {"null", 1603010000, nullptr, -1, 0, "NUV_TriggerUnitGet(): command is invalid!\n", {}},
        {"127 characters", 1603010000, longest.c_str(), -1, 0, nullptr /* checked below */, {}},
        {"127 characters and a space", 1603010000, longestWithSpace.c_str(), -1, 0, nullptr, {}},
        {"128 characters",
         1603010000,
         tooLong.c_str(),
         -1,
         0,
         "NUV_TriggerUnitGet(): command is too long!\n",
         {}},
        {"trigin", 909170000, "trigin", 0, 0xA5, nullptr, {R(0, 0x40000001)}},
        {"trigin too old",
         909169999,
         "TrigIn",
         -1,
         0,
         "NUV_TriggerUnitGet(): Firmware is too old! (trigin)\n",
         {}},
        {"trigintern", 1209280000, "trigintern", 0, 0x5A, nullptr, {R(0, 0x40000004)}},
        {"trigintern too old",
         1209279999,
         "trigintern",
         -1,
         0,
         "NUV_TriggerUnitGet(): Firmware is too old! (trigintern)\n",
         {}},
        {"counter a", 1603010000, "countera", 0, 1000, nullptr, {R(12, 0x40300000)}},
        {"counter b", 1603010000, "COUNTERB", 0, 2000, nullptr, {R(12, 0x50300000)}},
        {"reset read twice from 1603010000",
         1603010000,
         "countera,reset",
         0,
         1000,
         nullptr,
         {R(12, 0x40300000), R(12, 0x40200000)}},
        {"reset read twice up to 2011229999",
         2011229999,
         "counterb,reset",
         0,
         2000,
         nullptr,
         {R(12, 0x50300000), R(12, 0x50200000)}},
        {"reset read once before 1603010000",
         1602240000,
         "countera,reset",
         0,
         3000,
         nullptr,
         {R(12, 0x40200000)}},
        {"reset read once from 2011230000",
         2011230000,
         "counterb,reset",
         0,
         4000,
         nullptr,
         {R(12, 0x50200000)}},
        {"counter too old",
         909169999,
         "countera",
         -1,
         0,
         "NUV_TriggerUnitGet(): Firmware is too old! (countera)\n",
         {}},
        {"third counter",
         1603010000,
         "counterc",
         -1,
         0,
         "NUV_TriggerUnitGet(): Counter is not available! (counterc)\n",
         {}},
        {"no counter letter",
         1603010000,
         "counter",
         -1,
         0,
         "NUV_TriggerUnitGet(): Counter is not available! (counter)\n",
         {}},
        {"bad counter suffix",
         1603010000,
         "countera,resets",
         -1,
         0,
         "NUV_TriggerUnitGet(): Invalid counter parameter! (countera,resets)\n",
         {}},
        {"unknown",
         1603010000,
         "Status",
         -1,
         0,
         "NUV_TriggerUnitGet(): Invalid command (status)\n",
         {}},
    };
    for (const GetCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingZolDevice device;
        // Every case gets two counters, so counterc fails on the count and not on the version.
        auto unit = OpenUnit(device, c.version, Capabilities(2, 7, 1, 2, 8, 4));
        device.Clear();
        // Answers for every read any case may make are queued up front; the reads check below
        // shows which ones a case really used.
        device.Answer(0, 0x40000001, {0xA5});
        device.Answer(0, 0x40000004, {0x5A});
        device.Answer(12, 0x40300000, {1000});
        device.Answer(12, 0x50300000, {2000});
        device.Answer(12, 0x40200000, {3000});
        device.Answer(12, 0x50200000, {4000});
        // A known text makes it visible whether a successful call leaves the last-error text
        // alone.
        NUV_TriggerUnitSetLastError("before");
        // A sentinel value shows that a failing call never writes through the value pointer.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(NUV_TriggerUnitGet(unit.get(), c.command, &value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(LastError(), "before"); // success leaves the text alone
        } else {
            EXPECT_EQ(value, 0xDEADBEEFu);
            // Cases without an error text expect the invalid-command text built from the command
            // exactly as given.
            const std::string expected = c.error ? c.error
                                                 : "NUV_TriggerUnitGet(): Invalid command (" +
                                                       std::string(c.command) + ")\n";
            EXPECT_EQ(LastError(), expected);
        }
        EXPECT_EQ(device.reads, c.reads);
        // Get only reads, for every case.
        EXPECT_TRUE(device.writes.empty());
    }
}

TEST(TriggerUnitGet, CounterOfAUnitWithoutCountersIsRefused) {
    RecordingZolDevice device;
    // Only one counter is present in the capability word, so counterb is refused even though the
    // firmware is new enough.
    auto unit = OpenUnit(device, 2100000000, Capabilities(2, 7, 1, 1, 8, 4));
    uint32_t value = 0;
    EXPECT_EQ(NUV_TriggerUnitGet(unit.get(), "counterb", &value), -1);
    EXPECT_EQ(LastError(), "NUV_TriggerUnitGet(): Counter is not available! (counterb)\n");
    EXPECT_EQ(NUV_TriggerUnitGet(nullptr, "version", &value), -1);
    EXPECT_EQ(NUV_TriggerUnitGet(unit.get(), "version", nullptr), -1);
}

TEST(TriggerUnitLastError, StartsAsThreeDots) {
    // A fresh process: other tests of this binary may have set the text already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char text[16];
            std::memset(text, 'x', sizeof text);
            const int result = NUV_TriggerUnitGetLastError(text, sizeof text);
            _exit(result == 0 && std::strcmp(text, "...") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TriggerUnitLastError, CopiesBoundedAndTerminated) {
    char text[8];
    // A null buffer or a zero length is refused with -1.
    EXPECT_EQ(NUV_TriggerUnitGetLastError(nullptr, 8), -1);
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, 0), -1);

    NUV_TriggerUnitSetLastError("abcdefghij");
    std::memset(text, 'x', sizeof text);
    // With a length of 1 only the terminator fits.
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x'); // only len bytes are touched

    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, sizeof text), 0);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(text, "abcdefg");

    // A shorter text leaves no trace of the longer one behind its end.
    NUV_TriggerUnitSetLastError("ab");
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, sizeof text), 0);
    // Every byte after the text up to len is zeroed, not just the one terminator.
    EXPECT_EQ(std::string(text, sizeof text), std::string("ab\0\0\0\0\0\0", 8));

    NUV_TriggerUnitSetLastError(nullptr);
    // A null text leaves the stored text unchanged.
    EXPECT_EQ(LastError(), "ab");

    const std::string huge(600, 'y');
    NUV_TriggerUnitSetLastError(huge.c_str());
    char big[1024];
    EXPECT_EQ(NUV_TriggerUnitGetLastError(big, sizeof big), 0);
    // A 600-character text is stored cut to 511 characters.
    EXPECT_EQ(std::string(big), std::string(511, 'y'));
}

// Readers never see a mixture of two texts written by other threads.
TEST(TriggerUnitLastError, ConcurrentWritersAndReadersSeeWholeTexts) {
    // The two texts differ in length and letter, so a torn read matches neither.
    const std::string a(300, 'a'), b(400, 'b');
    // Setting a text before the threads start makes sure even the first read sees a or b rather
    // than the previous test's text.
    NUV_TriggerUnitSetLastError(a.c_str());
    std::thread writerA([&] {
        for (int i = 0; i < 2000; ++i)
            NUV_TriggerUnitSetLastError(a.c_str());
    });
    std::thread writerB([&] {
        for (int i = 0; i < 2000; ++i)
            NUV_TriggerUnitSetLastError(b.c_str());
    });
    int mixed = 0;
    for (int i = 0; i < 2000; ++i) {
        char text[512];
        NUV_TriggerUnitGetLastError(text, sizeof text);
        const std::string seen(text);
        if (seen != a && seen != b)
            ++mixed;
    }
    writerA.join();
    writerB.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
