// FileTable: placement, name matching, listing, replacement and faults, across processes.
#include "file_table.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eeprom_helper_device.h"
#include "helper_process.h"
#include "storage_fixture.h"

namespace {

using KELT_HAL::EEPROMHelperDevice;
using KELT_HAL::FileTable;
using kelt_test::ErrorOf;
using keltsim::Model;
using Bytes = std::vector<uint8_t>;

// kTable is the storage address the device-backed constructor reads the table from; placement
// stays within 0x30000 up to 0x100000 (start plus size), on 0x4000 boundaries.
constexpr uint32_t kTable = 0xC000;
constexpr uint32_t kAreaStart = 0x30000;
constexpr uint32_t kAreaSize = 0xD0000;
constexpr uint32_t kAlignment = 0x4000;

// One entry for a test table image; with the defaults most cases give only name, start and size,
// and a marker of 0 marks the slot as unused, as the "invalid entries are free" case shows.
struct Item {
    const char *name; // copied into the 16-byte field without its NUL when 16 long
    uint32_t start;
    uint32_t size;
    uint32_t version = 0;
    uint32_t marker = FileTable::kMarker;
};

// Builds a raw table of kTableBytes zeros with entry i in the 32 bytes at 32*i: marker at offset
// 0, name at 4..19, then start, size and version at 20, 24 and 28; slots past the list stay zero.
Bytes Image(const std::vector<Item> &items) {
    Bytes image(FileTable::kTableBytes, 0);
    for (size_t i = 0; i < items.size(); ++i) {
        uint8_t *e = image.data() + 32 * i;
        const uint32_t words[] = {items[i].marker, items[i].start, items[i].size, items[i].version};
        const size_t offsets[] = {0, 20, 24, 28};
        // Each word is stored little-endian, byte b taking bits 8*b and up; start 0x30000, for
        // example, becomes 00 00 03 00 at offset 20.
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b)
                e[offsets[w] + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        // At most 16 name bytes are copied with no terminator; a shorter name is followed by the
        // zeros the image began with.
        std::memcpy(e + 4, items[i].name, std::min<size_t>(std::strlen(items[i].name), 16));
    }
    return image;
}

// Builds a table from an in-memory image rather than from storage, with the area given and the
// shared alignment.
FileTable Detached(const std::vector<Item> &items, uint32_t areaStart = kAreaStart,
                   uint32_t areaSize = kAreaSize) {
    const Bytes image = Image(items);
    return FileTable(image.data(), areaStart, areaSize, kAlignment);
}

// Collects the FileTableToString text so a whole listing can be compared at once.
std::string Listing(const FileTable &table) {
    std::string text;
    table.FileTableToString(&text);
    return text;
}

// --- The table image: placement, names, listing
// ---------------------------------------------------

TEST(FileTablePlacement, FirstFitInAlignedGaps) {
    // Kept as a std::string so that cases expecting this error can point at its c_str for the
    // whole loop.
    const std::string notEnough =
        "FileTable::AddFile::GetStartAdressWithSize> Not enough free space!";
    // The expected result is the start as %x prints it (lowercase hex) or the exact exception
    // text. With "unaligned gap", a ends at 0x34100, so the next aligned start is 0x38000, and
    // 0x4000 bytes reach b at 0x3C000 exactly; with 0x8000 bytes the gap is too small and the
    // search goes past b to 0x40000.
    struct Case {
        const char *what;
        std::vector<Item> items;
        uint32_t size;
        const char *result; // start in hex, or the error text
        uint32_t areaSize = kAreaSize;
    } cases[] = {
        {"empty", {}, 0x4000, "30000"},
        {"gap between", {{"a", 0x30000, 0x4000}, {"b", 0x38000, 0x4000}}, 0x4000, "34000"},
        {"gap too small", {{"a", 0x30000, 0x4000}, {"b", 0x38000, 0x4000}}, 0x8000, "3c000"},
        {"unaligned gap", {{"a", 0x30000, 0x4100}, {"b", 0x3C000, 0x4000}}, 0x4000, "38000"},
        {"unaligned gap too small",
         {{"a", 0x30000, 0x4100}, {"b", 0x3C000, 0x4000}},
         0x8000,
         "40000"},
        {"invalid entries are free",
         {{"a", 0x30000, 0x4000, 0, 0}, {"", 0x34000, 0x4000}},
         0x4000,
         "30000"},
        // A file that lies inside another must not move the search back into the outer one.
        {"nested entries", {{"a", 0x30000, 0x10000}, {"b", 0x34000, 0x4000}}, 0x4000, "40000"},
        {"entry before the area", {{"a", 0x2C000, 0x8000}}, 0x4000, "34000"},
        {"entry past the area", {{"a", 0x40000, 0x4000}}, 0xC000, notEnough.c_str(), 0x8000},
        {"wrapping entry", {{"a", 0xFFFFC000, 0x8000}}, 0x4000, "30000"},
        {"full", {{"a", 0x30000, 0xD0000}}, 0x4000, notEnough.c_str()},
        {"same start",
         {{"a", 0x30000, 0x4000}, {"b", 0x30000, 0x4000}},
         0x4000,
         "FileTable::AddFile::GetStartAdressWithSize> FileTable is broken!"},
    };
    // Each case gets its own table and area size. A start or an exception both become a string, so
    // one comparison covers either outcome.
    for (const Case &c : cases) {
        const FileTable table = Detached(c.items, kAreaStart, c.areaSize);
        std::string result;
        try {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", table.GetStartAdressWithSize(c.size));
            result = hex;
        } catch (const std::exception &e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST(FileTableNames, MatchWholeNamesAndListWithoutReadingPastTheField) {
    // Two entries share the name Tiva with different versions; the middle name fills all 16 bytes
    // of the field, with no terminator before the start word.
    FileTable table = Detached({{"Tiva", 0x30000, 0x4000, 3},
                                {"ABCDEFGHIJKLMNOP", 0x34000, 0x8000, 12345678},
                                {"Tiva", 0x40000, 0x4000, 4}});
    FileTable::Entry entry;
    // Names match only as a whole: neither a longer query nor a prefix of the stored name matches.
    EXPECT_FALSE(table.FileTableGetFirstItem("Tiva_PoE.bin", &entry));
    EXPECT_FALSE(table.FileTableGetFirstItem("Tiv", &entry));
    // With duplicate names the first slot is returned, here version 3 at 0x30000.
    ASSERT_TRUE(table.FileTableGetFirstItem("Tiva", &entry));
    EXPECT_EQ(entry.start, 0x30000u);
    EXPECT_EQ(entry.version, 3u);
    ASSERT_TRUE(table.FileTableGetFirstItem("ABCDEFGHIJKLMNOP", &entry));
    EXPECT_EQ(entry.name, "ABCDEFGHIJKLMNOP");
    // Only the first 16 characters of the query are compared with the 16-byte field, so this
    // longer name finds the entry.
    EXPECT_TRUE(table.FileTableGetFirstItem("ABCDEFGHIJKLMNOPQR", &entry)); // stored cut
    // ErrorOf gives the message that the call fails with, so the exact text can be compared.
    EXPECT_EQ(ErrorOf([&] { table.FileTableGetFirstItem(nullptr, &entry); }),
              "FileTable::FileTableGetFirstItem> Invalid args!");

    // Each line shows the slot index, the name cut to its 16-byte field, the version padded to 8
    // digits, the size in kByte (0x4000 is 16, 0x8000 is 32) and the start in hex. The full-length
    // name prints without bytes from the following start word.
    EXPECT_EQ(Listing(table), " FileTable:\n"
                              "  File[0]: 'Tiva' [00000003 : 16kByte] @ 0x00030000\n"
                              "  File[1]: 'ABCDEFGHIJKLMNOP' [12345678 : 32kByte] @ 0x00034000\n"
                              "  File[2]: 'Tiva' [00000004 : 16kByte] @ 0x00040000\n");
    // Of the two Tiva entries, the first one (slot 0, version 3) stays and the later one is
    // dropped.
    table.RemoveDuplicateNames();
    EXPECT_EQ(Listing(table), " FileTable:\n"
                              "  File[0]: 'Tiva' [00000003 : 16kByte] @ 0x00030000\n"
                              "  File[1]: 'ABCDEFGHIJKLMNOP' [12345678 : 32kByte] @ 0x00034000\n");
    EXPECT_EQ(ErrorOf([&] { table.FileTableToString(nullptr); }),
              "FileTable::FileTableToString> Invalid args!");
}

TEST(FileTableNames, EntriesReplaceTheirNamesakeOrTakeTheFirstFreeSlot) {
    // Slot 1 is free: its marker and all other fields are zero.
    FileTable table = Detached({{"x", 0x30000, 0x4000}, {"", 0, 0}, {"y", 0x38000, 0x4000}});
    // "y" already exists, so its slot 2 is overwritten with the new start and version instead of a
    // second entry being made.
    table.FileTableAddFile("y", 0x50000, 0x4000, 7);
    // A new name takes the first free slot, 1, and is stored cut to 16 characters.
    table.FileTableAddFile("a-name-longer-than-16", 0x60000, 0x4000, 8);
    EXPECT_EQ(Listing(table), " FileTable:\n"
                              "  File[0]: 'x' [00000000 : 16kByte] @ 0x00030000\n"
                              "  File[1]: 'a-name-longer-th' [00000008 : 16kByte] @ 0x00060000\n"
                              "  File[2]: 'y' [00000007 : 16kByte] @ 0x00050000\n");
    // Five more names fill slots 3 to 7, so "e8" finds no free slot: this table holds eight
    // entries.
    for (const char *name : {"e3", "e4", "e5", "e6", "e7"})
        table.FileTableAddFile(name, 0x70000, 0x4000, 0);
    EXPECT_EQ(ErrorOf([&] { table.FileTableAddFile("e8", 0x70000, 0x4000, 0); }),
              "FileTable::FileTableAddFile> No free space inside the FAT!");
    EXPECT_EQ(ErrorOf([&] { table.FileTableAddFile(nullptr, 0, 0, 0); }),
              "FileTable::FileTableAddFile> Invalid args!");
}

TEST(FileTableArguments, AreChecked) {
    // Zero area size, zero alignment, an area whose end passes 2^32 (0xFFFF0000 + 0x20000) and a
    // null storage device are each refused when the table is constructed.
    const Bytes image(256, 0);
    EXPECT_EQ(ErrorOf([&] { FileTable t(image.data(), kAreaStart, 0, kAlignment); }),
              "FileTable::FileTable> Invalid args!");
    EXPECT_EQ(ErrorOf([&] { FileTable t(image.data(), kAreaStart, kAreaSize, 0); }),
              "FileTable::FileTable> Invalid args!");
    EXPECT_EQ(ErrorOf([&] { FileTable t(image.data(), 0xFFFF0000, 0x20000, kAlignment); }),
              "FileTable::FileTable> Invalid args!");
    EXPECT_EQ(ErrorOf([&] { FileTable t(nullptr, kTable, kAreaStart, kAreaSize, kAlignment); }),
              "FileTable::FileTable> Invalid args!");
}

// --- On a microcontroller's flash -------------------------------------------------------------

class FileTableTest : public kelt_test::StorageTest {
protected:
    // Sets up one Kelt2 board with PoE sub-hardware and a microcontroller at slot 0 with zero busy
    // reads, and a storage device on that sub-hardware, so tables and files live in the simulated
    // microcontroller flash.
    void SetUp() override {
        StorageTest::SetUp();
        board_ = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
        AddSubHardware(NUV::HWT_KELT2_POETOE, 0, NUV::HWT_KELT2, 0, 0, board_);
        i2c_.add_mcu(board_, 0);
        i2c_.set_mcu_busy_reads(board_, 0, 0);
        storage_ = std::make_unique<EEPROMHelperDevice>(NUV::HWT_KELT2_POETOE, 0);
    }
    // Each call builds a new table from the storage, so it sees whatever earlier calls or other
    // processes left there.
    FileTable Table() {
        return FileTable(storage_.get(), kTable, kAreaStart, kAreaSize, kAlignment);
    }
    void Add(const char *name, uint32_t version, const Bytes &data) {
        Table().AddFile(data.data(), static_cast<uint32_t>(data.size()), version, name);
    }
    // Byte k is seed + 7k modulo 256, so seed 9 gives 09 10 17 1e, which are the bytes the
    // helper's read prints below.
    static Bytes Data(size_t n, uint8_t seed) { // as the helper makes them
        Bytes bytes(n);
        for (size_t k = 0; k < n; ++k)
            bytes[k] = static_cast<uint8_t>(seed + k * 7);
        return bytes;
    }
    // Reads raw flash directly, bypassing the table, to check stored contents.
    Bytes Flash(uint32_t address, size_t n) const { return i2c_.mcu_flash(board_, 0, address, n); }
    // Runs file_table_helper as a separate process with the sub-hardware type and index 0 put
    // before the given arguments. Its output is collected line by line until end of output or a
    // 60-second timeout, and a zero exit code is expected.
    std::vector<std::string> RunHelper(const std::vector<std::string> &args) {
        std::vector<std::string> all = {std::to_string(NUV::HWT_KELT2_POETOE), "0"};
        all.insert(all.end(), args.begin(), args.end());
        kelt_test::HelperProcess helper("file_table_helper", all);
        std::vector<std::string> lines;
        for (std::string line = helper.ReadLine(std::chrono::seconds(60));
             line != "<eof>" && line != "<timeout>";
             line = helper.ReadLine(std::chrono::seconds(60)))
            lines.push_back(line);
        EXPECT_EQ(helper.Wait(), 0);
        return lines;
    }

    int board_ = 0;
    std::unique_ptr<EEPROMHelperDevice> storage_;
};

TEST_F(FileTableTest, WrittenInOneProcessReadAndListedInAnother) {
    // The helper adds 5000 bytes of Data(…, 3) as version 10100 and prints "ok".
    EXPECT_EQ(RunHelper({"add", "Tiva_PoE.bin", "10100", "5000", "3"}),
              (std::vector<std::string>{"ok"}));
    FileTable::Entry entry;
    ASSERT_TRUE(Table().FileTableGetFirstItem("Tiva_PoE.bin", &entry));
    EXPECT_EQ(entry.start, 0x30000u);
    // 5000 bytes take one whole 0x4000 block, and the rest of the block reads back as zero, as the
    // expected bytes below show.
    EXPECT_EQ(entry.size, 0x4000u);
    Bytes expected = Data(5000, 3);
    expected.resize(0x4000, 0);
    EXPECT_EQ(Flash(0x30000, 0x4000), expected);

    // 0x4001 bytes need two blocks, so the entry gets size 0x8000 at the next aligned start,
    // 0x34000.
    Add("Tiva", 7, Data(0x4001, 9));
    // In the helper's output, listing lines are prefixed "| ". The read line gives start, size,
    // version and the first 4 bytes in hex.
    EXPECT_EQ(RunHelper({"list", "read", "Tiva", "4"}),
              (std::vector<std::string>{
                  "|  FileTable:", "|   File[0]: 'Tiva_PoE.bin' [00010100 : 16kByte] @ 0x00030000",
                  "|   File[1]: 'Tiva' [00000007 : 32kByte] @ 0x00034000", "ok",
                  "ok Tiva 0x34000 0x8000 7 0910171e"}));
}

// The new copy is written before the old one leaves the table: a file that cannot be written
// leaves the old one listed and readable.
TEST_F(FileTableTest, ReplacingKeepsTheOldFileUntilTheNewOneIsVerified) {
    // boot takes 0x30000 and firmware version 1 takes 0x34000. Version 2 lands at 0x38000 because
    // the old copy still holds its block while the new one is written.
    Add("boot", 1, Data(100, 1));
    Add("firmware", 1, Data(0x4000, 2));
    Add("firmware", 2, Data(0x4000, 3));
    FileTable::Entry entry;
    ASSERT_TRUE(Table().FileTableGetFirstItem("firmware", &entry));
    EXPECT_EQ(entry.version, 2u);
    EXPECT_EQ(entry.start, 0x38000u);
    EXPECT_EQ(Flash(0x38000, 0x4000), Data(0x4000, 3));

    // The next program of the microcontroller writes nothing.
    StorageTest::storage_.fail_mcu_programs_silently(board_, 0);
    // The silent program failure is caught when the data is read back, and version 2 and the boot
    // file stay as they were.
    EXPECT_EQ(ErrorOf([&] { Add("firmware", 3, Data(0x4000, 4)); }),
              "EEPROMHelperDevice::WriteNByte(): Data verification failed!");
    ASSERT_TRUE(Table().FileTableGetFirstItem("firmware", &entry));
    EXPECT_EQ(entry.version, 2u);
    EXPECT_EQ(Flash(entry.start, 0x4000), Data(0x4000, 3));
    ASSERT_TRUE(Table().FileTableGetFirstItem("boot", &entry));
    EXPECT_EQ(Flash(entry.start, 100), Data(100, 1));
}

// When only the old file's space is large enough, it is given up first (as a table with room for
// one copy requires).
TEST_F(FileTableTest, ReplacingReusesTheOldSpaceWhenNothingElseFits) {
    // The area holds two blocks, and "big" version 1 fills both. Its 0x6000-byte replacement needs
    // both blocks again, so it can only go where the old file was.
    FileTable table(storage_.get(), kTable, kAreaStart, 0x8000, kAlignment);
    table.AddFile(Data(0x8000, 1).data(), 0x8000, 1, "big");
    FileTable again(storage_.get(), kTable, kAreaStart, 0x8000, kAlignment);
    again.AddFile(Data(0x6000, 2).data(), 0x6000, 2, "big");
    FileTable::Entry entry;
    ASSERT_TRUE(again.FileTableGetFirstItem("big", &entry));
    EXPECT_EQ(entry.start, 0x30000u);
    EXPECT_EQ(entry.version, 2u);
}

// A replacement that fits nowhere, not even with the old file's space counted free, is refused
// before anything is written: the old file stays listed and intact.
TEST_F(FileTableTest, AReplacementThatDoesNotFitKeepsTheOldFile) {
    // Area of two blocks: "old" takes 0x30000 and "other" (0x10 bytes, one block) takes 0x34000. A
    // 0x4001-byte replacement needs 0x8000, and even with old's block counted free only 0x4000 is
    // contiguous.
    const auto table = [&] {
        return FileTable(storage_.get(), kTable, kAreaStart, 0x8000, kAlignment);
    };
    table().AddFile(Data(0x4000, 1).data(), 0x4000, 1, "old");
    table().AddFile(Data(0x10, 2).data(), 0x10, 2, "other");
    const std::string listed = Listing(table());
    // Clears earlier events so that the check below sees only the refused attempt.
    i2c_.clear_mcu_events(board_, 0);
    FileTable refused = table();
    EXPECT_EQ(ErrorOf([&] { refused.AddFile(Data(0x4001, 3).data(), 0x4001, 3, "old"); }),
              "FileTable::AddFile::GetStartAdressWithSize> Not enough free space!");
    for (const keltsim::McuEvent &e : i2c_.mcu_events(board_, 0))
        EXPECT_TRUE(e.kind != keltsim::McuEvent::Kind::Erase &&
                    e.kind != keltsim::McuEvent::Kind::Program)
            << keltsim::to_string(e);
    EXPECT_EQ(Listing(table()), listed);
    // The table object that refused the file also still lists the old state.
    EXPECT_EQ(Listing(refused), listed);
    EXPECT_EQ(Flash(0x30000, 0x4000), Data(0x4000, 1));
}

// Two processes adding different files at once: each table change is made under the storage's
// mutex, so neither writes back a table without the other's file, nor places its file where the
// other's goes.
TEST_F(FileTableTest, TwoProcessesAddingFilesAtOnceKeepBoth) {
    const std::string type = std::to_string(NUV::HWT_KELT2_POETOE);
    // Each round, two helpers run at once, adding "a" and "b" as version round with seeds round
    // and round+100. Each round replaces the previous round's files.
    for (uint32_t round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string version = std::to_string(round);
        kelt_test::HelperProcess a(
            "file_table_helper", {type, "0", "add", "a", version, "0x4000", std::to_string(round)});
        kelt_test::HelperProcess b("file_table_helper", {type, "0", "add", "b", version, "0x4000",
                                                         std::to_string(round + 100)});
        EXPECT_EQ(a.ReadLine(std::chrono::seconds(60)), "ok");
        EXPECT_EQ(b.ReadLine(std::chrono::seconds(60)), "ok");
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_EQ(b.Wait(), 0);
        const FileTable table = Table();
        FileTable::Entry entryA, entryB;
        ASSERT_TRUE(table.FileTableGetFirstItem("a", &entryA));
        ASSERT_TRUE(table.FileTableGetFirstItem("b", &entryB));
        EXPECT_EQ(entryA.version, round);
        EXPECT_EQ(entryB.version, round);
        EXPECT_EQ(Flash(entryA.start, 0x4000), Data(0x4000, static_cast<uint8_t>(round)));
        EXPECT_EQ(Flash(entryB.start, 0x4000), Data(0x4000, static_cast<uint8_t>(round + 100)));
    }
}

TEST_F(FileTableTest, AddingANameDoesNotReplaceAnotherItBeginsWith) {
    Add("Tiva", 1, Data(10, 1));
    // "Tiva_PoE.bin" begins with "Tiva" but gets its own slot at the next block.
    Add("Tiva_PoE.bin", 2, Data(10, 2));
    EXPECT_EQ(Listing(Table()), " FileTable:\n"
                                "  File[0]: 'Tiva' [00000001 : 16kByte] @ 0x00030000\n"
                                "  File[1]: 'Tiva_PoE.bin' [00000002 : 16kByte] @ 0x00034000\n");
}

// A table that cannot be read lists as empty, but no file is added on top of it: that would
// write a table without the files stored before.
TEST_F(FileTableTest, AnUnreadableTableIsNeverWrittenBack) {
    Add("keep", 1, Data(10, 1));
    // While the microcontroller is stuck, reads of the table time out.
    i2c_.set_mcu_stuck(board_, 0, true);
    FileTable table = Table();
    // The unreadable table lists only the header line.
    EXPECT_EQ(Listing(table), " FileTable:\n");
    EXPECT_EQ(ErrorOf([&] { table.AddFile(Data(10, 2).data(), 10, 2, "new"); }),
              "TivaDevice:DoCommand() TimeOut!");
    i2c_.set_mcu_stuck(board_, 0, false);
    // Once the microcontroller responds again, the earlier file is still listed.
    EXPECT_EQ(Listing(Table()), " FileTable:\n"
                                "  File[0]: 'keep' [00000001 : 16kByte] @ 0x00030000\n");
}

TEST_F(FileTableTest, APowerCutEndsInAnErrorAndKeepsTheOtherFiles) {
    Add("one", 1, Data(0x4000, 1));
    Add("two", 2, Data(0x4000, 2));
    // Power fails after the new file's block is erased, before it is programmed.
    StorageTest::storage_.cut_mcu_power_after(board_, 0, 2);
    EXPECT_EQ(ErrorOf([&] { Add("three", 3, Data(0x4000, 3)); }),
              "IICHelperDevice::RNByte_FullFPGA() Error Bit is set!");
    StorageTest::storage_.restore_mcu_power(board_, 0);
    // "three" never reached the table, and the blocks of the other two files are unchanged.
    EXPECT_EQ(Listing(Table()), " FileTable:\n"
                                "  File[0]: 'one' [00000001 : 16kByte] @ 0x00030000\n"
                                "  File[1]: 'two' [00000002 : 16kByte] @ 0x00034000\n");
    EXPECT_EQ(Flash(0x30000, 0x4000), Data(0x4000, 1));
    EXPECT_EQ(Flash(0x34000, 0x4000), Data(0x4000, 2));
}

TEST_F(FileTableTest, ArgumentsOfAddFile) {
    FileTable table = Table();
    const Bytes data(10, 0);
    // Refused in turn: null data, zero length, an empty name, a size above the whole area, and a
    // table at 0x2FF00 with alignment 1.
    EXPECT_EQ(ErrorOf([&] { table.AddFile(nullptr, 10, 0, "x"); }),
              "FileTable::AddFile> Invalid args!");
    EXPECT_EQ(ErrorOf([&] { table.AddFile(data.data(), 0, 0, "x"); }),
              "FileTable::AddFile> Invalid args length!");
    EXPECT_EQ(ErrorOf([&] { table.AddFile(data.data(), 10, 0, ""); }),
              "FileTable::AddFile> Invalid args length!");
    EXPECT_EQ(ErrorOf([&] { table.AddFile(data.data(), kAreaSize + 1, 0, "x"); }),
              "FileTable::AddFile> FileSize length to large!");
    EXPECT_EQ(ErrorOf([&] { FileTable t(storage_.get(), 0x2FF00, kAreaStart, kAreaSize, 1); }),
              "FileTable::FileTable> Invalid args!");
}

} // namespace
