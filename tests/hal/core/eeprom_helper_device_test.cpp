// EEPROMHelperDevice: address mapping of each medium at its boundaries, locks and faults.
#include "eeprom_helper_device.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace {

using KELT_HAL::EEPROMHelperDevice;
using kelt_test::ErrorOf;
using keltsim::Model;
using Bytes = std::vector<uint8_t>;

// Fixture built on StorageTest; its helpers put together the board layouts that need more than one
// AddBoard call and pull observable results (read buffers, EEPROM write transfers) out of the
// simulation.
class EepromTest : public kelt_test::StorageTest {
protected:
    // A KELT4 behind a DRC0, its EEPROM on the DRC0's full master.
    int AddKelt4() {
        // The board is registered as a DRC0, and the KELT4 is then added as its sub-hardware. The
        // I2C EEPROM is attached to that same board index, and the index is returned so tests can
        // inspect the board's storage.
        const int board = AddBoard(Model::Drc0, NUV::HWT_DRC0);
        AddSubHardware(NUV::HWT_KELT4, 0, NUV::HWT_DRC0, 0, 0, board);
        storage_.add_i2c_eeprom(board);
        return board;
    }
    // A PoE board behind a KELT2 with its microcontroller.
    int AddPoE() {
        const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
        AddSubHardware(NUV::HWT_KELT2_POETOE, 0, NUV::HWT_KELT2, 0, 0, board);
        // The microcontroller is attached at index 0 of the board, with its busy-read count set to
        // zero.
        i2c_.add_mcu(board, 0);
        i2c_.set_mcu_busy_reads(board, 0, 0);
        return board;
    }
    static Bytes Read(EEPROMHelperDevice &eeprom, uint32_t offset, size_t count) {
        // The buffer is prefilled with 0x5C, so a byte that ReadNByte leaves unwritten shows up as
        // 0x5C rather than as a plausible zero.
        Bytes bytes(count, 0x5C);
        eeprom.ReadNByte(offset, count, bytes.data());
        return bytes;
    }
    // Data of the full master's write transfers of more than one byte to the EEPROM since mark.
    std::vector<Bytes> EepromWrites(int board, uint64_t mark) const {
        std::vector<Bytes> transfers;
        Bytes current;
        bool writing = false;
        // Each logged step with bit 0x100 set opens a new transfer. Its low byte 0xA0 is I2C
        // address 0x50 with the write bit, so only those transfers collect data bytes. A data step
        // must have bit 0x200 set and bit 0x400 clear.
        for (uint32_t step : Selects(board, kFullMaster, mark)) {
            if (step & 0x100) {
                // A transfer is kept only if it has more than one byte, so address-only transfers
                // such as polling or setting a read pointer are dropped. A kept transfer starts
                // with the word address, e.g. {6, d0, d1}.
                if (writing && current.size() > 1)
                    transfers.push_back(current);
                writing = (step & 0xFF) == 0xA0;
                current.clear();
            } else if (writing && (step & 0x600) == 0x200) {
                current.push_back(static_cast<uint8_t>(step));
            }
        }
        // The last transfer has no following start step to close it, so it is flushed here.
        if (writing && current.size() > 1)
            transfers.push_back(current);
        return transfers;
    }
};

// --- Address mapping of each medium ------------------------------------------------------------

TEST_F(EepromTest, KeltMirrorIsSavedAndVerifiedUpToTheSerialRecord) {
    const int board = AddBoard(Model::Kelt, NUV::HWT_KELT);
    EEPROMHelperDevice eeprom(NUV::HWT_KELT, 0);
    const Bytes record = Pattern(32, 0x30);
    eeprom.WriteNByte(0x24, record.size(), record.data());
    EXPECT_EQ(storage_.mirror_eeprom(board, 0x24, 32), record);
    EXPECT_EQ(Read(eeprom, 0x24, 32), record);
    const Bytes last = {0xE1, 0xE2};
    // A write at 0xFE of 2 bytes ends on 0xFF, the last mirror byte. The same 2 bytes at 0xFF
    // would reach 0x100 and are refused, as is a read starting at 0x100.
    eeprom.WriteNByte(0xFE, 2, last.data());
    EXPECT_EQ(storage_.mirror_eeprom(board, 0xFE, 2), last);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0xFF, 2, last.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Address out of range!");
    EXPECT_EQ(ErrorOf([&] { Read(eeprom, 0x100, 1); }),
              "EEPROMHelperDevice::ReadNByte(): Address out of range!");

    // The last byte of the serial record is verified too.
    storage_.fail_programs_silently(board);
    // The record written at 0x24 runs for 32 bytes, so 0x43 is its final byte. With programs
    // failing silently, the verify after SaveDPRam must still catch the change there.
    const uint8_t changed = 0x99;
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x43, 1, &changed); }),
              "EEPROMHelperDevice::SaveDPRam(): can't verify failed! FPGA EEPROM!");
}

TEST_F(EepromTest, ConfigurationFlashKeepsWritesInsideOneSector) {
    const int board = AddBoard(Model::Kelt5, NUV::HWT_KELT5);
    EEPROMHelperDevice eeprom(NUV::HWT_KELT5, 0);
    // Constructing the device for a KELT5 takes the "EEPROM" mutex exactly once.
    EXPECT_EQ(MutexUseCount("EEPROM", 0, NUV::HWT_KELT5, 0), 1u);
    const Bytes record = Pattern(8, 0x21);
    // 0x20FFF8 + 8 ends exactly at 0x210000. Starting one byte later at 0x20FFF9 reaches 0x210001,
    // crosses that boundary, and is refused by the flash layer itself.
    eeprom.WriteNByte(0x20FFF8, 8, record.data());
    EXPECT_EQ(storage_.flash(board, 0x20FFF8, 8), record);
    EXPECT_EQ(Read(eeprom, 0x20FFF8, 8), record);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x20FFF9, 8, record.data()); }),
              "NUV_EPCS::WriteNByte: invalid arguments");
    // Addresses beyond the command word's 24 bits would wrap to the start of the flash.
    storage_.set_flash(board, 0xFFFFFF, {0x3C});
    // 0xFFFFFF is the highest 24-bit address: one byte there reads back, but two bytes would reach
    // 0x1000000 and are refused.
    EXPECT_EQ(Read(eeprom, 0xFFFFFF, 1), Bytes{0x3C});
    EXPECT_EQ(ErrorOf([&] { Read(eeprom, 0xFFFFFF, 2); }),
              "EEPROMHelperDevice::ReadNByte(): Address out of range!");
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x1000000, 1, record.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Address out of range!");
}

TEST_F(EepromTest, I2cEepromWritesPagesAndStaysInsideItsAddressByte) {
    const int board = AddKelt4();
    EEPROMHelperDevice eeprom(NUV::HWT_KELT4, 0);
    const Bytes data = Pattern(10, 0x40);
    const uint64_t mark = sim_.log_mark();
    // Ten bytes at offset 6 split into pages: 6..7 fill the rest of the 8-byte page, and 8..15
    // fill the next one, giving two transfers of 2 and 8 data bytes.
    eeprom.WriteNByte(6, data.size(), data.data());
    const std::vector<Bytes> pages = EepromWrites(board, mark);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], (Bytes{6, data[0], data[1]}));
    EXPECT_EQ(pages[1],
              (Bytes{8, data[2], data[3], data[4], data[5], data[6], data[7], data[8], data[9]}));
    EXPECT_EQ(storage_.i2c_eeprom(board, 6, 10), data);
    EXPECT_EQ(Read(eeprom, 6, 10), data);

    // 0xFC + 4 ends exactly at 0x100. Bytes 0 and 1 staying 0xFF show that nothing wrapped to the
    // start of the 256-byte space. 0xFD + 4 would need byte 0x100 and is refused.
    eeprom.WriteNByte(0xFC, 4, data.data());
    EXPECT_EQ(storage_.i2c_eeprom(board, 0xFC, 4), Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(storage_.i2c_eeprom(board, 0, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0xFD, 4, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Address out of range!");
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x100, 1, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Address out of range!");
}

TEST_F(EepromTest, MicrocontrollerFlashIsHandledIn16KBlocks) {
    const int board = AddPoE();
    EEPROMHelperDevice eeprom(NUV::HWT_KELT2_POETOE, 0);
    // Keeps only commands 20 to 22 and clears the log after each call, so each check sees just the
    // commands of the preceding write.
    auto commands = [&] {
        std::vector<std::pair<uint8_t, uint32_t>> list;
        for (const keltsim::McuFrame &f : i2c_.mcu_frames(board, 0))
            if (f.command >= 20 && f.command <= 22)
                list.emplace_back(f.command, f.argument);
        i2c_.clear_mcu_frames(board, 0);
        return list;
    };
    using Commands = std::vector<std::pair<uint8_t, uint32_t>>;

    const Bytes block = Pattern(0x4000, 0x12);
    eeprom.WriteNByte(0x30000, block.size(), block.data());
    // Erase and program, then the read-back's load: no load before a whole block.
    EXPECT_EQ(commands(), (Commands{{22, 0x30000}, {21, 0x30000}, {20, 0x30000}}));
    EXPECT_EQ(i2c_.mcu_flash(board, 0, 0x30000, 0x4000), block);

    const Bytes ten = Pattern(10, 0x90);
    // A 10-byte write inside a block first loads the whole block at 0x30000, so that its other
    // 0x3FF6 bytes survive the erase, then programs the full block. Only bytes 5..14 change.
    eeprom.WriteNByte(0x30005, 10, ten.data());
    EXPECT_EQ(commands(), (Commands{{20, 0x30000}, {22, 0x30005}, {21, 0x30000}, {20, 0x30000}}));
    Bytes expected = block;
    std::copy(ten.begin(), ten.end(), expected.begin() + 5);
    EXPECT_EQ(i2c_.mcu_flash(board, 0, 0x30000, 0x4000), expected);

    // 0xFFFFE + 2 ends at 0x100000, the top of the microcontroller flash. A third byte is refused.
    // Offset 0xFFFFFFFF with count 2 would wrap to 1 in 32-bit arithmetic and must still be
    // refused.
    i2c_.set_mcu_flash(board, 0, 0xFFFFE, {0xAA, 0xBB});
    EXPECT_EQ(Read(eeprom, 0xFFFFE, 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(ErrorOf([&] { Read(eeprom, 0xFFFFE, 3); }),
              "EEPROMHelperDevice::ReadNByte(): Address out of range!");
    EXPECT_EQ(ErrorOf([&] { Read(eeprom, 0xFFFFFFFF, 2); }),
              "EEPROMHelperDevice::ReadNByte(): Address out of range!");
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0xFFFFF, 2, ten.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Address out of range!");
}

TEST_F(EepromTest, OnChipFlashRewritesTheKeptPartOfASector) {
    const int board = AddBoard(Model::Drn2, NUV::HWT_DRN2);
    EEPROMHelperDevice eeprom(NUV::HWT_DRN2, 0);
    // Constructing the device for a DRN2 takes the "CtrlTarget" mutex exactly once.
    EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_DRN2, 0), 1u);
    const Bytes sector = Pattern(0x100, 0x55);
    storage_.set_ufm(board, 0x4000, sector);
    // The byte at 0x8000 lies outside the sector being written and checks that no other sector is
    // touched.
    storage_.set_ufm(board, 0x8000, {0x12});
    const Bytes data = {1, 2, 3, 4};
    eeprom.WriteNByte(0x4010, 4, data.data());
    Bytes expected = sector;
    std::copy(data.begin(), data.end(), expected.begin() + 0x10);
    EXPECT_EQ(storage_.ufm(board, 0x4000, 0x100), expected);
    EXPECT_EQ(storage_.ufm(board, 0x8000, 1), Bytes{0x12});
    // The control value being all ones after the write matches the fault test below, which expects
    // the sectors to be left protected.
    EXPECT_EQ(storage_.ufm_control(board), 0xFFFFFFFFu);

    // Words are read little-endian from the first byte asked for.
    storage_.set_ufm(board, 4, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1});
    // Offset 6 falls inside the word at 4, giving A2 and A3. The third byte comes from the next
    // word at 8, giving B0.
    EXPECT_EQ(Read(eeprom, 6, 3), (Bytes{0xA2, 0xA3, 0xB0}));

    struct Case {
        uint32_t offset;
        uint64_t count;
        const char *error;
    } cases[] = {
        {0x0100, 1, "EEPROMHelperDevice::WriteNByte(): Flash address is invalid"},
        {0x3FFF, 1, "EEPROMHelperDevice::WriteNByte(): Flash address is invalid"},
        {0x00F0, 0x11, "EEPROMHelperDevice::WriteNByte(): Sector data size is too large"},
        {0x40FF, 0xFFFFFFFFFull, "EEPROMHelperDevice::WriteNByte(): Sector data size is too large"},
        {0x16800, 0x1000, "EEPROMHelperDevice::WriteNByte(): Arguments for CFM sector are invalid"},
        {0x16804, 0x22FFC,
         "EEPROMHelperDevice::WriteNByte(): Arguments for CFM sector are invalid"},
        {0x39800, 1, "EEPROMHelperDevice::WriteNByte(): Flash address is invalid"},
    };
    const Bytes big(0x23000, 0);
    for (const Case &c : cases)
        EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(c.offset, c.count, big.data()); }), c.error)
            << std::hex << c.offset;
    // 0x397FF is the last readable byte, so a 2-byte read starting there overruns the range.
    EXPECT_EQ(ErrorOf([&] { Read(eeprom, 0x397FF, 2); }),
              "EEPROMHelperDevice::ReadNByte(): Address out of range!");
}

TEST_F(EepromTest, NullBuffersAreRefused) {
    AddBoard(Model::Kelt5, NUV::HWT_KELT5);
    EEPROMHelperDevice eeprom(NUV::HWT_KELT5, 0);
    EXPECT_EQ(ErrorOf([&] { eeprom.ReadNByte(0, 1, nullptr); }),
              "EEPROMHelperDevice::ReadNByte(): Invalid pointer!");
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0, 1, nullptr); }),
              "EEPROMHelperDevice::WriteNByte(): invalid pointer");
    // SaveDPRam and WritePage_I2C are called through the class with null arguments and must report
    // an error rather than dereference them.
    EXPECT_EQ(ErrorOf([] { EEPROMHelperDevice::SaveDPRam(nullptr); }),
              "EEPROMHelperDevice::SaveDPRam(): Invalid argument!");
    EXPECT_EQ(ErrorOf([] { EEPROMHelperDevice::WritePage_I2C(nullptr, nullptr, 0, 1); }),
              "EEPROMHelperDevice::WritePage_I2C(): Invalid argument!");
}

// --- Faults: an error text, never success; other data intact -------------------------------------

TEST_F(EepromTest, I2cEepromFaults) {
    const int board = AddKelt4();
    storage_.set_i2c_eeprom(board, 0x20, Pattern(0x20, 0x70));
    EEPROMHelperDevice eeprom(NUV::HWT_KELT4, 0);
    const Bytes data = {1, 2, 3};

    // Address 0x50 NACKed on the full master makes the address phase of the first page write fail
    // with the I2C helper's error text.
    i2c_.nack_address(board, keltsim::I2cBus::full(), 0x50);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0, 3, data.data()); }),
              "IICHelperDevice::WNByte_FullFPGA('Write Adr') IIC Error!");
    storage_.fail_i2c_eeprom_writes(board);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0, 3, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Data verification failed!");
    storage_.set_i2c_eeprom_stuck(board, true);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0, 3, data.data()); }),
              "EEPROMHelperDevice::WritePage_I2C(): TimeOut!");
    storage_.set_i2c_eeprom_stuck(board, false);
    // Every faulting write targeted bytes 0..2, so the pattern at 0x20..0x3F must be unchanged.
    EXPECT_EQ(storage_.i2c_eeprom(board, 0x20, 0x20), Pattern(0x20, 0x70));
}

TEST_F(EepromTest, MicrocontrollerFaults) {
    const int board = AddPoE();
    const Bytes other = Pattern(0x40, 0x31);
    // 0x34000 is the 16K block following 0x30000, which is the target of the faulting writes. It
    // must survive all three faults.
    i2c_.set_mcu_flash(board, 0, 0x34000, other);
    EEPROMHelperDevice eeprom(NUV::HWT_KELT2_POETOE, 0);
    const Bytes data = Pattern(0x20, 0x01);

    storage_.fail_mcu_programs_silently(board, 0);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x30000, data.size(), data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Data verification failed!");
    i2c_.set_mcu_stuck(board, 0, true);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x30000, data.size(), data.data()); }),
              "TivaDevice:DoCommand() TimeOut!");
    i2c_.set_mcu_stuck(board, 0, false);
    // The power fails after the erase, before the program.
    storage_.cut_mcu_power_after(board, 0, 2);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x30000, data.size(), data.data()); }),
              "IICHelperDevice::RNByte_FullFPGA() Error Bit is set!");
    storage_.restore_mcu_power(board, 0);
    EXPECT_EQ(i2c_.mcu_flash(board, 0, 0x34000, other.size()), other);
}

TEST_F(EepromTest, OnChipFlashFaultsLeaveTheSectorsProtected) {
    const int board = AddBoard(Model::Drn2, NUV::HWT_DRN2);
    storage_.set_ufm(board, 0x8000, {0x42});
    EEPROMHelperDevice eeprom(NUV::HWT_DRN2, 0);
    const Bytes data = {1, 2, 3, 4};

    // Silent program failures are injected on the on-chip flash before the write at 0x10, so only
    // the read-back verify can detect them.
    storage_.fail_programs_silently(board, 1, 4); // the word at 0x10
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x10, 4, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Data verification failed!");
    // A busy-poll count near the 32-bit maximum outlasts the erase wait, and the control value
    // must still be restored to all ones.
    storage_.set_busy_polls(board, 1, 0xFFFFFFF0);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x10, 4, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Flash erase timeout");
    EXPECT_EQ(storage_.ufm_control(board), 0xFFFFFFFFu);
    storage_.restore_power(board);
    storage_.set_busy_polls(board, 1, 3);
    storage_.set_stuck_busy(board, true);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(0x10, 4, data.data()); }),
              "EEPROMHelperDevice::WriteNByte(): Flash is not IDLE");
    storage_.set_stuck_busy(board, false);
    // None of the faults may disturb the byte in the other sector at 0x8000.
    EXPECT_EQ(storage_.ufm(board, 0x8000, 1), Bytes{0x42});
}

TEST_F(EepromTest, KeltSaveFaults) {
    const int board = AddBoard(Model::Kelt, NUV::HWT_KELT);
    storage_.set_mirror_eeprom(board, 0x24, Pattern(32, 0x11));
    EEPROMHelperDevice eeprom(NUV::HWT_KELT, 0);
    const uint8_t byte = 0x5A;
    storage_.set_stuck_busy(board, true);
    // Offset 4 lies outside the serial record. With busy stuck, the save fails at its clear step
    // before any verify.
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(4, 1, &byte); }),
              "EEPROMHelperDevice::SaveDPRam(): can't clear FPGA EEPROM!");
    storage_.restore_power(board);
    // With power cut immediately, the failure surfaces from the register read underneath the save,
    // and its text is passed through unchanged.
    storage_.cut_power_after(board, 0);
    EXPECT_EQ(ErrorOf([&] { eeprom.WriteNByte(4, 1, &byte); }),
              "ZolDevice:ReadRegister(): read timeout expired");
}

} // namespace
