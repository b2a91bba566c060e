// GvspBlockAssembler: turns received GVSP packets into complete images, asking for lost packets.
#include "gige/gvsp_block_assembler.h"

#include <algorithm>
#include <cstring>

#include "gige/gvcp_codec.h"

namespace ZEM {

namespace {
constexpr uint8_t kLeader = uint8_t(Gvsp::Format::Leader);
constexpr uint8_t kTrailer = uint8_t(Gvsp::Format::Trailer);
constexpr uint8_t kPayload = uint8_t(Gvsp::Format::Payload);
} // namespace

GvspBlockAssembler::GvspBlockAssembler(Sink &sink, uint32_t payloadSize, bool resendAllowed)
    : sink_(sink), payloadSize_(payloadSize), resendAllowed_(resendAllowed) {}

uint8_t *GvspBlockAssembler::BufferForSlot() {
    if (!pool_.empty()) {
        uint8_t *buffer = pool_.back();
        pool_.pop_back();
        return buffer;
    }
    // Fresh arrivals are the oldest pending packets; among kept packets the one
    // furthest ahead is worth least to the image in progress.
    std::deque<Pending> &from = !arrivals_.empty() ? arrivals_ : held_;
    if (from.empty())
        return nullptr;
    Pending victim;
    if (&from == &arrivals_) {
        victim = arrivals_.front();
        arrivals_.pop_front();
    } else {
        victim = held_.back();
        held_.pop_back();
    }
    ++dropped_;
    return victim.buffer;
}

void GvspBlockAssembler::Received(uint8_t *buffer, std::size_t length) {
    if (length < Gvsp::kHeaderSize) {
        Recycle(buffer);
        return;
    }
    Pending packet;
    packet.buffer = buffer;
    packet.length = uint16_t(std::min<std::size_t>(length, 0xFFFF));
    arrivals_.push_back(packet);
}

int GvspBlockAssembler::BlockRank(uint16_t blockId) const {
    if (blockId == blockId_)
        return 1;
    if (blockId == Gvsp::NextBlockId(blockId_))
        return 2;
    return 0; // the block before, or one no longer of interest
}

bool GvspBlockAssembler::HeldFrontReady() {
    if (held_.empty())
        return false;
    if (state_ == State::WaitLeader)
        return true;
    // Payload or trailer expected: packets of blocks no longer of interest go.
    while (!held_.empty() && BlockRank(held_.front().blockId) == 0) {
        Recycle(held_.front().buffer);
        held_.pop_front();
    }
    if (held_.empty())
        return false;
    const Pending &front = held_.front();
    return front.blockId == blockId_ && uint32_t(front.packetId) <= lastPacketId_ + 1;
}

bool GvspBlockAssembler::TakeNext(Pending &packet) {
    if (HeldFrontReady()) {
        packet = held_.front();
        held_.pop_front();
        return true;
    }
    if (arrivals_.empty())
        return false;
    packet = arrivals_.front();
    arrivals_.pop_front();
    return true;
}

void GvspBlockAssembler::Process() {
    for (;;) {
        if (state_ == State::NeedBuffer) {
            if (!sink_.TakeFreeImage(current_))
                return;
            state_ = State::WaitLeader;
        }
        Pending packet;
        if (!TakeNext(packet))
            return;
        const auto header = Gvsp::ParsePacket(packet.buffer, packet.length);
        if (state_ == State::Payload || state_ == State::WaitTrailer) {
            if (Classify(packet, *header))
                continue; // kept: its buffer stays with it
        } else {
            Assemble(*header);
        }
        Recycle(packet.buffer);
    }
}

// Decides what happens to a packet while an image is in progress; assembles it
// when it fits. Returns true when the packet was kept for later.
bool GvspBlockAssembler::Classify(const Pending &packet, const Gvsp::PacketHeader &header) {
    const bool currentBlock = header.blockId == blockId_;
    if (currentBlock && !Gvsp::IsDeliveryStatus(header.status)) {
        // The camera reports the block broken (a packet it cannot resend):
        // nothing more will complete it.
        Assemble(header);
        return false;
    }
    if (currentBlock && header.packetId == lastPacketId_ + 1) {
        if (highestPacketId_ != Gvcp::kToEndOfBlock)
            highestPacketId_ = std::max(highestPacketId_, header.packetId);
        if (outOfOrderCount_ > 0)
            --outOfOrderCount_;
        Assemble(header);
        return false;
    }
    if (currentBlock && header.packetId <= lastPacketId_)
        return false; // duplicate
    if (header.blockId == Gvsp::PreviousBlockId(blockId_))
        return false; // stale
    const bool nextBlock = header.blockId == Gvsp::NextBlockId(blockId_);
    if (resendAllowed_ && (currentBlock || nextBlock)) {
        Keep(packet, header, nextBlock);
        RequestMissing(header, nextBlock);
        return true;
    }
    Assemble(header);
    return false;
}

void GvspBlockAssembler::Keep(const Pending &packet, const Gvsp::PacketHeader &header,
                              bool nextBlock) {
    (void)nextBlock;
    Pending kept = packet;
    kept.packetId = int32_t(header.packetId);
    kept.blockId = header.blockId;
    const int rank = BlockRank(kept.blockId);
    auto position = held_.end();
    while (position != held_.begin()) {
        const Pending &before = *(position - 1);
        const int beforeRank = BlockRank(before.blockId);
        if (beforeRank < rank || (beforeRank == rank && before.packetId <= kept.packetId))
            break;
        --position;
    }
    held_.insert(position, kept);
}

void GvspBlockAssembler::RequestMissing(const Gvsp::PacketHeader &header, bool nextBlock) {
    const uint32_t p = header.packetId;
    if (highestPacketId_ != Gvcp::kToEndOfBlock && (nextBlock || highestPacketId_ + 1 < p))
        sink_.RequestResend(blockId_, highestPacketId_ + 1,
                            nextBlock ? Gvcp::kToEndOfBlock : p - 1);

    if (outOfOrderCount_ >= kOutOfOrderLimit) {
        // The gap stays open: ask again for everything up to the first kept packet.
        uint32_t last = Gvcp::kToEndOfBlock;
        for (const Pending &kept : held_) {
            if (kept.blockId == blockId_) {
                last = uint32_t(kept.packetId) - 1;
                break;
            }
        }
        sink_.RequestResend(blockId_, lastPacketId_ + 1, last);
        outOfOrderCount_ = 0;
    } else {
        ++outOfOrderCount_;
    }

    if (nextBlock || header.format == kTrailer)
        highestPacketId_ = Gvcp::kToEndOfBlock;
    else if (highestPacketId_ != Gvcp::kToEndOfBlock)
        highestPacketId_ = std::max(highestPacketId_, p);
}

void GvspBlockAssembler::Abandon() {
    ++abandoned_;
    state_ = State::WaitLeader;
}

void GvspBlockAssembler::Assemble(const Gvsp::PacketHeader &header) {
    switch (state_) {
    case State::NeedBuffer:
        return;
    case State::Payload:
        if (header.format == kPayload && Gvsp::IsDeliveryStatus(header.status) &&
            header.blockId == blockId_ && header.packetId == lastPacketId_ + 1 &&
            header.dataSize <= remaining_) {
            std::memcpy(writePosition_, header.data, header.dataSize);
            writePosition_ += header.dataSize;
            remaining_ -= uint32_t(header.dataSize);
            lastPacketId_ = header.packetId;
            if (remaining_ == 0)
                state_ = State::WaitTrailer;
            return;
        }
        Abandon();
        break; // a leader that ended the image starts the next one
    case State::WaitTrailer:
        if (header.format == kTrailer && header.blockId == blockId_ &&
            header.packetId == lastPacketId_ + 1) {
            sink_.Deliver(current_);
            lastDelivered_ = blockId_;
            state_ = State::NeedBuffer;
            return;
        }
        // A lost trailer must not cost the next image too: its leader starts it.
        Abandon();
        break;
    case State::WaitLeader:
        break;
    }

    // Waiting for a leader. A leader of the image just delivered is a late copy.
    if (header.format != kLeader || header.packetId != 0 || header.blockId == 0 ||
        (header.blockId == lastDelivered_ && header.blockId != 0))
        return;
    blockId_ = header.blockId;
    lastPacketId_ = 0;
    highestPacketId_ = 0;
    outOfOrderCount_ = 0;
    remaining_ = payloadSize_;
    current_.imageNumber = blockId_;
    writePosition_ = current_.pixels;
    state_ = remaining_ == 0 ? State::WaitTrailer : State::Payload;
}

} // namespace ZEM
