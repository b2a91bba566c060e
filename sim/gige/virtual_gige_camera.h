// The virtual GigE Vision camera of the maker: a GVCP responder on UDP port 3956 with
// the bootstrap and camera registers, a GVSP sender of test images, fault injection
// and a log of every command, run in a thread of the calling process.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gige_faults.h"
#include "gige_protocol.h"
#include "gige_register_map.h"
#include "gvsp_streamer.h"
#include "network_guard.h"

namespace keltsim::gige {

// Manufacturer name the camera reports at 0x0048; a host recognises the maker's cameras
// by its first 18 characters (compared without regard to case).
inline constexpr const char *kDefaultManufacturerName = "Orvel Imaging GmbH";
inline constexpr const char *kDefaultModelName = "EV2S02MB virtual";
inline constexpr uint32_t kDefaultSensorWidth = 640;
inline constexpr uint32_t kDefaultSensorHeight = 480;
inline constexpr uint32_t kDefaultFrameRate = 10;
inline constexpr uint32_t kDefaultHeartbeatTimeoutMs = 3000;
inline constexpr uint32_t kDefaultMinHeartbeatTimeoutMs = 500;
inline constexpr uint32_t kDefaultMaxHeartbeatTimeoutMs = 60000;
inline constexpr uint32_t kDefaultMaxPacketSize = 1500;
inline constexpr uint32_t kMinPacketSize = 576;
inline constexpr size_t kDefaultResendDepth = 4;

struct VirtualGigeCameraConfig {
    // Local IPv4 address to serve on: 127.0.0.0/8, or an address of a private network
    // namespace (see PrivateNetwork). Empty: a free 127.x.y.z chosen by the camera.
    std::string address;
    uint16_t port = kGvcpPort; // 0: chosen by the system
    uint32_t subnet_mask = 0;  // host order; 0: 255.0.0.0 on loopback, else 255.255.255.0

    uint32_t sensor_width = kDefaultSensorWidth;
    uint32_t sensor_height = kDefaultSensorHeight;
    uint32_t pixel_format = kPixelFormatMono8;
    uint32_t model_code = kModelCodeEv2s02mb;
    std::string manufacturer_name = kDefaultManufacturerName;
    std::string model_name = kDefaultModelName;
    std::string device_version = "1.0.0";
    std::string manufacturer_info = "virtual camera";
    std::string serial_number = "SIM0001";
    uint32_t frame_rate = kDefaultFrameRate;

    uint32_t heartbeat_timeout_ms = kDefaultHeartbeatTimeoutMs;
    // The camera rounds a written heartbeat time-out into this range.
    uint32_t min_heartbeat_timeout_ms = kDefaultMinHeartbeatTimeoutMs;
    uint32_t max_heartbeat_timeout_ms = kDefaultMaxHeartbeatTimeoutMs;
    uint32_t max_packet_size = kDefaultMaxPacketSize; // largest stream packet size accepted
    bool packet_resend = true;                        // the GVCP capability's PACKETRESEND bit
    uint16_t first_block_id = 1;
    size_t resend_depth = kDefaultResendDepth; // images kept for PACKETRESEND
    size_t log_limit = 100000;                 // oldest log entries are dropped beyond this
};

// One GVCP datagram the camera received, with what it answered.
struct GvcpLogEntry {
    std::chrono::steady_clock::time_point when;
    sockaddr_in from{};
    std::vector<uint8_t> command;         // the datagram as received
    std::vector<uint8_t> ack;             // the (first) acknowledge sent or scheduled; empty: none
    bool repeated = false;                // a retransmission answered from the previous acknowledge
    std::optional<GvcpFault::Kind> fault; // the fault injected on this command
};

// Thread-safe: every public method may be called from any thread. The control thread
// (GVCP) and the stream thread (GVSP) run between start() and stop().
class VirtualGigeCamera {
public:
    // Creates the sockets (bound, not yet served). Throws std::runtime_error when the
    // address is not permitted or taken.
    explicit VirtualGigeCamera(VirtualGigeCameraConfig config = {});
    ~VirtualGigeCamera();
    VirtualGigeCamera(const VirtualGigeCamera &) = delete;
    VirtualGigeCamera &operator=(const VirtualGigeCamera &) = delete;

    void start();
    void stop(); // joins both threads; start() may follow

    in_addr address() const { return address_; }
    std::string address_text() const { return dotted(address_); }
    uint16_t control_port() const { return control_port_; }
    sockaddr_in control_endpoint() const;
    uint16_t stream_source_port() const { return streamer_->source_port(); }
    const VirtualGigeCameraConfig &config() const { return config_; }

    // ---- Stimulus ----
    // A pulse on the trigger input: one image when acquiring in hardware trigger mode.
    void hardware_trigger();
    // The camera changes a register itself (no access rules).
    void set_register(uint32_t address, uint32_t value);

    // ---- Observation ----
    uint32_t register_value(uint32_t address) const;
    std::vector<GvcpLogEntry> command_log() const;
    void clear_command_log();
    // Waits until the log holds at least `count` entries; false on time-out.
    bool wait_for_commands(size_t count, std::chrono::milliseconds timeout) const;
    std::optional<sockaddr_in> primary_application() const;
    uint64_t heartbeat_expiries() const;
    StreamStats stream_stats() const { return streamer_->stats(); }
    std::vector<ResendRequest> resend_log() const { return streamer_->resend_log(); }
    bool wait_for_frames(uint64_t frames, std::chrono::milliseconds timeout) const {
        return streamer_->wait_for_frames(frames, timeout);
    }

    // ---- Fault injection ----
    void add_fault(const GvcpFault &fault);
    void add_fault(const StreamFault &fault) { streamer_->add_fault(fault); }
    void set_random_packet_loss(double probability, uint32_t seed) {
        streamer_->set_random_loss(probability, seed);
    }
    void clear_faults();

private:
    struct Scheduled {
        std::chrono::steady_clock::time_point when;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    struct LastCommand {
        std::vector<uint8_t> command; // the datagram as received
        std::vector<uint8_t> ack;
    };
    struct FaultRule {
        GvcpFault fault;
        FaultCounter counter;
    };
    using Clock = std::chrono::steady_clock;

    void run();
    void handle_datagram(const uint8_t *data, size_t size, const sockaddr_in &from);
    std::optional<GvcpFault> match_fault(const GvcpCommand &command);
    // Executes one command under the state lock; returns the status and fills the payload.
    uint16_t execute(const GvcpCommand &command, const sockaddr_in &from,
                     std::vector<uint8_t> &payload);
    uint16_t write_register(uint32_t address, uint32_t value, const sockaddr_in &from);
    uint16_t write_privilege(uint32_t value, const sockaddr_in &from);
    bool is_primary(const sockaddr_in &from) const;
    bool denied_by_exclusive(const sockaddr_in &from) const;
    void lose_privilege();
    void check_heartbeat(Clock::time_point now);
    void send_to(const sockaddr_in &to, const std::vector<uint8_t> &bytes);
    StreamSettings stream_settings() const;
    void append_log(GvcpLogEntry entry);

    VirtualGigeCameraConfig config_;
    in_addr address_{};
    uint16_t control_port_ = 0;
    Fd control_socket_;
    Fd wake_fd_; // eventfd that interrupts the control thread's poll
    std::unique_ptr<GvspStreamer> streamer_;

    // Touched by the control thread only.
    std::vector<Scheduled> scheduled_;
    std::map<uint64_t, LastCommand> last_commands_; // by sender address and port

    mutable std::mutex state_mutex_;
    // Guarded by state_mutex_:
    GigeRegisterMap registers_;
    std::optional<sockaddr_in> primary_;
    Clock::time_point heartbeat_deadline_{};
    uint64_t heartbeat_expiries_ = 0;
    std::vector<FaultRule> fault_rules_;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_cv_;
    std::vector<GvcpLogEntry> log_; // guarded by log_mutex_

    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace keltsim::gige
