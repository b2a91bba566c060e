// GigEPhysicalLayer: one GigE Vision camera: its GVCP control channel, heartbeat and stream
// receiver.
#include "gige/gige_physical_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "gige/gvsp_receiver.h"
#include "os_error.h"
#include "pixel_type.h"
#include "unique_fd.h"

namespace ZEM {

namespace {

using Clock = std::chrono::steady_clock;
namespace Bootstrap = Gvcp::Bootstrap;

// Registers of the maker's cameras read by the layer itself.
constexpr uint32_t kModelCodeRegister = 0xA100;

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kAckTimeout{200};
constexpr uint32_t kHeartbeatTimeoutMs = 3000;
constexpr uint32_t kShortestHeartbeatTimeoutMs = 1000;
// The heartbeat comes this much before the camera's time-out runs out.
constexpr uint32_t kHeartbeatMarginMs = 800;
// Pause before a failed beat is tried again.
constexpr std::chrono::milliseconds kHeartbeatRetryDelay{50};
constexpr int kTypeOfService = 0x10; // low delay

// The maker's cameras report this manufacturer name (compared without case).
constexpr char kMakerName[] = "Orvel Imaging GmbH";
constexpr std::size_t kMakerNameLength = 18;
static_assert(sizeof kMakerName - 1 == kMakerNameLength, "the maker text has 18 characters");

// Model codes of the maker's cameras and the camera type each stands for; any
// other code is taken as the type unchanged.
struct ModelCode {
    uint32_t code;
    UINT32 type;
};
constexpr ModelCode kModelCodes[] = {
    {41, ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK},       {22, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB},
    {23, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MC}, {24, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MB},
    {25, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC},
};

std::string Format(const char *format, uint32_t value, const char *text) {
    char message[512];
    std::snprintf(message, sizeof message, format, value, text);
    return message;
}

// True when the calling process is traced (a debugger is attached).
bool ProcessIsTraced() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
}

// Addresses that reach more than one device: the library talks to one camera only.
bool IsGroupAddress(uint32_t hostOrder) {
    if (hostOrder == INADDR_BROADCAST || (hostOrder & 0xF0000000u) == 0xE0000000u)
        return true;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    // The subnet's broadcast address of each local interface (not the reported
    // one: without a configured broadcast the system reports the address itself).
    bool directedBroadcast = false;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_BROADCAST) == 0)
            continue;
        const uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr);
        if (~mask > 1 && (address | ~mask) == hostOrder) // /31 and /32 have no broadcast address
            directedBroadcast = true;
    }
    freeifaddrs(list);
    return directedBroadcast;
}

// The receive thread writes image buffers at line rate, the kernel straight from the
// socket, and an image reaches a new small page every few packets: huge pages spare
// most of those address translations (measured: about a sixth of the receive path's
// CPU time at 1280x1024). A buffer of at least half a huge page starts on a huge page
// boundary and fills whole huge pages, so that the kernel can back it with them; that
// at most doubles its memory. Smaller buffers keep small pages.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

bool OnHugePages(UINT32 size) { return size >= kHugePage / 2; }

std::size_t MappedLength(UINT32 size) {
    const std::size_t unit = OnHugePages(size) ? kHugePage : std::size_t(::getpagesize());
    return (std::size_t(size) + unit - 1) / unit * unit;
}

// Zero-filled, with its memory taken now rather than while the first image streams in.
UINT8 *MapImageBuffer(UINT32 size) {
    const std::size_t length = MappedLength(size);
    const std::size_t slack = OnHugePages(size) ? kHugePage : 0;
    void *area =
        ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        ThrowWithErrorNumber("Error allocating image buffer", ENOMEM);
    auto *pixels = static_cast<UINT8 *>(area);
    if (slack != 0) {
        // Mapped with a huge page of slack; the ends beyond the aligned part go back.
        const uintptr_t start = reinterpret_cast<uintptr_t>(area);
        const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
        if (aligned != start)
            ::munmap(area, aligned - start);
        ::munmap(reinterpret_cast<void *>(aligned + length), start + slack - aligned);
        pixels = reinterpret_cast<UINT8 *>(aligned);
        (void)::madvise(pixels, length, MADV_HUGEPAGE);
    }
    if (::madvise(pixels, length, MADV_POPULATE_WRITE) != 0)
        std::memset(pixels, 0, length);
    return pixels;
}

} // namespace

GigEPhysicalLayer::GigEPhysicalLayer(UINT32 requestedType, UINT32 address)
    : stream_(std::make_unique<GVSP>(*this)) {
    controlAddress_.sin_family = AF_INET;
    controlAddress_.sin_port = htons(Gvcp::kPort);
    controlAddress_.sin_addr.s_addr = address;
    if (address == 0 || IsGroupAddress(ntohl(address)))
        throw std::runtime_error("GigEPhysicalLayer: Invalid IP address");
    try {
        Connect(requestedType);
    } catch (const std::runtime_error &e) {
        CloseControlChannel();
        throw std::runtime_error(std::string("GigEPhysicalLayer: Unable to connect to camera: ") +
                                 e.what());
    } catch (...) {
        CloseControlChannel();
        throw;
    }
}

GigEPhysicalLayer::~GigEPhysicalLayer() {
    // The receive thread sends on the control socket: it ends first.
    try {
        stream_->Stop();
    } catch (...) {
    }
    CloseControlChannel();
    stream_.reset();
    // Buffers the caller did not free stay allocated, as with every camera.
}

// ---- Control channel ----

void GigEPhysicalLayer::CreateGVCPSocket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.isValid())
        throw std::runtime_error(
            std::string("GigEPhysicalLayer::CreateGVCPSocket(): failed to create socket: ") +
            std::strerror(errno));
    auto fail = [](const char *what) {
        throw std::runtime_error(std::string("GigEPhysicalLayer::CreateGVCPSocket(): ") + what +
                                 std::strerror(errno));
    };
    const int tos = kTypeOfService;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos); // best effort
    timeval timeout{0, int(std::chrono::microseconds(kAckTimeout).count())};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        fail("failed to set socket option SO_RCVTIMEO: ");
    // Connected to the camera's control port: only its answers are received,
    // and nothing can be sent anywhere else.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&controlAddress_),
                  sizeof controlAddress_) != 0)
        fail("failed to connect socket: ");
    controlSocket_ = fd.release();
}

void GigEPhysicalLayer::OpenControlChannel() {
    if (controlSocket_ >= 0)
        throw std::runtime_error(
            "GigEPhysicalLayer::OpenControlChannel(): Invalid camera or socket");
    {
        std::lock_guard<std::mutex> guard(transactionMutex_);
        requestId_ = 1;
    }
    CreateGVCPSocket();
    WriteRegister(Bootstrap::kControlChannelPrivilege, Gvcp::kPrivilegeExclusive);
    if (ProcessIsTraced()) {
        // Stopping at a breakpoint stops the heartbeat; the camera then drops
        // the connection after its heartbeat time-out.
        std::fputs("Debugger detected\n", stdout);
        std::fflush(stdout);
    }
    WriteRegister(Bootstrap::kHeartbeatTimeout, kHeartbeatTimeoutMs);
    const uint32_t timeoutMs = ReadRegister(Bootstrap::kHeartbeatTimeout);
    if (timeoutMs < kShortestHeartbeatTimeoutMs) {
        char message[160];
        std::snprintf(
            message, sizeof message,
            "GigEPhysicalLayer::OpenControlChannel(): Heartbeat timeout is too short (%u ms)",
            timeoutMs);
        throw std::runtime_error(message);
    }
    {
        std::lock_guard<std::mutex> guard(heartbeatMutex_);
        stopHeartbeat_ = false;
    }
    heartbeatThread_ = std::thread(&GigEPhysicalLayer::HeartbeatThread, this,
                                   std::chrono::milliseconds(timeoutMs - kHeartbeatMarginMs));
}

void GigEPhysicalLayer::HeartbeatThread(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(heartbeatMutex_);
    std::chrono::milliseconds wait = period;
    for (;;) {
        if (heartbeatWake_.wait_for(lock, wait, [this] { return stopHeartbeat_; }))
            return;
        lock.unlock();
        try {
            ReadRegister(Bootstrap::kControlChannelPrivilege);
            wait = period;
        } catch (...) {
            // One failed beat is not the end: the camera keeps the connection
            // until its time-out, which the next period would overrun after a
            // transaction's three attempts, so the beat is tried again soon.
            wait = kHeartbeatRetryDelay;
        }
        lock.lock();
    }
}

void GigEPhysicalLayer::StopHeartbeat() noexcept {
    {
        std::lock_guard<std::mutex> guard(heartbeatMutex_);
        stopHeartbeat_ = true;
    }
    heartbeatWake_.notify_all();
    if (heartbeatThread_.joinable())
        heartbeatThread_.join();
}

void GigEPhysicalLayer::CloseControlChannel() noexcept {
    // The heartbeat ends before the socket closes, so that no transaction can
    // use a descriptor number the system has already given to someone else.
    StopHeartbeat();
    if (controlSocket_ < 0)
        return;
    try {
        WriteRegister(Bootstrap::kControlChannelPrivilege, Gvcp::kPrivilegeNone);
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(transactionMutex_);
    ::close(controlSocket_.exchange(-1));
}

std::size_t GigEPhysicalLayer::SendCommand(Gvcp::Command command,
                                           const std::vector<uint8_t> &payload,
                                           std::array<uint8_t, Gvcp::kMaxAckSize> &ack) {
    if (payload.size() > Gvcp::kMaxPayload || payload.size() % 4 != 0)
        throw std::runtime_error("Internal error");
    std::lock_guard<std::mutex> guard(transactionMutex_);
    const int fd = controlSocket_;
    if (fd < 0)
        throw std::runtime_error("GigEPhysicalLayer::SendCommand(): the control channel is closed");
    const uint16_t expectedAck = Gvcp::AckCommandOf(command);
    // Unanswered attempts do not advance the id: all attempts carry the same one.
    const std::vector<uint8_t> packet =
        Gvcp::EncodeCommand(command, Gvcp::kFlagAckRequired, requestId_, payload);

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED)
            ThrowWithErrorNumber("Sending GigE command failed", errno);
        // However many datagrams arrive, an attempt ends at its deadline.
        const Clock::time_point deadline = Clock::now() + kAckTimeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd wait{fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t received = ::recv(fd, ack.data(), ack.size(), MSG_DONTWAIT);
            if (received < 0) {
                // An ICMP "port unreachable" of an earlier datagram, or nothing
                // after all: keep waiting for the answer until the deadline.
                if (errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK ||
                    errno == EINTR)
                    continue;
                break;
            }
            if (received <= 7)
                break;
            const auto header = Gvcp::ParseAckHeader(ack.data(), std::size_t(received));
            if (header->ackId != requestId_)
                continue; // a late acknowledge of an earlier command
            requestId_ = header->ackId == 0xFFFF ? 1 : uint16_t(header->ackId + 1);
            if (header->ackCommand != expectedAck) {
                char message[64];
                std::snprintf(message, sizeof message, "Invalid ACK received: 0x%04x",
                              header->ackCommand);
                throw std::runtime_error(message);
            }
            if (header->status == Gvcp::kStatusSuccess)
                return std::size_t(received);
            if (Gvcp::HasStatusName(header->status))
                throw std::runtime_error(std::string("GigE command error: ") +
                                         Gvcp::StatusName(header->status));
            char message[64];
            std::snprintf(message, sizeof message, "GigE command error: status = 0x%04x",
                          header->status);
            throw std::runtime_error(message);
        }
    }
    throw std::runtime_error("ACK timeout");
}

void GigEPhysicalLayer::WriteRegister(uint32_t address, uint32_t value) {
    try {
        std::array<uint8_t, Gvcp::kMaxAckSize> ack;
        if (SendCommand(Gvcp::Command::WriteReg, Gvcp::WriteRegPayload(address, value), ack) != 12)
            throw std::runtime_error("incorrect number of bytes received");
    } catch (const std::exception &e) {
        throw std::runtime_error(
            Format("Failed to write register at 0x%08x: %s", address, e.what()));
    }
}

uint32_t GigEPhysicalLayer::ReadRegister(uint32_t address) {
    try {
        std::array<uint8_t, Gvcp::kMaxAckSize> ack;
        const std::size_t received =
            SendCommand(Gvcp::Command::ReadReg, Gvcp::ReadRegPayload(address), ack);
        if (received != 12)
            throw std::runtime_error("incorrect number of bytes received");
        return *Gvcp::ReadRegAckValue(ack.data(), received);
    } catch (const std::exception &e) {
        throw std::runtime_error(
            Format("GigEPhysicalLayer::ReadRegister(): failed to read register at 0x%08x: %s",
                   address, e.what()));
    }
}

void GigEPhysicalLayer::ReadMemory(uint32_t address, uint8_t *destination, int byteCount) {
    constexpr std::size_t kAckDataOffset = 12; // header and the address
    while (byteCount > 0) {
        const uint32_t chunk = std::min<uint32_t>(uint32_t(byteCount), Gvcp::kMaxReadMemChunk);
        try {
            std::array<uint8_t, Gvcp::kMaxAckSize> ack;
            const std::size_t received = SendCommand(
                Gvcp::Command::ReadMem, Gvcp::ReadMemPayload(address, uint16_t(chunk)), ack);
            // An acknowledge without data would never finish the read.
            if (received <= kAckDataOffset)
                throw std::runtime_error("incorrect number of bytes received");
            const uint32_t provided =
                std::min<uint32_t>(chunk, uint32_t(received - kAckDataOffset));
            std::memcpy(destination, ack.data() + kAckDataOffset, provided);
            address += provided;
            destination += provided;
            byteCount -= int(provided);
        } catch (const std::exception &e) {
            throw std::runtime_error(
                Format("GigEPhysicalLayer::ReadMemory(): failed to read memory at 0x%08x: %s",
                       address, e.what()));
        }
    }
}

void GigEPhysicalLayer::SendUnacknowledged(const std::vector<uint8_t> &datagram) {
    const int fd = controlSocket_;
    if (fd >= 0)
        (void)::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- Connecting and the camera type ----

void GigEPhysicalLayer::Connect(UINT32 requestedType) {
    OpenControlChannel();
    uint8_t *info = deviceInformation_.data();
    ReadMemory(Bootstrap::kManufacturerName, info, int(kManufacturerNameSize));
    ReadMemory(Bootstrap::kModelName, info + kManufacturerNameSize, int(kModelNameSize));
    ReadMemory(Bootstrap::kManufacturerInfo, info + kManufacturerNameSize + kModelNameSize,
               int(kManufacturerInfoSize));
    cameraType_ = DetectCameraType();
    if (cameraType_ == ZEM_CAMERA_TYPE_GIGE_AUTO)
        throw std::runtime_error("GigEPhysicalLayer: The camera type is not supported");
    if (requestedType != ZEM_CAMERA_TYPE_GIGE_AUTO && requestedType != cameraType_) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "GigEPhysicalLayer: different camera type %u detected, requested: %u",
                      cameraType_, requestedType);
        throw std::runtime_error(message);
    }
}

UINT32 GigEPhysicalLayer::DetectCameraType() {
    // strncasecmp stops at a NUL, so a shorter name never matches.
    if (strncasecmp(reinterpret_cast<const char *>(deviceInformation_.data()), kMakerName,
                    kMakerNameLength) != 0)
        return ZEM_CAMERA_TYPE_GIGE_AUTO;
    const uint32_t code = ReadRegister(kModelCodeRegister);
    for (const ModelCode &entry : kModelCodes)
        if (entry.code == code)
            return entry.type;
    return code;
}

// ---- iPhysicalCameraLayer ----

void GigEPhysicalLayer::TryPrepareGrabbing(UINT32, UINT32, UINT32, UINT32, UINT32 scanCount,
                                           eZEM_PIXEL_TYPE) {
    if (scanCount != 1)
        throw std::runtime_error("GigEPhysicalLayer::TryPrepareGrabbing(): scan_count must be 1");
}

void GigEPhysicalLayer::PrepareGrabbing(UINT32, UINT32, UINT32 width, UINT32 height, UINT32,
                                        eZEM_PIXEL_TYPE pixelType) {
    const UINT32 areaBytes =
        ImageBytes("GigEPhysicalLayer::PrepareGrabbing", width, height, pixelType);
    stream_->Start();
    std::lock_guard<std::mutex> guard(buffersMutex_);
    areaBytes_ = areaBytes;
}

void GigEPhysicalLayer::StopGrabbing() { stream_->Stop(); }

void GigEPhysicalLayer::AllocImage(ZEM_IMAGE &image) {
    std::lock_guard<std::mutex> guard(buffersMutex_);
    // The stream fills the payload size the camera reports; the buffer also
    // covers the whole area, which saving and callers read, whatever the camera
    // claims.
    const UINT32 size = std::max<UINT32>({stream_->PayloadSize(), areaBytes_, 1});
    UINT8 *pixels = MapImageBuffer(size);
    try {
        bufferSizes_.emplace(pixels, size);
    } catch (...) {
        ::munmap(pixels, MappedLength(size));
        throw;
    }
    StoreImage(image, pixels, 0);
}

void GigEPhysicalLayer::FreeImage(const UINT8 *pixels) {
    std::lock_guard<std::mutex> guard(buffersMutex_);
    const auto found = bufferSizes_.find(pixels);
    if (found == bufferSizes_.end())
        throw std::runtime_error("GigEPhysicalLayer::FreeImage(): not a buffer of this camera");
    ::munmap(const_cast<UINT8 *>(found->first), MappedLength(found->second));
    bufferSizes_.erase(found);
}

UINT32 GigEPhysicalLayer::ImageBufferSize(const UINT8 *pixels) {
    std::lock_guard<std::mutex> guard(buffersMutex_);
    const auto found = bufferSizes_.find(pixels);
    return found == bufferSizes_.end() ? 0 : found->second;
}

void GigEPhysicalLayer::QueueImage(const ZEM_IMAGE &image) {
    stream_->Queue(const_cast<UINT8 *>(image.pixel_ptr));
}

UINT32 GigEPhysicalLayer::GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) {
    return stream_->GrabWait(image, timeoutMs);
}

void GigEPhysicalLayer::SetSpecialOption(const char *name, INT64 value) {
    if (std::strcmp(name, "SCPDx") == 0) {
        WriteRegister(Bootstrap::kStreamChannelPacketDelay, uint32_t(uint64_t(value)));
    } else if (std::strcmp(name, "Register") == 0) {
        WriteRegister(uint32_t(uint64_t(value)), uint32_t(uint64_t(value) >> 32));
    } else {
        char message[512];
        std::snprintf(message, sizeof message,
                      "ZEM_set_special_option(): unsupported option '%s' (%lld)", name, value);
        throw std::runtime_error(message);
    }
}

void GigEPhysicalLayer::GetSpecialOption(const char *name, INT64 *value) {
    if (std::strcmp(name, "SCPDx") == 0) {
        *value = ReadRegister(Bootstrap::kStreamChannelPacketDelay);
    } else if (std::strcmp(name, "Register") == 0) {
        if (uint64_t(*value) > 0xFFFFFFFFull)
            throw std::runtime_error("ZEM_get_special_option(\"Register\"): invalid argument");
        *value = ReadRegister(uint32_t(*value));
    } else {
        *value = 1;
        char message[512];
        std::snprintf(message, sizeof message,
                      "ZEM_get_special_option(): unsupported option '%s' (%lld)", name, *value);
        throw std::runtime_error(message);
    }
}

void GigEPhysicalLayer::TriggerSensor() {
    throw std::runtime_error("TriggerSensor(): not supported");
}

void GigEPhysicalLayer::OnCameraAttached() {}

} // namespace ZEM
