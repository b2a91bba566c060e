// Tests of the GVSP packet codec and the block assembler without sockets or threads: packets
// built by the virtual camera's own encoder go in one by one, and the test checks the images
// that come out, the resends asked for and the images given up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/gige_codec.h"
#include "gige/gige_protocol.h"
#include "gige/gvsp_block_assembler.h"
#include "gige/gvsp_codec.h"

namespace {

namespace Gvsp = ZEM::Gvsp;
namespace sim = keltsim::gige;
using ZEM::GvspBlockAssembler;

constexpr uint16_t kResent = 0x0100;
constexpr uint32_t kToEnd = sim::kResendToEndOfBlock;

// ---- The packet codec ---------------------------------------------------------------

TEST(GvspPacket, ParsesHeaderFieldsAndData) {
    const uint8_t data[] = {1, 2, 3, 4, 5};
    std::vector<uint8_t> packet;
    sim::encode_gvsp_payload(packet, 0xBEEF, 0xABCDEF, data, sizeof data);
    sim::put_be16(packet.data(), kResent);

    const auto header = Gvsp::ParsePacket(packet.data(), packet.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->status, kResent);
    EXPECT_EQ(header->blockId, 0xBEEF);
    EXPECT_EQ(header->format, uint8_t(Gvsp::Format::Payload));
    EXPECT_EQ(header->packetId, 0xABCDEFu);
    ASSERT_EQ(header->dataSize, sizeof data);
    EXPECT_EQ(header->data, packet.data() + Gvsp::kHeaderSize);
    EXPECT_EQ(0, std::memcmp(header->data, data, sizeof data));
    EXPECT_TRUE(Gvsp::IsDeliveryStatus(header->status));
}

TEST(GvspPacket, LeaderAndTrailerFormats) {
    std::vector<uint8_t> leader, trailer;
    sim::encode_gvsp_leader(leader, 9, 0, {0, 0, 4, 2, sim::kPixelFormatMono8, 1});
    sim::encode_gvsp_trailer(trailer, 9, 3, 2);
    const auto l = Gvsp::ParsePacket(leader.data(), leader.size());
    const auto t = Gvsp::ParsePacket(trailer.data(), trailer.size());
    ASSERT_TRUE(l && t);
    EXPECT_EQ(l->format, uint8_t(Gvsp::Format::Leader));
    EXPECT_EQ(l->packetId, 0u);
    EXPECT_EQ(l->dataSize, sim::kGvspLeaderDataSize);
    EXPECT_EQ(t->format, uint8_t(Gvsp::Format::Trailer));
    EXPECT_EQ(t->packetId, 3u);
    EXPECT_EQ(t->dataSize, sim::kGvspTrailerDataSize);
}

TEST(GvspPacket, TruncatedDatagramsHaveNoHeader) {
    std::vector<uint8_t> packet;
    sim::encode_gvsp_payload(packet, 1, 1, nullptr, 0);
    ASSERT_EQ(packet.size(), Gvsp::kHeaderSize);
    for (std::size_t size = 0; size < Gvsp::kHeaderSize; ++size)
        EXPECT_FALSE(Gvsp::ParsePacket(packet.data(), size).has_value()) << size;
    const auto empty = Gvsp::ParsePacket(packet.data(), packet.size());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->dataSize, 0u);
    EXPECT_FALSE(Gvsp::ParsePacket(nullptr, 64).has_value());
}

TEST(GvspPacket, BlockIdsSkipZeroWhenWrapping) {
    EXPECT_EQ(Gvsp::NextBlockId(1), 2);
    EXPECT_EQ(Gvsp::NextBlockId(0xFFFF), 1);
    EXPECT_EQ(Gvsp::PreviousBlockId(2), 1);
    EXPECT_EQ(Gvsp::PreviousBlockId(1), 0xFFFF);
}

TEST(GvspPacket, OnlySuccessAndResentCarryImageData) {
    EXPECT_TRUE(Gvsp::IsDeliveryStatus(sim::kStatusSuccess));
    EXPECT_TRUE(Gvsp::IsDeliveryStatus(kResent));
    for (uint16_t status : {sim::kStatusPacketUnavailable, sim::kStatusError, uint16_t(0x0101)})
        EXPECT_FALSE(Gvsp::IsDeliveryStatus(status)) << std::hex << status;
}

// ---- The block assembler ------------------------------------------------------------

struct Resend {
    uint16_t block;
    uint32_t first;
    uint32_t last;
    bool operator==(const Resend &o) const {
        return block == o.block && first == o.first && last == o.last;
    }
};
void PrintTo(const Resend &r, std::ostream *os) {
    *os << "resend{block " << r.block << ", " << r.first << ".." << r.last << "}";
}

// The application's side: a few image buffers, copied out on delivery and queued again.
class RecordingSink : public GvspBlockAssembler::Sink {
public:
    RecordingSink(uint32_t payloadSize, std::size_t buffers) : images_(buffers) {
        for (auto &image : images_) {
            image.assign(payloadSize, 0xEE);
            free_.push_back(image.data());
        }
    }
    bool TakeFreeImage(GvspBlockAssembler::Image &image) override {
        if (free_.empty())
            return false;
        image.pixels = free_.front();
        free_.pop_front();
        lent_.insert(image.pixels);
        return true;
    }
    void Deliver(const GvspBlockAssembler::Image &image) override {
        const auto owner = std::find_if(images_.begin(), images_.end(), [&](const auto &buffer) {
            return buffer.data() == image.pixels;
        });
        ASSERT_NE(owner, images_.end()) << "delivered a buffer that is not the application's";
        lent_.erase(image.pixels);
        delivered.push_back(uint16_t(image.imageNumber));
        pixels.push_back(*owner);
        std::fill(owner->begin(), owner->end(), 0xEE);
        if (requeue)
            free_.push_back(image.pixels);
    }
    void RequestResend(uint16_t blockId, uint32_t first, uint32_t last) override {
        resends.push_back({blockId, first, last});
    }

    // Whether bytes [place, place + length) lie in a buffer the assembler holds now.
    bool Lent(const uint8_t *place, std::size_t length) const {
        return std::any_of(images_.begin(), images_.end(), [&](const auto &image) {
            return lent_.count(const_cast<uint8_t *>(image.data())) != 0 && place >= image.data() &&
                   place + length <= image.data() + image.size();
        });
    }

    bool requeue = true;
    std::vector<uint16_t> delivered;
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<Resend> resends;

private:
    std::vector<std::vector<uint8_t>> images_;
    std::deque<uint8_t *> free_;
    std::set<uint8_t *> lent_; // taken and not yet delivered
};

// Blocks of three payload packets of kChunk bytes: leader 0, payload 1..3, trailer 4.
constexpr uint32_t kChunk = 10;
constexpr uint32_t kPackets = 3;
constexpr uint32_t kPayloadSize = kChunk * kPackets;
constexpr uint32_t kTrailerId = kPackets + 1;

uint8_t PatternByte(uint16_t block, uint32_t packet, uint32_t i) {
    return uint8_t(block * 31 + packet * 7 + i);
}

std::vector<uint8_t> ExpectedImage(uint16_t block) {
    std::vector<uint8_t> image;
    for (uint32_t packet = 1; packet <= kPackets; ++packet)
        for (uint32_t i = 0; i < kChunk; ++i)
            image.push_back(PatternByte(block, packet, i));
    return image;
}

// One datagram of a scenario.
struct Step {
    enum Kind { Leader, Payload, Trailer, Short, Oversized, Truncated, UnknownFormat, Wait } kind;
    uint16_t block = 0;
    uint32_t packet = 0;
    uint16_t status = sim::kStatusSuccess;
};
Step L(uint16_t block) { return {Step::Leader, block, 0}; }
Step P(uint16_t block, uint32_t packet, uint16_t status = sim::kStatusSuccess) {
    return {Step::Payload, block, packet, status};
}
Step T(uint16_t block, uint16_t status = sim::kStatusSuccess) {
    return {Step::Trailer, block, kTrailerId, status};
}
// No datagram: the clock moves on by `ms`, and the assembler looks at its blocks again.
Step Wait(uint32_t ms) { return {Step::Wait, 0, ms}; }
// A whole block in order.
std::vector<Step> Whole(uint16_t block) {
    return {L(block), P(block, 1), P(block, 2), P(block, 3), T(block)};
}

std::vector<uint8_t> Encode(const Step &step) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> data(kChunk * 2);
    for (uint32_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(step.block, step.packet, i);
    switch (step.kind) {
    case Step::Leader:
        sim::encode_gvsp_leader(out, step.block, 0,
                                {0, 0, kChunk, kPackets, sim::kPixelFormatMono8, 1});
        sim::encode_gvsp_header(out.data(), step.status, step.block, sim::kGvspFormatLeader,
                                step.packet);
        break;
    case Step::Trailer:
        sim::encode_gvsp_trailer(out, step.block, step.packet, kPackets);
        break;
    case Step::Payload:
        sim::encode_gvsp_payload(out, step.block, step.packet, data.data(), kChunk);
        break;
    case Step::Oversized:
        sim::encode_gvsp_payload(out, step.block, step.packet, data.data(), kChunk * 2);
        break;
    case Step::Truncated:
        sim::encode_gvsp_payload(out, step.block, step.packet, data.data(), kChunk / 2);
        break;
    case Step::UnknownFormat:
        sim::encode_gvsp_payload(out, step.block, step.packet, data.data(), kChunk);
        out[4] = 7;
        break;
    case Step::Short:
        sim::encode_gvsp_payload(out, step.block, step.packet, data.data(), kChunk);
        out.resize(Gvsp::kHeaderSize - 1);
        return out;
    case Step::Wait:
        ADD_FAILURE() << "a wait is no datagram";
        return out;
    }
    sim::put_be16(out.data(), step.status);
    return out;
}

constexpr std::size_t kPacketBufferSize = 64;

class AssemblerFixture {
public:
    // Half the pool may hold packets of the next block.
    AssemblerFixture(bool resend, uint32_t payloadSize = kPayloadSize, std::size_t poolBuffers = 16)
        : sink(payloadSize, 3), assembler(sink, payloadSize, kChunk, resend, poolBuffers / 2),
          storage_(poolBuffers * kPacketBufferSize) {
        for (std::size_t i = 0; i < poolBuffers; ++i)
            assembler.AddPoolBuffer(storage_.data() + i * kPacketBufferSize);
        // As after the receive thread's first receive, which found nothing yet: the
        // first batch's slots can be aimed.
        Process();
    }

    // The assembler's clock stands still unless a test moves it on.
    void Process() { assembler.Process(now); }

    // As the receive thread with one batch: each datagram goes to a slot, whole into its
    // buffer or, with `scatter`, as the kernel fills a slot aimed at the image; the
    // assembler takes them in and then looks at them.
    void ReceiveBatch(const std::vector<std::vector<uint8_t>> &datagrams, bool process = true) {
        std::vector<GvspBlockAssembler::Aim> aims(datagrams.size());
        const std::size_t aimed = scatter
                                      ? assembler.AimSlots(aims.data(), aims.size(),
                                                           kPacketBufferSize - Gvsp::kHeaderSize)
                                      : 0;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const std::vector<uint8_t> &datagram = datagrams[i];
            ASSERT_LE(datagram.size(), kPacketBufferSize);
            uint8_t *buffer = assembler.BufferForSlot();
            ASSERT_NE(buffer, nullptr);
            if (i >= aimed) {
                std::copy(datagram.begin(), datagram.end(), buffer);
                assembler.Received(buffer, datagram.size());
                continue;
            }
            const GvspBlockAssembler::Aim &aim = aims[i];
            ASSERT_TRUE(sink.Lent(aim.place, aim.length)) << "aimed outside the image being filled";
            ASSERT_LE(Gvsp::kHeaderSize + aim.length, kPacketBufferSize);
            const auto head = datagram.begin() + std::min(datagram.size(), Gvsp::kHeaderSize);
            const auto placed = head + std::min<std::size_t>(datagram.end() - head, aim.length);
            std::copy(datagram.begin(), head, buffer);
            std::copy(head, placed, aim.place);
            std::copy(placed, datagram.end(), buffer + Gvsp::kHeaderSize + aim.length);
            assembler.Received(buffer, datagram.size(), aim);
        }
        if (process)
            Process();
    }
    void Receive(const std::vector<uint8_t> &datagram, bool process = true) {
        ReceiveBatch({datagram}, process);
    }
    // One datagram at a time or, with `batches`, all up to the next wait in one batch.
    void Feed(const std::vector<Step> &steps) {
        std::vector<std::vector<uint8_t>> batch;
        for (const Step &step : steps) {
            if (step.kind != Step::Wait) {
                batch.push_back(Encode(step));
                if (batches)
                    continue;
            }
            if (!batch.empty())
                ReceiveBatch(batch);
            batch.clear();
            if (step.kind == Step::Wait) {
                now += std::chrono::milliseconds(step.packet);
                Process();
            }
        }
        if (!batch.empty())
            ReceiveBatch(batch);
    }

    bool scatter = false;
    bool batches = false;
    RecordingSink sink;
    GvspBlockAssembler assembler;
    GvspBlockAssembler::Clock::time_point now{};

private:
    std::vector<uint8_t> storage_;
};

struct Scenario {
    const char *name;
    bool resend;
    std::vector<Step> steps;
    std::vector<uint16_t> delivered;
    std::vector<Resend> resends;
    uint64_t abandoned;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class GvspAssembly : public ::testing::TestWithParam<Scenario> {};

// Each scenario with whole datagrams, with datagrams scattered into aimed slots one at a
// time, and scattered in batches (everything up to a wait in one).
TEST_P(GvspAssembly, DeliversResendsAndAbandons) {
    const Scenario &s = GetParam();
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode == 0 ? "whole datagrams" : mode == 1 ? "scattered" : "scattered batches");
        AssemblerFixture f(s.resend);
        f.scatter = mode != 0;
        f.batches = mode == 2;
        f.Feed(s.steps);
        EXPECT_EQ(f.sink.delivered, s.delivered);
        EXPECT_EQ(f.sink.resends, s.resends);
        EXPECT_EQ(f.assembler.ImagesAbandoned(), s.abandoned);
        ASSERT_EQ(f.sink.pixels.size(), f.sink.delivered.size());
        for (std::size_t i = 0; i < f.sink.delivered.size(); ++i)
            EXPECT_EQ(f.sink.pixels[i], ExpectedImage(f.sink.delivered[i]))
                << "image of block " << f.sink.delivered[i];
        EXPECT_EQ(f.assembler.PendingCount(), 0u) << "packets left waiting";
    }
}

// Rows: name, resend allowed, datagrams, blocks delivered, resends asked for, images abandoned.
// clang-format off
const Scenario kScenarios[] = {
    {"InOrder", true, Join({Whole(1), Whole(2)}), {1, 2}, {}, 0},
    {"InOrderWithoutResend", false, Join({Whole(1), Whole(2)}), {1, 2}, {}, 0},
    // Packet 2 lost, asked for when 3 arrives, resent after the trailer.
    {"LostPayloadResent", true, {L(1), P(1, 1), P(1, 3), T(1), P(1, 2, kResent)}, {1}, {{1, 2, 2}}, 0},
    {"LostPayloadWithoutResend", false, Join({{L(1), P(1, 1), P(1, 3), T(1)}, Whole(2)}), {2}, {}, 1},
    // Two lost packets in a row are asked for as one range.
    {"LostRangeResent", true, {L(1), P(1, 3), T(1), P(1, 1, kResent), P(1, 2, kResent)}, {1}, {{1, 1, 2}}, 0},
    {"Reordered", true, {L(1), P(1, 2), P(1, 1), P(1, 3), T(1)}, {1}, {{1, 1, 1}}, 0},
    // Scattered, each payload lands in the place of another.
    {"Reversed", true, {L(1), P(1, 3), P(1, 2), P(1, 1), T(1)}, {1}, {{1, 1, 2}}, 0},
    {"ReorderedWithoutResend", false, Join({{L(1), P(1, 2), P(1, 1), P(1, 3), T(1)}, Whole(2)}), {2}, {}, 1},
    {"DuplicatePayload", true, {L(1), P(1, 1), P(1, 1), P(1, 2), P(1, 2, kResent), P(1, 3), T(1)}, {1}, {}, 0},
    {"DuplicatePayloadWithoutResend", false, {L(1), P(1, 1), P(1, 2), P(1, 1), P(1, 3), T(1)}, {1}, {}, 0},
    // A late copy of the block just delivered starts no image of its own.
    {"LateCopyOfDeliveredBlock", true, Join({Whole(1), Whole(1), Whole(2)}), {1, 2}, {}, 0},
    // The next block arrives while the trailer is missing: it is kept, the rest of the
    // block is asked for, and both images come out once the trailer is resent.
    {"LostTrailerResent", true,
     {L(1), P(1, 1), P(1, 2), P(1, 3), L(2), P(2, 1), T(1, kResent), P(2, 2), P(2, 3), T(2)},
     {1, 2}, {{1, kTrailerId, kToEnd}}, 0},
    {"LostTrailerWithoutResend", false, Join({{L(1), P(1, 1), P(1, 2), P(1, 3)}, Whole(2)}), {2}, {}, 1},
    {"BlockIdWrapsToOne", true,
     {L(0xFFFF), P(0xFFFF, 1), P(0xFFFF, 2), P(0xFFFF, 3), L(1), P(1, 1), T(0xFFFF, kResent), P(1, 2),
      P(1, 3), T(1)},
     {0xFFFF, 1}, {{0xFFFF, kTrailerId, kToEnd}}, 0},
    // The camera cannot resend a packet: the image is given up, the next one is whole.
    {"CameraReportsPacketUnavailable", true,
     Join({{L(1), P(1, 1), P(1, 2, sim::kStatusPacketUnavailable)}, Whole(2)}), {2}, {}, 1},
    // A resent copy of the previous block's packet arriving late is ignored.
    {"StalePacketOfPreviousBlock", true,
     Join({Whole(1), {L(2), P(2, 1), P(1, 2, kResent), P(2, 2), P(2, 3), T(2)}}), {1, 2}, {}, 0},
    {"ShortDatagramsIgnored", true,
     {{Step::Short, 1, 0}, L(1), {Step::Short, 1, 1}, P(1, 1), P(1, 2), {Step::Short, 1, 3}, P(1, 3), T(1)},
     {1}, {}, 0},
    {"OversizedPayloadAbandons", true,
     Join({{L(1), P(1, 1), P(1, 2), {Step::Oversized, 1, 3}, T(1)}, Whole(2)}), {2}, {}, 1},
    {"TruncatedPayloadAbandons", true,
     Join({{L(1), P(1, 1), P(1, 2), {Step::Truncated, 1, 3}, T(1)}, Whole(2)}), {2}, {}, 1},
    {"UnknownFormatAbandons", true,
     Join({{L(1), P(1, 1), {Step::UnknownFormat, 1, 2}, P(1, 3), T(1)}, Whole(2)}), {2}, {}, 1},
    // Without a leader nothing starts: payload first, block id 0, a leader with a packet id.
    {"PayloadBeforeLeaderIgnored", true, Join({{P(1, 1), P(1, 2), T(1)}, Whole(2)}), {2}, {}, 0},
    {"BlockZeroIgnored", true, Join({Whole(0), Whole(3)}), {3}, {}, 0},
    {"LeaderWithPacketIdIgnored", true,
     Join({{{Step::Leader, 1, 5}, P(1, 1), P(1, 2), P(1, 3), T(1)}, Whole(2)}), {2}, {}, 0},
    // A lost trailer with no block behind it: a quiet spell asks for the rest of the block.
    {"LostTrailerAskedForWhenQuiet", true,
     {L(1), P(1, 1), P(1, 2), P(1, 3), Wait(49), Wait(1), T(1, kResent)},
     {1}, {{1, kTrailerId, kToEnd}}, 0},
    // A resent packet lost too: asked for again in every quiet spell, the block given up
    // after a longer one.
    {"StalledGapAskedAgainThenGivenUp", true,
     Join({{L(1), P(1, 1), P(1, 3), T(1), Wait(50), Wait(449), Wait(1)}, Whole(2)}),
     {2}, {{1, 2, 2}, {1, 2, 2}, {1, 2, 2}}, 1},
    // The next block came whole while the block in progress waits: once that one is given
    // up, the next fills the buffer.
    {"GivenUpBlockLetsTheKeptNextBlockThrough", true,
     Join({{L(1), P(1, 1), P(1, 3)}, Whole(2), {Wait(500)}}),
     {2}, {{1, 2, 2}, {1, 4, kToEnd}}, 1},
    // So does a packet of a block beyond the next: the kept block goes first.
    {"FarBlockLetsTheKeptNextBlockThrough", true,
     Join({{L(1), P(1, 1), P(1, 3)}, Whole(2), Whole(3)}),
     {2, 3}, {{1, 2, 2}, {1, 4, kToEnd}}, 1},
    // Without resend nothing is asked for; the block waits for its trailer only so long.
    {"LostTrailerWithoutResendGivenUpWhenQuiet", false,
     Join({{L(1), P(1, 1), P(1, 2), P(1, 3), Wait(500)}, Whole(2)}), {2}, {}, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Scenarios, GvspAssembly, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

// Packets of blocks of any length, with the pattern bytes of PatternByte.
std::vector<uint8_t> LongPacket(uint16_t block, uint32_t id, uint32_t payloadPackets,
                                uint16_t status = sim::kStatusSuccess, uint32_t chunk = kChunk) {
    std::vector<uint8_t> out;
    if (id == 0) {
        sim::encode_gvsp_leader(out, block, 0, {0, 0, chunk, payloadPackets, 0, 1});
    } else if (id == payloadPackets + 1) {
        sim::encode_gvsp_trailer(out, block, id, payloadPackets);
    } else {
        std::vector<uint8_t> data(chunk);
        for (uint32_t i = 0; i < chunk; ++i)
            data[i] = PatternByte(block, id, i);
        sim::encode_gvsp_payload(out, block, id, data.data(), data.size());
    }
    sim::put_be16(out.data(), status);
    return out;
}

std::vector<uint8_t> LongImage(uint16_t block, uint32_t payloadPackets, uint32_t chunk = kChunk) {
    std::vector<uint8_t> image;
    for (uint32_t id = 1; id <= payloadPackets; ++id)
        for (uint32_t i = 0; i < chunk; ++i)
            image.push_back(PatternByte(block, id, i));
    return image;
}

// A gap that stays open is asked for again after kOutOfOrderLimit further out-of-order
// packets, up to the first packet kept.
TEST(GvspAssemblyLongBlock, OpenGapIsAskedForAgain) {
    constexpr uint32_t kLongPackets = 30;
    AssemblerFixture f(true, kLongPackets * kChunk, 40);
    auto packet = [&](uint32_t id) { return LongPacket(5, id, kLongPackets); };
    f.Feed({L(5)});
    for (uint32_t id = 2; id <= 2 + GvspBlockAssembler::kOutOfOrderLimit; ++id)
        f.Receive(packet(id));
    EXPECT_EQ(f.sink.resends, (std::vector<Resend>{{5, 1, 1}, {5, 1, 1}}));

    f.Receive(packet(1));
    for (uint32_t id = 3 + GvspBlockAssembler::kOutOfOrderLimit; id <= kLongPackets + 1; ++id)
        f.Receive(packet(id));
    EXPECT_EQ(f.sink.delivered, std::vector<uint16_t>{5});
    EXPECT_EQ(f.sink.resends.size(), 2u);
}

// The receive thread takes datagrams in batches of whatever size the socket holds, and the
// camera answers a resend request only after the block it is sending. However the packets
// fall into batches, whole or scattered into aimed slots, every range asked for holds at
// least one packet, only lost packets are asked for, and every image comes out whole.
TEST(GvspAssemblyLongBlock, ResendRangesHoldWhateverTheBatching) {
    constexpr uint32_t kLongPackets = 45; // long enough for the repeated request
    constexpr uint32_t kLongTrailer = kLongPackets + 1;
    auto packet = [&](uint16_t block, uint32_t id, uint16_t status) {
        return LongPacket(block, id, kLongPackets, status);
    };
    // Block 2 loses payload packet 4, block 3 its trailer (found only by block 4's leader).
    auto lost = [](uint16_t block, uint32_t id) {
        return (block == 2 && id == 4) || (block == 3 && id == kLongTrailer);
    };

    for (std::size_t slots = 1; slots <= 4 * kLongTrailer; ++slots) {
        const bool scatter = slots % 2 == 0;
        const std::size_t batch = (slots + 1) / 2;
        SCOPED_TRACE("batches of " + std::to_string(batch) + (scatter ? ", scattered" : ""));
        AssemblerFixture f(true, kLongPackets * kChunk, 200);
        f.scatter = scatter;
        std::deque<std::vector<uint8_t>> wire;
        std::size_t answered = 0;
        auto receiveAll = [&] {
            while (!wire.empty()) {
                std::vector<std::vector<uint8_t>> received;
                for (std::size_t i = 0; i < batch && !wire.empty(); ++i) {
                    received.push_back(wire.front());
                    wire.pop_front();
                }
                f.ReceiveBatch(received);
                // The camera finished the block: it answers what was asked for so far.
                for (; answered < f.sink.resends.size(); ++answered) {
                    const Resend &r = f.sink.resends[answered];
                    ASSERT_LE(r.first, r.last) << "an empty range asked for";
                    for (uint32_t id = r.first; id <= std::min(r.last, kLongTrailer); ++id)
                        wire.push_back(packet(r.block, id, kResent));
                }
            }
        };
        for (uint16_t block = 1; block <= 4; ++block) {
            for (uint32_t id = 0; id <= kLongTrailer; ++id)
                if (!lost(block, id))
                    wire.push_back(packet(block, id, sim::kStatusSuccess));
            receiveAll();
            if (HasFatalFailure())
                return;
        }
        EXPECT_EQ(f.sink.delivered, (std::vector<uint16_t>{1, 2, 3, 4}));
        for (std::size_t i = 0; i < f.sink.delivered.size(); ++i)
            EXPECT_EQ(f.sink.pixels[i], LongImage(f.sink.delivered[i], kLongPackets)) << i;
        EXPECT_EQ(f.assembler.ImagesAbandoned(), 0u);
        ASSERT_FALSE(f.sink.resends.empty());
        for (const Resend &r : f.sink.resends) {
            const Resend packet4{2, 4, 4}, restOf3{3, kLongTrailer, kToEnd};
            EXPECT_TRUE(r == packet4 || r == restOf3) << ::testing::PrintToString(r);
        }
    }
}

// A block of many more packets than the pool has buffers, with one packet lost anywhere:
// the packets after the gap need no buffer, and the resent packet completes the image.
TEST(GvspAssemblyLongBlock, AGapAnywhereInABlockLongerThanThePoolIsFilled) {
    constexpr uint32_t kLongPackets = 300;
    constexpr uint32_t kLongTrailer = kLongPackets + 1;
    for (const uint32_t lost : {1u, kLongPackets / 2, kLongPackets, kLongTrailer})
        for (const bool scatter : {false, true}) {
            SCOPED_TRACE("packet " + std::to_string(lost) + " lost" +
                         (scatter ? ", scattered" : ""));
            AssemblerFixture f(true, kLongPackets * kChunk, 8);
            f.scatter = scatter;
            for (uint32_t id = 0; id <= kLongTrailer; ++id)
                if (id != lost)
                    f.Receive(LongPacket(5, id, kLongPackets));
            // Nothing tells that the trailer is missing until the block has been quiet.
            f.now += GvspBlockAssembler::kAskAgainAfter;
            f.Process();
            const Resend asked =
                lost == kLongTrailer ? Resend{5, kLongTrailer, kToEnd} : Resend{5, lost, lost};
            ASSERT_FALSE(f.sink.resends.empty());
            EXPECT_EQ(f.sink.resends.front(), asked);
            EXPECT_TRUE(f.sink.delivered.empty());
            f.Receive(LongPacket(5, lost, kLongPackets, kResent));
            ASSERT_EQ(f.sink.delivered, std::vector<uint16_t>{5});
            EXPECT_EQ(f.sink.pixels[0], LongImage(5, kLongPackets));
            EXPECT_EQ(f.assembler.PacketsDropped(), 0u);
            EXPECT_EQ(f.assembler.PendingCount(), 0u);
        }
}

// While the block in progress waits for a packet, the next block's packets are kept, up
// to the hold limit: one more gives the waiting block up, and the next block comes whole.
TEST(GvspAssemblyLongBlock, TheNextBlockBeyondTheHoldLimitTakesTheBuffer) {
    constexpr uint32_t kLongPackets = 30;
    for (const bool scatter : {false, true}) {
        SCOPED_TRACE(scatter ? "scattered" : "whole datagrams");
        AssemblerFixture f(true, kLongPackets * kChunk, 16); // holds 8 packets of the next block
        f.scatter = scatter;
        for (uint32_t id = 0; id <= kLongPackets + 1; ++id)
            if (id != 3)
                f.Receive(LongPacket(5, id, kLongPackets));
        for (uint32_t id = 0; id < 8; ++id)
            f.Receive(LongPacket(6, id, kLongPackets));
        EXPECT_EQ(f.assembler.ImagesAbandoned(), 0u) << "block 5 still waits for packet 3";
        EXPECT_EQ(f.assembler.PendingCount(), 8u);
        for (uint32_t id = 8; id <= kLongPackets + 1; ++id)
            f.Receive(LongPacket(6, id, kLongPackets));
        EXPECT_EQ(f.assembler.ImagesAbandoned(), 1u);
        ASSERT_EQ(f.sink.delivered, std::vector<uint16_t>{6});
        EXPECT_EQ(f.sink.pixels[0], LongImage(6, kLongPackets));
        EXPECT_EQ(f.assembler.PacketsDropped(), 0u);
        // Packet 3 of block 5 arriving now is stale.
        f.Receive(LongPacket(5, 3, kLongPackets, kResent));
        EXPECT_EQ(f.sink.delivered, std::vector<uint16_t>{6});
        EXPECT_EQ(f.assembler.PendingCount(), 0u);
    }
}

// A camera that fills its payload packets with fewer bytes than its packet size allows:
// the first payload packet of a block, coming first, tells the size of all but the last.
TEST(GvspAssemblyLongBlock, PacketDataSizeFollowsTheFirstPayloadPacket) {
    constexpr uint32_t kSmallChunk = 6;
    constexpr uint32_t kSmallPackets = kPayloadSize / kSmallChunk;
    for (const bool scatter : {false, true}) {
        SCOPED_TRACE(scatter ? "scattered" : "whole datagrams");
        AssemblerFixture f(true); // told kChunk bytes per packet
        f.scatter = scatter;
        for (uint16_t block = 1; block <= 2; ++block) {
            for (uint32_t id = 0; id <= kSmallPackets + 1; ++id)
                if (block == 1 || id != 2)
                    f.Receive(
                        LongPacket(block, id, kSmallPackets, sim::kStatusSuccess, kSmallChunk));
        }
        // Block 2 lost packet 2: packets after it went to their places by the new size.
        EXPECT_EQ(f.sink.resends, (std::vector<Resend>{{2, 2, 2}}));
        f.Receive(LongPacket(2, 2, kSmallPackets, kResent, kSmallChunk));
        ASSERT_EQ(f.sink.delivered, (std::vector<uint16_t>{1, 2}));
        EXPECT_EQ(f.sink.pixels[0], LongImage(1, kSmallPackets, kSmallChunk));
        EXPECT_EQ(f.sink.pixels[1], LongImage(2, kSmallPackets, kSmallChunk));
    }
}

// Slots are aimed at the places of the payload packets the block lacks, in packet-id
// order: past packets taken ahead of a gap, the last with its own length, no further than
// the last payload packet; while a leader is awaited at the next block's first packets;
// nowhere without an image buffer or when a slot is too short.
TEST(GvspAssemblyScatter, SlotsAimAtThePlacesTheBlockLacks) {
    constexpr uint32_t kPackets5 = 5;
    constexpr uint32_t kPayload = kPackets5 * kChunk - 4; // the last packet is 4 bytes short
    AssemblerFixture f(true, kPayload);
    using Aim = GvspBlockAssembler::Aim;
    std::vector<Aim> aims(8);
    auto aimAt = [&](std::size_t count, std::size_t maxLength = kChunk) {
        aims.assign(8, Aim{});
        aims.resize(f.assembler.AimSlots(aims.data(), count, maxLength));
        std::vector<std::pair<uint32_t, uint32_t>> out; // packet id, length
        for (const Aim &aim : aims)
            out.emplace_back(aim.packetId, aim.length);
        return out;
    };
    using Ids = std::vector<std::pair<uint32_t, uint32_t>>;
    const Ids firstThree{{1, kChunk}, {2, kChunk}, {3, kChunk}};
    EXPECT_EQ(aimAt(3), firstThree) << "awaiting block 1's leader";
    EXPECT_EQ(aims[0].blockId, 1);
    const uint8_t *const pixels = aims[0].place;
    EXPECT_EQ(aims[2].place, pixels + 2 * kChunk);
    EXPECT_TRUE(aimAt(3, kChunk - 1).empty()) << "slots too short for a payload packet";

    f.Receive(LongPacket(1, 0, kPackets5, sim::kStatusSuccess));
    f.Receive(LongPacket(1, 1, kPackets5, sim::kStatusSuccess));
    f.Receive(LongPacket(1, 3, kPackets5, sim::kStatusSuccess)); // 2 lost
    const Ids lacking{{2, kChunk}, {4, kChunk}, {5, kChunk - 4}};
    EXPECT_EQ(aimAt(8), lacking);
    EXPECT_EQ(aims[0].blockId, 1);
    EXPECT_EQ(aims[1].place, pixels + 3 * kChunk);
    EXPECT_EQ(aims[2].place, pixels + 4 * kChunk);

    // Every buffer delivered and none queued again: nothing to aim at.
    AssemblerFixture g(true);
    g.sink.requeue = false;
    g.Feed(Join({Whole(1), Whole(2), Whole(3)}));
    ASSERT_EQ(g.sink.delivered.size(), 3u);
    Aim aim;
    EXPECT_EQ(g.assembler.AimSlots(&aim, 1, kChunk), 0u);
}

TEST(GvspAssemblyLongBlock, EmptyPayloadNeedsOnlyLeaderAndTrailer) {
    AssemblerFixture f(true, 0);
    std::vector<uint8_t> leader, trailer;
    sim::encode_gvsp_leader(leader, 4, 0, {});
    sim::encode_gvsp_trailer(trailer, 4, 1, 0);
    f.Receive(leader);
    f.Receive(trailer);
    EXPECT_EQ(f.sink.delivered, std::vector<uint16_t>{4});
}

// Without a free image the packets wait; with the pool empty a slot takes the oldest
// waiting packet's buffer, and nothing is lost from the images that follow.
TEST(GvspAssemblyBuffers, WaitingPacketsGiveUpBuffersOldestFirst) {
    AssemblerFixture f(true, kPayloadSize, 8);
    f.sink.requeue = false;
    // The application's three buffers are delivered; then the assembler has none.
    f.Feed(Join({Whole(1), Whole(2), Whole(3)}));
    ASSERT_EQ(f.sink.delivered, (std::vector<uint16_t>{1, 2, 3}));
    for (const Step &step : Whole(4))
        f.Receive(Encode(step), false);
    f.Process();
    EXPECT_EQ(f.assembler.PendingCount(), 5u) << "packets wait for an image buffer";
    // The pool's three remaining buffers first, then those of the five waiting packets.
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(f.assembler.BufferForSlot(), nullptr) << i;
    EXPECT_EQ(f.assembler.BufferForSlot(), nullptr) << "no buffer left anywhere";
    EXPECT_EQ(f.assembler.PacketsDropped(), 5u);
    EXPECT_EQ(f.assembler.PendingCount(), 0u);
}

} // namespace
