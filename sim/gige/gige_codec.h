// Pure byte codecs of the virtual GigE camera: big-endian fields, GVCP commands and
// acknowledges, GVSP leader/payload/trailer packets, and their to-string forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keltsim::gige {

inline uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void append_be16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void append_be32(std::vector<uint8_t> &out, uint32_t v) {
    append_be16(out, uint16_t(v >> 16));
    append_be16(out, uint16_t(v));
}

// A GVCP command as received; `payload` points into the datagram it was decoded from
// and lives only as long as that buffer.
struct GvcpCommand {
    uint8_t key = 0;
    uint8_t flags = 0;
    uint16_t command = 0;
    uint16_t length = 0; // the header's length field
    uint16_t request_id = 0;
    const uint8_t *payload = nullptr;
    size_t payload_size = 0; // bytes actually present after the header
};

// Decodes the 8-byte command header; nullopt for datagrams shorter than a header.
std::optional<GvcpCommand> decode_gvcp_command(const uint8_t *data, size_t size);

// Builds an acknowledge: status, ack command, payload length, ack id, payload.
std::vector<uint8_t> encode_gvcp_ack(uint16_t status, uint16_t ack_command, uint16_t ack_id,
                                     const std::vector<uint8_t> &payload);

// Builds a command as a host would send it (used by tests and tools as the peer).
std::vector<uint8_t> encode_gvcp_command(uint16_t command, uint16_t request_id,
                                         const std::vector<uint8_t> &payload, uint8_t flags = 0x01);

// First register/memory address a READREG, WRITEREG or READMEM carries, if any.
std::optional<uint32_t> first_address(const GvcpCommand &command);

// Readable one-line forms for logs and test failure messages.
std::string describe_gvcp_command(const uint8_t *data, size_t size);
std::string describe_gvcp_ack(const uint8_t *data, size_t size);
std::string describe_gvsp_packet(const uint8_t *data, size_t size);

// ---- GVSP ---------------------------------------------------------------------------

struct ImageGeometry {
    uint32_t offset_x = 0;
    uint32_t offset_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixel_format = 0;
    uint32_t bytes_per_pixel = 0;
    size_t payload_size() const { return size_t(width) * height * bytes_per_pixel; }
};

// Writes the 8-byte GVSP header (status, block id, packet format, 24-bit packet id).
void encode_gvsp_header(uint8_t *out, uint16_t status, uint16_t block_id, uint8_t format,
                        uint32_t packet_id);
// Appends a full leader packet for an image block to `out` (which is cleared first).
void encode_gvsp_leader(std::vector<uint8_t> &out, uint16_t block_id, uint64_t timestamp,
                        const ImageGeometry &geometry);
// Appends a full trailer packet for an image block with `packet_id` = payload packets + 1.
void encode_gvsp_trailer(std::vector<uint8_t> &out, uint16_t block_id, uint32_t packet_id,
                         uint32_t height);
// Builds a payload packet carrying `size` bytes of `data`.
void encode_gvsp_payload(std::vector<uint8_t> &out, uint16_t block_id, uint32_t packet_id,
                         const uint8_t *data, size_t size);

const char *status_name(uint16_t status);

} // namespace keltsim::gige
