// The virtual DMA engine through raw driver requests: what it refuses and how buffers return.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "dma/keltsim_dma.h"
#include "keltsim.h"

namespace {

// Requests of the DMA engine; each is passed Record's 128-byte buffer.
constexpr unsigned long kSetup = 0x40805B06;
constexpr unsigned long kWait = 0xC0135B08;
constexpr unsigned long kAbortTransfers = 0x40015B09;
constexpr unsigned long kAbortWaits = 0x40015B0A;
constexpr unsigned long kReset = 0x40015B0B;
constexpr unsigned long kMap = 0xC0805B0C;
constexpr unsigned long kUnmap = 0x40805B0D;
constexpr unsigned long kQueueMapped = 0x40805B0E;

// A request's argument record. Put and Get copy through memcpy because fields sit at offsets such
// as 1, 3, 9 and 17, where a direct uint64_t access would be misaligned; Put returns the record so
// that writes chain.
struct Record {
    uint8_t bytes[128] = {};
    template <typename T> Record &Put(size_t offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof value);
        return *this;
    }
    template <typename T> T Get(size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    }
};

class DmaEngineTest : public ::testing::Test {
protected:
    // Each test resets both the machine and the DMA engine state, adds a Kelt5Cl board and sends
    // the setup record (16-bit fields 2, 2 and 64 at offsets 0, 2 and 4), which must answer 0.
    void SetUp() override {
        sim_.reset();
        keltsim::dma::reset();
        board_ = sim_.add_board(keltsim::Model::Kelt5Cl);
        fd_ = ::open(sim_.device_file(board_).c_str(), O_RDWR);
        ASSERT_GE(fd_, 0);
        Record setup;
        setup.Put<uint16_t>(0, 2).Put<uint16_t>(2, 2).Put<uint16_t>(4, 64);
        ASSERT_EQ(Request(kSetup, setup), 0);
        // Two pages (8192 bytes) aligned to 4096, since mapping refuses memory that does not start
        // on a page.
        ASSERT_EQ(posix_memalign(&memory_, 4096, 8192), 0);
    }
    void TearDown() override {
        ::close(fd_);
        free(memory_);
    }
    // The result, or -errno.
    int Request(unsigned long request, Record &record) {
        const int result = ::ioctl(fd_, request, record.bytes);
        return result < 0 ? -errno : result;
    }
    // Map record: channel byte at 0, address at 1, size at 9 and the field named reversal at 17.
    // The request answers 8 and writes the 64-bit handle back over offset 0.
    uint64_t Map(void *address, uint64_t size, uint64_t reversal = 0) {
        Record map;
        map.Put<uint8_t>(0, 0).Put<uint64_t>(1, reinterpret_cast<uintptr_t>(address));
        map.Put<uint64_t>(9, size).Put<uint64_t>(17, reversal);
        EXPECT_EQ(Request(kMap, map), 8);
        return map.Get<uint64_t>(0);
    }

    keltsim::Machine &sim_ = keltsim::Machine::local();
    int board_ = -1;
    int fd_ = -1;
    void *memory_ = nullptr;
};

TEST_F(DmaEngineTest, MappingNeedsPageAlignedMemoryOfTheCaller) {
    Record map;
    // An address 8 bytes past the page start is refused with EINVAL.
    map.Put<uint64_t>(1, reinterpret_cast<uintptr_t>(memory_) + 8).Put<uint64_t>(9, 4096);
    EXPECT_EQ(Request(kMap, map), -EINVAL);
    Record unmapped;
    unmapped.Put<uint64_t>(1, 0x1000).Put<uint64_t>(9, 4096); // the zero page is nobody's memory
    EXPECT_EQ(Request(kMap, unmapped), -EFAULT);
    Record channel;
    // Channel 2 is refused with EINVAL, even for valid memory.
    channel.Put<uint8_t>(0, 2).Put<uint64_t>(1, reinterpret_cast<uintptr_t>(memory_));
    channel.Put<uint64_t>(9, 4096);
    EXPECT_EQ(Request(kMap, channel), -EINVAL);
    EXPECT_NE(Map(memory_, 4096), 0u);
}

TEST_F(DmaEngineTest, AbortedTransfersGiveQueuedBuffersBackBroken) {
    // 5000 bytes reach into the second page of memory_.
    const uint64_t handle = Map(memory_, 5000, 1);
    Record queue;
    queue.Put<uint8_t>(0, 0).Put<uint64_t>(1, handle);
    ASSERT_EQ(Request(kQueueMapped, queue), 0);
    // A mapped buffer can be queued once; queuing it again, or unmapping it, fails with EBUSY
    // while it is queued.
    EXPECT_EQ(Request(kQueueMapped, queue), -EBUSY);
    // The unmap record has the same layout as the queue record: channel at 0, handle at 1.
    Record unmap = queue;
    EXPECT_EQ(Request(kUnmap, unmap), -EBUSY); // queued

    Record abortWaits;
    ASSERT_EQ(Request(kAbortWaits, abortWaits), 0); // the buffer stays queued
    EXPECT_EQ(keltsim::dma::queued_buffers(board_, 0), 1u);
    Record abort;
    // Aborting transfers, unlike aborting waits, gives the queued buffer back, and the next wait
    // answers it in a 19-byte record: status byte at 0, counter at 1, address at 3 and another
    // 64-bit field at 11.
    ASSERT_EQ(Request(kAbortTransfers, abort), 0);
    Record wait;
    ASSERT_EQ(Request(kWait, wait), 19);
    EXPECT_EQ(wait.Get<uint8_t>(0), 0);                                     // broken
    EXPECT_EQ(wait.Get<uint64_t>(3), reinterpret_cast<uintptr_t>(memory_)); // its page
    Record again;
    // With no buffer left, the wait fails with ETIME; the buffer is no longer queued, so the unmap
    // works once and a second unmap of the removed handle gives EINVAL.
    EXPECT_EQ(Request(kWait, again), -ETIME);
    EXPECT_EQ(Request(kUnmap, unmap), 0);
    EXPECT_EQ(Request(kUnmap, unmap), -EINVAL);
}

TEST_F(DmaEngineTest, ResetStartsTheCounterAgain) {
    sim_.set_register(board_, 0x08200000, 1, 1024);
    sim_.set_register(board_, 0x04300000, 1, 1);
    const uint64_t handle = Map(memory_, 4096);
    keltsim::dma::set_on_demand(board_, 0);
    // Each round queues the one mapped buffer, fills it by triggering one frame and waits for it;
    // the counter in the wait record goes 1, then 2, and byte 10 of the memory holds pattern_byte
    // for that counter.
    for (uint16_t expected : {1, 2}) {
        Record queue;
        queue.Put<uint64_t>(1, handle);
        ASSERT_EQ(Request(kQueueMapped, queue), 0);
        ASSERT_EQ(keltsim::dma::trigger(board_, 0, 1), 1u);
        Record wait;
        ASSERT_EQ(Request(kWait, wait), 19);
        EXPECT_EQ(wait.Get<uint16_t>(1), expected);
        EXPECT_EQ(static_cast<uint8_t *>(memory_)[10], keltsim::dma::pattern_byte(expected, 10));
    }
    Record reset;
    // After kReset the counter starts again at 1.
    ASSERT_EQ(Request(kReset, reset), 0);
    Record queue;
    queue.Put<uint64_t>(1, handle);
    ASSERT_EQ(Request(kQueueMapped, queue), 0);
    keltsim::dma::trigger(board_, 0, 1);
    Record wait;
    ASSERT_EQ(Request(kWait, wait), 19);
    EXPECT_EQ(wait.Get<uint16_t>(1), 1);
    // Without the capture started, the camera's frames are not seen.
    const uint32_t hold[4] = {0x04600000, 1, 0x8, 0}; // a write packet: the hold bit
    // A write packet on the same descriptor sets the hold bit; trigger then fills no buffer, even
    // though one is queued.
    ASSERT_EQ(::write(fd_, hold, sizeof hold), static_cast<ssize_t>(sizeof hold));
    ASSERT_EQ(Request(kQueueMapped, queue), 0);
    EXPECT_EQ(keltsim::dma::trigger(board_, 0, 1), 0u);
}

TEST_F(DmaEngineTest, InjectedFaultsAndEmptyWaits) {
    sim_.set_register(board_, 0x08200000, 1, 1024);
    sim_.set_register(board_, 0x04300000, 1, 1);
    keltsim::dma::set_on_demand(board_, 0);
    const uint64_t handle = Map(memory_, 4096);
    Record queue;
    queue.Put<uint64_t>(1, handle);
    // An errno fault refuses the request before the engine sees it.
    sim_.inject(keltsim::Fault::error(keltsim::Op::Ioctl, EIO).on_ioctl(14));
    EXPECT_EQ(Request(kQueueMapped, queue), -EIO);
    EXPECT_EQ(keltsim::dma::queued_buffers(board_, 0), 0u);
    ASSERT_EQ(Request(kQueueMapped, queue), 0);

    // An empty answer leaves the buffer queued.
    keltsim::dma::end_next_wait_empty(board_, 0);
    Record empty;
    // This wait record also carries the 32-bit value 5000 at offset 1.
    empty.Put<uint8_t>(0, 0).Put<uint32_t>(1, 5000);
    ASSERT_EQ(Request(kWait, empty), 19);
    EXPECT_EQ(empty.Get<uint8_t>(0), 0);
    EXPECT_EQ(empty.Get<uint16_t>(1), 0);
    EXPECT_EQ(empty.Get<uint64_t>(3), 0u);
    EXPECT_EQ(empty.Get<uint64_t>(11), 0u);
    EXPECT_EQ(keltsim::dma::queued_buffers(board_, 0), 1u);

    // A result fault: the wait hands the buffer out and answers the given count.
    ASSERT_EQ(keltsim::dma::trigger(board_, 0, 1), 1u);
    // After trigger fills the buffer, a result fault on ioctl 8 (kWait) of this board makes the
    // wait answer 11 instead of 19. The wait still hands the buffer out: status 1, counter 1, the
    // buffer's address, and no filled buffer remains.
    sim_.inject(keltsim::Fault::result(keltsim::Op::Ioctl, 11).on_board(board_).on_ioctl(8));
    Record wait;
    ASSERT_EQ(Request(kWait, wait), 11);
    EXPECT_EQ(wait.Get<uint8_t>(0), 1);
    EXPECT_EQ(wait.Get<uint16_t>(1), 1);
    EXPECT_EQ(wait.Get<uint64_t>(3), reinterpret_cast<uintptr_t>(memory_));
    EXPECT_EQ(keltsim::dma::filled_buffers(board_, 0), 0u);
    const auto logged = sim_.log_of(keltsim::Op::Ioctl, board_);
    ASSERT_FALSE(logged.empty());
    // The log keeps the faked count as the result.
    EXPECT_EQ(logged.back().result, 11);
}

} // namespace
