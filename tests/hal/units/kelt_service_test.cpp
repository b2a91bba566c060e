// KeltService: serial-number records on the entities' storage, temperatures, fans and watchdog.
#include "kelt_service.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/storage_fixture.h"
#include "serial_record.h"

namespace {

using KELT_HAL::KeltService;
using kelt_test::ErrorOf;
using keltsim::Model;
using S = NUV::Service;

// Control register of the watchdog; every WatchdogSetup, WatchdogService and Reset below is
// checked by the words written here.
constexpr uint32_t kWatchdogControl = 0x19000000;

using kelt_test::SerialRecord;

// Shared fixture for the service tests; Writes keeps only successful writes, so retried or failed
// bus writes do not show up in the expected lists.
class KeltServiceTest : public kelt_test::StorageTest {
protected:
    // Register writes to address of board since mark.
    std::vector<uint32_t> Writes(int board, uint32_t address, uint64_t mark) const {
        std::vector<uint32_t> values;
        for (const auto &e : sim_.log_of(keltsim::Op::Write, board, mark))
            if (e.address == address && e.error == 0)
                values.push_back(e.value);
        return values;
    }
};

// --- Serial number ---------------------------------------------------------------------------

// One entity per storage medium: where its record lies and how the test reads the medium.
struct Medium {
    // name labels the instantiation, add builds the board and returns its index, and record reads
    // the 32 record bytes straight from that medium.
    const char *name;
    NUV::eHardwareType type;
    const char *serial;
    std::function<int(KeltServiceTest &)> add;
    std::function<std::vector<uint8_t>(KeltServiceTest &, int board)> record;
};

// Re-exposes the fixture's protected helpers so that the Medium lambdas, which receive a
// KeltServiceTest reference, can reach them through a static_cast.
class SerialNumberTest : public KeltServiceTest, public ::testing::WithParamInterface<Medium> {
public:
    int Add(Model model, NUV::eHardwareType type) { return AddBoard(model, type); }
    keltsim::StorageSim &Storage() { return storage_; }
    keltsim::I2cSim &I2c() { return i2c_; }
    void Sub(NUV::eHardwareType type, NUV::eHardwareType parent, int board) {
        AddSubHardware(type, 0, parent, 0, 0, board);
    }
};

TEST_P(SerialNumberTest, RoundTripsWithChecksumOnTheMedium) {
    const Medium &m = GetParam();
    const int board = m.add(*this);
    KeltService service(0, 0, m.type, 0);
    service.SetSerialNumber(m.serial);
    EXPECT_EQ(m.record(*this, board), SerialRecord(m.serial));

    char record[32];
    // Filling with 'x' first means the 32-byte comparison proves GetSerialNumber overwrites the
    // whole record, not just the string and its NUL.
    std::memset(record, 'x', sizeof record);
    service.GetSerialNumber(record);
    EXPECT_STREQ(record, m.serial);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 32), SerialRecord(m.serial));
    // Another unit of the entity (as another process would) reads the same record.
    KeltService other(0, 0, m.type, 0);
    char again[32] = {};
    other.GetSerialNumber(again);
    EXPECT_STREQ(again, m.serial);
}

// Three media: the configuration flash at 0x24, the flash of the PoE microcontroller at 0x8024,
// and the on-chip UFM at 0x4024.
INSTANTIATE_TEST_SUITE_P(
    Media, SerialNumberTest,
    ::testing::Values(
        Medium{"ConfigFlash", NUV::HWT_KELT2, "KELT12345678",
               [](KeltServiceTest &t) {
                   return static_cast<SerialNumberTest &>(t).Add(Model::Kelt2, NUV::HWT_KELT2);
               },
               [](KeltServiceTest &t, int board) {
                   return static_cast<SerialNumberTest &>(t).Storage().flash(board, 0x24, 32);
               }},
        Medium{"Microcontroller", NUV::HWT_KELT2_POETOE, "NIC0-77",
               [](KeltServiceTest &t) {
                   auto &s = static_cast<SerialNumberTest &>(t);
                   const int board = s.Add(Model::Kelt2, NUV::HWT_KELT2);
                   // The PoE entity is sub-hardware of the KELT2 board and needs a microcontroller
                   // on I2C at index 0 to hold its record.
                   s.Sub(NUV::HWT_KELT2_POETOE, NUV::HWT_KELT2, board);
                   s.I2c().add_mcu(board, 0);
                   return board;
               },
               [](KeltServiceTest &t, int board) {
                   return static_cast<SerialNumberTest &>(t).I2c().mcu_flash(board, 0, 0x8024, 32);
               }},
        Medium{"OnChipFlash", NUV::HWT_DRN2, "DRN2X",
               [](KeltServiceTest &t) {
                   return static_cast<SerialNumberTest &>(t).Add(Model::Drn2, NUV::HWT_DRN2);
               },
               [](KeltServiceTest &t, int board) {
                   return static_cast<SerialNumberTest &>(t).Storage().ufm(board, 0x4024, 32);
               }}),
    [](const ::testing::TestParamInfo<Medium> &info) { return std::string(info.param.name); });

TEST_F(KeltServiceTest, SerialNumberRecordRulesOnKelt2) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);

    // 20 characters: byte 15 cuts the text to its first 15; the bytes after it are stored as
    // given, zeros after the text's NUL.
    service.SetSerialNumber("KELT0123456789ABCDEF");
    // Byte 15 of the input ('B') becomes the NUL; bytes 16 to 19 keep "CDEF". Byte 31 is the low
    // byte of the sum of bytes 0 to 30, so those four kept bytes are added to the expected
    // checksum.
    std::vector<uint8_t> expected = SerialRecord("KELT0123456789A");
    std::memcpy(&expected[16], "CDEF", 4);
    expected[31] = static_cast<uint8_t>(expected[31] + 'C' + 'D' + 'E' + 'F');
    EXPECT_EQ(storage_.flash(board, 0x24, 32), expected);
    char read[32] = {};
    service.GetSerialNumber(read);
    EXPECT_STREQ(read, "KELT0123456789A");

    EXPECT_EQ(ErrorOf([&] { service.SetSerialNumber("CL00123"); }),
              "KeltService::SetSerialNumber(): Invalid prefix for this hardware");
    EXPECT_EQ(ErrorOf([&] { service.SetSerialNumber("KEL"); }),
              "KeltService::SetSerialNumber(): Invalid prefix for this hardware");
    EXPECT_EQ(ErrorOf([&] { service.SetSerialNumber(nullptr); }),
              "KeltService::SetSerialNumber(): Invalid pointer");
    EXPECT_EQ(storage_.flash(board, 0x24, 32), expected);

    char out[32] = {};
    EXPECT_EQ(ErrorOf([&] { service.GetSerialNumber(nullptr); }),
              "KeltService::GetSerialNumber(): Invalid pointer!");
    std::vector<uint8_t> bad = SerialRecord("KELT42");
    // Flipping one checksum bit is enough for the read to fail on the CRC before the prefix is
    // checked.
    bad[31] ^= 1;
    storage_.set_flash(board, 0x24, bad);
    EXPECT_EQ(ErrorOf([&] { service.GetSerialNumber(out); }),
              "KeltService::GetSerialNumber(): Invalid CRC");
    // This record has a valid checksum but the wrong prefix for KELT2, so only the prefix check
    // can reject it.
    storage_.set_flash(board, 0x24, SerialRecord("CL0042"));
    EXPECT_EQ(ErrorOf([&] { service.GetSerialNumber(out); }),
              "KeltService::GetSerialNumber(): Invalid prefix for this hardware");
    // A record with a valid checksum but no NUL anywhere would overrun a C-string reader.
    std::vector<uint8_t> unterminated(32, 'K');
    std::memcpy(unterminated.data(), "KELT", 4);
    // The checksum is the sum of bytes 0 to 30 truncated to 8 bits, so the record is otherwise
    // valid.
    unsigned sum = 0;
    for (int i = 0; i < 31; ++i)
        sum += unterminated[i];
    unterminated[31] = static_cast<uint8_t>(sum);
    // If the checksum byte were 0 it would act as a terminator; asserting it is nonzero keeps all
    // 32 bytes free of a NUL.
    ASSERT_NE(unterminated[31], 0);
    storage_.set_flash(board, 0x24, unterminated);
    EXPECT_EQ(ErrorOf([&] { service.GetSerialNumber(out); }),
              "KeltService::GetSerialNumber(): Serial number is not terminated");
    // After refusing an unterminated record, the output buffer is left as an empty string.
    EXPECT_EQ(out[0], 0);
}

// Records are read back after writing: a write the medium silently dropped is reported.
TEST_F(KeltServiceTest, SerialNumberWriteThatDidNotLandFails) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    // Programs are dropped without an error for the whole test, so only the verifying read-back
    // after the write can notice the failure.
    storage_.fail_programs_silently(board, keltsim::I2cSim::kForever);
    EXPECT_EQ(ErrorOf([&] { service.SetSerialNumber("KELT9"); }),
              "NUV_EPCS::WriteNByte: Data verify error");
}

TEST_F(KeltServiceTest, Kelt5PoEHasNoSerialNumberAndChecksMicrocontrollerImages) {
    const int board = AddBoard(Model::Kelt5, NUV::HWT_KELT5);
    AddSubHardware(NUV::HWT_KELT5_POETOE, 0, NUV::HWT_KELT5, 0, 0, board);
    i2c_.add_mcu(board, 0);
    KeltService service(0, 0, NUV::HWT_KELT5_POETOE, 0);
    // Microcontroller firmware: the image checks before anything is sent.
    std::vector<uint8_t> image(0x20001, 0);
    i2c_.clear_mcu_frames(board, 0);
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(image.data(), 0x1000,
                                         S::SERVICE_FW_TYPE_FIRST_FPGA_BACKUP);
              }),
              "KeltService::FirmwareUpdate(): Invalid FPGA Type");
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(image.data(), image.size(),
                                         S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "KeltService::FirmwareUpdate(): File is to large");
    EXPECT_TRUE(i2c_.mcu_frames(board, 0).empty());
    char out[32];
    EXPECT_EQ(ErrorOf([&] { service.GetSerialNumber(out); }),
              "KeltService::GetSerialNumber(): Not supported on this type!");
    EXPECT_EQ(ErrorOf([&] { service.SetSerialNumber("NIC0"); }),
              "KeltService::SetSerialNumber(): Not supported for this hardware");
}

// --- Watchdog --------------------------------------------------------------------------------

TEST_F(KeltServiceTest, WatchdogControlWords) {
    // This FPGA version (1000037) supports the MULTIPLEXER reset type; the 1000036 board in the
    // next test does not.
    const int board = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_fpga(1000037, 0));
    Record(NUV::HWT_KELT2, 0, sim_.device_file(board));
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    struct Case {
        bool enable;
        unsigned ms;
        S::SERVICE_WDT_RESET_TYPE type;
        uint32_t word;
    };
    // Bit 31 follows enable, a top byte of 0xF0 versus 0xE0 distinguishes multiplexer from reboot,
    // and the low bits hold a count derived from ms; in multiplexer mode 149 ms still gives 0 and
    // 150 ms gives 1.
    const Case cases[] = {
        {true, 1000, S::SERVICE_WDT_RESET_TYPE_REBOOT, 0xE0000009},
        {false, 1000, S::SERVICE_WDT_RESET_TYPE_REBOOT, 0x60000009},
        {true, 0, S::SERVICE_WDT_RESET_TYPE_REBOOT, 0xE0000000},
        {true, 40, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER, 0xF0000000},
        {true, 149, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER, 0xF0000000},
        {true, 150, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER, 0xF0000001},
        {false, 60000, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER, 0x700001F3},
    };
    for (const Case &c : cases) {
        const uint64_t mark = sim_.log_mark();
        service.WatchdogSetup(c.enable, c.ms, c.type);
        EXPECT_EQ(Writes(board, kWatchdogControl, mark), std::vector<uint32_t>{c.word}) << c.ms;
    }
    EXPECT_EQ(
        ErrorOf([&] { service.WatchdogSetup(true, 1, static_cast<S::SERVICE_WDT_RESET_TYPE>(2)); }),
        "KeltService::WatchdogSetup(): Invalid ResetType!");

    uint64_t mark = sim_.log_mark();
    service.WatchdogService();
    service.Reset();
    // WatchdogService writes 0x20000000 and Reset writes 0x60000009, the same word as a disabled
    // reboot watchdog at 1000 ms.
    EXPECT_EQ(Writes(board, kWatchdogControl, mark),
              (std::vector<uint32_t>{0x20000000, 0x60000009}));

    // The fired flag is bit 0x20 of register 0x12000000 at select 8; setting every other bit with
    // that one clear must read as not fired.
    sim_.set_register(board, 0x12000000, 8, 0x20);
    EXPECT_TRUE(service.WatchdogHasFired());
    sim_.set_register(board, 0x12000000, 8, ~0x20u);
    EXPECT_FALSE(service.WatchdogHasFired());
}

TEST_F(KeltServiceTest, WatchdogTypesFollowModelAndFpga) {
    // FPGA 1.0.0.36: REBOOT only; the fired flag is false without a register read.
    const int kelt2 = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_fpga(1000036, 0));
    Record(NUV::HWT_KELT2, 0, sim_.device_file(kelt2));
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    EXPECT_FALSE(service.WatchdogHasFired());
    // On this FPGA, WatchdogHasFired answers false without any register traffic.
    EXPECT_EQ(RegisterTraffic(mark), 0u);
    EXPECT_EQ(
        ErrorOf([&] { service.WatchdogSetup(true, 100, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER); }),
        "KeltService::WatchdogSetup(): MULTIPLEXER mode is not supported");

    // The Camera Link board has no watchdog.
    const int cl = AddBoard(Model::Kelt2Cl, NUV::HWT_KELT2_CL);
    (void)cl;
    KeltService none(0, 0, NUV::HWT_KELT2_CL, 0);
    EXPECT_EQ(ErrorOf([&] { none.WatchdogService(); }),
              "KeltService::WatchdogService(): Watchdog is not supported");
    EXPECT_EQ(ErrorOf([&] { none.WatchdogHasFired(); }),
              "KeltService::WatchdogHasFired(): Watchdog is not supported");
    // Without a watchdog, even a disabling setup is refused with the message for the requested
    // mode.
    EXPECT_EQ(ErrorOf([&] { none.WatchdogSetup(false, 1, S::SERVICE_WDT_RESET_TYPE_REBOOT); }),
              "KeltService::WatchdogSetup(): REBOOT mode is not supported");
}

// --- Temperatures and fans -------------------------------------------------------------------

// KELT: four sensors, two per word of 0x14000000 (selects 4 and 8); 0x1900 is 25 degrees.
TEST_F(KeltServiceTest, KeltTemperatureIsTheHighestOfFourSensors) {
    const int board = AddBoard(Model::Kelt, NUV::HWT_KELT);
    KeltService service(0, 0, NUV::HWT_KELT, 0);
    // Each 16-bit half is one sensor in 1/256 degree steps, signed: 0xF800 is -8 and 0x1A80 is
    // 26.5, the highest of the four.
    sim_.set_register(board, 0x14000000, 4, 0x1900F800); // 25, -8
    sim_.set_register(board, 0x14000000, 8, 0x1A801000); // 26.5, 16
    float t = 0;
    service.GetSystemTemperature(t);
    EXPECT_FLOAT_EQ(t, 26.5f);
    // Bit 2 set in the low half of the select-8 word flags a bus error for that sensor, and the
    // whole reading fails.
    sim_.set_register(board, 0x14000000, 8, 0x1A801004); // error bit of the third sensor
    EXPECT_EQ(ErrorOf([&] { service.GetSystemTemperature(t); }),
              "KeltService::GetSystemTemperature(): I2C Bus error!");

    const uint64_t mark = sim_.log_mark();
    service.Reset();
    EXPECT_EQ(Writes(board, 0x14000000, mark), std::vector<uint32_t>{0x5B0});
    // 51 is above the 50 degree limit, so the setting is refused.
    EXPECT_EQ(ErrorOf([&] { service.SetFanTargetTemperature(51); }),
              "KeltService::SetFanTargetTemperature(): Target temperature >50\xB0"
              "C!");
}

// KELT4 behind a DRC0: three fans when the fan controller at 0x28 answers; register 16 + 2 *
// channel holds an 11-bit period in its upper bits.
TEST_F(KeltServiceTest, Kelt4FanSpeedsFromTheFanController) {
    keltsim::BoardSpec spec = keltsim::BoardSpec::of(Model::Drc0);
    spec.fpga_version = 1000039; // fans from 1.0.0.39
    const int drc0 = sim_.add_board(spec);
    Record(NUV::HWT_DRC0, 0, sim_.device_file(drc0));
    AddSubHardware(NUV::HWT_KELT4, 0, NUV::HWT_DRC0, 0, 0, drc0);
    {
        // Without a fan controller answering at 0x28, the KELT4 reports no fan channels.
        KeltService silent(0, 0, NUV::HWT_KELT4, 0);
        EXPECT_EQ(silent.GetFanNumberOfChannels(), 0u);
    }
    i2c_.add_register_slave(drc0, keltsim::I2cBus::full(), 0x28);
    // Register 16 holds three 16-bit words, one per channel, with the period in the upper 11 bits:
    // 0x3C00 gives 480, 0xFFE0 gives 2047 and 0x0020 gives 1.
    i2c_.set_slave_bytes(drc0, keltsim::I2cBus::full(), 0x28, 16,
                         {0x3C, 0x00, 0xFF, 0xE0, 0x00, 0x20});
    KeltService service(0, 0, NUV::HWT_KELT4, 0);
    ASSERT_EQ(service.GetFanNumberOfChannels(), 3u);
    unsigned speeds[3] = {};
    for (unsigned c = 0; c < 3; ++c)
        service.GetFanSpeed(c, speeds[c]);
    // The speed is 983040 divided by the period, 983040 / 480 = 2048; 2047 is treated as no
    // reading and gives 0.
    EXPECT_EQ(speeds[0], 2048u);   // v = 480
    EXPECT_EQ(speeds[1], 0u);      // v = 2047: no reading
    EXPECT_EQ(speeds[2], 983040u); // v = 1
    unsigned speed = 0;
    EXPECT_EQ(ErrorOf([&] { service.GetFanSpeed(3, speed); }),
              "KeltService::GetFanSpeed(): Index is out of range!");
}

TEST_F(KeltServiceTest, TemperatureAndFansNotSupportedOnKelt2Cl) {
    AddBoard(Model::Kelt2Cl, NUV::HWT_KELT2_CL);
    KeltService service(0, 0, NUV::HWT_KELT2_CL, 0);
    float t = 0;
    unsigned speed = 0;
    EXPECT_EQ(ErrorOf([&] { service.GetSystemTemperature(t); }),
              "KeltService::GetSystemTemperature(): Not supported on this type!");
    // With zero channels reported, even channel 0 is out of range for GetFanSpeed.
    EXPECT_EQ(service.GetFanNumberOfChannels(), 0u);
    EXPECT_EQ(ErrorOf([&] { service.GetFanSpeed(0, speed); }),
              "KeltService::GetFanSpeed(): Index is out of range!");
    EXPECT_EQ(ErrorOf([&] { service.SetFanTargetTemperature(30); }),
              "KeltService::SetFanTargetTemperature(): Not supported on this type!");
}

// --- Firmware update checks -------------------------------------------------------------------

TEST_F(KeltServiceTest, FirmwareUpdateRefusesBadImagesBeforeWriting) {
    const int board = AddBoard(Model::Drc0, NUV::HWT_DRC0);
    KeltService service(0, 0, NUV::HWT_DRC0, 0);
    // 400000 bytes pass the size check; 399999 bytes and 0x100001 bytes are refused as size
    // errors, and the 0x5A filler is refused as incompatible.
    std::vector<uint8_t> image(400000, 0x5A);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(nullptr, 400000, S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "KeltService::FirmwareUpdate(): Invalid file buffer!");
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(image.data(), 399999, S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "KeltService::FirmwareUpdate(): Invalid firmware size");
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(image.data(), 0x100001,
                                         S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "KeltService::FirmwareUpdate(): Invalid firmware size");
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(image.data(), image.size(),
                                         S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "KeltService::FirmwareUpdate(): Firmware image is not compatible");
    // None of the refused updates may reach the SPI flash.
    EXPECT_TRUE(SpiTrace(board, mark).empty());
}

} // namespace

namespace {

// KELT2: the main image goes to the configuration flash at 0x40000; the serial record at 0x24
// stays, also when the update fails.
TEST_F(KeltServiceTest, Kelt2FirmwareUpdateWritesTheImageAndKeepsTheSerialRecord) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    // The serial record at 0x24 is written before the update so the test can show that neither
    // update overwrites it.
    service.SetSerialNumber("KELT7");
    const std::vector<uint8_t> image = Pattern(0x1800, 9);
    service.FirmwareUpdate(image.data(), image.size(), S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
    EXPECT_EQ(storage_.flash(board, 0x40000, image.size()), image);

    // Once programs are silently dropped, the update fails when its written data is verified; the
    // serial number must still read back as "KELT7" afterwards.
    storage_.fail_programs_silently(board, keltsim::I2cSim::kForever);
    const std::vector<uint8_t> other = Pattern(0x1800, 77);
    EXPECT_EQ(ErrorOf([&] {
                  service.FirmwareUpdate(other.data(), other.size(),
                                         S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
              }),
              "EPCS_UpdateTable: Data verify error");
    char serial[32] = {};
    service.GetSerialNumber(serial);
    EXPECT_STREQ(serial, "KELT7");
}

} // namespace
