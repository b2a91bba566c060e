// ZolDMADevice against the virtual driver: set-up, buffers by driver version, waits.
#include "zol_dma_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../units/io_unit_fixture.h"
#include "dma/keltsim_dma.h"

namespace {

using io_test::ErrorOf;
using KELT_HAL::ZolDMADevice;
using keltsim::Op;

// Registers of the simulated board that Capture writes: kImageWords0 takes the frame length in
// 32-bit words, and kCaptureStart takes the start flag.
constexpr uint32_t kCaptureStart = 0x04300000;
constexpr uint32_t kImageWords0 = 0x08200000;

// Each test builds its boards through the fixture's simulator sim_. SetUp also resets the DMA
// simulation after the base set-up, so that mapped, queued and filled buffers do not carry over
// from an earlier test.
class DmaDeviceTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        keltsim::dma::reset();
    }
    // An empty machine again, for the next row of a table.
    void Restart() {
        // Clears the simulator, the DMA state and the registry's hardware table, so the next
        // AddBoard calls number the boards as in a fresh test and the logs hold only this row's
        // requests.
        sim_.reset();
        keltsim::dma::reset();
        std::memset(registry_->hardware, 0, sizeof registry_->hardware);
    }
    // A controller and its grabber with the given driver.
    int AddGrabber(keltsim::Model model,
                   const std::string &driver = keltsim::kDefaultDriverVersion) {
        // A plain Kelt5 board is added first so that the grabber is the second board. The return
        // value is the index of the grabber board, which the tests pass as `board`.
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5));
        return AddBoard(keltsim::BoardSpec::of(model).with_driver(driver));
    }
    // Gathers the ioctl log entries of one board made after `mark` whose ioctl number equals `nr`.
    // For example, Requests(board, 8, mark) yields the waits in the order they were made.
    std::vector<keltsim::LogEntry> Requests(int board, int nr, uint64_t mark) const {
        std::vector<keltsim::LogEntry> found;
        for (const keltsim::LogEntry &e : sim_.log_of(Op::Ioctl, board, mark))
            if (e.ioctl_nr == nr)
                found.push_back(e);
        return found;
    }
    // Lets channel 0 capture frames of `bytes`, as the unit's configuration does.
    void Capture(int board, uint32_t bytes) {
        // The length is given in words, so 5000 bytes become 1250. The start register is written
        // after the length.
        sim_.set_register(board, kImageWords0, 1, bytes / 4);
        sim_.set_register(board, kCaptureStart, 1, 1);
    }
};

// Reads a native-endian 16-bit value at a byte offset by copying it out with memcpy, which avoids
// an unaligned read through a cast pointer; offsets 0, 2 and 4 give the first three words of a
// set-up record.
uint16_t Word16(const std::vector<uint8_t> &bytes, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Constructing a device sends one 128-byte set-up request (ioctl 6) whose third 16-bit word is the
// scatter-gather count for the model: 256 for Kelt2Cl and 64 for Kelt5Cl. It also sends exactly
// one register write.
TEST_F(DmaDeviceTest, SetUpTakesTheScatterGatherCountByModel) {
    struct Row {
        keltsim::Model model;
        NUV::eHardwareType type;
        uint16_t scatterGather;
    };
    for (const Row &row : {Row{keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL, 256},
                           Row{keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL, 64}}) {
        Restart();
        // The controller comes from the same family as the grabber row, Kelt2 for the Kelt2 type
        // and Kelt5 otherwise.
        AddBoard(keltsim::BoardSpec::of(row.type == NUV::HWT_KELT2_CL ? keltsim::Model::Kelt2
                                                                      : keltsim::Model::Kelt5));
        const int board = AddBoard(keltsim::BoardSpec::of(row.model));
        // The mark is taken before construction, so only the requests made by the constructor are
        // counted.
        const uint64_t mark = sim_.log_mark();
        ZolDMADevice device(1, row.type, 0);
        const auto setups = Requests(board, 6, mark);
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(setups[0].length, 128u);
        EXPECT_EQ(Word16(setups[0].bytes, 0), 2);
        EXPECT_EQ(Word16(setups[0].bytes, 2), 2);
        EXPECT_EQ(Word16(setups[0].bytes, 4), row.scatterGather);
        const auto writes = WritesSince(mark, board);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], (io_test::Write{0x20000000, 1, (1u << 16) + 1}));
    }
}

// HWT_KELT5 names a model without a grabber, and the constructor throws for it even though a
// grabber board is present.
TEST_F(DmaDeviceTest, ModelWithoutGrabberIsRefused) {
    AddGrabber(keltsim::Model::Kelt5Cl);
    EXPECT_EQ(ErrorOf([] { ZolDMADevice device(0, NUV::HWT_KELT5, 0); }),
              "ZolDMADevice:ZolDMADevice(): hardware type is not supported");
}

TEST_F(DmaDeviceTest, BufferSizesAndPageReversal) {
    const int board = AddGrabber(keltsim::Model::PcieCl);
    ZolDMADevice device(0, NUV::HWT_PCIE_CL, 0);
    // A size of 3 is refused as too small and 6 as not a multiple, while 4 and 5000 are accepted
    // below.
    EXPECT_EQ(ErrorOf([&] { device.AllocateBuffer(3, false); }),
              "ZolDMADevice:AllocateBuffer() buffer size is too small");
    EXPECT_EQ(ErrorOf([&] { device.AllocateBuffer(6, false); }),
              "ZolDMADevice:AllocateBuffer() buffer size must be multiple of x");

    const uint64_t mark = sim_.log_mark();
    // Even a 4-byte request gives a page-aligned pointer, and the whole first page of 4096 bytes
    // reads as zero.
    auto *small = static_cast<uint8_t *>(device.AllocateBuffer(4, false));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 4096, 0u);
    EXPECT_EQ(std::vector<uint8_t>(small, small + 4096), std::vector<uint8_t>(4096, 0));
    auto *reversed = static_cast<uint8_t *>(device.AllocateBuffer(5000, true));
    // With reversal the pointer is placed so that the 5000 bytes end on a page boundary. The
    // buffer takes two pages (8192 bytes), and 8192 − 5000 = 3192, so the pointer sits at offset
    // 3192.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reversed) % 4096, 3192u); // ends at start + 8192
    // One map request (ioctl 12) is logged for each allocation. The second record holds the
    // page-aligned start at byte 1, the size at byte 9 and the reversal flag at byte 17.
    const auto maps = Requests(board, 12, mark);
    ASSERT_EQ(maps.size(), 2u);
    uint64_t address = 0, size = 0, reversal = 0;
    std::memcpy(&address, maps[1].bytes.data() + 1, 8);
    std::memcpy(&size, maps[1].bytes.data() + 9, 8);
    std::memcpy(&reversal, maps[1].bytes.data() + 17, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(reversed) - 3192);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(reversal, 1u);
    EXPECT_EQ(keltsim::dma::mapped_buffers(board, 0), 2u);

    // The frame fills the buffer up to its end.
    Capture(board, 5000);
    // The 5000-byte frame is written into the reversed buffer. Its last byte, at index 4999,
    // carries the simulator's pattern for frame 1.
    device.AddBufferForTransfer(reversed);
    bool valid = false;
    ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, nullptr), reversed);
    EXPECT_EQ(reversed[4999], keltsim::dma::pattern_byte(1, 4999));
    device.FreeBuffer(small);
    device.FreeBuffer(reversed);
    // Freeing both buffers brings the driver's mapped count for channel 0 back to zero.
    EXPECT_EQ(keltsim::dma::mapped_buffers(board, 0), 0u);
}

TEST_F(DmaDeviceTest, DriverWithoutPageReversalRefusesIt) {
    AddGrabber(keltsim::Model::PcieCl, "1.2.1.99");
    ZolDMADevice device(0, NUV::HWT_PCIE_CL, 0);
    EXPECT_EQ(ErrorOf([&] { device.AllocateBuffer(4096, true); }),
              "ZolDMADevice:AllocateBuffer(): Page reversal is not supported by the driver");
}

TEST_F(DmaDeviceTest, DriverThatDoesNotMapBuffersGetsThemByAddress) {
    const int board = AddGrabber(keltsim::Model::Kelt5Cl, "1.1.9.99");
    ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
    const uint64_t mark = sim_.log_mark();
    // The reversal flag is ignored for this driver, so the pointer stays page-aligned.
    auto *buffer = static_cast<uint8_t *>(device.AllocateBuffer(8192, true)); // no effect here
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    Capture(board, 8192);
    device.AddBufferForTransfer(buffer);
    bool valid = false;
    uint64_t stamp = 1;
    ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, &stamp), buffer);
    EXPECT_TRUE(valid);
    EXPECT_EQ(buffer[100], keltsim::dma::pattern_byte(1, 100));
    device.FreeBuffer(buffer);

    EXPECT_TRUE(Requests(board, 12, mark).empty());
    EXPECT_TRUE(Requests(board, 13, mark).empty());
    const auto queued = Requests(board, 7, mark);
    ASSERT_EQ(queued.size(), 1u);
    uint64_t address = 0, size = 0;
    std::memcpy(&address, queued[0].bytes.data() + 1, 8);
    std::memcpy(&size, queued[0].bytes.data() + 9, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(buffer));
    EXPECT_EQ(size, 8192u);
    const auto waits = Requests(board, 8, mark);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].request, 0xC0805B08u); // the 128-byte record of drivers up to 1.1.99.99
}

TEST_F(DmaDeviceTest, WaitsThatGetNoBuffer) {
    AddGrabber(keltsim::Model::Kelt5Cl);
    ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
    // A null `valid` pointer is refused before any wait is made.
    EXPECT_EQ(ErrorOf([&] { device.WaitForReadyBuffer(0, nullptr, nullptr); }),
              "ZolDMADevice:WaitForReadyBuffer() invalid context!");
    bool valid = true;
    uint64_t stamp = 1;
    // With a time-out of 0 and nothing queued, the wait returns nullptr and resets both outputs,
    // overwriting the 1 and true set just above.
    EXPECT_EQ(device.WaitForReadyBuffer(0, &valid, &stamp), nullptr); // the driver's time-out
    EXPECT_FALSE(valid);
    EXPECT_EQ(stamp, 0u);
}

TEST_F(DmaDeviceTest, ResetRequestOnlyForDriversThatMapBuffers) {
    struct Row {
        const char *driver;
        size_t resets;
    };
    for (const Row &row : {Row{"1.1.9.99", 0}, Row{"1.1.10.0", 1}}) {
        SCOPED_TRACE(row.driver);
        Restart();
        const int board = AddGrabber(keltsim::Model::Kelt5Cl, row.driver);
        ZolDMADevice device(1, NUV::HWT_KELT5_CL, 0);
        const uint64_t mark = sim_.log_mark();
        device.ResetDMA();
        const auto resets = Requests(board, 11, mark);
        ASSERT_EQ(resets.size(), row.resets);
        if (row.resets > 0) {
            EXPECT_EQ(resets[0].request, 0x40015B0Bu);
            EXPECT_EQ(resets[0].bytes, std::vector<uint8_t>{1}); // the channel
        }
    }
}

TEST_F(DmaDeviceTest, FailedQueueRequestLeavesTheBufferWithTheUser) {
    struct Row {
        const char *driver;
        int request; // 14 for a mapped buffer, 7 by address
    };
    // A queue request that fails with EIO throws. The driver then holds nothing queued, and the
    // same buffer can be queued again and filled.
    for (const Row &row : {Row{keltsim::kDefaultDriverVersion, 14}, Row{"1.1.9.99", 7}}) {
        SCOPED_TRACE(row.driver);
        Restart();
        const int board = AddGrabber(keltsim::Model::Kelt5Cl, row.driver);
        ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
        Capture(board, 4096);
        void *buffer = device.AllocateBuffer(4096, false);
        // The fault is injected after allocation, so only the queue request is hit. The retry
        // below succeeds, which shows that the fault affects only the first matching request.
        sim_.inject(keltsim::Fault::error(Op::Ioctl, EIO).on_board(board).on_ioctl(row.request));
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { device.AddBufferForTransfer(buffer); }),
                  "ZolDMADevice:AddBufferForTransfer() failed");
        const auto refused = Requests(board, row.request, mark);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].error, EIO);
        EXPECT_EQ(keltsim::dma::queued_buffers(board, 0), 0u);
        // Still the user's: it is queued again and filled.
        device.AddBufferForTransfer(buffer);
        bool valid = false;
        ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, nullptr), buffer);
        EXPECT_TRUE(valid);
        device.FreeBuffer(buffer);
    }
}

// The wait's answer by its result count: below 11 bytes it is refused, below 19 it has no time
// stamp.
TEST_F(DmaDeviceTest, TimeStampNeedsTheFullAnswer) {
    struct Row {
        long count;
        bool stamped;
        const char *error;
    };
    for (const Row &row :
         {Row{10, false, "ZolDMADevice:WaitForReadyBuffer() invalid result byte count!"},
          Row{11, false, nullptr}, Row{18, false, nullptr}, Row{19, true, nullptr}}) {
        SCOPED_TRACE(row.count);
        Restart();
        const int board = AddGrabber(keltsim::Model::Kelt5Cl);
        ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
        Capture(board, 4096);
        void *buffer = device.AllocateBuffer(4096, false);
        device.AddBufferForTransfer(buffer);
        // Forces the result count the wait ioctl (8) reports, which decides whether the answer is
        // refused, unstamped or stamped.
        sim_.inject(keltsim::Fault::result(Op::Ioctl, row.count).on_board(board).on_ioctl(8));
        // The monotonic time is read before the wait, so a stamped answer must be at or after it.
        const uint64_t before =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
        bool valid = false;
        uint64_t stamp = 1;
        if (row.error != nullptr) {
            EXPECT_EQ(ErrorOf([&] { device.WaitForReadyBuffer(5000, &valid, &stamp); }), row.error);
            // The error row leaves its buffer allocated, and the next row's Restart clears the
            // simulator.
            continue;
        }
        ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, &stamp), buffer);
        EXPECT_TRUE(valid);
        if (row.stamped) {
            EXPECT_GE(stamp, before); // the driver's µs on the monotonic clock
        } else {
            EXPECT_EQ(stamp, 0u);
        }
        device.FreeBuffer(buffer);
    }
}

TEST_F(DmaDeviceTest, WaitEndedWithoutABufferThrowsThreadAborted) {
    const int board = AddGrabber(keltsim::Model::Kelt5Cl);
    ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
    Capture(board, 4096);
    // In on-demand mode frames arrive only on trigger. The next wait is then made to end with no
    // buffer handed out.
    keltsim::dma::set_on_demand(board, 0);
    void *buffer = device.AllocateBuffer(4096, false);
    device.AddBufferForTransfer(buffer);
    keltsim::dma::end_next_wait_empty(board, 0);
    bool valid = true;
    uint64_t stamp = 1;
    // The empty wait throws and resets `valid` and `stamp`.
    EXPECT_EQ(ErrorOf([&] { device.WaitForReadyBuffer(5000, &valid, &stamp); }),
              "ZolDMADevice:WaitForReadyBuffer() Thread aborted!");
    EXPECT_FALSE(valid);
    EXPECT_EQ(stamp, 0u);
    // The buffer is still the driver's, and the next frame fills it.
    EXPECT_EQ(ErrorOf([&] { device.FreeBuffer(buffer); }),
              "ZolDMADevice:FreeBuffer(): Buffer is not owned by the user");
    // One trigger yields exactly one frame, which fills the buffer still queued from before the
    // aborted wait.
    ASSERT_EQ(keltsim::dma::trigger(board, 0), 1u);
    ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, &stamp), buffer);
    EXPECT_TRUE(valid);
    device.FreeBuffer(buffer);
}

TEST_F(DmaDeviceTest, BufferTheDeviceDoesNotKnowIsNotFound) {
    const int board = AddGrabber(keltsim::Model::Kelt5Cl);
    ZolDMADevice owner(0, NUV::HWT_KELT5_CL, 0);
    // The second device allocated and queued nothing, so the buffer the driver returns is unknown
    // to it.
    ZolDMADevice other(0, NUV::HWT_KELT5_CL, 0); // a second device on the same channel
    Capture(board, 4096);
    void *buffer = owner.AllocateBuffer(4096, false);
    owner.AddBufferForTransfer(buffer);
    const uint64_t mark = sim_.log_mark();
    bool valid = false;
    EXPECT_EQ(ErrorOf([&] { other.WaitForReadyBuffer(5000, &valid, nullptr); }),
              "ZolDMADevice:WaitForReadyBuffer(): No buffer found!");
    // The driver did hand the buffer out.
    const auto waits = Requests(board, 8, mark);
    ASSERT_EQ(waits.size(), 1u);
    // The wait's answer had the full 19 bytes, and the driver has nothing left queued or filled,
    // so the buffer has left the driver.
    EXPECT_EQ(waits[0].result, 19);
    EXPECT_EQ(keltsim::dma::queued_buffers(board, 0) + keltsim::dma::filled_buffers(board, 0), 0u);
}

TEST_F(DmaDeviceTest, BufferHandedOutWhileTheUserHoldsItIsRefused) {
    const int board = AddGrabber(keltsim::Model::Kelt5Cl);
    ZolDMADevice device(0, NUV::HWT_KELT5_CL, 0);
    Capture(board, 4096);
    void *buffer = device.AllocateBuffer(4096, false);
    // Another user of the channel queues that memory by address; the device never queued it.
    const int fd = ::open(sim_.device_file(board).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t record[128] = {};
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer), size = 4096;
    std::memcpy(record + 1, &address, sizeof address);
    std::memcpy(record + 9, &size, sizeof size);
    ASSERT_EQ(::ioctl(fd, 0x40805B07, record), 0);
    ::close(fd);

    // The expected message is built with %p in the same way as the code under test builds it, so
    // the pointer text matches on any platform.
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "ZolDMADevice:WaitForReadyBuffer(): Buffer %p is owned by the user", buffer);
    bool valid = false;
    EXPECT_EQ(ErrorOf([&] { device.WaitForReadyBuffer(5000, &valid, nullptr); }), expected);
    // The refused buffer stays with the user, so freeing it succeeds.
    device.FreeBuffer(buffer); // still the user's
}

} // namespace
