// NUV_EPCS: SPI command sequences, sector rewrite, image update and faults of the flash.
#include "nuv_epcs.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "zol_device.h"

namespace {

using KELT_HAL::NUV_EPCS;
using KELT_HAL::ZolDevice;
using kelt_test::ErrorOf;
using keltsim::Model;
using Trace = std::vector<std::string>;

// Eight upper-case hex digits, zero padded, the form the SPI trace uses for command and data
// words; for example, 0x02020000 gives "02020000".
std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Mirrors the bit order of a byte, with bit i moving to bit 7-i: 0x01 gives 0x80 and 0x0F gives
// 0xF0; it predicts what a KELT5 image update stores.
uint8_t Reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Write enable with its busy wait, then a command, as the flash sees them.
const Trace kWriteEnable = {"C=06000000", "E", "C=05000000", "E"};

// The left operand is taken by value, so the copy is extended and returned while neither argument
// changes.
Trace operator+(Trace a, const Trace &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives n repetitions of the status command with its end marker, one per poll of the busy wait.
Trace StatusReads(int n) {
    Trace t;
    for (int i = 0; i < n; ++i)
        t = t + Trace{"C=05000000", "E"};
    return t;
}

class EpcsTest : public kelt_test::StorageTest {
protected:
    // Adds the board, opens entity 0 of that type and gives it the "EEPROM" mutex at index 0,
    // which the NUV_EPCS objects below are built on; returns the board index for the simulator
    // calls.
    int Open(Model model, NUV::eHardwareType type) {
        const int board = AddBoard(model, type);
        device_ = std::make_unique<ZolDevice>(type, 0);
        device_->SetDeviceMutex("EEPROM", 0);
        return board;
    }
    std::unique_ptr<ZolDevice> device_;
};

TEST_F(EpcsTest, PreparesTheMasterAndMarksTheProgrammerOnKelt2) {
    const int board = Open(Model::Kelt2, NUV::HWT_KELT2);
    const uint64_t mark = sim_.log_mark();
    {
        NUV_EPCS epcs(device_.get());
        // Construction alone produces this trace, with P=1 set before the first status read.
        EXPECT_EQ(SpiTrace(board, mark), (Trace{"R", "S", "P=1", "C=05000000", "E"}));
    }
    // Leaving the scope destroys the object, and its last SPI step sets P back to 0.
    EXPECT_EQ(SpiTrace(board, mark).back(), "P=0");
    const auto writes = sim_.log_of(keltsim::Op::Write, board, mark);
    ASSERT_GE(writes.size(), 2u);
    // The second register write puts the device ID from bit 20 upward, together with the fixed
    // bits 0x80000001.
    EXPECT_EQ(writes[1].value, (uint32_t{device_->GetDeviceID()} << 20) | 0x80000001);
}

TEST_F(EpcsTest, RefusesEntitiesWithoutConfigurationFlash) {
    AddBoard(Model::Kelt, NUV::HWT_KELT);
    ZolDevice kelt(NUV::HWT_KELT, 0);
    // KELT has no configuration flash and is refused in the constructor, as is a null device.
    EXPECT_EQ(ErrorOf([&] { NUV_EPCS epcs(&kelt); }), "NUV_EPCS: invalid hardware type");
    EXPECT_EQ(ErrorOf([] { NUV_EPCS epcs(nullptr); }), "NUV_EPCS::NUV_EPCS(): invalid argument");
}

TEST_F(EpcsTest, ReadsOneCommandPerByte) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    storage_.set_flash(board, 0x123456, {0xA1, 0xB2});
    NUV_EPCS epcs(device_.get());
    const uint64_t mark = sim_.log_mark();
    uint8_t bytes[2] = {};
    epcs.ReadNByte(0x123456, bytes, 2);
    // Each byte costs one command carrying its own address, 0x123456 then 0x123457, and one end
    // step that returns the byte.
    EXPECT_EQ(SpiTrace(board, mark, true), (Trace{"C=03123456", "E=A1", "C=03123457", "E=B2"}));
    EXPECT_EQ(ErrorOf([&] { epcs.ReadNByte(0, nullptr, 1); }),
              "NUV_EPCS::ReadNByte: invalid arguments");
}

// 300 bytes: one full page and one of 44 bytes (eleven 4-byte words), each after a write enable
// and followed by the busy wait (one status read sees the program running).
TEST_F(EpcsTest, ProgramsPagesWithFourByteDataWords) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    storage_.set_busy_polls(board, 1, 3);
    const std::vector<uint8_t> data = Pattern(300, 0x11);
    NUV_EPCS epcs(device_.get());
    const uint64_t mark = sim_.log_mark();
    epcs.NUV_EPCS_Write(0x20000, data.data(), 300);

    Trace expected;
    // Page 0 takes bytes 0 to 255 as 64 words and page 1 takes bytes 256 to 299 as 11 words; page
    // 1's command carries address 0x20100, giving C=02020100.
    for (uint32_t page = 0; page < 2; ++page) {
        expected = expected + kWriteEnable + Trace{"C=" + Hex8(0x02020000 + page * 0x100)};
        for (uint32_t i = page * 256; i < std::min<uint32_t>(300, page * 256 + 256); i += 4)
            expected.push_back("D4=" + Hex8(uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 |
                                            uint32_t{data[i + 2]} << 8 | data[i + 3]));
        expected = expected + Trace{"E"} + StatusReads(2);
    }
    EXPECT_EQ(SpiTrace(board, mark), expected);
    EXPECT_EQ(storage_.flash(board, 0x20000, 300), data);
    // 0x2012C is 0x20000 plus 300, the first byte past the data, which must stay erased.
    EXPECT_EQ(storage_.flash(board, 0x2012C, 1), std::vector<uint8_t>{0xFF});
}

// The data words that end a page, by the page's length. A one-byte word would have the command
// word's select and start a new command instead: the last bytes go out in words of two to four
// bytes, a single byte with an erased byte after it. The last byte here, 0xC7, is the bulk erase
// opcode: taken for a command it would wipe the whole flash.
TEST_F(EpcsTest, LastBytesOfAPageGoOutInWordsOfTwoToFour) {
    struct Case {
        uint32_t length;
        Trace tail; // the words after the page's full four-byte words
    };
    // Length 5 would leave a lone byte after a D4 word, so it goes out as words of three and two
    // bytes; 253 is 62 full words followed by that same 5-byte tail. Length 1 pads 0xC7 with 0xFF
    // into a two-byte word.
    const Case cases[] = {
        {1, {"D2=C7FF0000"}},
        {2, {"D2=C0C70000"}},
        {3, {"D3=B9C0C700"}},
        {4, {"D4=B2B9C0C7"}},
        {5, {"D3=ABB2B900", "D2=C0C70000"}},
        {253, {"D3=ABB2B900", "D2=C0C70000"}},
    };
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    const std::vector<uint8_t> far = Pattern(0x100, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // A page far from the written sector is refilled for each case and checked at the end, so
        // a data byte taken for a command would show up as a change there.
        storage_.set_flash(board, 0x300000, far);
        NUV_EPCS epcs(device_.get());
        // Erasing first lets each case program over 0xFF, so the byte after the data reads as
        // erased whatever the earlier case wrote.
        epcs.SectorErase(0x20000);
        // Ends in ..., 0xAB, 0xB2, 0xB9, 0xC0, 0xC7.
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            data[i] = static_cast<uint8_t>(0xC7 - 7 * (c.length - 1 - i));
        const uint64_t mark = sim_.log_mark();
        epcs.NUV_EPCS_Write(0x20000, data.data(), c.length);

        Trace trace = SpiTrace(board, mark);
        // The data words are those between the program command for 0x20000 and its next end
        // marker.
        const auto program = std::find(trace.begin(), trace.end(), "C=02020000");
        const auto end = std::find(program, trace.end(), "E");
        ASSERT_NE(end, trace.end());
        const Trace words(program + 1, end);
        ASSERT_GE(words.size(), c.tail.size());
        EXPECT_EQ(Trace(words.end() - static_cast<ptrdiff_t>(c.tail.size()), words.end()), c.tail);
        // Every word before the tail must be a full four-byte word.
        for (auto w = words.begin(); w != words.end() - static_cast<ptrdiff_t>(c.tail.size()); ++w)
            EXPECT_EQ(w->substr(0, 3), "D4=");
        EXPECT_EQ(storage_.flash(board, 0x20000, c.length), data);
        EXPECT_EQ(storage_.flash(board, 0x20000 + c.length, 1), std::vector<uint8_t>{0xFF});
        EXPECT_EQ(storage_.flash(board, 0x300000, far.size()), far);
    }
}

TEST_F(EpcsTest, ErasesA64KSectorAndWaitsWhileBusy) {
    const int board = Open(Model::Kelt2, NUV::HWT_KELT2);
    storage_.set_busy_polls(board, 1, 3);
    storage_.set_flash(board, 0x30000, {1, 2, 3});
    storage_.set_flash(board, 0x3FFFF, {4, 5});
    NUV_EPCS epcs(device_.get());
    const uint64_t mark = sim_.log_mark();
    epcs.SectorErase(0x34567);
    // An address inside the sector, 0x34567, goes out unchanged in the command; four status polls
    // follow the erase.
    EXPECT_EQ(SpiTrace(board, mark), (kWriteEnable + Trace{"C=D8034567", "E"} + StatusReads(4)));
    // The whole 64K sector from 0x30000 to 0x3FFFF is erased, while 0x40000, just past it, keeps
    // its 5.
    EXPECT_EQ(storage_.flash(board, 0x30000, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(storage_.flash(board, 0x3FFFF, 2), (std::vector<uint8_t>{0xFF, 5}));
}

// DRC0 with the flash variant leaves four-byte address mode before anything else.
TEST_F(EpcsTest, SwitchesFourByteModeOffOnTheFlashVariant) {
    const int board = Open(Model::Drc0, NUV::HWT_DRC0);
    storage_.set_four_byte_mode(board, true);
    storage_.set_flash(board, 0x1234, {0x5A});
    // With 11824 in the register at select 4, construction adds the E9 command and a status read
    // between the usual steps, and the flash leaves four-byte mode.
    sim_.set_register(board, 0x12000000, 4, 11824);
    const uint64_t mark = sim_.log_mark();
    NUV_EPCS epcs(device_.get());
    EXPECT_EQ(SpiTrace(board, mark),
              (Trace{"R", "S", "C=05000000", "E", "C=E9000000", "E", "C=05000000", "E"}));
    EXPECT_FALSE(storage_.four_byte_mode(board));
    uint8_t byte = 0;
    // After the switch, a plain read at 0x1234 finds the byte.
    epcs.ReadNByte(0x1234, &byte, 1);
    EXPECT_EQ(byte, 0x5A);

    // With 11823, the same construction sends no switch command.
    sim_.set_register(board, 0x12000000, 4, 11823);
    const uint64_t other = sim_.log_mark();
    NUV_EPCS plain(device_.get());
    EXPECT_EQ(SpiTrace(board, other), (Trace{"R", "S", "C=05000000", "E"}));
}

TEST_F(EpcsTest, RefusesBadRangesBeforeAnyCommand) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    NUV_EPCS epcs(device_.get());
    const uint64_t mark = sim_.log_mark();
    const std::vector<uint8_t> data(16, 0);
    // 0x10080 is not on a 0x100 page boundary.
    EXPECT_EQ(ErrorOf([&] { epcs.NUV_EPCS_Write(0x10080, data.data(), 16); }),
              "NUV_EPCS_Write: Address must Page aligned!");
    // 16 bytes from 0x1FFF8 would cross into the next sector at 0x20000, while the same start with
    // 8 bytes is accepted in the next test; a length above 32 bits and a null buffer are refused
    // as well.
    EXPECT_EQ(ErrorOf([&] { epcs.WriteNByte(0x1FFF8, data.data(), 16); }),
              "NUV_EPCS::WriteNByte: invalid arguments");
    EXPECT_EQ(ErrorOf([&] { epcs.WriteNByte(0x1FFF8, data.data(), 0x100000000ull); }),
              "NUV_EPCS::WriteNByte: invalid arguments");
    EXPECT_EQ(ErrorOf([&] { epcs.WriteNByte(0x10000, nullptr, 1); }),
              "NUV_EPCS::WriteNByte: invalid arguments");
    // All four refusals come before any SPI command.
    EXPECT_TRUE(SpiTrace(board, mark).empty());
}

TEST_F(EpcsTest, RewritesOneSectorAndKeepsTheRest) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    const std::vector<uint8_t> sector = Pattern(0x10000, 3);
    storage_.set_flash(board, 0x10000, sector);
    storage_.set_flash(board, 0x20000, {0x77});
    NUV_EPCS epcs(device_.get());
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only the last 8 bytes of sector 0x10000 change; the rest of that sector and the first byte
    // of the next keep their contents.
    epcs.WriteNByte(0x1FFF8, data.data(), data.size());
    std::vector<uint8_t> expected = sector;
    std::copy(data.begin(), data.end(), expected.end() - 8);
    EXPECT_EQ(storage_.flash(board, 0x10000, 0x10000), expected);
    EXPECT_EQ(storage_.flash(board, 0x20000, 1), std::vector<uint8_t>{0x77});
}

// An image of exactly one sector erases that sector only: the next one (here KELT5's storage
// with its serial-number record) survives the update.
TEST_F(EpcsTest, UpdateErasesOnlyTheImagesSectorsAndReversesBits) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    storage_.set_flash(board, 0x200000, {0xC0, 0xFF, 0xEE});
    std::vector<uint8_t> image = Pattern(0x10000, 9);
    image[0] = 0x01;
    image[1] = 0xA5;
    image[2] = 0x0F;
    NUV_EPCS epcs(device_.get());
    // FPGA type 0 on KELT5 stores the image at 0x100000 bit-reversed: 0x01 becomes 0x80, 0x0F
    // becomes 0xF0, and 0xA5 reads the same either way; type 2 is refused on this model.
    epcs.NUV_EPCS_Update(0, image.data(), static_cast<uint32_t>(image.size()));
    EXPECT_EQ(storage_.flash(board, 0x100000, 3), (std::vector<uint8_t>{0x80, 0xA5, 0xF0}));
    EXPECT_EQ(storage_.flash(board, 0x200000, 3), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE}));
    EXPECT_EQ(ErrorOf([&] { epcs.NUV_EPCS_Update(2, image.data(), 0x1000); }),
              "EPCS_UpdateTable: invalid FPGAType!");
}

// KELT2: no bit reversal; the start table's marker, length and the image's entry change, every
// other byte of its sector stays.
TEST_F(EpcsTest, UpdateWritesTheStartTableOnKelt2) {
    const int board = Open(Model::Kelt2, NUV::HWT_KELT2);
    const std::vector<uint8_t> table = Pattern(0x10000, 0x40);
    storage_.set_flash(board, 0x10000, table);
    const std::vector<uint8_t> image = Pattern(0x1000, 1);
    NUV_EPCS epcs(device_.get());
    // Type 1 on KELT2 lands at 0x220000 unchanged.
    epcs.NUV_EPCS_Update(1, image.data(), static_cast<uint32_t>(image.size()));
    EXPECT_EQ(storage_.flash(board, 0x220000, image.size()), image);
    std::vector<uint8_t> expected = table;
    const uint8_t head[] = {0x34, 0x12, 0xCD, 0xAB, 52, 0};
    const uint8_t entry[] = {0x34, 0x12, 0xCD, 0xAB, 0, 0, 0, 0, 0x00, 0x10, 0, 0};
    std::copy(std::begin(head), std::end(head), expected.begin());
    std::copy(std::begin(entry), std::end(entry), expected.begin() + 40);
    // Only bytes 0 to 5 and 40 to 51 of the table's sector change; every other byte keeps the
    // pattern.
    EXPECT_EQ(storage_.flash(board, 0x10000, 0x10000), expected);
}

TEST_F(EpcsTest, ImageTypesTheModelDoesNotHaveAreRefused) {
    AddBoard(Model::PcieCl, NUV::HWT_PCIE_CL);
    ZolDevice pcie(NUV::HWT_PCIE_CL, 0);
    NUV_EPCS epcs(&pcie);
    const std::vector<uint8_t> image(0x1000, 0);
    // PCIE_CL accepts construction but is refused for an image of type 1.
    EXPECT_EQ(ErrorOf([&] { epcs.NUV_EPCS_Update(1, image.data(), 0x1000); }),
              "EPCS_UpdateTable: invalid SubType/FPGAType!");
}

// --- Faults
// ---------------------------------------------------------------------------------------

// A page that silently stays unprogrammed beyond the first sector of the image is found.
TEST_F(EpcsTest, UpdateVerifiesTheWholeImage) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    // 0x10200 bytes span a full sector and two more pages; the failure hits page 0x10100 in the
    // second sector, which reads back 0xFF where the reversed image byte belongs.
    const std::vector<uint8_t> image = Pattern(0x10200, 5);
    storage_.fail_programs_silently(board, 1, 0x101);
    NUV_EPCS epcs(device_.get());
    char expected[64];
    std::snprintf(expected, sizeof expected,
                  "Data verify error at address 0x10100 (0xFF != 0x%02X)\n",
                  Reversed(image[0x10100]));
    EXPECT_EQ(ErrorOf([&] { epcs.NUV_EPCS_Update(0, image.data(), 0x10200); }), expected);
}

TEST_F(EpcsTest, StartTableIsReadBack) {
    const int board = Open(Model::Kelt2, NUV::HWT_KELT2);
    // On KELT2 this failure is reported by the start table's readback.
    storage_.fail_programs_silently(board, 1, 0);
    NUV_EPCS epcs(device_.get());
    const std::vector<uint8_t> image(0x1000, 0x42);
    EXPECT_EQ(ErrorOf([&] { epcs.NUV_EPCS_Update(0, image.data(), 0x1000); }),
              "EPCS_UpdateTable: Data verify error");
}

TEST_F(EpcsTest, FaultsEndInAnErrorAndLeaveOtherSectorsIntact) {
    const int board = Open(Model::Kelt5, NUV::HWT_KELT5);
    const std::vector<uint8_t> other = Pattern(0x100, 0x66);
    storage_.set_flash(board, 0x30000, other);
    const std::vector<uint8_t> data = {9, 8, 7};

    storage_.fail_programs_silently(board, 1, 0);
    // A temporary object is built for each call, so each fault below also meets a fresh
    // construction.
    EXPECT_EQ(ErrorOf([&] { NUV_EPCS(device_.get()).WriteNByte(0x20010, data.data(), 3); }),
              "NUV_EPCS::WriteNByte: Data verify error");

    // Stuck while programming; a flash that is busy already refuses the programmer.
    {
        NUV_EPCS epcs(device_.get());
        // Stuck busy is set after construction, so the write's busy wait times out, and a new
        // construction then fails at its status check.
        storage_.set_stuck_busy(board, true);
        EXPECT_EQ(ErrorOf([&] { epcs.WriteNByte(0x20010, data.data(), 3); }),
                  "NUV_EPCS: SPI flash busy timeout");
    }
    EXPECT_EQ(ErrorOf([&] { NUV_EPCS epcs(device_.get()); }),
              "EPCS: SPI status register is invalid");
    storage_.restore_power(board);

    // The power fails between the erase and the programming.
    storage_.cut_power_after(board, 2 * 0x10000 + 12);
    EXPECT_EQ(ErrorOf([&] { NUV_EPCS(device_.get()).WriteNByte(0x20010, data.data(), 3); }),
              "ZolDevice:ReadRegister(): read timeout expired");
    EXPECT_TRUE(storage_.power_cut(board));
    storage_.restore_power(board);
    // The sector at 0x30000 keeps its contents through the failed write.
    EXPECT_EQ(storage_.flash(board, 0x30000, other.size()), other);
}

} // namespace
