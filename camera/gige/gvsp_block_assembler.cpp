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
// The highest trailer id a block can have: packet ids have 24 bits, and the highest
// means "to the end of the block" in a resend request.
constexpr uint32_t kHighestTrailerId = Gvcp::kToEndOfBlock - 1;
} // namespace

GvspBlockAssembler::GvspBlockAssembler(Sink &sink, uint32_t payloadSize, uint32_t packetDataSize,
                                       bool resendAllowed, std::size_t holdLimit)
    : sink_(sink), payloadSize_(payloadSize), resendAllowed_(resendAllowed), holdLimit_(holdLimit) {
    SetPacketDataSize(packetDataSize);
}

void GvspBlockAssembler::SetPacketDataSize(uint32_t bytes) {
    // A size that no block could be sent in (none, or more packets than ids) leaves one
    // packet for the whole payload: only such a block fits until a packet tells better.
    const uint64_t packets = bytes == 0 ? 0 : (uint64_t(payloadSize_) + bytes - 1) / bytes;
    if (packets + 1 > kHighestTrailerId || (bytes == 0 && payloadSize_ != 0)) {
        packetDataSize_ = payloadSize_;
        trailerId_ = payloadSize_ == 0 ? 1 : 2;
    } else {
        packetDataSize_ = bytes;
        trailerId_ = uint32_t(packets) + 1;
    }
    // Places aimed at by the old size are not where the new size puts its packets.
    GatherAll();
    // One entry past the trailer, so that closing a gap needs no bounds check.
    taken_.assign(std::size_t(trailerId_) + 2, 0);
    takenAhead_ = 0;
}

uint8_t *GvspBlockAssembler::BufferForSlot() {
    if (!pool_.empty()) {
        uint8_t *buffer = pool_.back();
        pool_.pop_back();
        return buffer;
    }
    // Only while packets wait for an image buffer: fresh arrivals are the oldest
    // pending packets; among kept packets the one furthest ahead is worth least.
    std::deque<Pending> &from = !arrivals_.empty() ? arrivals_ : held_;
    if (from.empty())
        return nullptr;
    Pending victim;
    if (&from == &arrivals_) {
        victim = TakeArrival();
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
    packet.payload = buffer + Gvsp::kHeaderSize;
    packet.length = uint16_t(std::min<std::size_t>(length, 0xFFFF));
    arrivals_.push_back(packet);
}

std::size_t GvspBlockAssembler::AimSlots(Aim *aims, std::size_t count, std::size_t maxLength) {
    // Places aimed at before may be aimed at again.
    GatherAll();
    aimPixels_ = nullptr;
    if (state_ == State::NeedBuffer)
        return 0;
    // Waiting for a leader, the block after the last one begun is the likely next.
    const bool inBlock = state_ == State::InBlock;
    const uint16_t block = inBlock ? blockId_ : Gvsp::NextBlockId(blockId_);
    std::size_t aimed = 0;
    for (uint32_t id = inBlock ? lastPacketId_ + 1 : 1; aimed < count && id < trailerId_; ++id) {
        if (inBlock && takenAhead_ != 0 && taken_[id] != 0)
            continue;
        const uint32_t length = ExpectedDataSize(id);
        if (length == 0 || length > maxLength)
            break;
        aims[aimed++] =
            Aim{current_.pixels + std::size_t(id - 1) * packetDataSize_, length, id, block};
    }
    if (aimed != 0) {
        aimPixels_ = current_.pixels;
        aimBlockId_ = block;
    }
    return aimed;
}

void GvspBlockAssembler::Received(uint8_t *buffer, std::size_t length, const Aim &aim) {
    const auto header = Gvsp::ParsePacket(buffer, length);
    if (!header) {
        Received(buffer, length); // too short to be a packet: recycled
        return;
    }
    const bool inPlace = aimPixels_ != nullptr && header->format == kPayload &&
                         header->blockId == aim.blockId && header->packetId == aim.packetId &&
                         header->dataSize == aim.length && Gvsp::IsDeliveryStatus(header->status);
    if (!inPlace)
        std::memcpy(buffer + Gvsp::kHeaderSize, aim.place,
                    std::min<std::size_t>(length - Gvsp::kHeaderSize, aim.length));
    Received(buffer, length);
    if (inPlace) {
        arrivals_.back().payload = aim.place;
        ++inPlace_;
    }
}

void GvspBlockAssembler::Gather(Pending &packet) {
    uint8_t *data = packet.buffer + Gvsp::kHeaderSize;
    if (packet.payload == data)
        return;
    std::memcpy(data, packet.payload, std::size_t(packet.length) - Gvsp::kHeaderSize);
    packet.payload = data;
}

void GvspBlockAssembler::GatherAll() {
    if (inPlace_ == 0)
        return;
    for (Pending &packet : arrivals_)
        Gather(packet);
    inPlace_ = 0;
}

bool GvspBlockAssembler::TakeNext(Pending &packet) {
    // Kept packets came before any fresh arrival: they go first once their block is
    // the one in progress (or none is); those of a block no longer of interest go.
    while (!held_.empty()) {
        const Pending &front = held_.front();
        if (state_ == State::InBlock && front.blockId != blockId_) {
            if (front.blockId == Gvsp::NextBlockId(blockId_))
                break;
            Recycle(front.buffer);
            held_.pop_front();
            continue;
        }
        packet = front;
        held_.pop_front();
        return true;
    }
    if (arrivals_.empty())
        return false;
    // Its payload stays where it is while it is looked at: nothing else is written there.
    packet = TakeArrival();
    return true;
}

GvspBlockAssembler::Pending GvspBlockAssembler::TakeArrival() {
    const Pending packet = arrivals_.front();
    arrivals_.pop_front();
    if (packet.payload != packet.buffer + Gvsp::kHeaderSize)
        --inPlace_;
    return packet;
}

void GvspBlockAssembler::Process(Clock::time_point now) {
    now_ = now;
    for (;;) {
        if (state_ == State::NeedBuffer) {
            if (!sink_.TakeFreeImage(current_))
                return;
            state_ = State::WaitLeader;
        }
        Pending packet;
        if (!TakeNext(packet)) {
            if (state_ == State::InBlock && CheckStalled())
                continue; // kept packets of the next block may start it
            return;
        }
        auto header = Gvsp::ParsePacket(packet.buffer, packet.length);
        header->data = packet.payload;
        if (state_ == State::InBlock) {
            if (Classify(packet, *header))
                continue; // its buffer stays with it
        } else {
            StartBlock(*header);
        }
        Recycle(packet.buffer);
    }
}

bool GvspBlockAssembler::Classify(Pending &packet, const Gvsp::PacketHeader &header) {
    if (header.blockId == blockId_) {
        TakeOwn(header);
        return false;
    }
    if (header.blockId == Gvsp::PreviousBlockId(blockId_))
        return false; // stale
    if (resendAllowed_ && header.blockId == Gvsp::NextBlockId(blockId_)) {
        RequestMissing(header, true);
        Keep(packet, header);
        // Room for the next block runs out: the block in progress gives way to it.
        if (held_.size() > holdLimit_)
            Abandon();
        return true;
    }
    // A packet that belongs to no block within reach: the block in progress will not
    // complete. Its successor's kept packets, older than this one, go first.
    Abandon();
    if (!held_.empty()) {
        Gather(packet);
        arrivals_.push_front(packet);
        return true;
    }
    StartBlock(header);
    return false;
}

bool GvspBlockAssembler::Fits(const Gvsp::PacketHeader &header) const {
    const uint32_t id = header.packetId;
    if (id == trailerId_)
        return header.format == kTrailer;
    if (id == 0 || id > trailerId_ || header.format != kPayload)
        return false;
    return header.dataSize == ExpectedDataSize(id);
}

uint32_t GvspBlockAssembler::ExpectedDataSize(uint32_t packetId) const {
    const uint32_t lastPayload = trailerId_ - 1;
    return packetId < lastPayload
               ? packetDataSize_
               : uint32_t(payloadSize_ - uint64_t(lastPayload - 1) * packetDataSize_);
}

void GvspBlockAssembler::Place(const Gvsp::PacketHeader &header) {
    if (header.format != kPayload || header.dataSize == 0)
        return;
    uint8_t *place = current_.pixels + std::size_t(header.packetId - 1) * packetDataSize_;
    // A packet received in place is there already.
    if (header.data != place)
        std::memcpy(place, header.data, header.dataSize);
}

void GvspBlockAssembler::DeliverCurrent() {
    GatherAll();
    sink_.Deliver(current_);
    lastDelivered_ = blockId_;
    state_ = State::NeedBuffer;
}

void GvspBlockAssembler::TakeOwn(const Gvsp::PacketHeader &header) {
    if (!Gvsp::IsDeliveryStatus(header.status)) {
        // The camera reports the block broken (a packet it cannot resend):
        // nothing more will complete it.
        Abandon();
        return;
    }
    const uint32_t id = header.packetId;
    if (id <= lastPacketId_)
        return; // duplicate
    // The first payload packet, first of its block to come: every one but the last
    // carries as many bytes as it does.
    if (id == 1 && takenAhead_ == 0 && header.format == kPayload && header.dataSize != 0 &&
        header.dataSize != packetDataSize_ && header.dataSize <= payloadSize_)
        SetPacketDataSize(uint32_t(header.dataSize));
    if (!Fits(header)) {
        Abandon();
        return;
    }
    if (id == lastPacketId_ + 1) {
        Place(header);
        if (highestPacketId_ != Gvcp::kToEndOfBlock)
            highestPacketId_ = std::max(highestPacketId_, id);
        if (outOfOrderCount_ > 0)
            --outOfOrderCount_;
        lastPacketId_ = id;
        while (takenAhead_ != 0 && taken_[lastPacketId_ + 1] != 0) {
            taken_[++lastPacketId_] = 0;
            --takenAhead_;
        }
        progressAt_ = now_;
        if (lastPacketId_ == trailerId_)
            DeliverCurrent();
        return;
    }
    if (taken_[id] != 0)
        return; // duplicate
    if (!resendAllowed_) {
        Abandon(); // the gap stays
        return;
    }
    Place(header);
    taken_[id] = 1;
    ++takenAhead_;
    progressAt_ = now_;
    RequestMissing(header, false);
}

void GvspBlockAssembler::Keep(const Pending &packet, const Gvsp::PacketHeader &header) {
    Pending kept = packet;
    Gather(kept);
    kept.packetId = int32_t(header.packetId);
    kept.blockId = header.blockId;
    auto position = held_.end();
    while (position != held_.begin() && (position - 1)->packetId > kept.packetId)
        --position;
    if (position != held_.begin() && (position - 1)->packetId == kept.packetId) {
        Recycle(packet.buffer); // duplicate
        return;
    }
    held_.insert(position, kept);
}

void GvspBlockAssembler::RequestMissing(const Gvsp::PacketHeader &header, bool nextBlock) {
    const uint32_t p = header.packetId;
    if (highestPacketId_ != Gvcp::kToEndOfBlock && (nextBlock || highestPacketId_ + 1 < p))
        sink_.RequestResend(blockId_, highestPacketId_ + 1,
                            nextBlock ? Gvcp::kToEndOfBlock : p - 1);

    if (outOfOrderCount_ >= kOutOfOrderLimit) {
        // The gap stays open: ask again for everything up to the first packet taken
        // beyond it.
        uint32_t last = Gvcp::kToEndOfBlock;
        for (uint32_t id = lastPacketId_ + 2; takenAhead_ != 0 && id <= trailerId_; ++id) {
            if (taken_[id] != 0) {
                last = id - 1;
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

void GvspBlockAssembler::AskForEverythingMissing() {
    uint32_t id = lastPacketId_ + 1;
    while (id <= trailerId_) {
        if (taken_[id] != 0) {
            ++id;
            continue;
        }
        uint32_t end = id;
        while (end < trailerId_ && taken_[end + 1] == 0)
            ++end;
        // A range up to the trailer asks for the rest of the block, as when the next
        // block shows that this one ended.
        sink_.RequestResend(blockId_, id, end == trailerId_ ? Gvcp::kToEndOfBlock : end);
        id = end + 1;
    }
}

bool GvspBlockAssembler::CheckStalled() {
    if (now_ - progressAt_ >= kGiveUpAfter) {
        Abandon();
        return true;
    }
    if (resendAllowed_ && now_ - std::max(progressAt_, askedAt_) >= kAskAgainAfter) {
        AskForEverythingMissing();
        askedAt_ = now_;
    }
    return false;
}

void GvspBlockAssembler::Abandon() {
    // The buffer takes another block: what is still to be read from it goes first.
    GatherAll();
    ++abandoned_;
    state_ = State::WaitLeader;
}

void GvspBlockAssembler::StartBlock(const Gvsp::PacketHeader &header) {
    // Waiting for a leader. A leader of the image just delivered is a late copy.
    if (header.format != kLeader || header.packetId != 0 || header.blockId == 0 ||
        header.blockId == lastDelivered_)
        return;
    if (current_.pixels != aimPixels_ || header.blockId != aimBlockId_)
        GatherAll(); // the slots were aimed at another block
    blockId_ = header.blockId;
    lastPacketId_ = 0;
    highestPacketId_ = 0;
    outOfOrderCount_ = 0;
    if (takenAhead_ != 0) {
        std::fill(taken_.begin(), taken_.end(), uint8_t(0));
        takenAhead_ = 0;
    }
    current_.imageNumber = blockId_;
    progressAt_ = now_;
    askedAt_ = now_;
    state_ = State::InBlock;
}

} // namespace ZEM
