// libFuzzer target for GigE Vision packets: GVCP acknowledge parsing and GVSP image assembly.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gige/gvcp_codec.h"
#include "gige/gvsp_block_assembler.h"
#include "gige/gvsp_codec.h"

namespace {

constexpr std::size_t kSlots = 8;
constexpr std::size_t kHoldLimit = 8;
constexpr std::size_t kPoolBuffers = kSlots + kHoldLimit;
constexpr std::size_t kPacketBufferSize = 600;
constexpr std::size_t kImages = 3;

// The application side: a few exact-size image buffers (so that the address
// sanitizer sees any write past the payload), handed out and taken back.
class FuzzSink : public ZEM::GvspBlockAssembler::Sink {
public:
    explicit FuzzSink(uint32_t payloadSize) {
        for (auto &image : images_) {
            image.assign(payloadSize, 0);
            free_.push_back(image.data());
        }
    }
    bool TakeFreeImage(ZEM::GvspBlockAssembler::Image &image) override {
        if (free_.empty())
            return false;
        image.pixels = free_.front();
        image.imageNumber = 0;
        free_.erase(free_.begin());
        ++taken_;
        return true;
    }
    void Deliver(const ZEM::GvspBlockAssembler::Image &image) override {
        // Only buffers that were taken come back, with a valid block id.
        if (taken_ == 0 || image.imageNumber == 0 || image.imageNumber > 0xFFFF)
            std::abort();
        bool ours = false;
        for (auto &buffer : images_)
            ours |= buffer.data() == image.pixels || (buffer.empty() && image.pixels == nullptr);
        if (!ours)
            std::abort();
        --taken_;
        free_.push_back(image.pixels); // the application queues it again at once
    }
    void RequestResend(uint16_t blockId, uint32_t first, uint32_t last) override {
        const std::vector<uint8_t> command =
            ZEM::Gvcp::EncodePacketResend({0, blockId, first, last});
        if (command.size() != 20 || blockId == 0 || first == 0 || first > last)
            std::abort();
    }

private:
    std::vector<uint8_t> images_[kImages];
    std::vector<uint8_t *> free_;
    int taken_ = 0;
};

void ParseAsAcknowledge(const uint8_t *data, std::size_t size) {
    if (const auto header = ZEM::Gvcp::ParseAckHeader(data, size)) {
        (void)ZEM::Gvcp::ToString(*header);
        (void)ZEM::Gvcp::StatusName(header->status);
        (void)ZEM::Gvcp::ReadRegAckValue(data, size);
    } else if (size >= ZEM::Gvcp::kHeaderSize) {
        std::abort();
    }
    (void)ZEM::Gvcp::DescribeCommand(data, size);
}

} // namespace

// Input: one byte of settings, then datagrams, each a 2-byte length and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    const bool resend = settings & 1;
    // Payload sizes around one and a few packets, and 0.
    static constexpr uint32_t kPayloadSizes[] = {0, 1, 7, 64, 100, 592, 1000, 2048};
    const uint32_t payloadSize = kPayloadSizes[(settings >> 1) & 7];
    // Packet data sizes: none, small, and what the packet buffers take.
    static constexpr uint32_t kPacketDataSizes[] = {0, 7, 64, kPacketBufferSize - 8};
    const uint32_t packetDataSize = kPacketDataSizes[(settings >> 5) & 3];
    // Time goes on by a datagram's last byte in milliseconds, so that stalled blocks
    // are asked for again and given up.
    const bool clockRuns = settings & 0x80;
    auto now = ZEM::GvspBlockAssembler::Clock::time_point{};

    FuzzSink sink(payloadSize);
    ZEM::GvspBlockAssembler assembler(sink, payloadSize, packetDataSize, resend, kHoldLimit);
    std::vector<uint8_t> storage((kSlots + kPoolBuffers) * kPacketBufferSize);
    std::vector<uint8_t *> slots;
    for (std::size_t i = 0; i < kSlots; ++i)
        slots.push_back(storage.data() + i * kPacketBufferSize);
    for (std::size_t i = 0; i < kPoolBuffers; ++i)
        assembler.AddPoolBuffer(storage.data() + (kSlots + i) * kPacketBufferSize);

    std::size_t offset = 1;
    std::size_t slot = 0;
    while (offset + 2 <= size) {
        const std::size_t length = std::size_t(data[offset]) << 8 | data[offset + 1];
        offset += 2;
        const std::size_t available = std::min(length, size - offset);
        const uint8_t *datagram = data + offset;
        offset += available;

        ParseAsAcknowledge(datagram, available);
        if (const auto packet = ZEM::Gvsp::ParsePacket(datagram, available)) {
            (void)ZEM::Gvsp::ToString(*packet);
            if (packet->dataSize != available - ZEM::Gvsp::kHeaderSize)
                std::abort();
        }

        // As the receive thread: the datagram lands in a slot's buffer (cut to
        // its size, as the socket would), goes to the assembler, and the slot
        // gets another buffer.
        const std::size_t received = std::min(available, kPacketBufferSize);
        std::memcpy(slots[slot], datagram, received);
        assembler.Received(slots[slot], received);
        slots[slot] = assembler.BufferForSlot();
        if (slots[slot] == nullptr)
            std::abort(); // the slots, the pool and the pending packets share a fixed set
        slot = (slot + 1) % kSlots;
        if (clockRuns && available > 0)
            now += std::chrono::milliseconds(datagram[available - 1]);
        if ((settings & 0x10) == 0 || slot == 0)
            assembler.Process(now);
    }
    assembler.Process(now);
    return 0;
}
