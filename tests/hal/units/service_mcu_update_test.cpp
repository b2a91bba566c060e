// KeltService: firmware update of the PoE boards' microcontroller against the virtual
// microcontroller's boot flow (boot loader in block 0, file table at 0xC000, restart).
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "../core/storage_fixture.h"
#include "file_table.h"
#include "kelt_service.h"
#include "mcu_boot_loader.h"
#include "tiva_device.h"
#include "version_information.h"

namespace {

using KELT_HAL::FileTable;
using KELT_HAL::KeltService;
using kelt_test::ErrorOf;
using keltsim::McuEvent;
using keltsim::Model;
using Bytes = std::vector<uint8_t>;
using Kind = McuEvent::Kind;

constexpr auto kMain = NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN;
constexpr uint32_t kFileTable = 0xC000;
constexpr uint32_t kSerialRecord = 0x8024;
constexpr uint32_t kNewFileBlock = 0x34000;                  // where a second firmware file goes
constexpr uint8_t kProgram = 21, kErase = 22, kRestart = 50; // microcontroller commands

bool BuildCarriesBootLoader() { return KELT_HAL::BuiltInMcuBootLoader().size != 0; }

// A firmware image of size bytes; marker (when not empty) is written at offset at.
Bytes Image(size_t size, uint8_t seed, const std::string &marker = "", size_t at = 0x100) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    std::copy(marker.begin(), marker.end(), image.begin() + at);
    return image;
}

Bytes Versioned(uint32_t version, uint8_t seed) {
    return Image(0x1000, seed, "TIVAPOE_VERSION(" + std::to_string(version) + ")");
}

class McuUpdateTest : public kelt_test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        if (!BuildCarriesBootLoader())
            GTEST_SKIP() << "this build carries no microcontroller boot loader";
    }

    // A PoE board of type behind its controller, with its microcontroller and serial record.
    int AddPoE(NUV::eHardwareType type) {
        const bool pcie = type == NUV::HWT_PCIE_POETOE;
        const NUV::eHardwareType parent = pcie                            ? NUV::HWT_DRC0
                                          : type == NUV::HWT_KELT5_POETOE ? NUV::HWT_KELT5
                                                                          : NUV::HWT_KELT2;
        const Model model = pcie                       ? Model::Drc0
                            : parent == NUV::HWT_KELT5 ? Model::Kelt5
                                                       : Model::Kelt2;
        board_ = AddBoard(model, parent);
        AddSubHardware(type, 0, parent, 0, 0, board_);
        i2c_.add_mcu(board_, 0);
        i2c_.set_mcu_busy_reads(board_, 0, 0);
        type_ = type;
        if (type != NUV::HWT_KELT5_POETOE)
            KeltService(0, 0, type, 0).SetSerialNumber(pcie ? "NIC1-0042" : "NIC0-0042");
        serial_ = i2c_.mcu_flash(board_, 0, kSerialRecord, 32);
        return board_;
    }

    void Update(const Bytes &image) {
        KeltService(0, 0, type_, 0).FirmwareUpdate(image.data(), image.size(), kMain);
    }

    FileTable::Entry Firmware() const {
        const Bytes table = i2c_.mcu_flash(board_, 0, kFileTable, FileTable::kTableBytes);
        FileTable::Entry entry{};
        EXPECT_TRUE(FileTable(table.data(), 0x30000, 0xD0000, 0x4000)
                        .FileTableGetFirstItem("Tiva_PoE.bin", &entry));
        return entry;
    }

    // The version the library reads from the running microcontroller.
    uint32_t RunningVersion() const {
        KELT_HAL::VersionInformation version;
        KELT_HAL::TivaDevice(type_, 0).GetMCUVersion(version);
        return version.versionnumber / 100;
    }

    std::vector<McuEvent> Events(Kind kind) const {
        std::vector<McuEvent> events;
        for (const McuEvent &e : i2c_.mcu_events(board_, 0))
            if (e.kind == kind)
                events.push_back(e);
        return events;
    }

    int board_ = 0;
    NUV::eHardwareType type_ = NUV::HWT_KELT2_POETOE;
    Bytes serial_;
};

// The boot loader is written where block 0 holds another one, and left alone once it is there;
// the firmware becomes Tiva_PoE.bin with its version and starts at the next boot.
TEST_F(McuUpdateTest, WritesTheBootLoaderOnlyWhenBlockZeroDiffers) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    i2c_.set_mcu_flash(board_, 0, 0, Bytes(0x4000, 0xFF));
    i2c_.clear_mcu_events(board_, 0);
    const Bytes first = Versioned(12345, 1);
    Update(first);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, 0, 2724), keltsim::I2cSim::boot_loader_image());
    const FileTable::Entry entry = Firmware();
    EXPECT_EQ(entry.version, 12345u);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, entry.start, first.size()), first);
    EXPECT_EQ(Events(Kind::Program).front().argument, 0u);
    // KELT2's PoE board is not restarted by the update: it runs the firmware it ran before.
    EXPECT_EQ(i2c_.mcu_restarts(board_, 0), 0u);
    EXPECT_EQ(RunningVersion(), 10100u);
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_EQ(RunningVersion(), 12345u);

    i2c_.clear_mcu_events(board_, 0);
    Update(Versioned(12346, 2));
    EXPECT_EQ(Firmware().version, 12346u);
    for (Kind kind : {Kind::Erase, Kind::Program})
        for (const McuEvent &e : Events(kind))
            EXPECT_NE(e.argument, 0u) << keltsim::to_string(e);
    EXPECT_FALSE(Events(Kind::Program).empty());
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kSerialRecord, 32), serial_);
}

// The version is the unsigned number in the five bytes after "TIVAPOE_VERSION(" (blanks and a
// plus sign may lead) when six more bytes follow them; otherwise 0. A minus sign reads as no
// number rather than as a wrapped one.
TEST_F(McuUpdateTest, StoresTheVersionTheImageDeclares) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    struct Case {
        const char *name;
        Bytes image;
        uint32_t version;
    };
    const std::string marker = "TIVAPOE_VERSION(";
    const Case cases[] = {
        {"marker", Image(0x1000, 3, marker + "00731)"), 731},
        {"no marker", Image(0x1000, 4), 0},
        {"six digits: five read", Image(0x1000, 5, marker + "123456)"), 12345},
        {"no digit after the marker", Image(0x1000, 6, marker + "v1)"), 0},
        {"blanks before the number", Image(0x1000, 9, marker + " 123)"), 123},
        {"blanks take room of the five bytes", Image(0x1000, 10, marker + "  123456)"), 123},
        {"plus sign", Image(0x1000, 11, marker + "+42)"), 42},
        {"minus sign", Image(0x1000, 12, marker + "-5)"), 0},
        {"room for the digits and 2 more", Image(0x1000, 7, marker + "4242)", 0x1000 - 23), 4242},
        {"marker 22 bytes before the end", Image(0x1000, 8, marker + "4243)", 0x1000 - 22), 0},
    };
    for (const Case &c : cases) {
        Update(c.image);
        EXPECT_EQ(Firmware().version, c.version) << c.name;
    }
}

// PCIe and KELT5 PoE boards restart after the update and run the new firmware.
class McuRestartTest : public McuUpdateTest,
                       public ::testing::WithParamInterface<NUV::eHardwareType> {};

TEST_P(McuRestartTest, RestartsIntoTheNewFirmware) {
    AddPoE(GetParam());
    Update(Versioned(20001, 9));
    EXPECT_EQ(i2c_.mcu_restarts(board_, 0), 1u);
    EXPECT_EQ(i2c_.mcu_running_version(board_, 0), "20001");
    EXPECT_EQ(RunningVersion(), 20001u);
    // The restart comes after the table was written, and the boot loader started the new file.
    const std::vector<McuEvent> events = i2c_.mcu_events(board_, 0);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3].kind, Kind::Program);
    EXPECT_EQ(events[events.size() - 3].argument, kFileTable);
    EXPECT_EQ(events[events.size() - 2].kind, Kind::Restart);
    EXPECT_EQ(events.back().kind, Kind::Booted);
    EXPECT_EQ(events.back().argument, 20001u);
}

INSTANTIATE_TEST_SUITE_P(PoEBoards, McuRestartTest,
                         ::testing::Values(NUV::HWT_PCIE_POETOE, NUV::HWT_KELT5_POETOE),
                         [](const ::testing::TestParamInfo<NUV::eHardwareType> &info) {
                             return info.param == NUV::HWT_PCIE_POETOE ? "PciePoE" : "Kelt5PoE";
                         });

// A fault at each step of an update is reported; the board keeps its old firmware file and its
// serial record. Until the new file is listed the board boots the old firmware; a failed restart
// leaves the old one running, and the new, verified one starts at the next power-on.
struct FaultCase {
    const char *name;
    NUV::eHardwareType type;
    std::function<void(keltsim::I2cSim &, keltsim::StorageSim &, int board)> inject;
    const char *error;
    bool newFileListed;
};

class McuUpdateFaultTest : public McuUpdateTest, public ::testing::WithParamInterface<FaultCase> {
public:
    keltsim::StorageSim &Storage() { return storage_; }
};

TEST_P(McuUpdateFaultTest, ReportsTheFailureAndKeepsTheOldFirmware) {
    const FaultCase &c = GetParam();
    AddPoE(c.type);
    Update(Versioned(101, 1)); // the old firmware, at 0x30000
    i2c_.power_cycle_mcu(board_, 0);
    ASSERT_EQ(RunningVersion(), 101u);

    c.inject(i2c_, Storage(), board_);
    EXPECT_EQ(ErrorOf([&] { Update(Versioned(202, 2)); }), c.error);
    EXPECT_EQ(RunningVersion(), 101u);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kSerialRecord, 32), serial_);

    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_EQ(RunningVersion(), c.newFileListed ? 202u : 101u);
    EXPECT_EQ(Firmware().version, c.newFileListed ? 202u : 101u);
    if (c.type != NUV::HWT_KELT5_POETOE) {
        char serial[32] = {};
        KeltService(0, 0, c.type, 0).GetSerialNumber(serial);
        EXPECT_EQ(Bytes(serial, serial + 32), serial_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, McuUpdateFaultTest,
    ::testing::Values(FaultCase{"Erase", NUV::HWT_KELT2_POETOE,
                                [](keltsim::I2cSim &i2c, keltsim::StorageSim &, int board) {
                                    i2c.fail_mcu_command(board, 0, kErase, 1, 0, kNewFileBlock);
                                },
                                "TivaDevice:DoCommand() Error!", false},
                      FaultCase{"Program", NUV::HWT_KELT2_POETOE,
                                [](keltsim::I2cSim &i2c, keltsim::StorageSim &, int board) {
                                    i2c.fail_mcu_command(board, 0, kProgram, 1, 0, kNewFileBlock);
                                },
                                "TivaDevice:DoCommand() Error!", false},
                      FaultCase{"Verify", NUV::HWT_KELT2_POETOE,
                                [](keltsim::I2cSim &, keltsim::StorageSim &storage, int board) {
                                    storage.fail_mcu_programs_silently(board, 0, 1);
                                },
                                "EEPROMHelperDevice::WriteNByte(): Data verification failed!",
                                false},
                      FaultCase{"TableWrite", NUV::HWT_KELT2_POETOE,
                                [](keltsim::I2cSim &i2c, keltsim::StorageSim &, int board) {
                                    i2c.fail_mcu_command(board, 0, kErase, 1, 0, kFileTable);
                                },
                                "TivaDevice:DoCommand() Error!", false},
                      FaultCase{"Restart", NUV::HWT_PCIE_POETOE,
                                [](keltsim::I2cSim &i2c, keltsim::StorageSim &, int board) {
                                    i2c.fail_mcu_command(board, 0, kRestart);
                                },
                                "IICHelperDevice::WNByte_FullFPGA('Write Data') IIC Error!", true}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// With the file area full, an update that does not fit even in the old firmware's space is
// refused before anything is written: Tiva_PoE.bin stays, and the board boots it again.
TEST_F(McuUpdateTest, AnUpdateThatDoesNotFitKeepsTheFirmwareFile) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    Update(Versioned(101, 1)); // 16 KB at 0x30000
    const FileTable::Entry old = Firmware();
    // Another file takes the rest of the area.
    Bytes table = i2c_.mcu_flash(board_, 0, kFileTable, FileTable::kTableBytes);
    FileTable full(table.data(), 0x30000, 0xD0000, 0x4000);
    full.FileTableAddFile("data", 0x34000, 0xCC000, 1);
    i2c_.set_mcu_flash(board_, 0, kFileTable, Bytes(full.Image(), full.Image() + 256));
    table = i2c_.mcu_flash(board_, 0, kFileTable, FileTable::kTableBytes);
    i2c_.clear_mcu_events(board_, 0);

    EXPECT_EQ(ErrorOf([&] { Update(Image(0x8000, 2, "TIVAPOE_VERSION(202)")); }),
              "FileTable::AddFile::GetStartAdressWithSize> Not enough free space!");
    EXPECT_TRUE(Events(Kind::Erase).empty());
    EXPECT_TRUE(Events(Kind::Program).empty());
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kFileTable, FileTable::kTableBytes), table);
    EXPECT_EQ(Firmware().start, old.start);
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_EQ(RunningVersion(), 101u);
}

// The boot loader is read back: one that did not land fails the update before the firmware
// store is touched.
TEST_F(McuUpdateTest, ABootLoaderThatDidNotLandFailsBeforeTheFirmwareIsStored) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    i2c_.set_mcu_flash(board_, 0, 0, Image(0x4000, 0x77));
    storage_.fail_mcu_programs_silently(board_, 0, 1);
    i2c_.clear_mcu_events(board_, 0);
    EXPECT_EQ(ErrorOf([&] { Update(Versioned(5, 5)); }),
              "EEPROMHelperDevice::WriteNByte(): Data verification failed!");
    const std::vector<McuEvent> programs = Events(Kind::Program);
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].argument, 0u);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kFileTable, 4), Bytes(4, 0xFF));
}

// The one step that loses the firmware file: the table block erased and not programmed again.
// The board then starts its boot loader, which still answers and takes the update again.
TEST_F(McuUpdateTest, ALostTableLeavesTheBoardInItsBootLoaderReadyForAnotherUpdate) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    Update(Versioned(101, 1));
    i2c_.fail_mcu_command(board_, 0, kProgram, 1, 0, kFileTable);
    EXPECT_EQ(ErrorOf([&] { Update(Versioned(202, 2)); }), "TivaDevice:DoCommand() Error!");
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_TRUE(i2c_.mcu_answers(board_, 0));
    EXPECT_EQ(RunningVersion(), 0u);
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kSerialRecord, 32), serial_);
    Update(Versioned(203, 3));
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_EQ(RunningVersion(), 203u);
}

// The virtual microcontroller's side: without its boot loader it does not boot; with the boot
// loader and no firmware file it stays in the boot loader (version "0") and can be updated.
TEST_F(McuUpdateTest, BootFlowWithoutBootLoaderOrFirmware) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_TRUE(i2c_.mcu_answers(board_, 0));
    EXPECT_EQ(i2c_.mcu_running_version(board_, 0), "0");
    EXPECT_EQ(Events(Kind::InBootLoader).size(), 1u);
    Update(Versioned(77, 7));
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_EQ(RunningVersion(), 77u);

    i2c_.set_mcu_flash(board_, 0, 0, Bytes(16, 0xFF));
    i2c_.power_cycle_mcu(board_, 0);
    EXPECT_FALSE(i2c_.mcu_answers(board_, 0));
    EXPECT_EQ(Events(Kind::NoBootLoader).size(), 1u);
    EXPECT_FALSE(ErrorOf([&] { RunningVersion(); }).empty());
}

// A program that calls exit() on SIGTERM (from a thread its signal handler wakes) is stopped
// during an update: the update's thread owns the board's "EEPROM" mutex when the library unloads.
// The mutex must stay where the system can hand it on when the thread ends, so that the next
// process reads the serial number instead of aborting in the C library, and the ending program
// must not crash. Repeated at moments spread over the update.
TEST_F(McuUpdateTest, AnUpdateEndedByExitOnATermSignalLeavesTheBoardToTheNextProcess) {
    AddPoE(NUV::HWT_KELT2_POETOE);
    const std::string work = "firmware:" + std::to_string(NUV::HWT_KELT2_POETOE);
    for (int run = 0; run < 10; ++run) {
        kelt_test::HelperProcess updating("busy_exit_helper", {work, "sigterm"});
        ASSERT_EQ(updating.ReadLine(), "busy") << "run " << run << ": " << updating.Doing();
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + run * 7 % 20));
        kill(updating.pid(), SIGTERM);
        EXPECT_EQ(updating.Wait(), 0) << "run " << run << ": the program did not end cleanly";
        kelt_test::HelperProcess next("busy_exit_helper", {"check", work});
        ASSERT_EQ(next.ReadLine(), "ok") << "run " << run << ": the next process: " << next.Doing();
        EXPECT_EQ(next.Wait(), 0);
    }
    EXPECT_EQ(i2c_.mcu_flash(board_, 0, kSerialRecord, 32), serial_);
}

} // namespace
