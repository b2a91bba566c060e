// ZolDevice against the virtual controller: packets byte for byte, version gates, faults, IDs.
#include "zol_device.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "kelt_hardware_adapter.h"
#include "version_information.h"
#include "virtual_controller_fixture.h"

namespace {

using KELT_HAL::KeltHardwareAdapter;
using KELT_HAL::ZolDevice;
using keltsim::Fault;
using keltsim::Op;

// What the library reports for a failed system call: text, number and the system's reason.
std::string WithErrno(const std::string &text, int error) {
    // The expected text contains "\r\n" breaks and ends in a space. The number comes from errno
    // and the reason from strerror.
    return text + "\r\n error number= " + std::to_string(error) +
           ",\r\n strerror()=" + std::strerror(error) + " ";
}

using kelt_test::ErrorOf;

// Adds registry-aware board setup to the fresh-controller fixture.
class ZolDeviceTest : public kelt_test::VirtualControllerTest {
protected:
    // Adds a board and records it in the registry, as a hardware listing does.
    int AddBoard(const keltsim::BoardSpec &spec) {
        // Adds the board to the simulator, then runs a hardware listing so the registry gains the
        // board's entry. ZolDevice construction and IdSlotsOf both look that entry up by device
        // file.
        const int board = sim_.add_board(spec);
        KeltHardwareAdapter::HardwareList list;
        try {
            KeltHardwareAdapter::GetHardwareList(list);
        } catch (const std::exception &) {
            // The listing records every device file before it asks the controllers for the
            // boards behind them; a board whose handle cannot open fails only that second step.
        }
        return board;
    }

    // The device IDs recorded in the board's registry entry, in slot order, skipping slots that
    // hold kFreeDeviceIdSlot. The list is empty when no entry matches.
    std::vector<int> IdSlotsOf(NUV::eHardwareType type, int board) {
        std::vector<int> ids;
        const auto *entry = registry_.Find(type, sim_.device_file(board));
        if (entry != nullptr)
            for (uint8_t slot : entry->devIdSlot)
                if (slot != KELT_HAL::kFreeDeviceIdSlot)
                    ids.push_back(slot);
        return ids;
    }
};

// --- The packet protocol of every hardware type with a device file of its own ------------------

struct ProtocolRow {
    const char *name;
    keltsim::Model model;
    NUV::eHardwareType type;
    // packetWords is 3 or 4 32-bit words per request. cycleTimePs is the value GetFPGACycleTime
    // must report for the model.
    unsigned packetWords;
    uint32_t cycleTimePs;
};

// One row per model that has a device file of its own. The row name becomes the test-name suffix.
const ProtocolRow kProtocolRows[] = {
    {"Kelt", keltsim::Model::Kelt, NUV::HWT_KELT, 3, 30303},
    {"Kelt2", keltsim::Model::Kelt2, NUV::HWT_KELT2, 4, 8000},
    {"Kelt2Cl", keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL, 4, 8000},
    {"Drc0", keltsim::Model::Drc0, NUV::HWT_DRC0, 4, 8000},
    {"PcieCl", keltsim::Model::PcieCl, NUV::HWT_PCIE_CL, 4, 8000},
    {"Kelt5", keltsim::Model::Kelt5, NUV::HWT_KELT5, 4, 8000},
    {"Kelt5Cl", keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL, 4, 8000},
    {"Drn2", keltsim::Model::Drn2, NUV::HWT_DRN2, 3, 20000},
};

class ZolDeviceProtocolTest : public ZolDeviceTest,
                              public ::testing::WithParamInterface<ProtocolRow> {};

TEST_P(ZolDeviceProtocolTest, PacketsAreByteExact) {
    const ProtocolRow &row = GetParam();
    const int board = AddBoard(keltsim::BoardSpec::of(row.model));
    ZolDevice device(row.type, 0);
    // The read packet carries this ID twice, so the ID is taken before the expected packets are
    // built.
    const uint32_t id = device.GetDeviceID();
    EXPECT_EQ(device.GetFPGACycleTime(), row.cycleTimePs);
    sim_.set_register(board, 0x10000010, 2, 0xCAFEBABE);
    const uint64_t mark = sim_.log_mark();

    device.WriteRegister(0x10000004, 3, 0xA5A55A5A);
    device.WriteRegister(0x10000008, 0x1234); // the two-argument form writes select 1
    EXPECT_EQ(device.ReadRegister(0x10000010, 2, 250, false), 0xCAFEBABEu);
    EXPECT_EQ(device.ReadRegister(0x10000010, 2, 0xFFFFFFFF, true), 0xCAFEBABEu);

    // Write packet: address, select and value, plus a zero word on four-word models.
    std::vector<uint32_t> write1{0x10000004, 3, 0xA5A55A5A};
    std::vector<uint32_t> write2{0x10000008, 1, 0x1234};
    // Read packet: ID, base byte length (12 or 16), timeout, address, the ID shifted left 20 and
    // ORed with 0x80000001, and select. For ID 5 the fifth word is 0x80500001.
    std::vector<uint32_t> read{id,         row.packetWords * 4,      250,
                               0x10000010, (id << 20) | 0x80000001u, 2};
    // The restarting form appends a final word 1, yet its second word stays packetWords * 4. The
    // timeout 0xFFFFFFFF passes through unchanged.
    std::vector<uint32_t> restartRead = read;
    restartRead[2] = 0xFFFFFFFF;
    if (row.packetWords == 4) {
        write1.push_back(0);
        write2.push_back(0);
        read.push_back(0);
        restartRead.push_back(0);
    }
    restartRead.push_back(1);

    const auto writes = sim_.log_of(Op::Write, board, mark);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].length, row.packetWords * 4);
    EXPECT_EQ(writes[0].bytes, Bytes(write1)) << keltsim::to_string(writes[0]);
    EXPECT_EQ(writes[1].bytes, Bytes(write2)) << keltsim::to_string(writes[1]);

    const auto reads = sim_.log_of(Op::Read, board, mark);
    ASSERT_EQ(reads.size(), 2u);
    // The read length covers the whole packet, including the zero word on four-word models, while
    // the driver answers 12 bytes.
    EXPECT_EQ(reads[0].length, read.size() * 4);
    EXPECT_EQ(reads[0].bytes, Bytes(read)) << keltsim::to_string(reads[0]);
    EXPECT_EQ(reads[0].result, 12);
    EXPECT_EQ(reads[1].length, restartRead.size() * 4);
    EXPECT_EQ(reads[1].bytes, Bytes(restartRead)) << keltsim::to_string(reads[1]);
}

// Runs PacketsAreByteExact once per model row, named after the row.
INSTANTIATE_TEST_SUITE_P(EveryModel, ZolDeviceProtocolTest, ::testing::ValuesIn(kProtocolRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Driver version gates ----------------------------------------------------------------------

struct GateRow {
    const char *name;
    const char *driverVersion;
    bool restart;
    bool cancel;
};

const GateRow kGateRows[] = {
    {"v1_1_4_99", "1.1.4.99", false, false},  // 1010499: neither
    {"v1_1_5_0", "1.1.5.0", false, true},     // 1010500: cancel
    {"v1_1_15_99", "1.1.15.99", false, true}, // 1011599: still no restart
    {"v1_1_16_0", "1.1.16.0", true, true},    // 1011600: both
};

class ZolDeviceGateTest : public ZolDeviceTest, public ::testing::WithParamInterface<GateRow> {};

TEST_P(ZolDeviceGateTest, RestartAndCancelFollowTheDriverVersion) {
    const GateRow &row = GetParam();
    const int board =
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_driver(row.driverVersion));
    sim_.set_register(board, 0x20000000, 1, 77);
    auto device = std::make_unique<ZolDevice>(NUV::HWT_KELT2, 0);
    const int id = device->GetDeviceID();
    EXPECT_EQ(device->IsRestartSupported(), row.restart);
    EXPECT_EQ(device->IsCancelSupported(), row.cancel);

    // A driver that asks for the request to be continued twice.
    uint64_t mark = sim_.log_mark();
    // The next two reads fail with EAGAIN. With restart support the device sends the plain packet
    // once and then the restart form (final word 1) until the third read returns 12 bytes. Without
    // restart support the first EAGAIN is thrown.
    sim_.inject(Fault::error(Op::Read, EAGAIN, 2));
    const std::vector<uint32_t> plain{static_cast<uint32_t>(id),
                                      16,
                                      100,
                                      0x20000000,
                                      (static_cast<uint32_t>(id) << 20) | 0x80000001u,
                                      1,
                                      0};
    std::vector<uint32_t> restartForm = plain;
    restartForm.push_back(1);
    if (row.restart) {
        EXPECT_EQ(device->ReadRegister(0x20000000, 1, 100, false), 77u);
        const auto reads = sim_.log_of(Op::Read, board, mark);
        ASSERT_EQ(reads.size(), 3u);
        EXPECT_EQ(reads[0].bytes, Bytes(plain));
        EXPECT_EQ(reads[1].bytes, Bytes(restartForm));
        EXPECT_EQ(reads[2].bytes, Bytes(restartForm));
        EXPECT_EQ(reads[2].result, 12);
        EXPECT_EQ(device->ReadRegister(0x20000000, 1, 100, true), 77u);
    } else {
        EXPECT_EQ(ErrorOf([&] { device->ReadRegister(0x20000000, 1, 100, false); }),
                  WithErrno("ZolDevice:ReadRegister(): read() failed", EAGAIN));
        const auto reads = sim_.log_of(Op::Read, board, mark);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].bytes, Bytes(plain));
        sim_.clear_faults();
        mark = sim_.log_mark();
        // On a driver too old for restart, a restarting read is refused before any read reaches
        // the driver.
        EXPECT_EQ(ErrorOf([&] { device->ReadRegister(0x20000000, 1, 100, true); }),
                  "ZolDevice:ReadRegister(): restarting read is not supported by the driver");
        EXPECT_TRUE(sim_.log_of(Op::Read, board, mark).empty());
    }

    mark = sim_.log_mark();
    if (row.cancel) {
        // Cancel is a single ioctl whose one byte is this handle's ID.
        device->CancelPendingIOOperation();
        const auto ioctls = sim_.log_of(Op::Ioctl, board, mark);
        ASSERT_EQ(ioctls.size(), 1u);
        EXPECT_EQ(ioctls[0].request, 0xC0015B05ul);
        EXPECT_EQ(ioctls[0].bytes, std::vector<uint8_t>{static_cast<uint8_t>(id)});
    } else {
        EXPECT_EQ(ErrorOf([&] { device->CancelPendingIOOperation(); }),
                  "ZolDevice::CancelPendingIOOperation(): operation is not supported by the "
                  "driver");
        EXPECT_TRUE(sim_.log_of(Op::Ioctl, board, mark).empty());
    }

    // Closing cancels pending reads only where the driver can, then releases the ID.
    mark = sim_.log_mark();
    // Destruction sends the cancel request where supported, then the release request, then closes
    // the file once, leaving no ID issued.
    device.reset();
    std::vector<unsigned long> requests;
    for (const auto &entry : sim_.log_of(Op::Ioctl, board, mark))
        requests.push_back(entry.request);
    if (row.cancel)
        EXPECT_EQ(requests, (std::vector<unsigned long>{0xC0015B05ul, 0xC0015B02ul}));
    else
        EXPECT_EQ(requests, (std::vector<unsigned long>{0xC0015B02ul}));
    EXPECT_EQ(sim_.log_of(Op::Close, board, mark).size(), 1u);
    EXPECT_TRUE(sim_.issued_ids().empty());
}

INSTANTIATE_TEST_SUITE_P(DriverVersions, ZolDeviceGateTest, ::testing::ValuesIn(kGateRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Failures of register access ---------------------------------------------------------------

struct AccessFaultRow {
    const char *name;
    Fault fault;
    bool isRead;
    std::string text;
};

// A short write of 8 bytes has no errno of its own and is reported with EIO. A read answering
// anything other than 12 bytes is a count error. EINTR gets its own text with no errno.
const AccessFaultRow kAccessFaultRows[] = {
    {"ShortWrite", Fault::result(Op::Write, 8), false,
     WithErrno("ZolDevice:WritePacket(): write failed", EIO)},
    {"WriteFails", Fault::error(Op::Write, EBUSY), false,
     WithErrno("ZolDevice:WritePacket(): write failed", EBUSY)},
    {"ReadAnswers8Bytes", Fault::result(Op::Read, 8), true,
     "ZolDevice:ReadRegister(): wrong result byte count"},
    {"ReadAnswers0Bytes", Fault::result(Op::Read, 0), true,
     "ZolDevice:ReadRegister(): wrong result byte count"},
    {"ReadInterrupted", Fault::error(Op::Read, EINTR), true,
     "ZolDevice:ReadRegister(): read was interrupted"},
    {"ReadFails", Fault::error(Op::Read, EIO), true,
     WithErrno("ZolDevice:ReadRegister(): read() failed", EIO)},
};

class ZolDeviceAccessFaultTest : public ZolDeviceTest,
                                 public ::testing::WithParamInterface<AccessFaultRow> {};

TEST_P(ZolDeviceAccessFaultTest, ReportsTheDriverFailure) {
    const AccessFaultRow &row = GetParam();
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5));
    ZolDevice device(NUV::HWT_KELT5, 0);
    sim_.inject(row.fault);
    if (row.isRead)
        EXPECT_EQ(ErrorOf([&] { device.ReadRegister(0x30000000, 1, 100, false); }), row.text);
    else
        EXPECT_EQ(ErrorOf([&] { device.WriteRegister(0x30000000, 5); }), row.text);
    // The handle stays usable after a failed access.
    device.WriteRegister(0x30000000, 5);
    // Writing 5 and reading it back after the failure shows the handle recovered without
    // reopening.
    EXPECT_EQ(device.ReadRegister(0x30000000, 1, 100, false), 5u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ZolDeviceAccessFaultTest, ::testing::ValuesIn(kAccessFaultRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZolDeviceTest, ReadTimeoutIsSystemError62WithTheLibraryText) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt));
    ZolDevice device(NUV::HWT_KELT, 0);
    // ETIME becomes a std::system_error with value 62 in the system category, which is ETIME's
    // number on Linux. Its what() is the library text alone.
    sim_.inject(Fault::error(Op::Read, ETIME));
    try {
        device.ReadRegister(0x30000000, 1, 10, false);
        ADD_FAILURE() << "no time-out reported";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), 62);
        EXPECT_EQ(e.code().category(), std::system_category());
        EXPECT_STREQ(e.what(), "ZolDevice:ReadRegister(): read timeout expired");
    }
}

// A read blocked in the driver ends when another thread cancels it, or when its event comes.
TEST_F(ZolDeviceTest, BlockedReadEndsByCancelFromAnotherThreadOrByItsEvent) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    constexpr uint32_t kEventRegister = 0x40000000;
    // Reads of kEventRegister now block in the simulator until they are cancelled or an event is
    // posted for them.
    sim_.set_blocking(board, kEventRegister);
    ZolDevice device(NUV::HWT_KELT2, 0);

    std::string failure;
    std::thread reader(
        [&] { failure = ErrorOf([&] { device.ReadRegister(kEventRegister, 1, 5000, false); }); });
    // Waiting until the read is pending makes the cancel hit a blocked read rather than one not
    // yet sent.
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, std::chrono::seconds(5), board, kEventRegister));
    device.CancelPendingIOOperation();
    reader.join();
    // A cancelled read surfaces as a read() failure with ECANCELED.
    EXPECT_EQ(failure, WithErrno("ZolDevice:ReadRegister(): read() failed", ECANCELED));

    uint32_t value = 0;
    std::thread waiter([&] { value = device.ReadRegister(kEventRegister, 1, 5000, false); });
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, std::chrono::seconds(5), board, kEventRegister));
    // The handle still works after the cancel, and the posted value is what the blocked read
    // returns.
    sim_.post_event(board, kEventRegister, 0x5A);
    waiter.join();
    EXPECT_EQ(value, 0x5Au);
}

// --- Opening: failures leave nothing behind ----------------------------------------------------

struct OpenFaultRow {
    const char *name;
    // No fault means the driver version alone causes the failure.
    std::optional<Fault> fault;
    std::string driverVersion;
    std::string text;
    // The driver issued an ID but delivered no byte of it: the library cannot know which ID it
    // was and must not release one at random.
    bool idUnknownToLibrary = false;
};

const OpenFaultRow kOpenFaultRows[] = {
    {"OpenRefused", Fault::error(Op::Open, EACCES), "1.2.2.0",
     WithErrno("ZolDevice:InitInstance()[/dev/keltdrv0]: fopen failed with", EACCES)},
    {"NoVersionText", Fault::result(Op::Ioctl, 0).on_ioctl(0), "1.2.2.0",
     "ZolDevice:GetDriverVersionInformations(): error reading the version number"},
    {"NoCompileDate", Fault::result(Op::Ioctl, 0).on_ioctl(1), "1.2.2.0",
     "ZolDevice:GetDriverVersionInformations(): error reading the compile date"},
    {"VersionPartAbove255", std::nullopt, "1.300.0.0",
     "ZolDevice:GetDriverVersionInformations(): error reading the version number"},
    {"NoDeviceIdDelivered", Fault::result(Op::Ioctl, 0).on_ioctl(3), "1.2.2.0",
     "ZolDevice::CreateNewDeviceID(): Invalid response from driver", true},
    {"DeviceIdPoolExhausted", Fault::error(Op::Ioctl, ENOSPC).on_ioctl(3), "1.2.2.0",
     WithErrno("ZolDevice:SyncDeviceIoControl(): failed with", ENOSPC)},
};

class ZolDeviceOpenFaultTest : public ZolDeviceTest,
                               public ::testing::WithParamInterface<OpenFaultRow> {};

TEST_P(ZolDeviceOpenFaultTest, FailsWithTheTextAndLeavesNothingBehind) {
    const OpenFaultRow &row = GetParam();
    const int board =
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2).with_driver(row.driverVersion));
    const uint64_t mark = sim_.log_mark();
    if (row.fault)
        sim_.inject(*row.fault);
    // Construction fails with exactly the row's text.
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT2, 0); }), row.text);

    // Each open that succeeded must be matched by one close, so no failure path leaves a
    // descriptor open.
    size_t opened = 0;
    for (const auto &entry : sim_.log_of(Op::Open, board, mark))
        opened += entry.result >= 0 ? 1 : 0;
    EXPECT_EQ(sim_.log_of(Op::Close, board, mark).size(), opened);
    // When the ID was never delivered, no release (ioctl number 2) may be sent, because any ID
    // named would be a guess. Otherwise no ID may remain issued.
    if (row.idUnknownToLibrary) {
        for (const auto &entry : sim_.log_of(Op::Ioctl, board, mark))
            EXPECT_NE(entry.ioctl_nr, 2) << keltsim::to_string(entry);
    } else {
        EXPECT_TRUE(sim_.issued_ids().empty());
    }
    // In every row the registry keeps no ID for the board.
    EXPECT_TRUE(IdSlotsOf(NUV::HWT_KELT2, board).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, ZolDeviceOpenFaultTest, ::testing::ValuesIn(kOpenFaultRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZolDeviceTest, RefusesHardwareTypesWithoutAModel) {
    // These types have no simulator model and are refused before the simulator sees any call.
    for (NUV::eHardwareType type : {NUV::HWT_KELT3, NUV::HWT_TQXM, NUV::HWT_WKRT, NUV::HWT_TQXM2}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ErrorOf([type] { ZolDevice device(type, 0); }),
                  "ZolDevice::ZolDevice(): Invalid hardware type");
    }
    EXPECT_TRUE(sim_.log().empty());
}

TEST_F(ZolDeviceTest, UnknownInstanceIsReportedByTheRegistry) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    // Only one KELT2 exists, so index 1 has no device file and the registry lookup fails.
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT2, 1); }),
              "GetDeviceFileNameAtomic_Functor(), No DeviceFileName found!");
}

// --- Device IDs --------------------------------------------------------------------------------

TEST_F(ZolDeviceTest, EachHandleHoldsItsOwnRecordedDeviceIdUntilDestroyed) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    {
        ZolDevice first(NUV::HWT_KELT2, 0);
        ZolDevice second(NUV::HWT_KELT2, 0);
        // Two handles on one board get distinct IDs, which are issued by the driver and recorded
        // in slots in that order.
        const std::vector<int> held{first.GetDeviceID(), second.GetDeviceID()};
        EXPECT_NE(held[0], held[1]);
        EXPECT_EQ(sim_.issued_ids(), held);
        EXPECT_EQ(IdSlotsOf(NUV::HWT_KELT2, board), held);

        const uint64_t mark = sim_.log_mark();
        // 128 is refused as an invalid device ID before any ioctl is sent.
        EXPECT_EQ(ErrorOf([&] { first.ReleaseDeviceID(128); }),
                  "ZolDevice::ReleaseDeviceID(): invalid device-ID");
        EXPECT_TRUE(sim_.log_of(Op::Ioctl, keltsim::kAnyBoard, mark).empty());
    }
    // Leaving the scope releases both IDs and frees both slots.
    EXPECT_TRUE(sim_.issued_ids().empty());
    EXPECT_TRUE(IdSlotsOf(NUV::HWT_KELT2, board).empty());
}

// A slot left by a holder that died between giving its ID back and freeing the slot records an
// ID the driver issues again: the new holder records it in a slot of its own and frees only that.
TEST_F(ZolDeviceTest, HandleFreesTheSlotItRecordedNotAnotherWithTheSameId) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    auto *entry = registry_.Find(NUV::HWT_KELT2, sim_.device_file(board));
    ASSERT_NE(entry, nullptr);
    // Slot 0 records ID 0, and no live handle holds that slot.
    entry->devIdSlot[0] = 0; // the leftover; the driver issues 0 next
    {
        ZolDevice device(NUV::HWT_KELT2, 0);
        ASSERT_EQ(device.GetDeviceID(), 0);
        // The new handle records its ID 0 in slot 1 instead of taking over slot 0.
        EXPECT_EQ(entry->devIdSlot[1], 0);
    }
    EXPECT_TRUE(sim_.issued_ids().empty());
    EXPECT_EQ(entry->devIdSlot[0], 0) << "the leftover waits for recovery";
    EXPECT_EQ(entry->devIdSlot[1], KELT_HAL::kFreeDeviceIdSlot);
    // Clears the leftover so the entry ends with no recorded IDs.
    entry->devIdSlot[0] = KELT_HAL::kFreeDeviceIdSlot;
}

// The slot is taken before the driver is asked: with no free slot no ID is issued at all.
TEST_F(ZolDeviceTest, FullIdTableOfDeadHoldersIsGivenBackBeforeAnIdIsIssued) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    auto *entry = registry_.Find(NUV::HWT_KELT2, sim_.device_file(board));
    ASSERT_NE(entry, nullptr);
    // Every slot recorded, none locked: their holders are dead.
    std::memset(entry->devIdSlot, 0x7F, sizeof entry->devIdSlot);

    // "<no exception>" is what ErrorOf returns when the call does not throw. The constructor found
    // every slot taken by a dead holder and still opened.
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT2, 0); }), "<no exception>");
    // After the handle is gone no slot stays recorded, the 0x7F entries included.
    EXPECT_EQ(IdSlotsOf(NUV::HWT_KELT2, board), std::vector<int>{});
}

TEST_F(ZolDeviceTest, DestructorRunsEveryStepWhenTheReleaseFails) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    auto device = std::make_unique<ZolDevice>(NUV::HWT_KELT2, 0);
    const int id = device->GetDeviceID();
    // The release ioctl (number 2) fails with EIO during destruction.
    sim_.inject(Fault::error(Op::Ioctl, EIO).on_ioctl(2));
    const uint64_t mark = sim_.log_mark();
    device.reset(); // must not throw
    // The file is still closed exactly once although the release failed.
    EXPECT_EQ(sim_.log_of(Op::Close, board, mark).size(), 1u);
    // The ID the driver still holds stays recorded, so that a later process can recover it.
    EXPECT_EQ(sim_.issued_ids(), std::vector<int>{id});
    EXPECT_EQ(IdSlotsOf(NUV::HWT_KELT2, board), std::vector<int>{id});
}

// --- Versions ----------------------------------------------------------------------------------

TEST_F(ZolDeviceTest, DriverAndFpgaVersions) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2)
                                   .with_driver("1.1.16.2", "Mar  3 2024 08:00:01")
                                   .with_fpga(1000042, 0x1234, 2506231215u));
    ZolDevice device(NUV::HWT_KELT2, 0);

    KELT_HAL::VersionInformation driver;
    device.GetDriverVersionInformation(&driver);
    EXPECT_EQ(std::vector<int>({driver.major, driver.minor, driver.patchlevel, driver.buildnumber}),
              std::vector<int>({1, 1, 16, 2}));
    EXPECT_EQ(driver.versionnumber, 1011602u);
    EXPECT_EQ(driver.compiledate, "Mar  3 2024 08:00:01");
    EXPECT_EQ(driver.compiledatecode, 0u);
    EXPECT_EQ(driver.specialfeatureid, 0u);

    // The mark comes after construction, so only the reads made for the FPGA version are counted.
    const uint64_t mark = sim_.log_mark();
    KELT_HAL::VersionInformation fpga;
    device.GetFPGAVersionInformation(&fpga);
    // 1000042 splits by the same decimal places as 1.0.0.42. The date code is rendered in
    // DateCodeToText's form.
    EXPECT_EQ(std::vector<int>({fpga.major, fpga.minor, fpga.patchlevel, fpga.buildnumber}),
              std::vector<int>({1, 0, 0, 42}));
    EXPECT_EQ(fpga.versionnumber, 1000042u);
    EXPECT_EQ(fpga.compiledatecode, 2506231215u);
    EXPECT_EQ(fpga.compiledate, "06 23 2025 - 12:15");
    EXPECT_EQ(fpga.specialfeatureid, 0x1234u);

    // Read through a temporary handle of its own, 100 ms each, and that handle's ID is released.
    const auto reads = sim_.log_of(Op::Read, board, mark);
    ASSERT_EQ(reads.size(), 3u);
    for (const auto &read : reads) {
        EXPECT_EQ(read.address, 0x12000000u);
        EXPECT_EQ(read.timeout_ms, 100u);
        EXPECT_NE(read.device_id, device.GetDeviceID());
    }
    // The three reads use selects 1, 2 and 8, in that order.
    EXPECT_EQ(reads[0].select, 1u);
    EXPECT_EQ(reads[1].select, 2u);
    EXPECT_EQ(reads[2].select, 8u);
    // Only the main handle's ID remains issued, so the temporary handle released its own.
    EXPECT_EQ(sim_.issued_ids(), std::vector<int>{device.GetDeviceID()});

    EXPECT_EQ(ErrorOf([&] { device.GetDriverVersionInformation(nullptr); }),
              "ZolDevice:GetDriverVersionInformations(): invalid argument");
    EXPECT_EQ(ErrorOf([&] { device.GetFPGAVersionInformation(nullptr); }),
              "ZolDevice::GetFPGAVersionInformations(): invalid argument");
}

TEST_F(ZolDeviceTest, FpgaVersionWithAMajorPartAbove255IsRefused) {
    // 257000001 has a major part of 257, more than a part can hold, so it is refused.
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(257000001, 0));
    ZolDevice device(NUV::HWT_KELT5, 0);
    KELT_HAL::VersionInformation fpga;
    EXPECT_EQ(ErrorOf([&] { device.GetFPGAVersionInformation(&fpga); }),
              "ZolDevice::GetFPGAVersionInformations(): invalid version number");
}

// --- Device files: only the driver's own, only character devices -------------------------------

TEST_F(ZolDeviceTest, OpensOnlyDeviceFilesTheDriverLists) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    const std::string listed = sim_.device_file(board);
    // The file the driver lists opens with close-on-exec set.
    const int fd = ZolDevice::OpenDeviceFile(listed, "ctx");
    EXPECT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    // Each path is refused with ENODEV: another device, paths with ".." or a doubled slash, a
    // directory, a relative name and a sysfs path. This holds even where a path would resolve to
    // the listed file.
    for (const std::string path :
         {"/dev/null", "/dev/keltdrv0/../null", "/dev/../dev/keltdrv0", "/dev/", "keltdrv0",
          "/sys/class/keltdrv/keltdrv0", "/dev//keltdrv0"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ErrorOf([&] { ZolDevice::OpenDeviceFile(path, "ctx"); }),
                  WithErrno("ctx", ENODEV));
    }

    // A device file name planted in the shared registry is not opened.
    auto *entry = registry_.Find(NUV::HWT_KELT2, listed);
    ASSERT_NE(entry, nullptr);
    // A name changed in the shared registry is refused the same way, and no open reaches the
    // simulator.
    std::strcpy(entry->devFile, "/etc/passwd");
    const uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT2, 0); }),
              WithErrno("ZolDevice:InitInstance()[/etc/passwd]: fopen failed with", ENODEV));
    EXPECT_TRUE(sim_.log_of(Op::Open, keltsim::kAnyBoard, mark).empty());
}

// --- State and arguments -----------------------------------------------------------------------

TEST_F(ZolDeviceTest, ClosedHandleAndBadArgumentsAreRefused) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    ZolDevice device(NUV::HWT_KELT2, 0);
    EXPECT_EQ(ErrorOf([&] { device.WritePacket(nullptr, 4); }),
              "ZolDevice:WritePacket(): invalid argument");
    uint32_t count = 0;
    EXPECT_EQ(ErrorOf([&] { device.SyncDeviceIoControl(nullptr, &count, 0x80015B04); }),
              "ZolDevice:SyncDeviceIoControl(): invalid argument");
    uint8_t byte = 0;
    EXPECT_EQ(ErrorOf([&] { device.SyncDeviceIoControl(&byte, nullptr, 0x80015B04); }),
              "ZolDevice:SyncDeviceIoControl(): invalid argument");

    // UnInitInstance releases the ID. Every later call refuses with its own "not ready" or
    // invalid-ID text until InitInstance.
    device.UnInitInstance();
    EXPECT_TRUE(sim_.issued_ids().empty());
    EXPECT_EQ(ErrorOf([&] { device.WriteRegister(1, 2); }),
              "ZolDevice:WritePacket(): device is not ready");
    EXPECT_EQ(ErrorOf([&] { device.ReadRegister(1, 1, 10, false); }),
              "ZolDevice:ReadRegister(): not ready");
    EXPECT_EQ(ErrorOf([&] { device.GetDeviceID(); }),
              "ZolDevice::GetDeviceID(): invalid device-ID");
    EXPECT_EQ(ErrorOf([&] { device.SyncDeviceIoControl(&byte, &count, 0x80015B04); }),
              "ZolDevice:SyncDeviceIoControl(): device is not ready");

    // Opened again, the handle works as a new one.
    device.InitInstance();
    // Reopening issues a fresh ID, and register access works again.
    EXPECT_EQ(sim_.issued_ids(), std::vector<int>{device.GetDeviceID()});
    device.WriteRegister(0x50000000, 2);
    EXPECT_EQ(device.ReadRegister(0x50000000, 1, 10, false), 2u);
}

TEST_F(ZolDeviceTest, NamedDeviceMutexIsSharedAndGivenBack) {
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    // Returns the use count of the slot carrying this mutex name, or -1 if no slot carries it.
    const auto useCount = [this]() -> int {
        for (const auto &slot : registry_->mutexSlots)
            if (std::string(slot.name) == "Global\\ORVELMutex_DEVN:IOModule_DEVI:3_HWT1_HWI0")
                return static_cast<int>(slot.useCount);
        return -1;
    };
    {
        ZolDevice first(NUV::HWT_KELT2, 0);
        ZolDevice second(NUV::HWT_KELT2, 0);
        // The same name and number on two handles share one mutex with use count 2. Destroying
        // both handles drops the count to 0.
        first.SetDeviceMutex("IOModule", 3);
        second.SetDeviceMutex("IOModule", 3);
        EXPECT_EQ(first.GetDeviceMutex(), second.GetDeviceMutex());
        EXPECT_EQ(useCount(), 2);
        first.WriteRegister(0x50000000, 1); // packets now go through the named mutex
    }
    EXPECT_EQ(useCount(), 0);
}

TEST_F(ZolDeviceTest, OpenAndCloseThroughTheInterface) {
    const int board = AddBoard(keltsim::BoardSpec::of(keltsim::Model::Drn2));
    // Open returns a working interface pointer. Close releases its ID, and Close(nullptr) is
    // accepted.
    KELT_HAL::iZolDevice *device = KELT_HAL::iZolDevice::Open(NUV::HWT_DRN2, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetFPGACycleTime(), 20000u);
    device->WriteRegister(0x60000000, 9);
    EXPECT_EQ(sim_.get_register(board, 0x60000000, 1), 9u);
    KELT_HAL::iZolDevice::Close(device);
    KELT_HAL::iZolDevice::Close(nullptr);
    EXPECT_TRUE(sim_.issued_ids().empty());
}

} // namespace
