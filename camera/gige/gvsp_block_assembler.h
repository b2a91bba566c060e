// GvspBlockAssembler: turns received GVSP packets into complete images, asking for lost packets.
#pragma once

#include <chrono>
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
// Each image is one block: a leader (packet 0), payload packets 1..n and a trailer
// n + 1. Every payload packet but the last carries the same number of bytes (the
// packet data size), so packet k holds the bytes from (k - 1) x that size on: a
// payload packet goes straight to its place in the image whatever order it comes in,
// and a gap costs no packet buffer while the camera resends it. The block completes
// once every packet up to the trailer has been taken. Packets of the next block that
// arrive while the block in progress is incomplete are kept (when the camera can
// resend) and taken up in packet-id order once that block is done.
//
// A block that cannot complete is given up and its buffer takes the next block: a
// packet that does not fit it, a camera that reports a packet lost for good, a block
// that has taken no packet for kGiveUpAfter, or more kept packets of the next block
// than the hold limit allows. So no state stops the stream.
//
// Packet buffers are lent in by the owner (AddPoolBuffer) and circulate between
// the pool, the receive slots and the pending packets; the assembler never
// allocates them and never frees them. With at least (receive slots + hold limit)
// buffers in the pool, the pool never runs dry while an image buffer is at hand.
//
// So that the payload needs no copy at all, a receive slot can be aimed (AimSlots) at
// the place in the image of a packet the block still lacks: the header goes into the
// slot's buffer, the payload to that place, anything beyond it back into the buffer.
// A datagram that is not the packet its slot was aimed at is gathered back into the
// buffer before anything else is written to the image; an aimed place is one the
// block has not taken, so whatever a wrong datagram left there is overwritten by the
// packet that belongs there before the image completes. The image is only ever handed
// over once nothing is left in it that still has to be read.
//
// Thread-bound: one thread (the receive thread) calls every method. The Sink's
// methods are called on that thread.
class GvspBlockAssembler {
public:
    using Clock = std::chrono::steady_clock;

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

    // Where a receive slot's payload goes: `length` bytes at `place`, the place of packet
    // `packetId` of block `blockId` in the image being filled.
    struct Aim {
        uint8_t *place = nullptr;
        uint32_t length = 0;
        uint32_t packetId = 0;
        uint16_t blockId = 0;
    };

    // Out-of-order arrivals after which an open gap is asked for again.
    static constexpr int kOutOfOrderLimit = 20;
    // A block in progress that has taken no packet for this long asks again for every
    // packet it lacks (a lost resend, or a lost trailer with no block behind it) ...
    static constexpr std::chrono::milliseconds kAskAgainAfter{50};
    // ... and is given up after this long.
    static constexpr std::chrono::milliseconds kGiveUpAfter{500};

    // payloadSize: bytes per image; every buffer taken from the Sink holds at least that
    // many. packetDataSize: the bytes of every payload packet but a block's last, as the
    // camera's packet size leaves them; a block whose first payload packet comes first
    // and carries another size sets it anew. holdLimit: packets of the next block kept
    // while the block in progress is incomplete.
    GvspBlockAssembler(Sink &sink, uint32_t payloadSize, uint32_t packetDataSize,
                       bool resendAllowed, std::size_t holdLimit);
    GvspBlockAssembler(const GvspBlockAssembler &) = delete;
    GvspBlockAssembler &operator=(const GvspBlockAssembler &) = delete;

    void AddPoolBuffer(uint8_t *buffer) { pool_.push_back(buffer); }

    // A buffer for a receive slot: one from the pool or, when the pool is empty
    // (packets waiting for an image buffer), that of the oldest waiting packet,
    // which is dropped. Null only when the assembler holds no buffer at all.
    uint8_t *BufferForSlot();

    // Aims up to `count` receive slots at the places of the payload packets the image
    // being filled lacks next, in packet-id order, each no longer than `maxLength`
    // bytes; returns how many were aimed (none while no image buffer is at hand). The
    // aims hold until the next call of Process.
    std::size_t AimSlots(Aim *aims, std::size_t count, std::size_t maxLength);

    // A datagram of `length` bytes arrived in `buffer` (a buffer lent in before).
    // Datagrams shorter than a GVSP header go straight back to the pool.
    void Received(uint8_t *buffer, std::size_t length);
    // The same for a slot aimed by AimSlots: the first kHeaderSize bytes in `buffer`,
    // the next aim.length at aim.place, the rest in `buffer` after kHeaderSize +
    // aim.length bytes.
    void Received(uint8_t *buffer, std::size_t length, const Aim &aim);

    // Processes pending packets until no more can be taken, then asks again for or
    // gives up a block that has stalled; `now` is the time the packets were received.
    void Process(Clock::time_point now);

    // Observation for tests and statistics.
    std::size_t PendingCount() const { return arrivals_.size() + held_.size(); }
    uint64_t ImagesAbandoned() const { return abandoned_; }
    uint64_t PacketsDropped() const { return dropped_; }

private:
    enum class State { NeedBuffer, WaitLeader, InBlock };

    struct Pending {
        uint8_t *buffer = nullptr;
        // Where the payload is: in the image when it came in place, else in the buffer.
        const uint8_t *payload = nullptr;
        int32_t packetId = -1; // -1 while not known (a fresh arrival)
        uint16_t length = 0;
        uint16_t blockId = 0; // kept packets only
    };

    bool TakeNext(Pending &packet);
    // Takes the oldest fresh arrival out of arrivals_ (not empty), keeping inPlace_.
    Pending TakeArrival();
    void Recycle(uint8_t *buffer) { pool_.push_back(buffer); }
    // Copies the payloads still in the image into their buffers, before the image is
    // written elsewhere than at their places or handed over.
    void GatherAll();
    void Gather(Pending &packet);
    uint32_t ExpectedDataSize(uint32_t packetId) const;
    // A packet while a block is in progress. Returns true when its buffer stays with it.
    bool Classify(Pending &packet, const Gvsp::PacketHeader &header);
    void TakeOwn(const Gvsp::PacketHeader &header);
    bool Fits(const Gvsp::PacketHeader &header) const;
    void Place(const Gvsp::PacketHeader &header);
    void DeliverCurrent();
    void Keep(const Pending &packet, const Gvsp::PacketHeader &header);
    void RequestMissing(const Gvsp::PacketHeader &header, bool nextBlock);
    // Asks for every packet of the block still lacking.
    void AskForEverythingMissing();
    // Returns true when the stalled block was given up.
    bool CheckStalled();
    void SetPacketDataSize(uint32_t bytes);
    void StartBlock(const Gvsp::PacketHeader &header);
    void Abandon();

    Sink &sink_;
    const uint32_t payloadSize_;
    const bool resendAllowed_;
    const std::size_t holdLimit_;
    uint32_t packetDataSize_ = 0;
    uint32_t trailerId_ = 0; // payload packets + 1

    State state_ = State::NeedBuffer;
    Image current_;
    uint16_t blockId_ = 0;
    uint32_t lastPacketId_ = 0;    // every packet up to this one is taken
    uint32_t highestPacketId_ = 0; // Gvcp::kToEndOfBlock once the block's end is known
    int outOfOrderCount_ = 0;
    // taken_[id] != 0: packet id (> lastPacketId_) taken ahead of a gap; cleared as the
    // gap closes, and at the next block for a block given up.
    std::vector<uint8_t> taken_;
    uint32_t takenAhead_ = 0;
    Clock::time_point now_{};
    Clock::time_point progressAt_{}; // the last packet taken into the block in progress
    Clock::time_point askedAt_{};

    std::vector<uint8_t *> pool_;
    std::deque<Pending> arrivals_; // not yet looked at, oldest first
    std::size_t inPlace_ = 0;      // arrivals whose payload is in current_.pixels
    // What the slots were aimed at: the image and the block its payload packets belong to.
    const uint8_t *aimPixels_ = nullptr;
    uint16_t aimBlockId_ = 0;
    // Kept packets of the block after the one in progress, in packet-id order.
    std::deque<Pending> held_;
    uint16_t lastDelivered_ = 0; // block id of the last image delivered; 0: none yet

    uint64_t abandoned_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace ZEM
