// A GVSP sender for throughput measurements: whole image blocks built once and sent with
// sendmmsg in batches, paced to a packet rate or as fast as the system takes them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gige_codec.h"
#include "network_guard.h"

namespace keltsim::gige {

struct BatchSendReport {
    uint64_t blocks = 0;      // whole blocks sent (leader to trailer)
    uint64_t packets = 0;     // datagrams the socket took
    double seconds = 0;       // wall time from the first batch to the last
    double cpu_seconds = 0;   // CPU time of the sending thread over the same span
    uint64_t short_sends = 0; // sendmmsg calls that took only part of a batch, or none (ENOBUFS)
    double packets_per_second() const { return seconds > 0 ? double(packets) / seconds : 0; }
};

// Sends image blocks the way the virtual camera's stream does (leader, payload packets of
// packet size - 36 bytes, trailer; block ids counting up from `first_block_id` and from
// 0xFFFF to 1), but without per-packet work: the packets of a block are built once, only
// their block ids change, and they leave `batch` at a time in one sendmmsg. Pacing is a
// token bucket of two batches refilled at the asked packet rate, so a batch never leaves
// early and a late one does not start a burst. Every block carries the test pattern image
// of the first block id; only the headers differ between blocks.
//
// With `segmentation` the socket hands runs of consecutive payload packets (up to 64 KiB)
// to the kernel as one message with UDP segmentation offload, which cuts them into the same
// datagrams again: the receiver gets exactly what it gets without, and the sender pays the
// per-message cost of the system call and the route once per run instead of once per packet.
// Where the kernel lacks it, the sender goes on without (segmentation() tells).
//
// The socket binds `source` and sends only to `destination`, both checked as the camera
// checks them (loopback, or local addresses inside a private network namespace).
//
// Thread-bound: one thread calls every method.
class GvspBatchSender {
public:
    static constexpr unsigned kDefaultBatch = 64;

    // packet_size: stream channel packet size, IP and UDP headers included. Throws
    // std::invalid_argument for a geometry without pixels or a packet size that leaves no
    // room for the leader, std::runtime_error for an address that is not permitted or a
    // socket that fails.
    GvspBatchSender(in_addr source, const ImageGeometry &geometry, uint32_t packet_size,
                    uint16_t first_block_id = 1, unsigned batch = kDefaultBatch,
                    bool segmentation = false);
    GvspBatchSender(const GvspBatchSender &) = delete;
    GvspBatchSender &operator=(const GvspBatchSender &) = delete;

    // Where the blocks go from now on; throws std::runtime_error when not permitted.
    void set_destination(const sockaddr_in &destination);

    // Sends up to `blocks` blocks, paced to `packets_per_second` (0: unpaced), on the calling
    // thread; stops early after the block under way once `limit` has passed. Throws
    // std::runtime_error when no destination is set or sending fails for good.
    BatchSendReport send(uint64_t blocks, double packets_per_second,
                         std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());

    size_t packets_per_block() const { return layout_.size(); }
    // The block id the next block sent will carry.
    uint16_t next_block_id() const { return block_id(blocks_started_); }
    uint16_t source_port() const { return source_port_; }
    bool segmentation() const { return segment_size_ != 0; }

private:
    struct Slot {
        size_t offset = 0; // into a frame's bytes
        size_t length = 0;
    };

    uint16_t block_id(uint64_t ordinal) const;
    // Points the packets of `frame` at block `ordinal`.
    void stamp(std::vector<uint8_t> &frame, uint64_t ordinal) const;

    Fd socket_;
    uint16_t source_port_ = 0;
    bool connected_ = false;
    unsigned batch_;
    size_t segment_size_ = 0; // a full payload packet's length, with segmentation; else 0
    uint16_t first_block_id_;
    uint64_t blocks_started_ = 0; // blocks sent over the sender's life, for their ids

    std::vector<Slot> layout_;                 // the packets of one block, leader to trailer
    std::vector<std::vector<uint8_t>> frames_; // enough copies that one batch never reuses one
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<unsigned> packets_in_; // per message of a batch
};

} // namespace keltsim::gige
