// Stream channel of the virtual GigE camera, received by a raw GVSP host: images checked
// pixel by pixel, triggers, free run, block ids, PACKETRESEND and stream faults.
#include "gige/gvsp_streamer.h"

#include <gtest/gtest.h>

#include <thread>

#include "gige/test_pattern.h"
#include "gige/virtual_gige_camera.h"
#include "raw_gige_peer.h"

namespace {

using namespace keltsim::gige;
using namespace std::chrono_literals;
using rawgige::Bytes;

// A 64 x 48 Mono8 image is 3072 bytes, and 540 bytes fit in each packet, so it takes six payload
// packets: leader 0, payloads 1..6 and trailer 7.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;
constexpr uint32_t kPacketSize = 576;                   // the smallest the camera takes
constexpr size_t kDataPerPacket = kPacketSize - 28 - 8; // IP, UDP and GVSP headers
// How long what the camera sends may take to come, however busy the machine: only a guard
// against a test that would hang. The short durations below bound what must not come.
constexpr auto kArrives = 10s;

// A camera streaming to a raw receiver on loopback, privilege held, trigger mode software.
class GvspStreamTest : public ::testing::Test {
protected:
    // The 64 x 48 size is put in only where the config still holds the default sensor size, so a
    // case can set other sizes. Assigning camera_ destroys any previous camera, but the looping
    // tests reset it themselves before calling start again.
    void start(VirtualGigeCameraConfig config = {}) {
        config.sensor_width =
            config.sensor_width == kDefaultSensorWidth ? kWidth : config.sensor_width;
        config.sensor_height =
            config.sensor_height == kDefaultSensorHeight ? kHeight : config.sensor_height;
        camera_ = std::make_unique<VirtualGigeCamera>(config);
        camera_->start();
        host_ = std::make_unique<rawgige::Client>(camera_->control_endpoint());
        receiver_ = std::make_unique<rawgige::Receiver>();
        ASSERT_EQ(host_->write(kRegControlChannelPrivilege, 1), 0);
        ASSERT_EQ(host_->write(kRegStreamChannelDestination, receiver_->address()), 0);
        // The packet size is written twice, 1500 and then 576. The geometry test reads back 576,
        // which shows the camera keeps the last value written.
        ASSERT_EQ(host_->write(kRegStreamChannelPacketSize, 1500), 0);
        ASSERT_EQ(host_->write(kRegStreamChannelPacketSize, kPacketSize), 0);
        ASSERT_EQ(host_->write(kRegStreamChannelPort, receiver_->port()), 0);
        ASSERT_EQ(host_->write(kRegTriggerMode, kTriggerModeSoftware), 0);
        ASSERT_EQ(host_->write(kRegAcquisitionStart, 1), 0);
    }
    void trigger() { ASSERT_EQ(host_->write(kRegSoftwareTrigger, 1), 0); }

    // Packet ids of `block` in arrival order (leader 0, trailer last).
    std::vector<uint32_t> arrival_order(uint16_t block) const {
        // Packets shorter than the 8-byte header are skipped. The low 24 bits of the second header
        // word give the packet id, so a duplicated packet shows up twice and a lost one is absent.
        std::vector<uint32_t> ids;
        for (const auto &p : receiver_->packets)
            if (p.size() >= 8 && rawgige::rd16(p, 2) == block)
                ids.push_back(rawgige::rd32(p, 4) & 0x00FFFFFF);
        return ids;
    }
    // Checks every byte of a received block against the pattern of its sensor area.
    void expect_pattern(uint16_t block_id, uint32_t bytes_per_pixel) {
        // at throws if the block never arrived. The pattern depends on the block id, the absolute
        // sensor position (the offset plus x and y) and the channel, so an image of a shifted area
        // is checked against where its pixels lie on the sensor.
        const rawgige::Block &b = receiver_->blocks.at(block_id);
        const Bytes image = b.image();
        ASSERT_EQ(image.size(), size_t(b.width) * b.height * bytes_per_pixel);
        size_t i = 0;
        for (uint32_t y = 0; y < b.height; ++y)
            for (uint32_t x = 0; x < b.width; ++x)
                for (uint32_t c = 0; c < bytes_per_pixel; ++c, ++i)
                    ASSERT_EQ(image[i],
                              TestPattern::pixel(block_id, b.offset_x + x, b.offset_y + y, c))
                        << "block " << block_id << " pixel (" << x << ", " << y << ") channel "
                        << c;
    }

    std::unique_ptr<VirtualGigeCamera> camera_;
    std::unique_ptr<rawgige::Client> host_;
    std::unique_ptr<rawgige::Receiver> receiver_;
};

// The area corners are inclusive, so the width is x2 - x1 + 1.
struct GeometryCase {
    const char *name;
    uint32_t pixel_format;
    uint32_t x1, y1, x2, y2;
};

TEST_F(GvspStreamTest, TriggeredImageArrivesWhole) {
    // The BayerRG8 area is 32 x 18 pixels, 576 bytes in total: one full 540-byte payload packet
    // and one of 36 bytes. The RGB8 area is 30 x 39 pixels at 3 bytes each, 3510 bytes: six full
    // packets and a last one of 270 bytes.
    const GeometryCase cases[] = {
        {"Mono8 full sensor", kPixelFormatMono8, 0, 0, kWidth - 1, kHeight - 1},
        {"BayerRG8 with offsets", kPixelFormatBayerRG8, 5, 3, 36, 20},
        {"RGB8 with offsets", kPixelFormatRGB8, 1, 2, 30, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualGigeCameraConfig config;
        config.pixel_format = c.pixel_format;
        start(config);
        // The area is set after start, so the payload size read back must already reflect the new
        // area.
        for (auto [reg, v] :
             {std::pair{kRegAoiX1, c.x1}, {kRegAoiY1, c.y1}, {kRegAoiX2, c.x2}, {kRegAoiY2, c.y2}})
            ASSERT_EQ(host_->write(reg, v), 0);
        EXPECT_EQ(host_->read(kRegStreamChannelPacketSize), kPacketSize);
        const uint32_t bpp = bytes_per_pixel(c.pixel_format);
        const uint32_t width = c.x2 - c.x1 + 1, height = c.y2 - c.y1 + 1;
        const uint32_t payload = width * height * bpp;
        EXPECT_EQ(host_->read(kRegPayloadSize), payload);

        trigger();
        ASSERT_TRUE(receiver_->wait_complete(1, kArrives));
        const rawgige::Block &b = receiver_->blocks.at(1);
        EXPECT_EQ(b.pixel_format, c.pixel_format);
        EXPECT_EQ(b.width, width);
        EXPECT_EQ(b.height, height);
        EXPECT_EQ(b.offset_x, c.x1);
        EXPECT_EQ(b.offset_y, c.y1);
        // Ceiling division. For example, 3510 bytes give (3510 + 539) / 540 = 7 payload packets,
        // so the trailer id is 8.
        const uint32_t payload_packets = uint32_t((payload + kDataPerPacket - 1) / kDataPerPacket);
        EXPECT_EQ(b.trailer_packet_id, payload_packets + 1);
        expect_pattern(1, bpp);

        // Datagram sizes honour the packet size: leader 44, full payloads 548, trailer 16.
        for (const auto &p : receiver_->packets) {
            const uint32_t id = rawgige::rd32(p, 4) & 0x00FFFFFF;
            // Only the last payload packet is short: 8 header bytes plus what is left after the
            // full packets, 278 bytes for the RGB8 case.
            const size_t expected = id == 0                     ? 44
                                    : id == payload_packets + 1 ? 16
                                    : id < payload_packets
                                        ? 8 + kDataPerPacket
                                        : 8 + payload - (payload_packets - 1) * kDataPerPacket;
            EXPECT_EQ(p.size(), expected) << describe_gvsp_packet(p.data(), p.size());
            EXPECT_EQ(p[4] >> 4, 0) << "no extended-id flag";
        }
        EXPECT_EQ(arrival_order(1).size(), payload_packets + 2u);
        // The camera is destroyed before the next case starts a new one, along with a new client
        // and receiver.
        camera_.reset();
    }
}

TEST_F(GvspStreamTest, ImagesFollowTheTriggerModeAndAcquisition) {
    start();
    // In hardware mode the software trigger register is accepted but produces no image; only
    // hardware_trigger does.
    ASSERT_EQ(host_->write(kRegTriggerMode, kTriggerModeHardware), 0);
    trigger();
    receiver_->drain(200ms);
    EXPECT_TRUE(receiver_->packets.empty()) << "software trigger in hardware mode";
    camera_->hardware_trigger();
    EXPECT_TRUE(receiver_->wait_complete(1, kArrives));

    ASSERT_EQ(host_->write(kRegTriggerMode, kTriggerModeSoftware), 0);
    // In software mode the hardware trigger is ignored, and after acquisition stops, so is the
    // software trigger. frames_sent therefore stays at 1.
    camera_->hardware_trigger();
    ASSERT_EQ(host_->write(kRegAcquisitionStart, 0), 0);
    trigger();
    receiver_->drain(200ms);
    EXPECT_EQ(receiver_->blocks.size(), 1u) << "no image when stopped or on the wrong trigger";
    EXPECT_EQ(camera_->stream_stats().frames_sent, 1u);
}

// The camera's own timestamps (its clock when it sends each leader) show the rate: a frame never
// comes before its time, however late the one before it was (a busy machine may delay frames, and
// the camera never bursts to catch up).
TEST_F(GvspStreamTest, FreeRunStreamsAtTheFrameRateWithConsecutiveBlockIds) {
    constexpr uint32_t kRate = 50;
    // At 50 frames/s the period is 20,000,000 ns.
    constexpr uint64_t kPeriodNs = 1000000000ull / kRate;
    constexpr uint16_t kFrames = 25;
    start();
    ASSERT_EQ(host_->write(kRegFrameRate, kRate), 0);
    ASSERT_EQ(host_->write(kRegTriggerMode, kTriggerModeFreeRun), 0);
    ASSERT_TRUE(receiver_->wait_complete(kFrames, kArrives));
    ASSERT_EQ(host_->write(kRegAcquisitionStart, 0), 0);
    // The count is taken right after the stop is written, because one more frame may already be
    // under way; hence the + 1 allowed below.
    const auto stopped_at = camera_->stream_stats().frames_sent; // one may still be on its way
    receiver_->drain(300ms);
    EXPECT_LE(camera_->stream_stats().frames_sent, stopped_at + 1) << "acquisition stop ends it";
    const size_t frames = receiver_->blocks.size();
    ASSERT_GE(frames, kFrames);
    uint16_t expected = 1;
    // Timestamps are nanoseconds on the camera's clock. Block k must be no earlier than the first
    // block plus (k - 1) periods, less 1 ms. Block 3, for example, must be at least first + 40 ms
    // - 1 ms.
    const uint64_t first = receiver_->blocks.begin()->second.timestamp;
    for (const auto &[id, block] : receiver_->blocks) {
        EXPECT_EQ(id, expected) << "consecutive block ids";
        EXPECT_TRUE(block.complete()) << "block " << id;
        // Within a millisecond: the camera reads its clock just before it decides to send.
        EXPECT_GE(block.timestamp + 1000000, first + (expected - 1) * kPeriodNs)
            << "block " << id << " came before its time";
        ++expected;
    }
    // The last block received is checked pixel by pixel as well.
    expect_pattern(uint16_t(frames), 1);
}

TEST_F(GvspStreamTest, BlockIdFollows0xFFFFWith1) {
    VirtualGigeCameraConfig config;
    // Starting at 0xFFFF, the second trigger's block must be numbered 1. Block id 0 is never used.
    config.first_block_id = 0xFFFF;
    start(config);
    trigger();
    trigger();
    ASSERT_TRUE(receiver_->wait_complete(0xFFFF, kArrives));
    ASSERT_TRUE(receiver_->wait_complete(1, kArrives));
    EXPECT_EQ(receiver_->blocks.count(0), 0u);
    expect_pattern(1, 1);
}

TEST_F(GvspStreamTest, RetransmittedTriggerSendsOneImage) {
    start();
    // The fault drops the acknowledgement of the trigger write once. The host then repeats the
    // very same command, with the same request id, and the camera must treat it as a repeat, not
    // as a second trigger.
    GvcpFault lost;
    lost.kind = GvcpFault::Kind::DropAck;
    lost.address = kRegSoftwareTrigger;
    camera_->add_fault(lost);
    const Bytes command = rawgige::writereg(host_->next_id(), kRegSoftwareTrigger, 1);
    EXPECT_FALSE(host_->transact(command, 200ms));
    EXPECT_TRUE(host_->transact(command));
    EXPECT_TRUE(camera_->wait_for_frames(1, kArrives));
    EXPECT_FALSE(camera_->wait_for_frames(2, 300ms));
}

TEST_F(GvspStreamTest, TriggerWhoseAcksAreAlwaysLostStillSendsOneImage) {
    start();
    GvcpFault lost;
    lost.kind = GvcpFault::Kind::DropAck;
    lost.address = kRegSoftwareTrigger;
    // A count of -1 drops every acknowledgement of this register. Three unanswered repeats of one
    // request id still give a single image.
    lost.count.times = -1;
    camera_->add_fault(lost);
    const Bytes command = rawgige::writereg(host_->next_id(), kRegSoftwareTrigger, 1);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(host_->transact(command, 200ms)) << "attempt " << attempt;
    EXPECT_TRUE(camera_->wait_for_frames(1, kArrives));
    EXPECT_FALSE(camera_->wait_for_frames(2, 300ms));
    // A new command (new id) is a new trigger.
    EXPECT_FALSE(
        host_->transact(rawgige::writereg(host_->next_id(), kRegSoftwareTrigger, 1), 200ms));
    EXPECT_TRUE(camera_->wait_for_frames(2, kArrives));
    EXPECT_FALSE(camera_->wait_for_frames(3, 300ms));
}

TEST_F(GvspStreamTest, PacketResendFillsTheGap) {
    start();
    // One fault drops packet 3 of block 1 when it is first sent, and a second one drops the first
    // resend of it. The first PACKETRESEND therefore brings nothing, and the second one completes
    // the block.
    StreamFault lost;
    lost.kind = StreamFault::Kind::Drop;
    lost.block_id = 1;
    lost.packet_id = 3;
    camera_->add_fault(lost);
    StreamFault lost_again = lost; // the first resend of it is lost too
    lost_again.on_resend = true;
    camera_->add_fault(lost_again);
    trigger();
    ASSERT_TRUE(camera_->wait_for_frames(1, kArrives));
    EXPECT_FALSE(receiver_->wait_complete(1, 300ms));
    ASSERT_TRUE(receiver_->blocks.count(1));
    EXPECT_EQ(receiver_->blocks[1].payload.count(3), 0u);

    host_->send(rawgige::packetresend(1, 3, 3));
    EXPECT_FALSE(receiver_->wait_complete(1, 300ms));
    host_->send(rawgige::packetresend(1, 3, 3));
    ASSERT_TRUE(receiver_->wait_complete(1, kArrives));
    expect_pattern(1, 1);

    const auto log = camera_->resend_log();
    // Both resends are logged and counted in packets_resent, including the one that was dropped.
    // The last logged command is the resend, and it has no acknowledgement.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].channel, 0);
    EXPECT_EQ(log[1].block_id, 1);
    EXPECT_EQ(log[1].first_packet_id, 3u);
    EXPECT_EQ(log[1].last_packet_id, 3u);
    EXPECT_EQ(camera_->stream_stats().packets_resent, 2u);
    const auto gvcp = camera_->command_log();
    EXPECT_TRUE(gvcp.back().ack.empty()) << "PACKETRESEND is never acknowledged";
}

TEST_F(GvspStreamTest, PacketResendToTheEndOfTheBlockAndForLostBlocks) {
    VirtualGigeCameraConfig config;
    // With a depth of two, the camera can still resend only the two most recent blocks.
    config.resend_depth = 2;
    start(config);
    StreamFault lost;
    lost.kind = StreamFault::Kind::Drop;
    lost.block_id = 1;
    lost.packet_id = kTrailerPacket;
    camera_->add_fault(lost);
    trigger();
    // Sent (on loopback: in the receiver's socket) once counted.
    ASSERT_TRUE(camera_->wait_for_frames(1, kArrives));
    receiver_->drain(200ms);
    ASSERT_FALSE(receiver_->blocks[1].trailer);
    // With the trailer lost, the leader and six payloads arrive, seven packets, which is also the
    // trailer's packet id.
    const uint32_t trailer = uint32_t(arrival_order(1).size()); // 0 .. n arrived
    ASSERT_EQ(trailer, uint32_t((kWidth * kHeight + kDataPerPacket - 1) / kDataPerPacket) + 1);

    receiver_->packets.clear();
    // A last packet id of 0x00FFFFFF asks for everything to the end of the block. Starting from 5,
    // this brings 5, 6 and the trailer 7.
    host_->send(rawgige::packetresend(1, trailer - 2, 0x00FFFFFF));
    ASSERT_TRUE(receiver_->wait_complete(1, kArrives));
    EXPECT_EQ(arrival_order(1), (std::vector<uint32_t>{trailer - 2, trailer - 1, trailer}));

    // Three more images push block 1 out of a resend buffer of two.
    trigger();
    trigger();
    trigger();
    ASSERT_TRUE(receiver_->wait_complete(4, kArrives));
    receiver_->packets.clear();
    host_->send(rawgige::packetresend(1, 2, 2));
    ASSERT_TRUE(receiver_->receive_until([&] { return !receiver_->packets.empty(); }, kArrives));
    receiver_->drain(300ms);
    // The request for block 1, which is no longer buffered, must get exactly one reply: the 8-byte
    // header shown below, with no data.
    ASSERT_EQ(receiver_->packets.size(), 1u);
    EXPECT_EQ(receiver_->packets[0], (Bytes{0x80, 0x0C, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02}))
        << "header-only PACKET_UNAVAILABLE";
    EXPECT_EQ(camera_->stream_stats().packets_unavailable, 1u);
}

struct StreamFaultCase {
    const char *name;
    StreamFault::Kind kind;
    uint32_t packet_id;
    std::vector<uint32_t> order; // packet ids of block 1 as they arrive (7 payload packets)
};

// delay_packets and status are set for every case. The reordered case shows that a delay of two
// lets packets 3 and 4 pass packet 2. The fault names block 1 only, so block 2 must arrive whole
// as a check.
TEST_F(GvspStreamTest, InjectedStreamFaults) {
    // 64 x 48 Mono8 in 540-byte packets: leader 0, payload 1..6, trailer 7.
    const StreamFaultCase cases[] = {
        {"lost leader", StreamFault::Kind::Drop, 0, {1, 2, 3, 4, 5, 6, 7}},
        {"lost payload", StreamFault::Kind::Drop, 4, {0, 1, 2, 3, 5, 6, 7}},
        {"lost trailer", StreamFault::Kind::Drop, kTrailerPacket, {0, 1, 2, 3, 4, 5, 6}},
        {"duplicate", StreamFault::Kind::Duplicate, 2, {0, 1, 2, 2, 3, 4, 5, 6, 7}},
        {"reordered", StreamFault::Kind::Delay, 2, {0, 1, 3, 4, 2, 5, 6, 7}},
        {"error status", StreamFault::Kind::BadStatus, 5, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        StreamFault f;
        f.kind = c.kind;
        f.block_id = 1;
        f.packet_id = c.packet_id;
        f.delay_packets = 2;
        f.status = kStatusError;
        camera_->add_fault(f);
        trigger();
        trigger(); // block 2 is untouched
        ASSERT_TRUE(receiver_->wait_complete(2, kArrives));
        receiver_->drain(100ms);
        EXPECT_EQ(arrival_order(1), c.order);
        EXPECT_EQ(arrival_order(2), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        expect_pattern(2, 1);
        for (const auto &p : receiver_->packets) {
            // Only packet 5 of block 1 in the bad-status case carries the error status; every
            // other packet carries 0.
            const bool faulted = c.kind == StreamFault::Kind::BadStatus &&
                                 rawgige::rd16(p, 2) == 1 && (rawgige::rd32(p, 4) & 0xFFFFFF) == 5;
            EXPECT_EQ(rawgige::rd16(p, 0), faulted ? kStatusError : 0)
                << describe_gvsp_packet(p.data(), p.size());
        }
        camera_.reset();
    }
}

TEST_F(GvspStreamTest, DelayedPacketCanArriveAfterTheNextLeader) {
    start();
    StreamFault late;
    late.kind = StreamFault::Kind::Delay;
    late.block_id = 1;
    late.packet_id = 3;
    // Block 1 sends 0, 1, 2, 4, 5, 6 and 7 (indexes 0 to 6), then block 2's leader at index 7, and
    // then the delayed packet 3 at index 8. The block is still complete once it arrives.
    late.delay_packets = 5; // 4, 5, 6, trailer, then block 2's leader go first
    camera_->add_fault(late);
    trigger();
    trigger();
    ASSERT_TRUE(receiver_->wait_complete(2, kArrives));
    receiver_->drain(100ms);
    std::vector<std::pair<uint16_t, uint32_t>> order;
    for (const auto &p : receiver_->packets)
        order.emplace_back(rawgige::rd16(p, 2), rawgige::rd32(p, 4) & 0xFFFFFF);
    ASSERT_GE(order.size(), 10u);
    EXPECT_EQ(order[7], std::make_pair(uint16_t(2), 0u));
    EXPECT_EQ(order[8], std::make_pair(uint16_t(1), 3u));
    EXPECT_TRUE(receiver_->blocks[1].complete());
}

TEST_F(GvspStreamTest, MisreportedPayloadSizeLeavesTheImageAlone) {
    start();
    // Only the register is overridden. The image still arrives as 3072 bytes, so the register does
    // not decide what is streamed.
    camera_->set_register(kRegPayloadSize, kWidth * kHeight - 100);
    EXPECT_EQ(host_->read(kRegPayloadSize), kWidth * kHeight - 100);
    trigger();
    ASSERT_TRUE(receiver_->wait_complete(1, kArrives));
    EXPECT_EQ(receiver_->blocks[1].image().size(), size_t(kWidth) * kHeight);
}

TEST_F(GvspStreamTest, RandomLossIsRepeatableForASeed) {
    std::vector<std::vector<uint32_t>> runs;
    for (int run = 0; run < 2; ++run) {
        start();
        // The same loss rate and seed 42 are used in both runs, so both must lose the same
        // packets.
        camera_->set_random_packet_loss(0.3, 42);
        for (int i = 0; i < 4; ++i)
            trigger();
        ASSERT_TRUE(camera_->wait_for_frames(4, kArrives));
        receiver_->drain(200ms);
        std::vector<uint32_t> arrived;
        for (uint16_t b = 1; b <= 4; ++b)
            for (uint32_t id : arrival_order(b))
                arrived.push_back(b << 16 | id);
        const auto stats = camera_->stream_stats();
        EXPECT_GT(stats.packets_dropped, 0u);
        // Four blocks of 8 packets each: everything that arrived plus everything dropped must make
        // 32.
        EXPECT_EQ(arrived.size() + stats.packets_dropped, 4u * 8);
        runs.push_back(arrived);
        camera_.reset();
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(GvspStreamTest, DestinationOutsideTheTestNetworksGetsNothing) {
    // Inside the private network namespace the destination rules differ, so the test runs only in
    // the shared namespace.
    if (in_private_network_namespace())
        GTEST_SKIP() << "runs in the shared network namespace only";
    start();
    ASSERT_EQ(host_->write(kRegStreamChannelDestination, 0x0A010203), 0); // 10.1.2.3
    trigger();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The refusal happens on the camera's stream thread, so frames_refused is polled for up to 2 s
    // instead of being read once.
    while (camera_->stream_stats().frames_refused == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto stats = camera_->stream_stats();
    EXPECT_EQ(stats.frames_refused, 1u);
    EXPECT_EQ(stats.packets_sent, 0u);
}

} // namespace
