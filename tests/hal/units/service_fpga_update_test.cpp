// KeltService FPGA update on the configuration flash: images refused before any erase, what an
// update leaves beside the image, failures at each step, and storage readers of other processes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "../core/storage_fixture.h"
#include "eeprom_helper_device.h"
#include "kelt_service.h"
#include "serial_record.h"
#include "zol_device.h"

namespace {

using KELT_HAL::KeltService;
using kelt_test::ErrorOf;
using keltsim::Model;
using S = NUV::Service;
using Bytes = std::vector<uint8_t>;

constexpr char kDone[] = "<no exception>";
constexpr auto kMain = S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN;

uint8_t Reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

Bytes ReversedBytes(Bytes bytes) {
    for (uint8_t &b : bytes)
        b = Reversed(b);
    return bytes;
}

using kelt_test::SerialRecord;

class ServiceFpgaUpdateTest : public kelt_test::StorageTest {
protected:
    static std::string Update(KeltService &service, const Bytes &image,
                              S::SERVICE_FW_TYPE type = S::SERVICE_FW_TYPE_FIRST_FPGA_MAIN) {
        return ErrorOf([&] { service.FirmwareUpdate(image.data(), image.size(), type); });
    }
    // The image with its last four bytes replaced by a little-endian tag.
    static Bytes Tagged(Bytes image, uint32_t tag) {
        for (size_t i = 0; i < 4; ++i)
            image[image.size() - 4 + i] = static_cast<uint8_t>(tag >> (8 * i));
        return image;
    }
};

// --- Image checks -----------------------------------------------------------------------------

// Refused with no request to the board: an image of nothing but 0xFF or 0x00 bytes (it would
// leave a board that loads no FPGA; DRC0's erased tag alone does not make an image acceptable),
// an image type the on-chip flash does not have, KELT4 (updated through its DRC0 entity), and
// KELT, whose configuration flash the programmer does not serve.
TEST_F(ServiceFpgaUpdateTest, RefusedBeforeAnyRequest) {
    constexpr char kBlank[] = "KeltService::FirmwareUpdate(): Firmware image is blank";
    constexpr char kType[] = "KeltService::FirmwareUpdate(): Invalid FPGA Type";
    struct Case {
        Model model;
        NUV::eHardwareType type;
        Bytes image;
        S::SERVICE_FW_TYPE fwType;
        const char *error;
    };
    const Case cases[] = {
        {Model::Kelt2, NUV::HWT_KELT2, Bytes(0x1000, 0xFF), kMain, kBlank},
        {Model::Kelt2, NUV::HWT_KELT2, Bytes(0x1000, 0x00), kMain, kBlank},
        {Model::Drc0, NUV::HWT_DRC0, Bytes(400000, 0xFF), kMain, kBlank},
        {Model::Drn2, NUV::HWT_DRN2, Bytes(0x23000, 0xFF), kMain, kBlank},
        {Model::Drn2, NUV::HWT_DRN2, Bytes(0x23000, 0x00), kMain, kBlank},
        {Model::Drn2, NUV::HWT_DRN2, Pattern(0x23000, 1), S::SERVICE_FW_TYPE_FIRST_FPGA_BACKUP,
         kType},
        {Model::Drn2, NUV::HWT_DRN2, Pattern(0x23000, 1), S::SERVICE_FW_TYPE_SECOND_FPGA_MAIN,
         kType},
        {Model::Drc0, NUV::HWT_KELT4, Pattern(0x1000, 1), kMain,
         "KeltService::FirmwareUpdate(): KELT4 is only supported by using the 'Tessary' hardware "
         "entity (HWT_DRC0)"},
        {Model::Kelt, NUV::HWT_KELT, Pattern(0x1000, 1), kMain, "NUV_EPCS: invalid hardware type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ", " + std::to_string(c.fwType) + ": " + c.error);
        SetUp();
        if (c.type == NUV::HWT_KELT4)
            AddSubHardware(NUV::HWT_KELT4, 0, NUV::HWT_DRC0, 0, 0,
                           AddBoard(c.model, NUV::HWT_DRC0));
        else
            AddBoard(c.model, c.type);
        KeltService service(0, 0, c.type, 0);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(Update(service, c.image, c.fwType), c.error);
        EXPECT_EQ(RegisterTraffic(mark), 0u);
    }
}

// DRN2: the image goes to the on-chip flash's configuration sector, which takes exactly its
// size; the other sectors (the serial record among them) keep their bytes and every sector is
// write-protected again. An image of another size passes the size range and is refused by the
// storage before the sector is touched.
TEST_F(ServiceFpgaUpdateTest, Drn2ImageGoesToTheOnChipConfigurationSector) {
    const int board = AddBoard(Model::Drn2, NUV::HWT_DRN2);
    KeltService service(0, 0, NUV::HWT_DRN2, 0);
    service.SetSerialNumber("DRN2-0815");
    const Bytes first = Pattern(0x100, 0x42);
    storage_.set_ufm(board, 0, first);
    const Bytes image = Pattern(0x23000, 0x17);
    ASSERT_EQ(Update(service, image), kDone);
    EXPECT_EQ(storage_.ufm(board, 0x16800, image.size()), image);
    EXPECT_EQ(storage_.ufm(board, 0, first.size()), first);
    EXPECT_EQ(storage_.ufm(board, 0x4024, 32), SerialRecord("DRN2-0815"));
    EXPECT_EQ(storage_.ufm_control(board), 0xFFFFFFFFu);

    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(Update(service, Pattern(0x1000, 0x18)),
              "EEPROMHelperDevice::WriteNByte(): Arguments for CFM sector are invalid");
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Write, board, mark).empty());
    EXPECT_EQ(storage_.ufm(board, 0x16800, image.size()), image);
}

// --- What the update leaves beside the image ----------------------------------------------------

// An image that ends on a sector boundary: the sector after it (KELT2_CL's backup image, the
// serial record of DRC0 and KELT5 at the largest images) is not erased. The DRC0 image ends in
// the erased tag, which passes the tag check.
TEST_F(ServiceFpgaUpdateTest, SectorAfterTheImageSurvives) {
    struct Case {
        Model model;
        NUV::eHardwareType type;
        uint32_t start;
        uint32_t size;
        uint32_t tag;
    };
    const Case cases[] = {
        {Model::Kelt2Cl, NUV::HWT_KELT2_CL, 0x40000, 0x10000, 0},
        {Model::Drc0, NUV::HWT_DRC0, 0, 0x70000, 0xFFFFFFFF},
        {Model::Kelt5, NUV::HWT_KELT5, 0x100000, 0x50000, 1162},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        SetUp();
        const int board = AddBoard(c.model, c.type);
        const Bytes next = Pattern(0x100, 0x3C);
        storage_.set_flash(board, c.start + c.size, next);
        KeltService service(0, 0, c.type, 0);
        const Bytes image = c.tag != 0 ? Tagged(Pattern(c.size, 1), c.tag) : Pattern(c.size, 1);
        ASSERT_EQ(Update(service, image), kDone);
        EXPECT_EQ(storage_.flash(board, c.start + c.size - 0x100, 0x100),
                  ReversedBytes(Bytes(image.end() - 0x100, image.end())));
        EXPECT_EQ(storage_.flash(board, c.start + c.size, 0x100), next);
    }
}

// DRC0 with the large flash: images may reach 0x800000 bytes from address 0, but the sector at
// 0x100000 holds the serial record and the strobe calibration. An image that would erase it is
// refused before any request, naming what it would overwrite; an image below it leaves both, and
// the next serial record and calibration bytes go to their sector, not into the image.
TEST_F(ServiceFpgaUpdateTest, Drc0LargeFlashImagesStayClearOfTheSerialRecordAndCalibration) {
    const int board = AddBoard(Model::Drc0, NUV::HWT_DRC0);
    sim_.set_register(board, 0x12000000, 4, 11824);
    KeltService service(0, 0, NUV::HWT_DRC0, 0);
    service.SetSerialNumber("DRC0-0815");
    KELT_HAL::EEPROMHelperDevice storage(NUV::HWT_DRC0, 0);
    const Bytes calibration = {0x14, 0x00, 0x9A, 0x19}; // strobe 9's offset and gain
    storage.WriteNByte(0x100028, calibration.size(), calibration.data());

    for (uint32_t size : {0x180000u, 0x100001u}) {
        SCOPED_TRACE(size);
        char expected[200];
        std::snprintf(expected, sizeof expected,
                      "KeltService::FirmwareUpdate(): Firmware image would overwrite the serial "
                      "number at 0x100064 and the strobe calibration at 0x100004 (its sectors "
                      "span 0x0 to 0x%X)",
                      (size + 0xFFFF) / 0x10000 * 0x10000 - 1);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(Update(service, Tagged(Pattern(size, 3), 1129)), expected);
        EXPECT_EQ(RegisterTraffic(mark), 0u);
    }
    EXPECT_EQ(storage_.flash(board, 0x100064, 32), SerialRecord("DRC0-0815"));
    EXPECT_EQ(storage_.flash(board, 0x100028, 4), calibration);

    // The variant's images keep their bit order.
    const Bytes image = Tagged(Pattern(400000, 5), 1129);
    ASSERT_EQ(Update(service, image), kDone);
    EXPECT_EQ(storage_.flash(board, 0x100064, 32), SerialRecord("DRC0-0815"));
    EXPECT_EQ(storage_.flash(board, 0x100028, 4), calibration);
    service.SetSerialNumber("DRC0-0816");
    const Bytes recalibrated = {0x15, 0x00, 0x99, 0x19};
    storage.WriteNByte(0x100028, recalibrated.size(), recalibrated.data());
    EXPECT_EQ(storage_.flash(board, 0, image.size()), image);
    char serial[32] = {};
    service.GetSerialNumber(serial);
    EXPECT_STREQ(serial, "DRC0-0816");
}

// --- Image lengths ---------------------------------------------------------------------------

struct FlashModel {
    const char *name;
    Model model;
    NUV::eHardwareType type;
    uint32_t start; // where image type 0 lies
    uint32_t base;  // a length of whole pages the model accepts
    uint32_t tag;   // 0: no tag
    bool reversed;  // programmed with every byte's bit order reversed
};

class ImageLengthTest : public ServiceFpgaUpdateTest,
                        public ::testing::WithParamInterface<FlashModel> {};

// Images of every length remainder modulo four, so the last page ends in a word of one to four
// bytes, are programmed whole and touch nothing beyond their end. A tagged image ends in 0x00;
// the others end in a byte programmed as 0xC7, the bulk erase opcode: a last byte taken for a
// command would stay unprogrammed, or wipe the whole flash.
TEST_P(ImageLengthTest, EveryLengthRemainderIsProgrammedWhole) {
    const FlashModel &m = GetParam();
    constexpr uint32_t kFar = 0xF00000; // beyond every image
    for (uint32_t extra : {0u, 1u, 2u, 3u}) {
        const uint32_t length = m.base + extra;
        SCOPED_TRACE(length);
        SetUp();
        const int board = AddBoard(m.model, m.type);
        const Bytes far = Pattern(0x100, 0x3C);
        storage_.set_flash(board, kFar, far);
        KeltService service(0, 0, m.type, 0);
        Bytes image = Pattern(length, static_cast<uint8_t>(0x10 + extra));
        if (m.tag != 0)
            image = Tagged(image, m.tag);
        else
            image.back() = m.reversed ? Reversed(0xC7) : 0xC7;
        EXPECT_EQ(Update(service, image), kDone);
        EXPECT_EQ(storage_.flash(board, m.start, length),
                  m.reversed ? ReversedBytes(image) : image);
        EXPECT_EQ(storage_.flash(board, m.start + length, 1), Bytes{0xFF});
        EXPECT_EQ(storage_.flash(board, kFar, far.size()), far);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlashModels, ImageLengthTest,
    ::testing::Values(
        FlashModel{"Kelt2", Model::Kelt2, NUV::HWT_KELT2, 0x40000, 0x1000, 0, false},
        FlashModel{"Kelt2Cl", Model::Kelt2Cl, NUV::HWT_KELT2_CL, 0x40000, 0x1000, 0, true},
        FlashModel{"Drc0", Model::Drc0, NUV::HWT_DRC0, 0, 0x61B00, 1129, true},
        FlashModel{"PcieCl", Model::PcieCl, NUV::HWT_PCIE_CL, 0, 0x1000, 0, true},
        FlashModel{"Kelt5", Model::Kelt5, NUV::HWT_KELT5, 0x100000, 0x49400, 1162, true},
        FlashModel{"Kelt5Cl", Model::Kelt5Cl, NUV::HWT_KELT5_CL, 0, 0x1000, 0, true}),
    [](const ::testing::TestParamInfo<FlashModel> &info) { return std::string(info.param.name); });

// --- Failures at each step --------------------------------------------------------------------

// PCIE_CL: image at 0, serial record at 0x7F0000 in the same flash. Every failure is reported,
// and the serial record is intact (once the flash has power again).
TEST_F(ServiceFpgaUpdateTest, FailureAtEachStepIsReportedAndKeepsTheSerialRecord) {
    const Bytes image = Pattern(0x1000, 0x21);
    char verifyText[80];
    std::snprintf(verifyText, sizeof verifyText,
                  "Data verify error at address 0x500 (0xFF != 0x%02X)\n", Reversed(image[0x500]));
    struct Case {
        const char *step;
        std::function<void(keltsim::StorageSim &, int)> fault;
        std::string error; // the whole text, or its start when it ends in '*'
    };
    const Case cases[] = {
        {"erase never ends",
         [](keltsim::StorageSim &s, int b) {
             s.set_busy_polls(b, 1, keltsim::StorageSim::kForever);
         },
         "NUV_EPCS: SPI flash busy timeout"},
        {"programs do nothing",
         [](keltsim::StorageSim &s, int b) {
             s.fail_programs_silently(b, keltsim::StorageSim::kForever);
         },
         "Data verify error at address 0x0 (0xFF != *"},
        {"power cut while programming",
         [](keltsim::StorageSim &s, int b) { s.cut_power_after(b, 140000); }, "*"},
        {"one page does not take",
         [](keltsim::StorageSim &s, int b) { s.fail_programs_silently(b, 1, 5); }, verifyText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        SetUp();
        const int board = AddBoard(Model::PcieCl, NUV::HWT_PCIE_CL);
        KeltService service(0, 0, NUV::HWT_PCIE_CL, 0);
        service.SetSerialNumber("CL01-42");
        c.fault(storage_, board);
        const std::string error = Update(service, image);
        if (c.error.back() == '*')
            EXPECT_EQ(error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
                << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_NE(error, kDone);
        storage_.restore_power(board);
        storage_.set_busy_polls(board, 1, 3);
        EXPECT_EQ(storage_.flash(board, 0x7F0000, 32), SerialRecord("CL01-42"));
        char serial[32] = {};
        service.GetSerialNumber(serial);
        EXPECT_STREQ(serial, "CL01-42");
    }
}

// The update erases the image's sectors before programming: a failed update loses that image.
// The other image of a model with two keeps the board bootable: its bytes and, on KELT2_CL, its
// entry of the start table survive a failed update of the first.
TEST_F(ServiceFpgaUpdateTest, FailedUpdateOfOneImageLeavesTheOther) {
    struct Case {
        Model model;
        NUV::eHardwareType type;
        uint32_t size;
        uint32_t tag;
        uint32_t backupStart;
        uint32_t tablePages; // pages the start table's rewrite programs before the image
    };
    const Case cases[] = {
        {Model::Kelt2Cl, NUV::HWT_KELT2_CL, 0x1000, 0, 0x220000, 256},
        {Model::Kelt5, NUV::HWT_KELT5, 300000, 1162, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        SetUp();
        const int board = AddBoard(c.model, c.type);
        KeltService service(0, 0, c.type, 0);
        const auto image = [&](uint8_t seed) {
            return c.tag != 0 ? Tagged(Pattern(c.size, seed), c.tag) : Pattern(c.size, seed);
        };
        const Bytes backup = image(0x51);
        ASSERT_EQ(Update(service, backup, S::SERVICE_FW_TYPE_FIRST_FPGA_BACKUP), kDone);
        const Bytes table = storage_.flash(board, 0x10000, 52);

        storage_.fail_programs_silently(board, 1, c.tablePages + 3);
        EXPECT_NE(Update(service, image(0x77)), kDone);
        EXPECT_EQ(storage_.flash(board, c.backupStart, c.size), ReversedBytes(backup));
        if (c.tablePages != 0) {
            const Bytes after = storage_.flash(board, 0x10000, 52);
            EXPECT_EQ(Bytes(after.begin() + 40, after.end()),
                      Bytes(table.begin() + 40, table.end()));
        }
    }
}

// --- Other processes
// ------------------------------------------------------------------------------

// Another process reads the serial number in a loop while the image is written: it waits for the
// whole update, every read succeeds, and no SPI request of it lands inside one of the update's
// command sequences.
TEST_F(ServiceFpgaUpdateTest, SerialReadsOfAnotherProcessWaitForTheUpdate) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    service.SetSerialNumber("KELT5150");
    const std::string done = sim_.dir() + "/update_done";
    kelt_test::HelperProcess reader("service_helper",
                                    {std::to_string(NUV::HWT_KELT2), "0", "read-until", done});
    ASSERT_EQ(reader.ReadLine(), "reading");
    const Bytes image = Pattern(0x2000, 0x13);
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(Update(service, image), kDone);
    std::ofstream(done).put('1');
    const std::string result = reader.ReadLine(std::chrono::seconds(60));
    unsigned reads = 0, failures = 0;
    ASSERT_EQ(std::sscanf(result.c_str(), "ok %u %u", &reads, &failures), 2) << result;
    EXPECT_EQ(failures, 0u) << result;
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(storage_.foreign_spi_requests(board), 0u);
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Event, board, mark).empty());
    EXPECT_EQ(storage_.flash(board, 0x40000, image.size()), image);
    EXPECT_EQ(storage_.flash(board, 0x24, 32), SerialRecord("KELT5150"));
}

// The count the test above relies on: a status read of another thread between a write enable and
// its program is inside the sequence.
TEST_F(ServiceFpgaUpdateTest, SimCountsRequestsInsideAnotherThreadsSequence) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    KELT_HAL::ZolDevice device(NUV::HWT_KELT2, 0);
    const auto command = [&](uint32_t word) {
        device.WriteRegister(0x32000000, 1, word);
        device.ReadRegister(0x33000000, 0, 100, false);
    };
    std::thread([&] { command(0x06000000); }).join(); // write enable: the sequence stays open
    EXPECT_EQ(storage_.foreign_spi_requests(board), 0u);
    const uint64_t mark = sim_.log_mark();
    command(0x05000000);
    EXPECT_EQ(storage_.foreign_spi_requests(board), 1u);
    const auto events = sim_.log_of(keltsim::Op::Event, board, mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "SPI request inside another thread's command");
    command(0x04000000); // write disable ends the sequence, now this thread's
    std::thread([&] { command(0x05000000); }).join();
    EXPECT_EQ(storage_.foreign_spi_requests(board), 1u);
}

} // namespace
