// GigEPhysicalLayer::GVSP: the stream receiver: stream channel set-up, receive thread, image
// queues.
#include "gige/gvsp_receiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "gige/gvcp_codec.h"
#include "os_error.h"
#include "unique_fd.h"

namespace ZEM {

namespace {

namespace Bootstrap = Gvcp::Bootstrap;

// Register of the maker's cameras: bytes per image.
constexpr uint32_t kPayloadSizeRegister = 0xA034;
constexpr std::chrono::milliseconds kReceiveTimeout{10};
// Packets of the next block kept at most while an image waits (12 MB in 1500-byte packets).
constexpr std::size_t kMaxHeldPackets = 8192;
// IPv4 (without options), UDP and GVSP headers of a stream packet.
constexpr uint32_t kPacketHeadersSize = 20 + 8 + Gvsp::kHeaderSize;
// Room for bursts while the thread copies: a 1 Gbit/s camera sends about 12 MB/s
// per 100 ms. Granted as far as the system allows.
constexpr int kSocketReceiveBuffer = 16 * 1024 * 1024;

// The first non-loopback IPv4 interface whose subnet holds the camera.
bool FindLocalInterface(in_addr camera, in_addr &local) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        const in_addr mask = reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr;
        if (((camera.s_addr ^ address.s_addr) & mask.s_addr) == 0) {
            local = address;
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

} // namespace

GigEPhysicalLayer::GVSP::~GVSP() {
    try {
        Stop();
    } catch (...) {
    }
}

void GigEPhysicalLayer::GVSP::Start() {
    // A stream left running (all buffers freed without stopping, or a failed
    // allocation) is restarted, so that it follows the current area of interest.
    Stop();
    OpenStreamChannel();
}

void GigEPhysicalLayer::GVSP::OpenStreamChannel() {
    const in_addr camera = owner_.CameraAddress();
    in_addr local{};
    if (!FindLocalInterface(camera, local)) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &camera, dotted, sizeof dotted);
        char message[160];
        std::snprintf(message, sizeof message,
                      "GigEPhysicalLayer::OpenStreamChannel(): no local interface with matchin "
                      "subnet for device %s "
                      "found",
                      dotted);
        throw std::runtime_error(message);
    }

    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.isValid())
        ThrowWithErrorNumber("Error creating GVSP socket", errno);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = local;
    bound.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0)
        ThrowWithErrorNumber("Error binding GVSP socket", errno);
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        ThrowWithErrorNumber("Error reading GVSP socket name", errno);
    const int bufferBytes = kSocketReceiveBuffer;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) !=
        0)
        (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);

    owner_.WriteRegister(ChannelRegister(Bootstrap::kStreamChannelDestination),
                         ntohl(local.s_addr));
    owner_.WriteRegister(ChannelRegister(Bootstrap::kStreamChannelPacketSize),
                         kRequestedPacketSize);
    packetSize_ =
        owner_.ReadRegister(ChannelRegister(Bootstrap::kStreamChannelPacketSize)) & 0xFFFF;
    owner_.WriteRegister(ChannelRegister(Bootstrap::kStreamChannelPort), ntohs(bound.sin_port));
    try {
        resendAllowed_ =
            (owner_.ReadRegister(Bootstrap::kGvcpCapability) & Gvcp::kCapabilityPacketResend) != 0;
        // Read before the thread starts, which sizes every image by it.
        payloadSize_ = owner_.ReadRegister(kPayloadSizeRegister);
    } catch (...) {
        try {
            owner_.WriteRegister(ChannelRegister(Bootstrap::kStreamChannelPort), 0);
        } catch (...) {
        }
        throw;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    storedFailure_ = nullptr;
    streamSocket_ = std::move(socket);
    running_ = true;
    try {
        receiveThread_ = std::thread(&GVSP::ReceiveThread, this);
    } catch (...) {
        running_ = false;
        streamSocket_.reset();
        throw;
    }
}

void GigEPhysicalLayer::GVSP::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = false;
    }
    imageSignal_.notify_all();
    if (receiveThread_.joinable())
        receiveThread_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    freeQueue_.clear();
    filledQueue_.clear();
}

void GigEPhysicalLayer::GVSP::Queue(UINT8 *pixels) {
    std::lock_guard<std::mutex> guard(mutex_);
    freeQueue_.push_back(Record{pixels, 0, 1});
}

UINT32 GigEPhysicalLayer::GVSP::GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (filledQueue_.empty() && running_) {
        if (imageSignal_.wait_until(lock, deadline) == std::cv_status::timeout &&
            filledQueue_.empty() && running_)
            return ZEM_ERROR_CODE_GrabTimeOut;
    }
    if (!running_) {
        if (storedFailure_)
            std::rethrow_exception(storedFailure_);
        throw std::runtime_error("GigEPhysicalLayer::GrabWait(): acquisition is not running");
    }
    const Record record = filledQueue_.front();
    filledQueue_.pop_front();
    StoreImage(image, record.pixels, record.imageNumber);
    return record.status;
}

// ---- Receive thread ----

bool GigEPhysicalLayer::GVSP::TakeFreeImage(GvspBlockAssembler::Image &image) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (freeQueue_.empty())
        return false;
    image.pixels = freeQueue_.front().pixels;
    image.imageNumber = 0;
    freeQueue_.pop_front();
    return true;
}

void GigEPhysicalLayer::GVSP::Deliver(const GvspBlockAssembler::Image &image) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        filledQueue_.push_back(Record{image.pixels, image.imageNumber, 0});
    }
    imageSignal_.notify_all();
}

void GigEPhysicalLayer::GVSP::RequestResend(uint16_t blockId, uint32_t firstPacket,
                                            uint32_t lastPacket) {
    Gvcp::PacketResendRequest request;
    request.channel = uint16_t(kChannelIndex);
    request.blockId = blockId;
    request.firstPacket = firstPacket;
    request.lastPacket = lastPacket;
    owner_.SendUnacknowledged(Gvcp::EncodePacketResend(request));
}

void GigEPhysicalLayer::GVSP::ReceiveThread() noexcept {
    try {
        Receive();
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            storedFailure_ = std::current_exception();
            running_ = false;
        }
        imageSignal_.notify_all();
    }
    CloseStreamChannel();
}

void GigEPhysicalLayer::GVSP::Receive() {
    // The packet size counts the IP, UDP and GVSP headers; every payload packet but a
    // block's last is filled to it.
    const uint32_t packetDataSize =
        packetSize_ > kPacketHeadersSize ? packetSize_ - kPacketHeadersSize : 0;
    // While an image waits for a resent packet, the next block's packets are kept: up
    // to a whole block, so that the resent packet may still come after the next block
    // has begun (it queues behind it when this thread falls behind for a moment).
    const std::size_t blockPackets =
        packetDataSize == 0 ? 2
                            : (std::size_t(payloadSize_) + packetDataSize - 1) / packetDataSize + 2;
    const std::size_t holdLimit = std::clamp(blockPackets, kBatchSize, kMaxHeldPackets);
    // Every packet buffer of the stream, allocated once: one per receive slot, and for
    // the pool as many again plus the kept packets, so that a batch always finds buffers.
    const std::size_t bufferSize = std::max<std::size_t>(packetSize_, Gvsp::kHeaderSize);
    const std::size_t poolBuffers = kBatchSize + holdLimit;
    std::vector<uint8_t> storage((kBatchSize + poolBuffers) * bufferSize);
    GvspBlockAssembler assembler(*this, payloadSize_, packetDataSize, resendAllowed_, holdLimit);
    for (std::size_t i = 0; i < poolBuffers; ++i)
        assembler.AddPoolBuffer(storage.data() + (kBatchSize + i) * bufferSize);

    std::array<mmsghdr, kBatchSize> messages{};
    std::array<iovec, kBatchSize> slots{};
    // An aimed slot's header, payload in the image, and the rest of a datagram that was
    // not the packet aimed at.
    std::array<std::array<iovec, 3>, kBatchSize> parts{};
    std::array<GvspBlockAssembler::Aim, kBatchSize> aims{};
    std::array<sockaddr_in, kBatchSize> senders{};
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        slots[i].iov_base = storage.data() + i * bufferSize;
        slots[i].iov_len = bufferSize;
    }

    timeval timeout{0, int(std::chrono::microseconds(kReceiveTimeout).count())};
    if (::setsockopt(streamSocket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        ThrowWithErrorNumber("GigEPhysicalLayer: failed to set socket receive timeout", errno);
    const in_addr camera = owner_.CameraAddress();

    while (running_) {
        // The kernel writes the payloads straight into the image where the packets come
        // as expected, so that most are never copied.
        const std::size_t aimed =
            assembler.AimSlots(aims.data(), kBatchSize, bufferSize - Gvsp::kHeaderSize);
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            messages[i].msg_hdr = msghdr{};
            if (i < aimed) {
                uint8_t *buffer = static_cast<uint8_t *>(slots[i].iov_base);
                const std::size_t length = aims[i].length;
                parts[i][0] = {buffer, Gvsp::kHeaderSize};
                parts[i][1] = {aims[i].place, length};
                parts[i][2] = {buffer + Gvsp::kHeaderSize + length,
                               bufferSize - Gvsp::kHeaderSize - length};
                messages[i].msg_hdr.msg_iov = parts[i].data();
                messages[i].msg_hdr.msg_iovlen = parts[i].size();
            } else {
                messages[i].msg_hdr.msg_iov = &slots[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_len = 0;
        }
        const int count = ::recvmmsg(streamSocket_.get(), messages.data(), unsigned(kBatchSize),
                                     MSG_WAITFORONE, nullptr);
        if (count < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                ThrowWithErrorNumber("Error receiving GVSP packets", error);
        }
        for (int i = 0; i < count; ++i) {
            const msghdr &header = messages[i].msg_hdr;
            // Only whole datagrams from the camera count: anyone else could
            // otherwise write into images or ask the camera to resend blocks. (What
            // such a datagram left at an aimed place is overwritten by the packet that
            // belongs there before the image completes.)
            if ((header.msg_flags & MSG_TRUNC) != 0 || header.msg_namelen < sizeof(sockaddr_in) ||
                senders[i].sin_family != AF_INET || senders[i].sin_addr.s_addr != camera.s_addr ||
                messages[i].msg_len <= 7)
                continue; // the slot keeps its buffer
            uint8_t *buffer = static_cast<uint8_t *>(slots[i].iov_base);
            if (std::size_t(i) < aimed)
                assembler.Received(buffer, messages[i].msg_len, aims[i]);
            else
                assembler.Received(buffer, messages[i].msg_len);
            slots[i].iov_base = assembler.BufferForSlot();
        }
        assembler.Process(std::chrono::steady_clock::now());
    }
}

void GigEPhysicalLayer::GVSP::CloseStreamChannel() noexcept {
    try {
        owner_.WriteRegister(ChannelRegister(Bootstrap::kStreamChannelPort), 0);
    } catch (...) {
    }
    streamSocket_.reset();
}

} // namespace ZEM
