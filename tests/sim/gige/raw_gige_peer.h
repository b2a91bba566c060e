// A tiny raw GigE Vision host for the virtual camera's tests: a GVCP client that builds
// its own bytes and a GVSP receiver that reassembles images from raw datagrams.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rawgige {

using Bytes = std::vector<uint8_t>;

inline void be16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void be32(Bytes &b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
}
inline uint16_t rd16(const Bytes &b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
inline uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(rd16(b, at)) << 16 | rd16(b, at + 2);
}

// Command header: key 0x42, flags, command, length, request id; then the payload.
inline Bytes command(uint16_t code, uint16_t id, const Bytes &payload, uint8_t flags = 0x01) {
    Bytes b{0x42, flags};
    be16(b, code);
    be16(b, uint16_t(payload.size()));
    be16(b, id);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes readreg(uint16_t id, std::vector<uint32_t> addresses) {
    Bytes p;
    for (auto a : addresses)
        be32(p, a);
    return command(0x0080, id, p);
}
inline Bytes writereg(uint16_t id, uint32_t address, uint32_t value) {
    Bytes p;
    be32(p, address);
    be32(p, value);
    return command(0x0082, id, p);
}
inline Bytes readmem(uint16_t id, uint32_t address, uint16_t count) {
    Bytes p;
    be32(p, address);
    be16(p, 0);
    be16(p, count);
    return command(0x0084, id, p);
}
inline Bytes packetresend(uint16_t block, uint32_t first, uint32_t last) {
    Bytes p;
    be16(p, 0);
    be16(p, block);
    be32(p, first);
    be32(p, last);
    return command(0x0040, 1, p, 0x00);
}

inline sockaddr_in endpoint(const std::string &address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    return a;
}

// One UDP socket bound to `local` (port chosen by the system).
class Socket {
public:
    explicit Socket(const std::string &local = "127.0.0.1", int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        if (receive_buffer)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a = endpoint(local, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("bind " + local);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        address_ = ntohl(a.sin_addr.s_addr);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    uint16_t port() const { return port_; }
    uint32_t address() const { return address_; } // host order

    void send(const sockaddr_in &to, const Bytes &bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    }
    // Next datagram within `timeout`, or nullopt.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0)
            return std::nullopt;
        Bytes b(65536);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0)
            return std::nullopt;
        b.resize(size_t(n));
        return b;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t address_ = 0;
};

// A GVCP host: sends a command to the camera and waits for one datagram back.
class Client {
public:
    Client(sockaddr_in camera, const std::string &local = "127.0.0.1")
        : camera_(camera), socket_(local) {}
    // The default limit only keeps a lost answer from hanging the test: a busy machine may
    // delay the camera's answer by far more than its usual milliseconds.
    std::optional<Bytes> transact(const Bytes &command,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        socket_.send(camera_, command);
        return socket_.receive(timeout);
    }
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
        return socket_.receive(timeout);
    }
    void send(const Bytes &command) { socket_.send(camera_, command); }
    uint16_t next_id() { return id_ = uint16_t(id_ == 0xFFFF ? 1 : id_ + 1); }
    // Writes one register and returns the acknowledge's status (or -1 without an ack).
    int write(uint32_t address, uint32_t value) {
        auto ack = transact(writereg(next_id(), address, value));
        return ack && ack->size() >= 8 ? rd16(*ack, 0) : -1;
    }
    std::optional<uint32_t> read(uint32_t address) {
        auto ack = transact(readreg(next_id(), {address}));
        if (!ack || ack->size() != 12 || rd16(*ack, 0) != 0)
            return std::nullopt;
        return rd32(*ack, 8);
    }
    uint16_t port() const { return socket_.port(); }

private:
    sockaddr_in camera_;
    Socket socket_;
    uint16_t id_ = 0;
};

// A raw GVSP receiver: collects datagrams and reassembles the blocks it sees.
struct Block {
    bool leader = false;
    bool trailer = false;
    uint32_t pixel_format = 0, width = 0, height = 0, offset_x = 0, offset_y = 0;
    uint32_t trailer_packet_id = 0;
    uint64_t timestamp = 0;            // the leader's
    std::map<uint32_t, Bytes> payload; // by packet id
    Bytes image() const {
        Bytes out;
        for (const auto &[id, data] : payload)
            out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    // Complete: leader, trailer and every payload packet 1 .. trailer id - 1.
    bool complete() const {
        if (!leader || !trailer || payload.size() != trailer_packet_id - 1)
            return false;
        return payload.empty() || payload.rbegin()->first == trailer_packet_id - 1;
    }
};

class Receiver {
public:
    explicit Receiver(const std::string &local = "127.0.0.1") : socket_(local, 8 << 20) {}
    uint16_t port() const { return socket_.port(); }
    uint32_t address() const { return socket_.address(); }

    // Receives until `done` holds or `timeout` passes; returns whether `done` held.
    template <typename Done> bool receive_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            auto d = socket_.receive(left);
            if (d)
                take(*d);
        }
        return true;
    }
    bool wait_complete(uint16_t block, std::chrono::milliseconds timeout) {
        return receive_until([&] { return blocks.count(block) && blocks[block].complete(); },
                             timeout);
    }
    // Receives for `duration`, however busy the stream.
    void receive_for(std::chrono::milliseconds duration) {
        receive_until([] { return false; }, duration);
    }
    // Receives until nothing arrives for `quiet`.
    void drain(std::chrono::milliseconds quiet) {
        while (auto d = socket_.receive(quiet))
            take(*d);
    }

    std::vector<Bytes> packets;       // every datagram, in arrival order
    std::map<uint16_t, Block> blocks; // by block id

private:
    void take(const Bytes &d) {
        packets.push_back(d);
        if (d.size() < 8 || rd16(d, 0) != 0)
            return; // a packet with an error status carries nothing to assemble
        Block &b = blocks[rd16(d, 2)];
        const uint8_t format = d[4] & 0x0F;
        const uint32_t id = rd32(d, 4) & 0x00FFFFFF;
        if (format == 1 && d.size() >= 44) {
            b.leader = true;
            b.timestamp = uint64_t(rd32(d, 12)) << 32 | rd32(d, 16);
            b.pixel_format = rd32(d, 20);
            b.width = rd32(d, 24);
            b.height = rd32(d, 28);
            b.offset_x = rd32(d, 32);
            b.offset_y = rd32(d, 36);
        } else if (format == 2) {
            b.trailer = true;
            b.trailer_packet_id = id;
        } else if (format == 3) {
            b.payload[id] = Bytes(d.begin() + 8, d.end());
        }
    }
    Socket socket_;
};

} // namespace rawgige
