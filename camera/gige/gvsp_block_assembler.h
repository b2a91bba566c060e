// GvspBlockAssembler: turns received GVSP packets into complete images, asking for lost packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "gige/gvsp_codec.h"

namespace ZEM {

// The image assembly of the stream receiver, without sockets or threads: packets go
// in (Received), complete images come out through the Sink, lost packets are asked
// for again through the Sink when the camera can resend.
//
// Each image is one block: a leader (packet 0), payload packets 1..n whose data
// fill exactly the payload size in packet order, and a trailer n + 1. Packets of
// the current block that arrive after a gap, and packets of the next block while
// the current one is incomplete, are kept (when the camera can resend) and taken
// up again in packet-id order once the gap is filled. Anything that does not fit
// abandons the image in progress; its buffer is reused for the next block.
//
// Packet buffers are lent in by the owner (AddPoolBuffer) and circulate between
// the pool, the receive slots and the pending packets; the assembler never
// allocates them and never frees them.
//
// Thread-bound: one thread (the receive thread) calls every method. The Sink's
// methods are called on that thread.
class GvspBlockAssembler {
public:
    // A buffer of the application and where it came from.
    struct Image {
        uint8_t *pixels = nullptr;
        uint32_t imageNumber = 0;
    };

    class Sink {
    public:
        // Takes the oldest free buffer; false when none is queued.
        virtual bool TakeFreeImage(Image &image) = 0;
        // Hands over a complete image (image number = its block id).
        virtual void Deliver(const Image &image) = 0;
        // Sends PACKETRESEND for packets first..last of the block.
        virtual void RequestResend(uint16_t blockId, uint32_t firstPacket, uint32_t lastPacket) = 0;

    protected:
        ~Sink() = default;
    };

    // Out-of-order arrivals after which an open gap is asked for again.
    static constexpr int kOutOfOrderLimit = 20;

    // payloadSize: bytes per image; every buffer taken from the Sink holds at least that many.
    GvspBlockAssembler(Sink &sink, uint32_t payloadSize, bool resendAllowed);
    GvspBlockAssembler(const GvspBlockAssembler &) = delete;
    GvspBlockAssembler &operator=(const GvspBlockAssembler &) = delete;

    void AddPoolBuffer(uint8_t *buffer) { pool_.push_back(buffer); }

    // A buffer for a receive slot: one from the pool or, when the pool is empty,
    // that of the oldest pending packet, which is dropped. Null only when the
    // assembler holds no buffer at all.
    uint8_t *BufferForSlot();

    // A datagram of `length` bytes arrived in `buffer` (a buffer lent in before).
    // Datagrams shorter than a GVSP header go straight back to the pool.
    void Received(uint8_t *buffer, std::size_t length);

    // Processes pending packets until no more can be taken.
    void Process();

    // Observation for tests and statistics.
    std::size_t PendingCount() const { return arrivals_.size() + held_.size(); }
    uint64_t ImagesAbandoned() const { return abandoned_; }
    uint64_t PacketsDropped() const { return dropped_; }

private:
    enum class State { NeedBuffer, WaitLeader, Payload, WaitTrailer };

    struct Pending {
        uint8_t *buffer = nullptr;
        int32_t packetId = -1; // -1 while not known (a fresh arrival)
        uint16_t length = 0;
        uint16_t blockId = 0; // kept packets only
    };

    bool TakeNext(Pending &packet);
    bool HeldFrontReady();
    // Order of a kept packet's block relative to the block in progress.
    int BlockRank(uint16_t blockId) const;
    void Recycle(uint8_t *buffer) { pool_.push_back(buffer); }
    // Returns true when the packet was kept for later.
    bool Classify(const Pending &packet, const Gvsp::PacketHeader &header);
    void RequestMissing(const Gvsp::PacketHeader &header, bool nextBlock);
    void Keep(const Pending &packet, const Gvsp::PacketHeader &header, bool nextBlock);
    void Assemble(const Gvsp::PacketHeader &header);
    void Abandon();

    Sink &sink_;
    const uint32_t payloadSize_;
    const bool resendAllowed_;

    State state_ = State::NeedBuffer;
    Image current_;
    uint8_t *writePosition_ = nullptr;
    uint16_t blockId_ = 0;
    uint32_t lastPacketId_ = 0;
    uint32_t highestPacketId_ = 0; // Gvcp::kToEndOfBlock once the block's end is known
    uint32_t remaining_ = 0;
    int outOfOrderCount_ = 0;

    std::vector<uint8_t *> pool_;
    std::deque<Pending> arrivals_; // not yet looked at, oldest first
    // Kept packets, ordered by (block rank, packet id): the block in progress first.
    std::deque<Pending> held_;
    uint16_t lastDelivered_ = 0; // block id of the last image delivered; 0: none yet

    uint64_t abandoned_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace ZEM
