// GVSP sender of the virtual GigE camera: test images as leader, payload and trailer
// packets, free-run and triggered, with a resend buffer and stream faults.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gige_codec.h"
#include "gige_faults.h"
#include "network_guard.h"

namespace keltsim::gige {

// What the stream needs from the camera's registers, taken at the start of each frame.
struct StreamSettings {
    bool acquiring = false;
    uint32_t trigger_mode = 0;
    uint32_t frame_rate = 0;   // frames per second in free run
    sockaddr_in destination{}; // port 0: stream channel closed
    uint32_t packet_size = 0;  // stream channel packet size, IP and UDP headers included
    uint32_t packet_delay_ns = 0;
    ImageGeometry geometry;
    uint64_t timestamp = 0;
};

struct StreamStats {
    uint64_t frames_sent = 0;
    uint64_t packets_sent = 0;    // every datagram, resent and duplicated ones included
    uint64_t packets_dropped = 0; // by a fault
    uint64_t packets_duplicated = 0;
    uint64_t packets_delayed = 0;
    uint64_t resend_requests = 0;
    uint64_t packets_resent = 0;
    uint64_t packets_unavailable = 0; // resend requests for blocks no longer buffered
    uint64_t frames_without_destination = 0;
    uint64_t frames_refused = 0; // destination outside the permitted test networks
    uint16_t last_block_id = 0;
};

struct ResendRequest {
    uint16_t channel = 0;
    uint16_t block_id = 0;
    uint32_t first_packet_id = 0;
    uint32_t last_packet_id = 0;
};

// Thread-safe: every public method may be called from any thread. The sending thread
// runs between start() and stop(); it calls the settings source without holding any
// lock of this class, so the source may take the camera's own lock.
class GvspStreamer {
public:
    using SettingsSource = std::function<StreamSettings()>;

    // Binds the stream socket to `source` (port chosen by the system); throws
    // std::runtime_error when the address is not permitted or the socket fails.
    GvspStreamer(in_addr source, uint16_t first_block_id, size_t resend_depth,
                 SettingsSource settings);
    ~GvspStreamer();
    GvspStreamer(const GvspStreamer &) = delete;
    GvspStreamer &operator=(const GvspStreamer &) = delete;

    void start();
    void stop();
    uint16_t source_port() const { return source_port_; }

    // Stimulus: send one image (the camera has checked trigger mode and acquisition).
    void trigger();
    // The camera's settings changed (acquisition, trigger mode, rate): look again.
    void wake();
    // A PACKETRESEND the camera received.
    void request_resend(const ResendRequest &request);

    void add_fault(const StreamFault &fault);
    // Loses each first transmission with `probability`, from a generator seeded with `seed`.
    void set_random_loss(double probability, uint32_t seed);
    void clear_faults();

    StreamStats stats() const;
    std::vector<ResendRequest> resend_log() const;
    // Waits until at least `frames` images were sent; false on time-out.
    bool wait_for_frames(uint64_t frames, std::chrono::milliseconds timeout) const;

private:
    struct Frame {
        uint16_t block_id = 0;
        uint64_t timestamp = 0;
        ImageGeometry geometry;
        size_t bytes_per_packet = 0;
        uint32_t payload_packets = 0;
        std::vector<uint8_t> image;
    };
    struct Rule {
        StreamFault fault;
        FaultCounter counter;
    };
    struct Held {
        uint32_t countdown;
        std::vector<uint8_t> packet;
        std::chrono::steady_clock::time_point since;
    };

    void run();
    void send_frame(const StreamSettings &settings);
    void resend(const ResendRequest &request, const StreamSettings &settings);
    void build_packet(const Frame &frame, uint32_t packet_id, std::vector<uint8_t> &out) const;
    void emit(std::vector<uint8_t> &packet, const Frame &frame, uint32_t packet_id, bool resend);
    void transmit(const std::vector<uint8_t> &packet);
    enum class Release {
        Countdown, // a packet was sent: count down, send those that reach 0
        Expired,   // send those held since before `older_than`
        All,
    };
    void release_held(Release how, std::chrono::steady_clock::time_point older_than = {});

    SettingsSource settings_;
    Fd socket_;
    uint16_t source_port_ = 0;
    size_t resend_depth_;

    // Touched by the sending thread only.
    std::deque<Frame> frames_; // resend buffer, oldest first
    uint16_t next_block_id_;
    std::vector<uint8_t> packet_;
    std::vector<Held> held_;
    sockaddr_in destination_{};
    uint32_t packet_delay_ns_ = 0;
    std::chrono::steady_clock::time_point next_free_run_frame_{};
    bool free_running_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_; // wakes the thread and frame waiters
    // Guarded by mutex_:
    bool running_ = false;
    bool woken_ = false;
    uint32_t pending_triggers_ = 0;
    std::deque<ResendRequest> pending_resends_;
    std::vector<ResendRequest> resend_log_;
    std::vector<Rule> rules_;
    double loss_probability_ = 0;
    std::minstd_rand loss_random_;
    StreamStats stats_;

    std::thread thread_;
};

} // namespace keltsim::gige
