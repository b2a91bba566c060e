// ZolDMADevice against the virtual driver: set-up, buffers by driver version, waits.
#include "zol_dma_device.h"

#include <cstdint>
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

constexpr uint32_t kCaptureStart = 0x04300000;
constexpr uint32_t kImageWords0 = 0x08200000;

class DmaDeviceTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        keltsim::dma::reset();
    }
    // A controller and its grabber with the given driver.
    int AddGrabber(keltsim::Model model,
                   const std::string &driver = keltsim::kDefaultDriverVersion) {
        AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt5));
        return AddBoard(keltsim::BoardSpec::of(model).with_driver(driver));
    }
    std::vector<keltsim::LogEntry> Requests(int board, int nr, uint64_t mark) const {
        std::vector<keltsim::LogEntry> found;
        for (const keltsim::LogEntry &e : sim_.log_of(Op::Ioctl, board, mark))
            if (e.ioctl_nr == nr)
                found.push_back(e);
        return found;
    }
    // Lets channel 0 capture frames of `bytes`, as the unit's configuration does.
    void Capture(int board, uint32_t bytes) {
        sim_.set_register(board, kImageWords0, 1, bytes / 4);
        sim_.set_register(board, kCaptureStart, 1, 1);
    }
};

uint16_t Word16(const std::vector<uint8_t> &bytes, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST_F(DmaDeviceTest, SetUpTakesTheScatterGatherCountByModel) {
    struct Row {
        keltsim::Model model;
        NUV::eHardwareType type;
        uint16_t scatterGather;
    };
    for (const Row &row : {Row{keltsim::Model::Kelt2Cl, NUV::HWT_KELT2_CL, 256},
                           Row{keltsim::Model::Kelt5Cl, NUV::HWT_KELT5_CL, 64}}) {
        sim_.reset();
        std::memset(registry_->hardware, 0, sizeof registry_->hardware);
        AddBoard(keltsim::BoardSpec::of(row.type == NUV::HWT_KELT2_CL ? keltsim::Model::Kelt2
                                                                      : keltsim::Model::Kelt5));
        const int board = AddBoard(keltsim::BoardSpec::of(row.model));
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

TEST_F(DmaDeviceTest, ModelWithoutGrabberIsRefused) {
    AddGrabber(keltsim::Model::Kelt5Cl);
    EXPECT_EQ(ErrorOf([] { ZolDMADevice device(0, NUV::HWT_KELT5, 0); }),
              "ZolDMADevice:ZolDMADevice(): hardware type is not supported");
}

TEST_F(DmaDeviceTest, BufferSizesAndPageReversal) {
    const int board = AddGrabber(keltsim::Model::PcieCl);
    ZolDMADevice device(0, NUV::HWT_PCIE_CL, 0);
    EXPECT_EQ(ErrorOf([&] { device.AllocateBuffer(3, false); }),
              "ZolDMADevice:AllocateBuffer() buffer size is too small");
    EXPECT_EQ(ErrorOf([&] { device.AllocateBuffer(6, false); }),
              "ZolDMADevice:AllocateBuffer() buffer size must be multiple of x");

    const uint64_t mark = sim_.log_mark();
    auto *small = static_cast<uint8_t *>(device.AllocateBuffer(4, false));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 4096, 0u);
    EXPECT_EQ(std::vector<uint8_t>(small, small + 4096), std::vector<uint8_t>(4096, 0));
    auto *reversed = static_cast<uint8_t *>(device.AllocateBuffer(5000, true));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reversed) % 4096, 3192u); // ends at start + 8192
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
    device.AddBufferForTransfer(reversed);
    bool valid = false;
    ASSERT_EQ(device.WaitForReadyBuffer(5000, &valid, nullptr), reversed);
    EXPECT_EQ(reversed[4999], keltsim::dma::pattern_byte(1, 4999));
    device.FreeBuffer(small);
    device.FreeBuffer(reversed);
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
    EXPECT_EQ(ErrorOf([&] { device.WaitForReadyBuffer(0, nullptr, nullptr); }),
              "ZolDMADevice:WaitForReadyBuffer() invalid context!");
    bool valid = true;
    uint64_t stamp = 1;
    EXPECT_EQ(device.WaitForReadyBuffer(0, &valid, &stamp), nullptr); // the driver's time-out
    EXPECT_FALSE(valid);
    EXPECT_EQ(stamp, 0u);
}

} // namespace
