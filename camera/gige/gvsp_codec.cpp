// GVSP codec: the header of GigE Vision stream packets (leader, payload, trailer).
#include "gige/gvsp_codec.h"

#include <cstdio>

namespace ZEM::Gvsp {

// Reads the eight-byte big-endian header of a received GVSP datagram into a PacketHeader whose
// data pointer and size cover the rest of that datagram without copying, and renders a header as
// text for test failure messages.
std::optional<PacketHeader> ParsePacket(const uint8_t *datagram, std::size_t size) {
    if (datagram == nullptr || size < kHeaderSize)
        return std::nullopt;
    PacketHeader header;
    header.status = uint16_t(datagram[0] << 8 | datagram[1]);
    header.blockId = uint16_t(datagram[2] << 8 | datagram[3]);
    header.format = datagram[4];
    // The packet id is the 24 bits in bytes 5 to 7: bytes 0x01 0x02 0x03 give 0x010203, that is
    // 66051.
    header.packetId =
        uint32_t(datagram[5]) << 16 | uint32_t(datagram[6]) << 8 | uint32_t(datagram[7]);
    header.data = datagram + kHeaderSize;
    header.dataSize = size - kHeaderSize;
    return header;
}

std::string ToString(const PacketHeader &header) {
    // A format byte that is none of the three known values prints as "unknown" instead of failing.
    const char *kind = header.format == uint8_t(Format::Leader)    ? "leader"
                       : header.format == uint8_t(Format::Trailer) ? "trailer"
                       : header.format == uint8_t(Format::Payload) ? "payload"
                                                                   : "unknown";
    char text[128];
    std::snprintf(text, sizeof text, "gvsp{%s status=0x%04x block=%u packet=%u data=%zu}", kind,
                  header.status, header.blockId, header.packetId, header.dataSize);
    return text;
}

} // namespace ZEM::Gvsp
