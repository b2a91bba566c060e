// A GVSP sender for throughput measurements.
#include "gvsp_batch_sender.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "gige_protocol.h"
#include "test_pattern.h"

namespace keltsim::gige {

namespace {

using Clock = std::chrono::steady_clock;

// Limits of one segmented message: the kernel's segment count, and an IP datagram's length.
constexpr unsigned kMaxSegments = 64;
// 0xFFFF - 28 = 65507 bytes is the most one UDP datagram can carry, and it caps a run of coalesced
// segments.
constexpr size_t kMaxSegmentedBytes = 0xFFFF - kIpUdpHeaderSize;

// CPU time of the calling thread only, in seconds. send subtracts two readings to fill
// cpu_seconds.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

// A batch of 0 becomes 1. A first block id of 0 becomes 1, matching block_id, which cycles through
// 1..65535.
GvspBatchSender::GvspBatchSender(in_addr source, const ImageGeometry &geometry,
                                 uint32_t packet_size, uint16_t first_block_id, unsigned batch,
                                 bool segmentation)
    : batch_(std::max(batch, 1u)), first_block_id_(first_block_id ? first_block_id : 1) {
    if (geometry.payload_size() == 0)
        throw std::invalid_argument("GvspBatchSender: the image has no pixels");
    // The packet size must exceed 28 + 8 + 36 = 72 bytes, so the leader fits and each payload
    // packet carries at least one image byte.
    if (packet_size <= kIpUdpHeaderSize + kGvspHeaderSize + kGvspLeaderDataSize ||
        packet_size > 0xFFFF)
        throw std::invalid_argument("GvspBatchSender: packet size " + std::to_string(packet_size) +
                                    " out of range");
    socket_ = open_stream_socket(source, "GvspBatchSender", &source_port_);

    // One block's packets, back to back in one buffer.
    std::vector<uint8_t> image;
    TestPattern::fill(image, geometry, first_block_id_);
    std::vector<uint8_t> frame, packet;
    auto append = [&] {
        layout_.push_back({frame.size(), packet.size()});
        frame.insert(frame.end(), packet.begin(), packet.end());
    };
    encode_gvsp_leader(packet, first_block_id_, 0, geometry);
    append();
    // For example, a 1500-byte packet size leaves 1464 image bytes per packet. A 1280x1024 Mono8
    // image (1310720 bytes) needs 896 payload packets, ids 1..896, with the trailer at 897.
    const size_t per_packet = packet_size - kIpUdpHeaderSize - kGvspHeaderSize;
    uint32_t packet_id = 1;
    for (size_t offset = 0; offset < image.size(); offset += per_packet, ++packet_id) {
        encode_gvsp_payload(packet, first_block_id_, packet_id, image.data() + offset,
                            std::min(per_packet, image.size() - offset));
        append();
    }
    encode_gvsp_trailer(packet, first_block_id_, packet_id, geometry.height);
    append();

    // A batch spans at most batch / packets-per-block + 2 blocks, each in a frame of its own.
    frames_.assign(batch_ / layout_.size() + 2, frame);
    messages_.resize(batch_);
    vectors_.resize(batch_);
    packets_in_.resize(batch_);

    // One segment is a full payload packet, header included. Segmentation is used only with more
    // than three packets per block and only if the socket accepts UDP_SEGMENT; otherwise
    // segment_size_ is not set from this.
    const int segment = int(kGvspHeaderSize + per_packet);
    if (segmentation && layout_.size() > 3 &&
        ::setsockopt(socket_.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0)
        segment_size_ = size_t(segment);
}

// Checks the family, a non-zero port and a permitted address, then connects the socket, which send
// requires before it will run.
void GvspBatchSender::set_destination(const sockaddr_in &destination) {
    std::string why;
    if (destination.sin_family != AF_INET || destination.sin_port == 0 ||
        !is_permitted_address(destination.sin_addr, &why))
        throw std::runtime_error("GvspBatchSender: destination not permitted: " +
                                 (why.empty() ? dotted(destination.sin_addr) : why));
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&destination),
                  sizeof destination) != 0)
        throw std::runtime_error(std::string("GvspBatchSender: connect: ") + std::strerror(errno));
    connected_ = true;
}

// The ids cycle through 1..65535 and skip 0. With a first id of 1, ordinal 65534 gives (65534 %
// 65535) + 1 = 65535, and ordinal 65535 gives 0 + 1 = 1.
uint16_t GvspBatchSender::block_id(uint64_t ordinal) const {
    return uint16_t((first_block_id_ - 1 + ordinal) % 0xFFFF + 1);
}

// Writes the id into bytes 2..3 of every packet header in the frame: the leader, the payloads and
// the trailer.
void GvspBatchSender::stamp(std::vector<uint8_t> &frame, uint64_t ordinal) const {
    const uint16_t id = block_id(ordinal);
    for (const Slot &slot : layout_)
        put_be16(frame.data() + slot.offset + 2, id);
}

// Sends `blocks` whole blocks. Block ids continue from earlier calls through blocks_started_,
// which advances only by completed blocks.
BatchSendReport GvspBatchSender::send(uint64_t blocks, double packets_per_second,
                                      std::chrono::nanoseconds limit) {
    if (!connected_)
        throw std::runtime_error("GvspBatchSender: no destination");
    const size_t per_block = layout_.size();
    const uint64_t first_ordinal = blocks_started_;
    uint64_t end = blocks * per_block;
    uint64_t sent = 0;
    BatchSendReport report;

    const auto start = Clock::now();
    // Saturates instead of overflowing when `limit` is too large to add to the current time.
    const auto deadline =
        limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
    const double cpu_start = thread_cpu_seconds();
    // A token bucket of packets: it holds at most two batches, and its level is compared against
    // each batch's count.
    const double capacity = 2.0 * batch_;
    double tokens = batch_; // the first batch leaves at once
    auto refilled = start;

    while (sent < end) {
        const auto now = Clock::now();
        if (now >= deadline) {
            // At the deadline, end is rounded up to the end of the current block so only whole
            // blocks go out. With 898 packets per block and sent = 1000, end becomes 1796.
            end = std::min(end, (sent + per_block - 1) / per_block * per_block);
            if (sent >= end)
                break;
        }
        const unsigned count = unsigned(std::min<uint64_t>(batch_, end - sent));
        if (packets_per_second > 0) {
            tokens =
                std::min(capacity, tokens + std::chrono::duration<double>(now - refilled).count() *
                                                packets_per_second);
            refilled = now;
            // Too few tokens: the loop sleeps until enough have accrued, then starts over, which
            // also re-checks the deadline.
            if (tokens < count) {
                std::this_thread::sleep_until(
                    now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              (count - tokens) / packets_per_second)));
                continue;
            }
            tokens -= count;
        }
        unsigned messages = 0;
        size_t last_length = 0; // of the last packet put into the last message
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t packet = sent + i;
            const uint64_t ordinal = first_ordinal + packet / per_block;
            const size_t index = size_t(packet % per_block);
            std::vector<uint8_t> &frame = frames_[ordinal % frames_.size()];
            // The first packet of a block restamps that block's copy before any of its bytes are
            // handed to the kernel.
            if (index == 0)
                stamp(frame, ordinal);
            uint8_t *bytes = frame.data() + layout_[index].offset;
            const size_t length = layout_[index].length;
            // A packet joins the previous message only when it directly follows it in the same
            // copy and the previous packet was full-size. The message must also stay within 64
            // segments and 65507 bytes. The short leader therefore always ends its run, and a
            // trailer can close one.
            if (messages > 0 && segment_size_ != 0) {
                // Only the last segment of a message may be shorter than the others.
                iovec &run = vectors_[messages - 1];
                if (static_cast<uint8_t *>(run.iov_base) + run.iov_len == bytes &&
                    last_length == segment_size_ && packets_in_[messages - 1] < kMaxSegments &&
                    run.iov_len + length <= kMaxSegmentedBytes) {
                    run.iov_len += length;
                    ++packets_in_[messages - 1];
                    last_length = length;
                    continue;
                }
            }
            vectors_[messages] = {bytes, length};
            packets_in_[messages] = 1;
            messages_[messages] = mmsghdr{};
            messages_[messages].msg_hdr.msg_iov = &vectors_[messages];
            messages_[messages].msg_hdr.msg_iovlen = 1;
            last_length = length;
            ++messages;
        }
        // sendmmsg may accept fewer messages than offered. packets_in_ converts the accepted
        // messages back into packets.
        const int taken = ::sendmmsg(socket_.get(), messages_.data(), messages, 0);
        if (taken < 0) {
            const int error = errno;
            // Full queues and a receiver's ICMP refusal of an earlier datagram pass.
            if (error != ENOBUFS && error != EAGAIN && error != EINTR && error != ECONNREFUSED)
                throw std::runtime_error(std::string("GvspBatchSender: sendmmsg: ") +
                                         std::strerror(error));
            // A transient failure refunds the tokens, and the loop retries the same packets.
            ++report.short_sends;
            tokens += count;
            continue;
        }
        unsigned packets = 0;
        for (int m = 0; m < taken; ++m)
            packets += packets_in_[size_t(m)];
        // After a partial send, the unsent packets' tokens are refunded, and the next pass starts
        // at the first unsent packet.
        if (packets < count) {
            ++report.short_sends;
            tokens += count - packets;
        }
        sent += packets;
    }

    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report.cpu_seconds = thread_cpu_seconds() - cpu_start;
    report.packets = sent;
    // sent only reaches end, which is a whole number of blocks, so this counts complete blocks.
    report.blocks = sent / per_block;
    blocks_started_ += report.blocks;
    return report;
}

} // namespace keltsim::gige
