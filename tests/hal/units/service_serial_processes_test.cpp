// KeltService serial-number record on every model's medium, written in one process and read in
// another, in both directions, with its checksum.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "../core/storage_fixture.h"
#include "kelt_service.h"
#include "serial_record.h"

namespace {

using KELT_HAL::KeltService;
using keltsim::Model;
using Bytes = std::vector<uint8_t>;

using kelt_test::SerialRecord;

// Formats each byte as two lowercase hex digits, the form the helper prints after "ok". For
// example {0x4B, 0x0A} gives "4b0a". The buffer holds the two digits plus the terminator snprintf
// writes.
std::string Hex(const Bytes &bytes) {
    std::string hex;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

// Selects which simulated store Stored reads back. Add also uses it to attach an I2C EEPROM or a
// microcontroller to the board before the service opens it.
enum class Medium { Flash, Mirror, I2cEeprom, Microcontroller, OnChipFlash };

// One model's record location. The name becomes the test-name suffix through the lambdas at each
// INSTANTIATE_TEST_SUITE_P, so every name in one suite must be distinct.
struct Case {
    const char *name;
    NUV::eHardwareType type;
    Model board;               // the board with the device file
    NUV::eHardwareType parent; // for an entity behind the board; else == type
    Medium medium;
    uint32_t offset;    // of the record on the medium
    const char *first;  // written by this process
    const char *second; // written by the other process
};

class ServiceSerialProcessesTest : public kelt_test::StorageTest,
                                   public ::testing::WithParamInterface<Case> {
protected:
    // Registers the board under the parent type and adds sub-hardware only when the tested entity
    // sits behind it. For example, Kelt2PoE adds HWT_KELT2_POETOE under a Kelt2 board. Storage
    // that the board model does not carry is attached here, before any service opens the board.
    int Add(const Case &c) {
        const int board = AddBoard(c.board, c.parent);
        if (c.parent != c.type)
            AddSubHardware(c.type, 0, c.parent, 0, 0, board);
        if (c.medium == Medium::I2cEeprom)
            storage_.add_i2c_eeprom(board);
        if (c.medium == Medium::Microcontroller) {
            i2c_.add_mcu(board, 0);
            i2c_.set_mcu_busy_reads(board, 0, 0);
        }
        return board;
    }

    // Reads back 32 bytes at c.offset from the case's medium, the length SerialRecord produces, so
    // a whole record is compared byte for byte. The trailing empty return is reached only for a
    // value outside the enum.
    Bytes Stored(const Case &c, int board) const {
        switch (c.medium) {
        case Medium::Flash:
            return storage_.flash(board, c.offset, 32);
        case Medium::Mirror:
            return storage_.mirror_eeprom(board, c.offset, 32);
        case Medium::I2cEeprom:
            return storage_.i2c_eeprom(board, c.offset, 32);
        case Medium::Microcontroller:
            return i2c_.mcu_flash(board, 0, c.offset, 32);
        case Medium::OnChipFlash:
            return storage_.ufm(board, c.offset, 32);
        }
        return {};
    }
};

// The record written in this process must be on the medium before the helper starts. The helper's
// arguments are the entity type, index 0, then a get followed by a set of c.second. Its first line
// carries the hex of what it read, proving it sees this process's record. The second "ok"
// acknowledges its set, and exit code 0 confirms it finished. Afterwards both the raw medium and
// this process's GetSerialNumber must show the helper's record.
TEST_P(ServiceSerialProcessesTest, RecordCrossesProcessesBothWays) {
    const Case &c = GetParam();
    const int board = Add(c);
    KeltService service(0, 0, c.type, 0);
    service.SetSerialNumber(c.first);
    EXPECT_EQ(Stored(c, board), SerialRecord(c.first));

    kelt_test::HelperProcess other("service_helper",
                                   {std::to_string(c.type), "0", "get", "set", c.second});
    EXPECT_EQ(other.ReadLine(std::chrono::seconds(60)), "ok " + Hex(SerialRecord(c.first)));
    EXPECT_EQ(other.ReadLine(std::chrono::seconds(60)), "ok");
    EXPECT_EQ(other.Wait(), 0);

    EXPECT_EQ(Stored(c, board), SerialRecord(c.second));
    // GetSerialNumber fills a full 32-byte record, including the checksum, so the whole buffer is
    // compared.
    char record[32];
    service.GetSerialNumber(record);
    EXPECT_EQ(Bytes(record, record + 32), SerialRecord(c.second));
}

// Offsets differ per medium and model. For example, Drc0 keeps its record on the board flash at
// 0x100064, while Kelt4, behind a Drc0 board, uses its own I2C EEPROM at 0x64.
INSTANTIATE_TEST_SUITE_P(
    EveryMedium, ServiceSerialProcessesTest,
    ::testing::Values(Case{"Kelt", NUV::HWT_KELT, Model::Kelt, NUV::HWT_KELT, Medium::Mirror, 0x24,
                           "KELT0001", "KELT0002"},
                      Case{"Kelt2", NUV::HWT_KELT2, Model::Kelt2, NUV::HWT_KELT2, Medium::Flash,
                           0x24, "KELT12345678", "KELT-B"},
                      Case{"Kelt2Cl", NUV::HWT_KELT2_CL, Model::Kelt2Cl, NUV::HWT_KELT2_CL,
                           Medium::Flash, 0x24, "CL00AAA", "CL00BBBBBBBBBBB"},
                      Case{"Kelt2PoE", NUV::HWT_KELT2_POETOE, Model::Kelt2, NUV::HWT_KELT2,
                           Medium::Microcontroller, 0x8024, "NIC0-1", "NIC0-2"},
                      Case{"Drc0", NUV::HWT_DRC0, Model::Drc0, NUV::HWT_DRC0, Medium::Flash,
                           0x100064, "DRC0X", "DRC0Y"},
                      Case{"Kelt4", NUV::HWT_KELT4, Model::Drc0, NUV::HWT_DRC0, Medium::I2cEeprom,
                           0x64, "KELT4-1", "KELT4-2"},
                      Case{"PcieCl", NUV::HWT_PCIE_CL, Model::PcieCl, NUV::HWT_PCIE_CL,
                           Medium::Flash, 0x7F0000, "CL01-1", "CL01-2"},
                      Case{"PciePoE", NUV::HWT_PCIE_POETOE, Model::Drc0, NUV::HWT_DRC0,
                           Medium::Microcontroller, 0x8024, "NIC1-1", "NIC1-2"},
                      Case{"Kelt5", NUV::HWT_KELT5, Model::Kelt5, NUV::HWT_KELT5, Medium::Flash,
                           0x200024, "KELT5-1", "KELT5-2"},
                      Case{"Drn2", NUV::HWT_DRN2, Model::Drn2, NUV::HWT_DRN2, Medium::OnChipFlash,
                           0x4024, "DRN2-1", "DRN2-2"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A record write that the medium silently drops is reported on every medium: those without a
// verify of their own are read back.
TEST_P(ServiceSerialProcessesTest, DroppedWriteIsReported) {
    const Case &c = GetParam();
    const int board = Add(c);
    KeltService service(0, 0, c.type, 0);
    // Each medium gets its own way of dropping writes. kForever keeps every later write failing
    // too, so a retry inside the library cannot succeed either.
    switch (c.medium) {
    case Medium::I2cEeprom:
        storage_.fail_i2c_eeprom_writes(board, keltsim::StorageSim::kForever);
        break;
    case Medium::Microcontroller:
        storage_.fail_mcu_programs_silently(board, 0, keltsim::StorageSim::kForever);
        break;
    default:
        storage_.fail_programs_silently(board, keltsim::StorageSim::kForever);
        break;
    }
    // Flash reports from the EPCS writer and the mirror from SaveDPRam. The I2C EEPROM,
    // microcontroller and on-chip flash cases all expect the WriteNByte verification text.
    const char *expected =
        c.medium == Medium::Flash ? "NUV_EPCS::WriteNByte: Data verify error"
        : c.medium == Medium::Mirror
            ? "EEPROMHelperDevice::SaveDPRam(): can't verify failed! FPGA EEPROM!"
            : "EEPROMHelperDevice::WriteNByte(): Data verification failed!";
    EXPECT_EQ(kelt_test::ErrorOf([&] { service.SetSerialNumber(c.first); }), expected);
    // The record is really absent from the medium, so the reported error matches a write that did
    // not land.
    EXPECT_NE(Stored(c, board), SerialRecord(c.first));
}

// A separate suite name, so that only the two cases instantiated below run the concurrent-writer
// test.
class SerialWritersTest : public ServiceSerialProcessesTest {};

// Two processes writing records at once: each write is verified against what it wrote, under
// the same hold of the storage mutex, so no write that landed reports a failed verify. The
// record left is one of the two.
TEST_P(SerialWritersTest, TwoWritersAtOnceBothSucceed) {
    const Case &c = GetParam();
    const int board = Add(c);
    // Flash sector rewrites are slow; the other media need more writes to overlap.
    const int writesEach = c.medium == Medium::Flash ? 6 : 40;
    const std::vector<std::string> texts = {c.first, c.second};
    std::vector<std::unique_ptr<kelt_test::HelperProcess>> writers;
    for (const std::string &text : texts) {
        std::vector<std::string> args = {std::to_string(c.type), "0"};
        for (int i = 0; i < writesEach; ++i)
            args.insert(args.end(), {"set", text});
        writers.push_back(std::make_unique<kelt_test::HelperProcess>("service_helper", args));
    }
    for (auto &writer : writers) {
        int done = 0;
        std::string line;
        // Counts "ok" lines until the first other line, an error text or end of output, which is
        // printed on a mismatch.
        while ((line = writer->ReadLine(std::chrono::seconds(60))) == "ok")
            ++done;
        EXPECT_EQ(done, writesEach) << line;
        EXPECT_EQ(writer->Wait(), 0);
    }
    const Bytes stored = Stored(c, board);
    // The record left must equal one writer's record in full; a mix of the two writers' bytes
    // fails here.
    EXPECT_TRUE(stored == SerialRecord(c.first) || stored == SerialRecord(c.second)) << Hex(stored);
}

INSTANTIATE_TEST_SUITE_P(
    FlashAndMicrocontroller, SerialWritersTest,
    ::testing::Values(Case{"Kelt5", NUV::HWT_KELT5, Model::Kelt5, NUV::HWT_KELT5, Medium::Flash,
                           0x200024, "KELT5-1", "KELT5-2"},
                      Case{"Kelt2PoE", NUV::HWT_KELT2_POETOE, Model::Kelt2, NUV::HWT_KELT2,
                           Medium::Microcontroller, 0x8024, "NIC0-1", "NIC0-2"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
