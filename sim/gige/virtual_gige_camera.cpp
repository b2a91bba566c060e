// The virtual GigE Vision camera: GVCP responder, privilege and heartbeat, command log.
#include "virtual_gige_camera.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace keltsim::gige {

namespace {

// Each datagram is read into a buffer of this size; the kernel discards whatever part of a longer
// UDP datagram does not fit.
constexpr size_t kReceiveBufferSize = 2048;
// A READMEM acknowledge carries the 4-byte address ahead of the data, so at most kGvcpMaxPayload -
// 4 data bytes fit in one acknowledge.
constexpr size_t kMaxReadMemCount = kGvcpMaxPayload - 4; // the ack's address takes 4

// Copies the identity, sensor, heartbeat and packet settings of the configuration into the
// register map's setup; the minimum packet size always comes from kMinPacketSize and the MAC
// address is fixed.
RegisterMapSetup make_setup(const VirtualGigeCameraConfig &c) {
    RegisterMapSetup s;
    s.manufacturer_name = c.manufacturer_name;
    s.model_name = c.model_name;
    s.device_version = c.device_version;
    s.manufacturer_info = c.manufacturer_info;
    s.serial_number = c.serial_number;
    s.mac_address = 0x02004B454C54ull; // locally administered
    s.sensor_width = c.sensor_width;
    s.sensor_height = c.sensor_height;
    s.pixel_format = c.pixel_format;
    s.model_code = c.model_code;
    s.frame_rate = c.frame_rate;
    s.heartbeat_timeout_ms = c.heartbeat_timeout_ms;
    s.min_heartbeat_timeout_ms = c.min_heartbeat_timeout_ms;
    s.max_heartbeat_timeout_ms = c.max_heartbeat_timeout_ms;
    s.min_packet_size = kMinPacketSize;
    s.max_packet_size = c.max_packet_size;
    s.packet_resend = c.packet_resend;
    return s;
}

// Packs the 32-bit address above the 16-bit port, both still in network byte order, so each
// address:port pair gets its own key in last_commands_.
uint64_t endpoint_key(const sockaddr_in &a) {
    return uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port;
}

// Compares only address and port; family and padding bytes are ignored.
bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Binds a UDP socket to address:port; returns the errno on failure.
int bind_udp(Fd &fd, in_addr address, uint16_t port) {
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid())
        return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(port);
    // On failure errno is saved before reset() closes the socket, and the descriptor is left
    // invalid for the caller.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        fd.reset();
        return e;
    }
    return 0;
}

} // namespace

// make_setup reads config_, the moved-in copy, not the moved-from parameter; the checks below run
// only after the register map is built from it.
VirtualGigeCamera::VirtualGigeCamera(VirtualGigeCameraConfig config)
    : config_(std::move(config)), registers_(make_setup(config_)) {
    if (config_.sensor_width == 0 || config_.sensor_height == 0 ||
        bytes_per_pixel(config_.pixel_format) == 0)
        throw std::runtime_error("VirtualGigeCamera: sensor size and pixel format required");
    // With no address configured, the camera picks a 127.x.y.z address derived from the process id
    // and binds the first one that is free.
    if (config_.address.empty()) {
        // A loopback address of its own, so that cameras of parallel tests never meet.
        uint32_t seed = uint32_t(::getpid()) * 2654435761u;
        // Starting at EADDRINUSE makes the loop run; it ends at the first bind that succeeds (0)
        // or fails for another reason, which is then thrown.
        int error = EADDRINUSE;
        for (uint32_t i = 0; i < 4096 && error == EADDRINUSE; ++i) {
            // The low 24 bits form the host part; each try steps 7919 further, so two processes
            // with different seeds walk different sequences.
            uint32_t n = (seed + i * 7919u) & 0x00FFFFFF;
            if ((n & 0xFF) == 0 || (n & 0xFF) == 0xFF || n == 1)
                continue;
            address_.s_addr = htonl(0x7F000000u | n);
            error = bind_udp(control_socket_, address_, config_.port);
        }
        if (error)
            throw std::runtime_error(std::string("VirtualGigeCamera: no free loopback address: ") +
                                     std::strerror(error));
    } else {
        // inet_pton returns 1 only for a valid dotted IPv4 address.
        if (::inet_pton(AF_INET, config_.address.c_str(), &address_) != 1)
            throw std::runtime_error("VirtualGigeCamera: invalid address " + config_.address);
        std::string why;
        // An explicit address must pass the same guard as every destination: loopback, or a local
        // address inside a private network namespace.
        if (!is_permitted_address(address_, &why))
            throw std::runtime_error("VirtualGigeCamera: " + why);
        if (int error = bind_udp(control_socket_, address_, config_.port))
            throw std::runtime_error("VirtualGigeCamera: bind " + config_.address + ":" +
                                     std::to_string(config_.port) + ": " + std::strerror(error));
    }
    // When config_.port is 0 the kernel chooses the port; getsockname reads back the one actually
    // bound.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(control_socket_.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    control_port_ = ntohs(bound.sin_port);

    // stop() writes to this eventfd to wake run() out of poll at once instead of after its
    // timeout.
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid())
        throw std::runtime_error(std::string("VirtualGigeCamera: eventfd: ") +
                                 std::strerror(errno));

    const bool loopback = (ntohl(address_.s_addr) >> 24) == 127;
    registers_.set(kRegCurrentIp, ntohl(address_.s_addr));
    registers_.set(kRegSubnetMask, config_.subnet_mask ? config_.subnet_mask
                                   : loopback          ? 0xFF000000u
                                                       : 0xFFFFFF00u);
    // The streamer sends from the same address and reads its settings through stream_settings(),
    // which snapshots the registers under state_mutex_.
    streamer_ =
        std::make_unique<GvspStreamer>(address_, config_.first_block_id, config_.resend_depth,
                                       [this] { return stream_settings(); });
    // Publishes the streamer's bound source port in the register map.
    registers_.set(kRegStreamChannelSourcePort, streamer_->source_port());
}

VirtualGigeCamera::~VirtualGigeCamera() { stop(); }

// exchange() makes only the first of several start() calls start the streamer and the control
// thread; the streamer is running before any command is handled.
void VirtualGigeCamera::start() {
    if (running_.exchange(true))
        return;
    streamer_->start();
    thread_ = std::thread(&VirtualGigeCamera::run, this);
}

// Only the call that clears running_ wakes the control thread; later calls find the thread already
// joined and only stop the streamer.
void VirtualGigeCamera::stop() {
    if (running_.exchange(false)) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
    streamer_->stop();
}

sockaddr_in VirtualGigeCamera::control_endpoint() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address_;
    a.sin_port = htons(control_port_);
    return a;
}

// Ignored unless acquisition is started and the trigger mode is hardware.
void VirtualGigeCamera::hardware_trigger() {
    bool fire;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        fire = registers_.value(kRegAcquisitionStart) == 1 &&
               registers_.value(kRegTriggerMode) == kTriggerModeHardware;
    }
    if (fire)
        streamer_->trigger();
}

// Sets the register directly, without the privilege and validity checks of a GVCP WRITEREG, then
// wakes the streamer so it reads the new settings.
void VirtualGigeCamera::set_register(uint32_t address, uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        registers_.set(address, value);
    }
    streamer_->wake();
}

uint32_t VirtualGigeCamera::register_value(uint32_t address) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return registers_.value(address);
}

// Returns a copy, so the caller may keep it while the control thread goes on logging.
std::vector<GvcpLogEntry> VirtualGigeCamera::command_log() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

void VirtualGigeCamera::clear_command_log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.clear();
}

// False on timeout; since the log never holds more than max(log_limit, 1) entries, a larger count
// can only time out.
bool VirtualGigeCamera::wait_for_commands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(log_mutex_);
    return log_cv_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

std::optional<sockaddr_in> VirtualGigeCamera::primary_application() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return primary_;
}

uint64_t VirtualGigeCamera::heartbeat_expiries() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return heartbeat_expiries_;
}

// Rules are tried in the order they were added; FaultCounter(fault.count) decides on which
// matching commands the rule fires.
void VirtualGigeCamera::add_fault(const GvcpFault &fault) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    fault_rules_.push_back({fault, FaultCounter(fault.count)});
}

// Clears the stream faults too, not only the GVCP rules.
void VirtualGigeCamera::clear_faults() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        fault_rules_.clear();
    }
    streamer_->clear_faults();
}

// At the limit the oldest entry goes first, so the size stays at log_limit; the empty check keeps
// a limit of 0 from erasing nothing, leaving one entry.
void VirtualGigeCamera::append_log(GvcpLogEntry entry) {
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        if (log_.size() >= config_.log_limit && !log_.empty())
            log_.erase(log_.begin());
        log_.push_back(std::move(entry));
    }
    // Notified after the lock is released; wakes wait_for_commands.
    log_cv_.notify_all();
}

// A consistent snapshot of all stream settings under one lock; a stream port of 0, as left by
// lose_privilege, comes through unchanged.
StreamSettings VirtualGigeCamera::stream_settings() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    StreamSettings s;
    s.acquiring = registers_.value(kRegAcquisitionStart) == 1;
    s.trigger_mode = registers_.value(kRegTriggerMode);
    s.frame_rate = registers_.value(kRegFrameRate);
    s.destination.sin_family = AF_INET;
    s.destination.sin_addr.s_addr = htonl(registers_.value(kRegStreamChannelDestination));
    s.destination.sin_port = htons(uint16_t(registers_.value(kRegStreamChannelPort)));
    // Only the bits of kPacketSizeMask count as the packet size.
    s.packet_size = registers_.value(kRegStreamChannelPacketSize) & kPacketSizeMask;
    s.packet_delay_ns = registers_.value(kRegStreamChannelPacketDelay); // 1 GHz ticks
    s.geometry = registers_.geometry();
    s.timestamp = registers_.timestamp();
    return s;
}

// The control thread: answers GVCP datagrams one at a time, sends delayed acknowledges when due
// and expires the heartbeat; only this thread touches scheduled_ and last_commands_, so they need
// no lock.
void VirtualGigeCamera::run() {
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    while (running_) {
        auto now = Clock::now();
        // poll waits at most 100 ms, less when a delayed acknowledge or the primary's heartbeat
        // deadline comes sooner.
        auto next = now + std::chrono::milliseconds(100);
        for (const auto &s : scheduled_)
            next = std::min(next, s.when);
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (primary_)
                next = std::min(next, heartbeat_deadline_);
        }
        // Rounded up so that poll does not return just before a deadline and spin; e.g. 2.3 ms
        // left gives 3, an overdue deadline gives 0.
        int timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(
                                 std::max(next - now, Clock::duration::zero()))
                                 .count());
        pollfd fds[2] = {{control_socket_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        // EINTR just runs the loop again; any other poll error ends the thread.
        int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR)
            break;
        // At most one datagram per pass; MSG_DONTWAIT keeps recvfrom from blocking if the datagram
        // has gone.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = ::recvfrom(control_socket_.get(), buffer.data(), buffer.size(),
                                     MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
            if (got >= 0)
                handle_datagram(buffer.data(), size_t(got), from);
        }
        now = Clock::now();
        // Sends and removes every due delayed acknowledge; i is not advanced after an erase, since
        // the next entry moves into place i.
        for (size_t i = 0; i < scheduled_.size();) {
            if (scheduled_[i].when <= now) {
                send_to(scheduled_[i].to, scheduled_[i].bytes);
                scheduled_.erase(scheduled_.begin() + long(i));
            } else {
                ++i;
            }
        }
        check_heartbeat(now);
    }
}

// The heartbeat expires once now reaches the deadline: the count rises, privilege is dropped, and
// the streamer is woken after the lock is released so it sees acquisition stopped.
void VirtualGigeCamera::check_heartbeat(Clock::time_point now) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!primary_ || now < heartbeat_deadline_)
            return;
        ++heartbeat_expiries_;
        lose_privilege();
    }
    streamer_->wake();
}

// Callers hold state_mutex_.
void VirtualGigeCamera::lose_privilege() {
    // Losing the primary application closes the stream channel and stops acquisition.
    primary_.reset();
    registers_.set(kRegControlChannelPrivilege, 0);
    registers_.set(kRegStreamChannelPort, 0);
    registers_.set(kRegAcquisitionStart, 0);
}

bool VirtualGigeCamera::is_primary(const sockaddr_in &from) const {
    return primary_ && same_endpoint(*primary_, from);
}

// Only exclusive privilege shuts out other senders; with control privilege alone, others may still
// read.
bool VirtualGigeCamera::denied_by_exclusive(const sockaddr_in &from) const {
    return primary_ && (registers_.value(kRegControlChannelPrivilege) & kPrivilegeExclusive) &&
           !is_primary(from);
}

// Destinations that fail the address guard get nothing, silently.
void VirtualGigeCamera::send_to(const sockaddr_in &to, const std::vector<uint8_t> &bytes) {
    if (!is_permitted_address(to.sin_addr))
        return;
    ::sendto(control_socket_.get(), bytes.data(), bytes.size(), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Returns the first rule whose command and address match (an unset one matches any) and whose
// counter fires; a matching rule that does not fire lets later rules be tried.
std::optional<GvcpFault> VirtualGigeCamera::match_fault(const GvcpCommand &command) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto address = first_address(command);
    for (auto &rule : fault_rules_) {
        const GvcpFault &f = rule.fault;
        if (f.command && f.command != command.command)
            continue;
        if (f.address && (!address || *address != *f.address))
            continue;
        if (rule.counter.fire())
            return f;
    }
    return std::nullopt;
}

// Every datagram is logged, including runts and faulted ones; the log entry records the
// acknowledge as the sender receives it.
void VirtualGigeCamera::handle_datagram(const uint8_t *data, size_t size, const sockaddr_in &from) {
    GvcpLogEntry entry;
    entry.when = Clock::now();
    entry.from = from;
    entry.command.assign(data, data + size);

    auto command = decode_gvcp_command(data, size);
    if (!command) { // runt: nothing to answer
        append_log(std::move(entry));
        return;
    }
    // Faults are matched before the header is checked, so they apply to invalid commands as well.
    const auto fault = match_fault(*command);
    if (fault)
        entry.fault = fault->kind;
    // A dropped command is neither executed nor answered, and it does not become the sender's last
    // command.
    if (fault && fault->kind == GvcpFault::Kind::DropCommand) {
        append_log(std::move(entry));
        return;
    }
    const bool wants_ack = command->flags & kGvcpFlagAckRequired;
    // The acknowledge code is the command code plus one.
    const uint16_t ack_command = uint16_t(command->command + 1);

    // A retransmission (the same datagram from the same sender, request id included) is
    // answered with the previous acknowledge and not executed twice: a lost ack must not
    // trigger two images. A fault that loses acks loses this one too.
    LastCommand &last = last_commands_[endpoint_key(from)];
    if (command->key == kGvcpKey && command->command != kCmdPacketResend && wants_ack &&
        command->request_id != 0 && !last.ack.empty() && last.command == entry.command) {
        entry.repeated = true;
        // While a delayed acknowledge for this sender is still queued, the retransmission gets no
        // answer, so the delayed one remains its only acknowledge.
        const bool pending = std::any_of(scheduled_.begin(), scheduled_.end(),
                                         [&](auto &s) { return same_endpoint(s.to, from); });
        if (!pending && !(fault && fault->kind == GvcpFault::Kind::DropAck))
            entry.ack = last.ack;
        auto ack = entry.ack;
        append_log(std::move(entry));
        if (!ack.empty())
            send_to(from, ack);
        return;
    }

    uint16_t status;
    std::vector<uint8_t> payload;
    // A wrong key, a length field that differs from the received payload, or a required
    // acknowledge with request id 0 is refused without executing.
    if (command->key != kGvcpKey || command->length != command->payload_size ||
        (wants_ack && command->request_id == 0)) {
        status = kStatusInvalidHeader;
    } else if (fault && fault->kind == GvcpFault::Kind::Status) {
        status = fault->value; // refused before execution
    } else {
        status = execute(*command, from, payload);
    }
    // Nothing is sent and last is not updated when no acknowledge is wanted.
    if (command->command == kCmdPacketResend || !wants_ack) {
        append_log(std::move(entry));
        return; // PACKETRESEND is never acknowledged
    }

    std::vector<uint8_t> ack = encode_gvcp_ack(status, ack_command, command->request_id, payload);
    // The undamaged acknowledge is stored before the faults below alter it, so a retransmission
    // gets the correct answer.
    last = {entry.command, ack};

    std::vector<std::vector<uint8_t>> sends; // in order, unless delayed
    if (fault) {
        switch (fault->kind) {
        case GvcpFault::Kind::DropAck:
            break;
        case GvcpFault::Kind::DelayAck:
            scheduled_.push_back({Clock::now() + fault->delay, from, ack});
            break;
        case GvcpFault::Kind::WrongAckId:
            // Bytes 6-7 of the acknowledge hold the request id; fault->value is added, wrapping at
            // 16 bits.
            put_be16(ack.data() + 6, uint16_t(command->request_id + fault->value));
            sends.push_back(ack);
            break;
        case GvcpFault::Kind::WrongAckCommand:
            // Bytes 2-3 hold the acknowledge code, replaced by fault->value.
            put_be16(ack.data() + 2, fault->value);
            sends.push_back(ack);
            break;
        case GvcpFault::Kind::TruncateAck:
            // Keeps at most fault->value bytes; a value beyond the acknowledge's size leaves it
            // whole.
            ack.resize(std::min<size_t>(ack.size(), fault->value));
            sends.push_back(ack);
            break;
        // First an acknowledge with the previous request id (e.g. 4 for request 5), then the right
        // one.
        case GvcpFault::Kind::StaleAckFirst: {
            auto stale = ack;
            put_be16(stale.data() + 6, uint16_t(command->request_id - 1));
            sends.push_back(stale);
            sends.push_back(ack);
            break;
        }
        case GvcpFault::Kind::DuplicateAck:
            sends.push_back(ack);
            sends.push_back(ack);
            break;
        default:
            sends.push_back(ack);
            break;
        }
    } else {
        sends.push_back(ack);
    }
    // Logs the acknowledge that arrives last: the delayed one, none when dropped, otherwise the
    // last one sent.
    entry.ack = fault && fault->kind == GvcpFault::Kind::DelayAck ? ack
                : sends.empty()                                   ? std::vector<uint8_t>{}
                                                                  : sends.back();
    append_log(std::move(entry));
    for (const auto &s : sends)
        send_to(from, s);
}

// Runs the command under state_mutex_; any command from the primary that gets here renews its
// heartbeat deadline, even one that then fails.
uint16_t VirtualGigeCamera::execute(const GvcpCommand &c, const sockaddr_in &from,
                                    std::vector<uint8_t> &payload) {
    const uint8_t *p = c.payload;
    const size_t n = c.payload_size;
    bool wake_stream = false;
    uint16_t status = kStatusSuccess;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (is_primary(from)) {
            heartbeat_deadline_ =
                Clock::now() + std::chrono::milliseconds(registers_.value(kRegHeartbeatTimeout));
        }
        switch (c.command) {
        case kCmdReadReg:
            // Addresses are read in order and reading stops at the first failure: with three
            // addresses and the second refused, the payload holds one value and the status is that
            // refusal.
            if (n == 0 || n % 4 || n > kGvcpMaxPayload)
                return kStatusInvalidParameter;
            if (denied_by_exclusive(from))
                return kStatusAccessDenied;
            for (size_t i = 0; i < n && status == kStatusSuccess; i += 4) {
                uint32_t value = 0;
                status = registers_.read(get_be32(p + i), value);
                if (status == kStatusSuccess)
                    append_be32(payload, value);
            }
            return status;
        // Address/value pairs are written in order until one fails; earlier writes stay done, and
        // the index counts them, e.g. 2 when the third of three is refused.
        case kCmdWriteReg: {
            if (n == 0 || n % 8 || n > kGvcpMaxPayload)
                return kStatusInvalidParameter;
            uint16_t index = 0;
            for (size_t i = 0; i < n && status == kStatusSuccess; i += 8) {
                const uint32_t address = get_be32(p + i);
                status = write_register(address, get_be32(p + i + 4), from);
                if (status == kStatusSuccess) {
                    ++index;
                    wake_stream = true;
                }
            }
            append_be16(payload, 0);
            append_be16(payload, index); // writes done: the failing entry's index
            break;
        }
        case kCmdReadMem: {
            if (n != 8)
                return kStatusInvalidParameter;
            const uint32_t address = get_be32(p);
            // The 16-bit count sits at offset 6 of the 8-byte payload; the two bytes before it are
            // not read.
            const uint32_t count = get_be16(p + 6);
            if (count == 0 || count > kMaxReadMemCount)
                return kStatusInvalidParameter;
            if (denied_by_exclusive(from))
                return kStatusAccessDenied;
            std::vector<uint8_t> data;
            status = registers_.read_memory(address, count, data);
            if (status == kStatusSuccess) {
                append_be32(payload, address);
                payload.insert(payload.end(), data.begin(), data.end());
            }
            return status;
        }
        // A resend request is only size-checked under the lock and passed to the streamer after
        // the lock is released.
        case kCmdPacketResend:
            if (n < 12)
                return kStatusInvalidParameter;
            break;
        // Any other command code is answered as not implemented.
        default:
            return kStatusNotImplemented;
        }
    }
    if (c.command == kCmdPacketResend) {
        ResendRequest r;
        // Channel and block id are 16-bit, the first and last packet ids 32-bit, all big-endian.
        r.channel = get_be16(p);
        r.block_id = get_be16(p + 2);
        r.first_packet_id = get_be32(p + 4);
        r.last_packet_id = get_be32(p + 8);
        streamer_->request_resend(r);
    }
    if (wake_stream)
        streamer_->wake();
    return status;
}

// Any sender may write the privilege register; every other register needs the caller to be the
// primary application.
uint16_t VirtualGigeCamera::write_register(uint32_t address, uint32_t value,
                                           const sockaddr_in &from) {
    if (address == kRegControlChannelPrivilege)
        return write_privilege(value, from);
    if (!is_primary(from))
        return kStatusAccessDenied;
    const uint16_t status = registers_.write(address, value);
    if (status != kStatusSuccess)
        return status;
    switch (address) {
    // A write of 1 fires an image only while acquiring in software trigger mode; otherwise it is
    // stored without effect.
    case kRegSoftwareTrigger:
        if (value == 1 && registers_.value(kRegAcquisitionStart) == 1 &&
            registers_.value(kRegTriggerMode) == kTriggerModeSoftware)
            streamer_->trigger();
        break;
    // A new heartbeat timeout takes effect at once, counted from now.
    case kRegHeartbeatTimeout:
        heartbeat_deadline_ =
            Clock::now() + std::chrono::milliseconds(registers_.value(kRegHeartbeatTimeout));
        break;
    default:
        break;
    }
    return kStatusSuccess;
}

// Unknown bits are refused; while a primary exists, only it may change privilege.
uint16_t VirtualGigeCamera::write_privilege(uint32_t value, const sockaddr_in &from) {
    if (value & ~(kPrivilegeExclusive | kPrivilegeControl | kPrivilegeSwitchover))
        return kStatusInvalidParameter;
    if (primary_ && !is_primary(from))
        return kStatusAccessDenied;
    // Setting the exclusive or control bit makes the sender primary, or renews it, and restarts
    // its heartbeat.
    if (value & (kPrivilegeExclusive | kPrivilegeControl)) {
        primary_ = from;
        registers_.set(kRegControlChannelPrivilege, value);
        heartbeat_deadline_ =
            Clock::now() + std::chrono::milliseconds(registers_.value(kRegHeartbeatTimeout));
    } else if (primary_) {
        lose_privilege();
    }
    return kStatusSuccess;
}

} // namespace keltsim::gige
