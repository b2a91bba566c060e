// Tests of the GigE stream receiver in a private network: images pixel by pixel, loss, reordering,
// resend.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gige/test_pattern.h"
#include "gige_test_support.h"

using namespace gigetest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
// Payload packets of a 320 x 240 Mono8 image at packet size 1500 (1464 data bytes each).
constexpr uint32_t kPayloadPackets = (kWidth * kHeight + 1463) / 1464;
constexpr uint32_t kTrailer = kPayloadPackets + 1;

StreamFault Fault(StreamFault::Kind kind, uint32_t packet, uint32_t delayPackets = 1,
                  uint16_t status = 0x8FFF) {
    StreamFault fault;
    fault.kind = kind;
    fault.packet_id = packet;
    fault.count = {0, 1};
    fault.delay_packets = delayPackets;
    fault.status = status;
    return fault;
}

// Bytes waiting in the receive queue of this namespace's UDP socket bound to `port`;
// -1 when there is no such socket.
long UdpReceiveQueue(uint16_t port) {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        const auto queueColon = queues.find(':');
        if (colon == std::string::npos || queueColon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return std::stol(queues.substr(queueColon + 1), nullptr, 16);
    }
    return -1;
}

// Each test streams between the virtual camera at 192.168.77.1 and the library
// at 192.168.77.2 in a network namespace of its own.
class GvspReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        network_ = PrivateNetwork::create(whyNot);
        if (!network_)
            GTEST_SKIP() << "no private network namespace: " << whyNot;
    }

    void TearDown() override {
        // Buffers outlive an uninstalled camera: give them back first.
        if (installed_) {
            ZEM_stop_image();
            for (const UINT8 *pixels : allocated_) {
                ZEM_IMAGE image(pixels, 0);
                ZEM_free_image(&image); // those a test freed itself are refused
            }
            ZEM_uninstall_camera();
        }
        camera_.reset();
        network_.reset();
    }

    // A camera of 320 x 240 unless the configuration names another sensor size.
    VirtualGigeCamera &Start(VirtualGigeCameraConfig config = {}) {
        if (config.sensor_width == kDefaultSensorWidth) {
            config.sensor_width = kWidth;
            config.sensor_height = kHeight;
        }
        return StartAsConfigured(config);
    }

    VirtualGigeCamera &StartAsConfigured(VirtualGigeCameraConfig config) {
        config.address = PrivateNetwork::kCameraAddress;
        camera_ = StartCamera(config);
        const UINT32 result =
            ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, InstallAddress(*camera_));
        EXPECT_EQ(result, 0u) << LastError();
        installed_ = result == 0;
        return *camera_;
    }

    // Allocates and queues `count` buffers.
    std::vector<ZEM_IMAGE> Queue(int count) {
        std::vector<ZEM_IMAGE> images(count);
        for (ZEM_IMAGE &image : images) {
            EXPECT_EQ(Alloc(image), 0u) << LastError();
            EXPECT_EQ(ZEM_append_image(&image), 0u) << LastError();
        }
        return images;
    }

    // ZEM_alloc_image, remembering the buffer for TearDown.
    UINT32 Alloc(ZEM_IMAGE &image) {
        const UINT32 result = ZEM_alloc_image(&image);
        if (result == 0)
            allocated_.push_back(image.pixel_ptr);
        return result;
    }

    // The image the camera sent as block `blockId`, for the current area.
    ImageGeometry Geometry() {
        UINT32 x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        eZEM_PIXEL_TYPE type;
        EXPECT_EQ(ZEM_get_aoi(&x1, &y1, &x2, &y2, &type), 0u) << LastError();
        ImageGeometry geometry;
        geometry.offset_x = x1;
        geometry.offset_y = y1;
        geometry.width = x2 - x1 + 1;
        geometry.height = y2 - y1 + 1;
        geometry.pixel_format = camera_->register_value(kRegPixelFormat);
        geometry.bytes_per_pixel = bytes_per_pixel(geometry.pixel_format);
        return geometry;
    }

    // Waits for an image, checks every byte against what the camera sent and
    // queues the buffer again. Returns its image number, 0 on time-out.
    uint32_t GrabChecked(UINT32 timeoutMs = 3000) {
        ZEM_IMAGE image;
        const UINT32 result = ZEM_get_image(&image, timeoutMs);
        if (result == 5)
            return 0;
        EXPECT_EQ(result, 0u) << LastError();
        if (result != 0)
            return 0;
        const ImageGeometry geometry = Geometry();
        const std::vector<uint8_t> pixels(image.pixel_ptr,
                                          image.pixel_ptr + geometry.payload_size());
        EXPECT_EQ(TestPattern::first_mismatch(pixels, geometry, uint16_t(image.image_number)), -1)
            << "image " << image.image_number;
        EXPECT_EQ(ZEM_append_image(&image), 0u) << LastError();
        return image.image_number;
    }

    // Triggers one image and grabs it.
    uint32_t TriggerAndGrab(UINT32 timeoutMs = 3000) {
        EXPECT_EQ(ZEM_trigger_image(), 0u) << LastError();
        return GrabChecked(timeoutMs);
    }

    std::unique_ptr<PrivateNetwork> network_;
    std::unique_ptr<VirtualGigeCamera> camera_;
    bool installed_ = false;
    std::vector<const UINT8 *> allocated_;
};

TEST_F(GvspReceiver, FreeRunImagesArriveByteExactInTheirArea) {
    VirtualGigeCamera &camera = Start();
    ASSERT_EQ(ZEM_set_aoi(16, 8, 16 + 199, 8 + 149, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    ASSERT_EQ(ZEM_set_special_option("FrameRate", 100), 0u) << LastError();
    ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u) << LastError();
    Queue(3);

    // The stream channel points at the host end with the port the library bound.
    EXPECT_EQ(camera.register_value(kRegAcquisitionStart), 1u);
    in_addr host{};
    inet_pton(AF_INET, PrivateNetwork::kHostAddress, &host);
    EXPECT_EQ(camera.register_value(kRegStreamChannelDestination), ntohl(host.s_addr));
    EXPECT_EQ(camera.register_value(kRegStreamChannelPacketSize) & 0xFFFF, 1500u);
    EXPECT_NE(camera.register_value(kRegStreamChannelPort), 0u);

    uint32_t previous = 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t number = GrabChecked();
        ASSERT_NE(number, 0u) << "image " << i;
        EXPECT_GT(number, previous);
        previous = number;
    }
    ASSERT_EQ(ZEM_stop_image(), 0u) << LastError();
    EXPECT_EQ(camera.register_value(kRegStreamChannelPort), 0u)
        << "the channel closes with the thread";
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_get_image(&image, 100), 100u);
    EXPECT_EQ(LastError(), "GigEPhysicalLayer::GrabWait(): acquisition is not running");
}

TEST_F(GvspReceiver, SoftwareTriggerDeliversOneImagePerTrigger) {
    Start();
    auto buffers = Queue(2);
    ZEM_IMAGE image;
    // A zero time-out does not wait: the call returns well before the 3 s the grabs
    // below are given (a zero taken for a default time-out or for "forever" would not).
    const auto start = Clock::now();
    EXPECT_EQ(ZEM_get_image(&image, 0), 5u) << "no image yet, no wait";
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(LastError(), "Acquisition timeout");
    EXPECT_EQ(TriggerAndGrab(), 1u);
    EXPECT_EQ(TriggerAndGrab(), 2u);
    EXPECT_EQ(GrabChecked(300), 0u) << "one image per trigger";

    EXPECT_EQ(ZEM_set_aoi(0, 0, kWidth - 1, kHeight - 1, ZEM_PIXEL_TYPE_Y_8), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_aoi(): can't change AOI after buffer allocation");
}

// Stream faults that the camera's resend repairs: every image arrives whole.
TEST_F(GvspReceiver, ResendRepairsLossReorderingAndDuplicates) {
    struct Case {
        const char *name;
        StreamFault fault;
    };
    const Case cases[] = {
        {"lost payload packet", Fault(StreamFault::Kind::Drop, 5)},
        {"lost first payload packet", Fault(StreamFault::Kind::Drop, 1)},
        {"reordered packet", Fault(StreamFault::Kind::Delay, 3, 4)},
        {"reordered trailer", Fault(StreamFault::Kind::Delay, kTrailerPacket, 3)},
        {"duplicated packet", Fault(StreamFault::Kind::Duplicate, 7)},
        {"resend marked packet", Fault(StreamFault::Kind::BadStatus, 4, 1, 0x0100)},
    };
    VirtualGigeCamera &camera = Start();
    Queue(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera.clear_faults();
        const uint32_t first = TriggerAndGrab();
        ASSERT_NE(first, 0u);
        StreamFault fault = c.fault;
        fault.block_id = uint16_t(first + 1);
        camera.add_fault(fault);
        EXPECT_EQ(TriggerAndGrab(), first + 1);
        EXPECT_EQ(TriggerAndGrab(), first + 2);
    }
}

TEST_F(GvspReceiver, ResendRepairsRandomLoss) {
    VirtualGigeCamera &camera = Start();
    Queue(3);
    camera.set_random_packet_loss(0.03, 7); // also hits resent packets
    for (uint32_t expected = 1; expected <= 12; ++expected)
        EXPECT_EQ(TriggerAndGrab(), expected);
    EXPECT_GT(camera.stream_stats().packets_resent, 0u);
}

TEST_F(GvspReceiver, AsksForExactlyTheMissingPackets) {
    VirtualGigeCamera &camera = Start();
    Queue(2);
    // Packet 4 of block 2 lost: packet 5 after 3 asks for 4 to 4.
    StreamFault lostPacket = Fault(StreamFault::Kind::Drop, 4);
    lostPacket.block_id = 2;
    camera.add_fault(lostPacket);
    EXPECT_EQ(TriggerAndGrab(), 1u);
    EXPECT_EQ(TriggerAndGrab(), 2u);
    auto requests = camera.resend_log();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].channel, 0u);
    EXPECT_EQ(requests[0].block_id, 2u);
    EXPECT_EQ(requests[0].first_packet_id, 4u);
    EXPECT_EQ(requests[0].last_packet_id, 4u);
    // On the control socket, without acknowledge, request id 1.
    const std::vector<uint8_t> expected = {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00,
                                           0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                                           0x00, 0x04, 0x00, 0x00, 0x00, 0x04};
    const auto log = camera.command_log();
    int resends = 0;
    for (const auto &entry : log) {
        if (entry.command.size() >= 4 && Be16(entry.command, 2) == kCmdPacketResend) {
            EXPECT_EQ(entry.command, expected) << Hex(entry.command);
            EXPECT_EQ(entry.from.sin_port, log.front().from.sin_port)
                << "sent on the control socket";
            EXPECT_TRUE(entry.ack.empty());
            ++resends;
        }
    }
    EXPECT_EQ(resends, int(requests.size()));
    // While packet 4 is on its way, every 21st early packet asks again for it alone.
    for (const ResendRequest &request : requests) {
        EXPECT_EQ(request.first_packet_id, 4u);
        EXPECT_EQ(request.last_packet_id, 4u);
    }

    // The trailer of block 3 lost, and no block behind it to tell: once block 3 has
    // been quiet for a while, the rest of it is asked for.
    StreamFault lostTrailer = Fault(StreamFault::Kind::Drop, kTrailerPacket);
    lostTrailer.block_id = 3;
    camera.add_fault(lostTrailer);
    EXPECT_EQ(TriggerAndGrab(), 3u);
    requests.clear();
    for (const ResendRequest &request : camera.resend_log())
        if (request.block_id == 3)
            requests.push_back(request);
    ASSERT_FALSE(requests.empty());
    for (const ResendRequest &request : requests) {
        EXPECT_EQ(request.first_packet_id, kPayloadPackets + 1);
        EXPECT_EQ(request.last_packet_id, 0x00FFFFFFu);
    }
}

// Without resend a damaged image is given up; the buffer takes the next one.
TEST_F(GvspReceiver, WithoutResendADamagedImageIsSkipped) {
    struct Case {
        const char *name;
        StreamFault fault;
    };
    const Case cases[] = {
        {"lost payload packet", Fault(StreamFault::Kind::Drop, 5)},
        {"lost leader", Fault(StreamFault::Kind::Drop, 0)},
        {"bad status", Fault(StreamFault::Kind::BadStatus, 3)},
        // The next block's leader ends the image: the next image is not lost too.
        {"lost trailer", Fault(StreamFault::Kind::Drop, kTrailerPacket)},
    };
    VirtualGigeCameraConfig config;
    config.packet_resend = false;
    VirtualGigeCamera &camera = Start(config);
    Queue(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera.clear_faults();
        const uint32_t before = TriggerAndGrab();
        ASSERT_NE(before, 0u);
        StreamFault fault = c.fault;
        fault.block_id = uint16_t(before + 1);
        camera.add_fault(fault);
        EXPECT_EQ(TriggerAndGrab(300), 0u);
        EXPECT_EQ(TriggerAndGrab(), before + 2);
    }
    EXPECT_TRUE(camera.resend_log().empty()) << "nothing asked of a camera that cannot resend";
}

// Losses at the image sizes of real cameras: 640 x 480 (the virtual camera's default, 210
// payload packets) and 2048 x 1536 (2149), far more packets than the receiver has packet
// buffers.
struct SensorSize {
    uint32_t width;
    uint32_t height;
};
void PrintTo(const SensorSize &size, std::ostream *os) { *os << size.width << "x" << size.height; }

class GvspReceiverAtSize : public GvspReceiver, public ::testing::WithParamInterface<SensorSize> {
protected:
    VirtualGigeCamera &StartAtSize() {
        VirtualGigeCameraConfig config;
        config.sensor_width = GetParam().width;
        config.sensor_height = GetParam().height;
        return StartAsConfigured(config);
    }
    uint32_t PayloadPackets() const { return (GetParam().width * GetParam().height + 1463) / 1464; }
    // Images come in free run at `rate` per second.
    void FreeRun(int rate) {
        ASSERT_EQ(ZEM_set_special_option("FrameRate", rate), 0u) << LastError();
        ASSERT_EQ(ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN), 0u) << LastError();
    }
    // Resend requests the camera received for block `blockId`.
    std::vector<ResendRequest> RequestsFor(uint16_t blockId) const {
        std::vector<ResendRequest> out;
        for (const ResendRequest &request : camera_->resend_log())
            if (request.block_id == blockId)
                out.push_back(request);
        return out;
    }
};

// One packet of an image lost: when the camera resends it, the image comes whole; when
// the resent packet is lost too, the image is given up within a bounded time and the next
// one comes.
TEST_P(GvspReceiverAtSize, ALostPacketIsResentOrItsImageGivenUp) {
    struct Case {
        const char *name;
        uint32_t packet;
        bool resendLost;
    };
    const uint32_t last = PayloadPackets();
    const Case cases[] = {
        {"first payload packet", 1, false},
        {"middle payload packet", last / 2, false},
        {"last payload packet", last, false},
        {"trailer", kTrailerPacket, false},
        {"middle payload packet, resend lost", last / 2, true},
        {"trailer, resend lost", kTrailerPacket, true},
    };
    VirtualGigeCamera &camera = StartAtSize();
    Queue(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera.clear_faults();
        const uint32_t before = TriggerAndGrab();
        ASSERT_NE(before, 0u);
        const uint16_t block = uint16_t(before + 1);
        StreamFault lost = Fault(StreamFault::Kind::Drop, c.packet);
        lost.block_id = block;
        camera.add_fault(lost);
        if (c.resendLost) {
            lost.on_resend = true;
            lost.count = {0, -1};
            camera.add_fault(lost);
            EXPECT_EQ(TriggerAndGrab(1000), 0u);
            EXPECT_GE(RequestsFor(block).size(), 2u) << "asked again while the image waited";
            // The image is given up: the next one fills its buffer, within the grab's limit. (How
            // soon a stalled image is given up is the block assembler's, checked there against a
            // clock of the test's own: a bound on the time of this whole transfer would measure
            // the machine, and failed under ThreadSanitizer on a busy one.)
            EXPECT_EQ(TriggerAndGrab(), before + 2);
        } else {
            EXPECT_EQ(TriggerAndGrab(), block);
            EXPECT_FALSE(RequestsFor(block).empty());
            EXPECT_EQ(TriggerAndGrab(), before + 2);
        }
    }
}

// A packet lost in free run (as `keltsim_gige --rate 10 --drop 2:5` does): the image comes
// once the packet is resent, and so do all that follow.
TEST_P(GvspReceiverAtSize, FreeRunGoesOnAfterALostPacket) {
    VirtualGigeCamera &camera = StartAtSize();
    StreamFault lost = Fault(StreamFault::Kind::Drop, 5);
    lost.block_id = 2;
    camera.add_fault(lost);
    FreeRun(10);
    // Enough buffers that the images looked at here never wait for one, however slowly
    // this thread checks them.
    Queue(8);
    // Image 1 may lose its start while no buffer is queued yet.
    std::vector<uint32_t> numbers;
    while (numbers.size() < 8 && (numbers.empty() || numbers.back() < 6)) {
        const uint32_t number = GrabChecked(1500);
        ASSERT_NE(number, 0u) << "the stream stopped after image "
                              << (numbers.empty() ? 0 : numbers.back());
        numbers.push_back(number);
    }
    const auto two = std::find(numbers.begin(), numbers.end(), 2u);
    ASSERT_NE(two, numbers.end()) << "image 2 lost";
    EXPECT_EQ(std::vector<uint32_t>(two, numbers.end()), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(camera.stream_stats().packets_dropped, 1u);
    EXPECT_FALSE(RequestsFor(2).empty());
}

// Random loss of first transmissions (the camera resends every packet asked for): with
// triggered images every one comes whole; in free run the stream goes on.
TEST_P(GvspReceiverAtSize, RandomLossIsRepairedAndTheStreamGoesOn) {
    VirtualGigeCamera &camera = StartAtSize();
    Queue(3);
    uint32_t expected = 1;
    for (const double loss : {0.001, 0.01}) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        camera.set_random_packet_loss(loss, 11);
        for (int i = 0; i < 8; ++i, ++expected)
            ASSERT_EQ(TriggerAndGrab(), expected);
    }
    EXPECT_GT(camera.stream_stats().packets_resent, 0u);

    // Free run with 1 % loss, at a rate the sanitized builds keep up with: images keep
    // coming, each one whole (an image whose resent packets come too late is given up,
    // so numbers may skip).
    FreeRun(10);
    uint32_t previous = expected - 1;
    for (int i = 0; i < 8; ++i) {
        const uint32_t number = GrabChecked(1500);
        ASSERT_GT(number, previous) << "the stream stopped after image " << previous;
        previous = number;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GvspReceiverAtSize,
                         ::testing::Values(SensorSize{640, 480}, SensorSize{2048, 1536}),
                         [](const ::testing::TestParamInfo<SensorSize> &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(GvspReceiver, WithoutAFreeBufferPacketsWaitAndTheOldestAreDropped) {
    VirtualGigeCamera &camera = Start();
    ZEM_IMAGE image;
    ASSERT_EQ(Alloc(image), 0u) << LastError();
    // Four images (about 220 packets) arrive while no buffer is queued: the pool
    // of 200 overflows and the oldest packets go.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ZEM_trigger_image(), 0u);
    ASSERT_TRUE(camera.wait_for_frames(4, 10s));
    // Every packet has left the socket for the receiver's slots, where the overflow
    // happens whether or not a buffer is queued by then.
    const uint16_t port = uint16_t(camera.register_value(kRegStreamChannelPort));
    const auto until = Clock::now() + 10s;
    while (UdpReceiveQueue(port) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(UdpReceiveQueue(port), 0) << "the receiver took no packets";
    ASSERT_EQ(ZEM_append_image(&image), 0u) << LastError();
    // Image 1 lost its start; the others are whole.
    EXPECT_EQ(GrabChecked(), 2u);
    EXPECT_EQ(GrabChecked(), 3u);
    EXPECT_EQ(GrabChecked(), 4u);
    EXPECT_EQ(TriggerAndGrab(), 5u);
}

TEST_F(GvspReceiver, PacketsFromOtherSendersAreIgnored) {
    VirtualGigeCamera &camera = Start();
    const std::string intruderAddress = network_->add_camera_address(3);
    Queue(2);
    const uint16_t port = uint16_t(camera.register_value(kRegStreamChannelPort));
    ASSERT_NE(port, 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> forged{0};
    std::thread intruder([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, intruderAddress.c_str(), &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, PrivateNetwork::kHostAddress, &to.sin_addr);
        // Whole forged blocks (white images of the right size) for the next
        // ids, then stray payload packets that would open gaps.
        std::vector<uint8_t> packet(8 + 1464, 0xFF);
        while (!stop) {
            for (uint16_t block = 1; block <= 6 && !stop; ++block) {
                for (uint32_t id = 0; id <= kTrailer + 20; ++id) {
                    packet[0] = packet[1] = 0;
                    packet[2] = uint8_t(block >> 8);
                    packet[3] = uint8_t(block);
                    packet[4] = id == 0 ? 1 : id == kTrailer ? 2 : 3;
                    packet[5] = 0;
                    packet[6] = uint8_t(id >> 8);
                    packet[7] = uint8_t(id);
                    std::size_t size = packet.size();
                    if (id == 0 || id == kTrailer)
                        size = 44;
                    else if (id == kPayloadPackets)
                        size = 8 + (kWidth * kHeight - (kPayloadPackets - 1) * 1464);
                    if (::sendto(fd, packet.data(), size, 0, reinterpret_cast<sockaddr *>(&to),
                                 sizeof to) > 0)
                        ++forged;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });
    const auto until = Clock::now() + 2s;
    while (forged < 500 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    for (uint32_t expected = 1; expected <= 4; ++expected)
        EXPECT_EQ(TriggerAndGrab(), expected);
    stop = true;
    intruder.join();
    EXPECT_GE(forged.load(), 500) << "the intruder's packets went out";
    EXPECT_TRUE(camera.resend_log().empty())
        << "forged packets must not make the library ask for resends";
}

TEST_F(GvspReceiver, BuffersCoverTheAreaWhateverPayloadSizeTheCameraReports) {
    VirtualGigeCamera &camera = Start();
    camera.set_register(kRegPayloadSize, 1000); // far below 320 x 240
    ZEM_IMAGE image;
    ASSERT_EQ(Alloc(image), 0u) << LastError();
    ASSERT_NE(image.pixel_ptr, nullptr);
    UINT32 size = 0;
    ASSERT_EQ(ZEM_get_image_buffer_size(&image, &size), 0u) << LastError();
    EXPECT_EQ(size, kWidth * kHeight);
    // Saving reads the whole area; under the address sanitizer a short buffer
    // would show here.
    const char *base = std::getenv("TMPDIR");
    std::string folder =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gvsp_save_XXXXXX";
    std::vector<char> name(folder.begin(), folder.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const std::string file = std::string(name.data()) + "/image.bmp";
    EXPECT_EQ(ZEM_save_image(&image, file.c_str()), 0u) << LastError();
    EXPECT_EQ(std::filesystem::file_size(file), 1078u + kWidth * kHeight);
    std::filesystem::remove_all(name.data());
    // Images longer than the reported payload do not fit and are given up.
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    EXPECT_EQ(TriggerAndGrab(500), 0u);
}

TEST_F(GvspReceiver, StreamStartsAgainWithANewAreaAfterAllBuffersWereFreed) {
    Start();
    auto buffers = Queue(2);
    EXPECT_EQ(TriggerAndGrab(), 1u);
    ASSERT_EQ(ZEM_stop_image(), 0u) << LastError();
    UINT32 size = 0;
    for (ZEM_IMAGE &image : buffers) {
        ASSERT_EQ(ZEM_get_image_buffer_size(&image, &size), 0u) << LastError();
        EXPECT_EQ(size, kWidth * kHeight) << "the payload size the camera reports";
        ASSERT_EQ(ZEM_free_image(&image), 0u) << LastError();
        EXPECT_EQ(ZEM_get_image_buffer_size(&image, &size), 3u) << "a freed buffer";
    }

    ASSERT_EQ(ZEM_set_aoi(40, 30, 40 + 99, 30 + 79, ZEM_PIXEL_TYPE_Y_8), 0u) << LastError();
    auto second = Queue(2);
    EXPECT_EQ(TriggerAndGrab(), 2u);
    EXPECT_EQ(TriggerAndGrab(), 3u);

    // All buffers freed without stopping: the next allocation restarts the
    // running stream.
    ASSERT_EQ(ZEM_stop_image(), 0u);
    for (ZEM_IMAGE &image : second)
        ASSERT_EQ(ZEM_free_image(&image), 0u) << LastError();
    ZEM_IMAGE spare;
    ASSERT_EQ(Alloc(spare), 0u) << LastError();
    ASSERT_EQ(ZEM_free_image(&spare), 0u) << LastError();
    ZEM_IMAGE image;
    ASSERT_EQ(Alloc(image), 0u) << LastError();
    ASSERT_EQ(ZEM_append_image(&image), 0u);
    EXPECT_EQ(TriggerAndGrab(), 4u);
}

TEST_F(GvspReceiver, FailedAcquisitionStartHandsOutNoBuffer) {
    VirtualGigeCamera &camera = Start();
    camera.add_fault(
        GvcpFault{GvcpFault::Kind::Status, kCmdWriteReg, kRegAcquisitionStart, {0, 1}, 0x8FFF});
    ZEM_IMAGE image;
    EXPECT_EQ(ZEM_alloc_image(&image), 100u);
    EXPECT_EQ(LastError(),
              "Failed to write register at 0x0000a004: GigE command error: GEV_STATUS_ERROR");
    EXPECT_EQ(image.pixel_ptr, nullptr);
    // The next allocation prepares the stream and starts acquisition again.
    auto buffers = Queue(1);
    EXPECT_EQ(camera.register_value(kRegAcquisitionStart), 1u);
    EXPECT_EQ(CommandsTo(camera, kCmdWriteReg, kRegAcquisitionStart).size(), 2u);
    EXPECT_EQ(TriggerAndGrab(), 1u);
}

TEST_F(GvspReceiver, StopEndsAWaitingGrabFromAnotherThread) {
    Start();
    Queue(1);
    UINT32 result = 0;
    std::string error;
    std::thread waiter([&] {
        ZEM_IMAGE image;
        result = ZEM_get_image(&image, 5000);
        error = LastError();
    });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    const UINT32 stopped = ZEM_stop_image();
    waiter.join();
    ASSERT_EQ(stopped, 0u) << LastError();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(result, 100u);
    EXPECT_EQ(error, "GigEPhysicalLayer::GrabWait(): acquisition is not running");
}

} // namespace
