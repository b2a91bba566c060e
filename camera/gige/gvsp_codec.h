// GVSP codec: the header of GigE Vision stream packets (leader, payload, trailer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ZEM::Gvsp {

// Pure functions; reentrant.

constexpr std::size_t kHeaderSize = 8;

// The packet format byte of the standard (non-extended) header.
enum class Format : uint8_t {
    Leader = 1,
    Trailer = 2,
    Payload = 3, // generic payload
};

constexpr uint16_t kStatusSuccess = 0x0000;
// Informational status of a packet the camera sent again on request.
constexpr uint16_t kStatusPacketResent = 0x0100;

// Block ids run 1 .. 0xFFFF; the block after 0xFFFF is 1.
constexpr uint16_t NextBlockId(uint16_t blockId) {
    return blockId == 0xFFFF ? 1 : uint16_t(blockId + 1);
}
constexpr uint16_t PreviousBlockId(uint16_t blockId) {
    return blockId <= 1 ? 0xFFFF : uint16_t(blockId - 1);
}

struct PacketHeader {
    uint16_t status = 0;
    uint16_t blockId = 0;
    uint8_t format = 0;            // a Format value, or anything the camera sent
    uint32_t packetId = 0;         // 24 bits
    const uint8_t *data = nullptr; // the bytes after the header
    std::size_t dataSize = 0;
};

// Parses a received datagram; nullopt when it is shorter than the header.
// The returned data pointer points into `datagram`.
std::optional<PacketHeader> ParsePacket(const uint8_t *datagram, std::size_t size);

// A status that carries data for the image: success, or success of a resent packet.
constexpr bool IsDeliveryStatus(uint16_t status) {
    return status == kStatusSuccess || status == kStatusPacketResent;
}

// Readable form for test failure messages.
std::string ToString(const PacketHeader &header);

} // namespace ZEM::Gvsp
