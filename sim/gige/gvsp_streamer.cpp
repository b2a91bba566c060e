// GVSP sender of the virtual GigE camera.
#include "gvsp_streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "gige_protocol.h"
#include "test_pattern.h"

namespace keltsim::gige {

namespace {

// Longest sleep of the sending thread when nothing is scheduled, so settings are read again at
// least this often even without wake().
constexpr std::chrono::milliseconds kIdleWait{100};
// How long a packet held back for reordering may wait for later packets to overtake it.
constexpr std::chrono::milliseconds kHoldLimit{500};

} // namespace

// A resend depth of 0 becomes 1, so the block just sent can always be resent. A first block id of
// 0 becomes 1, because block ids run from 1 to 0xFFFF and skip 0.
GvspStreamer::GvspStreamer(in_addr source, uint16_t first_block_id, size_t resend_depth,
                           SettingsSource settings)
    : settings_(std::move(settings)), resend_depth_(std::max<size_t>(resend_depth, 1)),
      next_block_id_(first_block_id ? first_block_id : 1) {
    // Checks that the source address is permitted, binds the socket and stores the port the system
    // chose. It throws before the object exists when either step fails.
    socket_ = open_stream_socket(source, "GvspStreamer", &source_port_);
}

// The thread runs run() on this object, so it must be joined before any member is destroyed.
GvspStreamer::~GvspStreamer() { stop(); }

// running_ is set before the thread starts, so run() does not find it false and return at once. A
// second start() while running does nothing.
void GvspStreamer::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
        return;
    running_ = true;
    thread_ = std::thread(&GvspStreamer::run, this);
}

// running_ is cleared under the lock, so run() sees it either at the top of its loop or in its
// wait predicate. A second stop() finds the thread no longer joinable and returns.
void GvspStreamer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void GvspStreamer::trigger() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count rather than a flag, so several triggers arriving before the thread wakes give
        // one image each.
        ++pending_triggers_;
    }
    cv_.notify_all();
}

void GvspStreamer::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void GvspStreamer::request_resend(const ResendRequest &request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_resends_.push_back(request);
        // The log keeps every request for inspection, while pending_resends_ is emptied by the
        // thread.
        resend_log_.push_back(request);
        ++stats_.resend_requests;
    }
    cv_.notify_all();
}

void GvspStreamer::add_fault(const StreamFault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rule's counter, built from fault.count, decides on each matching packet whether the rule
    // fires.
    rules_.push_back({fault, FaultCounter(fault.count)});
}

void GvspStreamer::set_random_loss(double probability, uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_probability_ = probability;
    loss_random_.seed(seed);
}

void GvspStreamer::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    loss_probability_ = 0;
}

StreamStats GvspStreamer::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::vector<ResendRequest> GvspStreamer::resend_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resend_log_;
}

bool GvspStreamer::wait_for_frames(uint64_t frames, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // send_frame notifies cv_ after raising frames_sent, so this wait ends as soon as enough
    // images are out.
    return cv_.wait_for(lock, timeout, [&] { return stats_.frames_sent >= frames; });
}

// Pending work is taken under the lock and done unlocked, so the settings source may take the
// camera's lock. Resends go before triggered images.
void GvspStreamer::run() {
    for (;;) {
        uint32_t triggers = 0;
        std::deque<ResendRequest> resends;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_)
                return;
            triggers = std::exchange(pending_triggers_, 0);
            resends.swap(pending_resends_);
        }
        StreamSettings s = settings_();
        for (const auto &r : resends)
            resend(r, s);
        for (uint32_t i = 0; i < triggers; ++i)
            send_frame(settings_());

        auto now = std::chrono::steady_clock::now();
        auto wake_at = now + kIdleWait;
        const bool free_run =
            s.acquiring && s.trigger_mode == kTriggerModeFreeRun && s.frame_rate > 0;
        if (free_run) {
            // The period is the integer number of nanoseconds per frame: 30 fps gives 33,333,333
            // ns.
            const auto period = std::chrono::nanoseconds(1000000000ull / s.frame_rate);
            // On entering free run, the first image goes out at once.
            if (!free_running_)
                next_free_run_frame_ = now;
            if (now >= next_free_run_frame_) {
                send_frame(s);
                // Keep the rate, but never burst to catch up after a stall.
                next_free_run_frame_ += period;
                // With a 10 ms period and a 35 ms stall, adding one period still lands in the
                // past. The schedule then restarts at now + 10 ms instead of sending three images
                // back to back.
                if (next_free_run_frame_ < now)
                    next_free_run_frame_ = now + period;
            }
            wake_at = std::min(wake_at, next_free_run_frame_);
        }
        free_running_ = free_run;
        // Held packets that have waited kHoldLimit go out now, whatever their countdown.
        release_held(Release::Expired, now - kHoldLimit);
        // Wake in time for the earliest held packet to expire.
        for (const auto &h : held_)
            wake_at = std::min(wake_at, h.since + kHoldLimit);

        std::unique_lock<std::mutex> lock(mutex_);
        // The wait also ends at wake_at, which serves free-run frames and held-packet expiry.
        cv_.wait_until(lock, wake_at, [this] {
            return !running_ || woken_ || pending_triggers_ || !pending_resends_.empty();
        });
        // Cleared after waking: its only job was to make the loop read the settings again.
        woken_ = false;
    }
}

void GvspStreamer::build_packet(const Frame &f, uint32_t packet_id,
                                std::vector<uint8_t> &out) const {
    // Packet ids: 0 is the leader, 1 to payload_packets are payload, and payload_packets + 1 is
    // the trailer.
    if (packet_id == 0) {
        encode_gvsp_leader(out, f.block_id, f.timestamp, f.geometry);
    } else if (packet_id > f.payload_packets) {
        encode_gvsp_trailer(out, f.block_id, packet_id, f.geometry.height);
    } else {
        const size_t offset = size_t(packet_id - 1) * f.bytes_per_packet;
        // Only the last payload packet can be shorter. For example, a 1000-byte image with 300
        // bytes per packet gives payload packets of 300, 300, 300 and 100 bytes.
        const size_t size = std::min(f.bytes_per_packet, f.image.size() - offset);
        encode_gvsp_payload(out, f.block_id, packet_id, f.image.data() + offset, size);
    }
}

void GvspStreamer::send_frame(const StreamSettings &s) {
    std::string why;
    // A closed channel, an image without pixels or a packet size too small to hold the leader are
    // all counted as frames without destination.
    if (s.destination.sin_port == 0 || s.destination.sin_addr.s_addr == 0 ||
        s.geometry.payload_size() == 0 ||
        s.packet_size <= kIpUdpHeaderSize + kGvspHeaderSize + kGvspLeaderDataSize) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_without_destination;
        return;
    }
    if (!is_permitted_address(s.destination.sin_addr, &why)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_refused;
        return;
    }
    // transmit() and the resend path use the destination and delay of the last image sent.
    destination_ = s.destination;
    packet_delay_ns_ = s.packet_delay_ns;

    // Reuse the oldest frame's memory once the resend buffer is full.
    Frame frame;
    // The deque never holds more than resend_depth_ frames. The evicted frame's image buffer is
    // handed to TestPattern::fill for reuse.
    if (frames_.size() >= resend_depth_) {
        frame = std::move(frames_.front());
        frames_.pop_front();
    }
    frame.block_id = next_block_id_;
    // After 0xFFFF the block id goes back to 1, never to 0.
    next_block_id_ = next_block_id_ == 0xFFFF ? 1 : uint16_t(next_block_id_ + 1);
    frame.timestamp = s.timestamp;
    frame.geometry = s.geometry;
    frame.bytes_per_packet = s.packet_size - kIpUdpHeaderSize - kGvspHeaderSize;
    TestPattern::fill(frame.image, frame.geometry, frame.block_id);
    // Rounds up, so a partly filled last packet still counts as a packet.
    frame.payload_packets =
        uint32_t((frame.image.size() + frame.bytes_per_packet - 1) / frame.bytes_per_packet);
    frames_.push_back(std::move(frame));
    // Safe to keep: frames_ is not changed again in this call, so the reference stays valid.
    const Frame &f = frames_.back();

    for (uint32_t id = 0; id <= f.payload_packets + 1; ++id) {
        build_packet(f, id, packet_);
        emit(packet_, f, id, false);
    }
    // Packets held back for reordering stay held into the next image, so that a packet
    // of this block can arrive after the next leader; kHoldLimit bounds their wait.
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.frames_sent;
    stats_.last_block_id = f.block_id;
    cv_.notify_all();
}

void GvspStreamer::resend(const ResendRequest &r, const StreamSettings &s) {
    // Only stream channel 0 is served. Requests arriving while the channel is closed or not
    // permitted are dropped without any answer.
    if (r.channel != 0 || s.destination.sin_port == 0 ||
        !is_permitted_address(s.destination.sin_addr))
        return;
    destination_ = s.destination;
    packet_delay_ns_ = s.packet_delay_ns;
    auto it = std::find_if(frames_.begin(), frames_.end(),
                           [&](const Frame &f) { return f.block_id == r.block_id; });
    // Packet ids are masked to the protocol's packet id field before any comparison.
    const uint32_t first = r.first_packet_id & kGvspPacketIdMask;
    if (it == frames_.end()) {
        // The block has left the resend buffer: say so with a header-only packet.
        packet_.assign(kGvspHeaderSize, 0);
        // The header-only answer carries the unavailable status, the asked block id and the first
        // packet id asked for.
        encode_gvsp_header(packet_.data(), kStatusPacketUnavailable, r.block_id, kGvspFormatPayload,
                           first);
        transmit(packet_);
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.packets_unavailable;
        return;
    }
    const Frame &f = *it;
    const uint32_t trailer = f.payload_packets + 1;
    // The range is clamped to the trailer. When first is past last, nothing is sent.
    const uint32_t last = std::min(r.last_packet_id & kGvspPacketIdMask, trailer);
    for (uint32_t id = first; id <= last; ++id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.packets_resent; // counted before it goes out (or a fault loses it)
        }
        build_packet(f, id, packet_);
        emit(packet_, f, id, true);
    }
    // Packets held back for reordering go out together after the resent batch.
    release_held(Release::All);
}

void GvspStreamer::emit(std::vector<uint8_t> &packet, const Frame &f, uint32_t packet_id,
                        bool resend) {
    const bool is_trailer = packet_id == f.payload_packets + 1;
    std::optional<StreamFault> fired; // a copy: rules_ may change once unlocked
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first matching rule whose counter fires is applied. A rule block id of 0
        // matches any block, and on_resend keeps first sends and resends apart.
        for (auto &rule : rules_) {
            const StreamFault &x = rule.fault;
            const bool packet_matches =
                x.packet_id == kTrailerPacket ? is_trailer : x.packet_id == packet_id;
            if ((x.block_id == 0 || x.block_id == f.block_id) && packet_matches &&
                x.on_resend == resend && rule.counter.fire()) {
                fired = rule.fault;
                break;
            }
        }
        // Random loss touches only first transmissions that no rule has already claimed.
        if (!fired && !resend && loss_probability_ > 0)
            lost = std::uniform_real_distribution<double>(0, 1)(loss_random_) < loss_probability_;
        if (lost || (fired && fired->kind == StreamFault::Kind::Drop)) {
            ++stats_.packets_dropped;
            return;
        }
        if (fired && fired->kind == StreamFault::Kind::Duplicate)
            ++stats_.packets_duplicated;
        if (fired && fired->kind == StreamFault::Kind::Delay)
            ++stats_.packets_delayed;
    }
    // The held packet is a copy. Its countdown is at least 1, so it waits for at least one later
    // packet.
    if (fired && fired->kind == StreamFault::Kind::Delay) {
        held_.push_back(
            {std::max(1u, fired->delay_packets), packet, std::chrono::steady_clock::now()});
        return;
    }
    if (fired && fired->kind == StreamFault::Kind::BadStatus)
        put_be16(packet.data(), fired->status);
    transmit(packet);
    if (fired && fired->kind == StreamFault::Kind::Duplicate)
        transmit(packet);
    // Only packets that actually went out here count down held packets. Drops and delays return
    // before this line.
    release_held(Release::Countdown);
}

void GvspStreamer::release_held(Release how, std::chrono::steady_clock::time_point older_than) {
    // Held packets count down the packets sent after them and go out when they reach 0,
    // when they have waited too long, or all together after a resend batch.
    for (size_t i = 0; i < held_.size();) {
        // Short-circuit evaluation makes the countdown decrease only in Countdown mode.
        const bool due = how == Release::All ||
                         (how == Release::Countdown && --held_[i].countdown == 0) ||
                         (how == Release::Expired && held_[i].since <= older_than);
        if (due) {
            std::vector<uint8_t> packet = std::move(held_[i].packet);
            // Erasing without moving i makes the next element land at the same index.
            held_.erase(held_.begin() + long(i));
            // Releasing a packet calls transmit(), not emit(), so it does not count down the
            // packets still held.
            transmit(packet);
        } else {
            ++i;
        }
    }
}

void GvspStreamer::transmit(const std::vector<uint8_t> &packet) {
    ::sendto(socket_.get(), packet.data(), packet.size(), 0,
             reinterpret_cast<const sockaddr *>(&destination_), sizeof destination_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted once per sendto call, whatever sendto returned.
        ++stats_.packets_sent;
    }
    // The inter-packet delay applies to every datagram, including duplicates and released held
    // packets.
    if (packet_delay_ns_)
        std::this_thread::sleep_for(std::chrono::nanoseconds(packet_delay_ns_));
}

} // namespace keltsim::gige
