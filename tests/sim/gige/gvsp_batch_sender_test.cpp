// The batched GVSP sender of the benchmarks, received by a raw GVSP host on loopback: whole
// blocks with their ids across batches, calls and the id wrap; pacing; where it may send.
#include "gige/gvsp_batch_sender.h"

#include <gtest/gtest.h>

#include "gige/gige_protocol.h"
#include "gige/test_pattern.h"
#include "raw_gige_peer.h"

namespace {

using namespace keltsim::gige;
using namespace std::chrono_literals;

constexpr uint32_t kPacketSize = 576;
constexpr size_t kDataPerPacket = kPacketSize - 28 - 8;

ImageGeometry Geometry() {
    ImageGeometry g;
    g.width = 100;
    g.height = 20; // 2000 bytes: three full payload packets and one of 380 bytes
    g.pixel_format = kPixelFormatMono8;
    g.bytes_per_pixel = 1;
    return g;
}

in_addr Loopback() { return rawgige::endpoint("127.0.0.1", 0).sin_addr; }

struct Batching {
    unsigned batch;
    bool segmentation;
};

class GvspBatchSenderBatchTest : public ::testing::TestWithParam<Batching> {};

// Batches of one packet, of less than a block and of several blocks; with segmentation
// offload the receiver must see the very same datagrams.
TEST_P(GvspBatchSenderBatchTest, SendsWholeBlocksInOrderWithTheirIds) {
    const ImageGeometry geometry = Geometry();
    GvspBatchSender sender(Loopback(), geometry, kPacketSize, 0xFFFE, GetParam().batch,
                           GetParam().segmentation);
    if (GetParam().segmentation && !sender.segmentation())
        GTEST_SKIP() << "no UDP segmentation offload in this kernel";
    ASSERT_EQ(sender.packets_per_block(), 6u);
    rawgige::Receiver receiver;
    sender.set_destination(rawgige::endpoint("127.0.0.1", receiver.port()));

    // Two calls: the ids go on where the first call ended, and from 0xFFFF to 1.
    const BatchSendReport first = sender.send(2, 0);
    const BatchSendReport second = sender.send(3, 0);
    EXPECT_EQ(first.blocks, 2u);
    EXPECT_EQ(first.packets, 12u);
    EXPECT_EQ(second.blocks, 3u);
    EXPECT_EQ(second.packets, 18u);
    EXPECT_EQ(first.short_sends + second.short_sends, 0u);
    EXPECT_EQ(sender.next_block_id(), 4);

    ASSERT_TRUE(receiver.receive_until([&] { return receiver.packets.size() >= 30; }, 5s));
    receiver.drain(100ms);
    ASSERT_EQ(receiver.packets.size(), 30u) << "no packet more than sent";

    std::vector<uint8_t> pattern;
    TestPattern::fill(pattern, geometry, 0xFFFE);
    const uint16_t ids[] = {0xFFFE, 0xFFFF, 1, 2, 3};
    for (size_t b = 0; b < 5; ++b) {
        SCOPED_TRACE("block " + std::to_string(ids[b]));
        std::vector<uint8_t> image;
        for (uint32_t p = 0; p < 6; ++p) {
            const rawgige::Bytes &d = receiver.packets[b * 6 + p];
            ASSERT_GE(d.size(), 8u);
            EXPECT_EQ(rawgige::rd16(d, 0), kStatusSuccess);
            EXPECT_EQ(rawgige::rd16(d, 2), ids[b]);
            EXPECT_EQ(rawgige::rd32(d, 4) & kGvspPacketIdMask, p);
            const uint8_t format = d[4];
            if (p == 0) {
                EXPECT_EQ(format, kGvspFormatLeader);
                EXPECT_EQ(d.size(), kGvspHeaderSize + kGvspLeaderDataSize);
                EXPECT_EQ(rawgige::rd32(d, 24), geometry.width);
                EXPECT_EQ(rawgige::rd32(d, 28), geometry.height);
            } else if (p == 5) {
                EXPECT_EQ(format, kGvspFormatTrailer);
            } else {
                EXPECT_EQ(format, kGvspFormatPayload);
                EXPECT_EQ(d.size() - 8, p < 4 ? kDataPerPacket : 2000 - 3 * kDataPerPacket);
                image.insert(image.end(), d.begin() + 8, d.end());
            }
        }
        EXPECT_EQ(image, pattern) << "every block carries the first block's image";
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, GvspBatchSenderBatchTest,
                         ::testing::Values(Batching{1, false}, Batching{4, false},
                                           Batching{16, false}, Batching{4, true},
                                           Batching{16, true}),
                         [](const ::testing::TestParamInfo<Batching> &info) {
                             return std::to_string(info.param.batch) +
                                    (info.param.segmentation ? "Segmented" : "Packets");
                         });

TEST(GvspBatchSenderTest, PacesToThePacketRate) {
    GvspBatchSender sender(Loopback(), Geometry(), kPacketSize, 1, 10);
    rawgige::Receiver receiver; // takes what fits; only the sender's timing counts here
    sender.set_destination(rawgige::endpoint("127.0.0.1", receiver.port()));

    // 1200 packets at 20000/s: the bucket holds two batches and starts with one, so the
    // last batch cannot leave before (1200 - 10) / 20000 s.
    const auto start = std::chrono::steady_clock::now();
    const BatchSendReport report = sender.send(200, 20000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(report.packets, 1200u);
    EXPECT_GE(took, 1190.0 / 20000);
    EXPECT_GE(report.seconds, 1190.0 / 20000);
    EXPECT_GT(report.cpu_seconds, 0);

    // Unpaced with a time limit: stops after the block under way, long before 10^9 blocks.
    const BatchSendReport limited = sender.send(1000000000, 0, 20ms);
    EXPECT_GT(limited.blocks, 0u);
    EXPECT_EQ(limited.packets, limited.blocks * 6);
    EXPECT_LT(limited.seconds, 10);
}

TEST(GvspBatchSenderTest, SendsOnlyToPermittedAddresses) {
    GvspBatchSender sender(Loopback(), Geometry(), kPacketSize);
    EXPECT_THROW(sender.send(1, 0), std::runtime_error) << "no destination yet";
    EXPECT_THROW(sender.set_destination(rawgige::endpoint("10.20.30.40", 20202)),
                 std::runtime_error);
    EXPECT_THROW(sender.send(1, 0), std::runtime_error) << "still no destination";
    EXPECT_THROW(
        GvspBatchSender(rawgige::endpoint("10.20.30.40", 0).sin_addr, Geometry(), kPacketSize),
        std::runtime_error);
    EXPECT_THROW(GvspBatchSender(Loopback(), ImageGeometry{}, kPacketSize), std::invalid_argument);
    EXPECT_THROW(GvspBatchSender(Loopback(), Geometry(), 72), std::invalid_argument);
}

} // namespace
