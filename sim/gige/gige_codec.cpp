// Pure byte codecs of the virtual GigE camera (GVCP and GVSP).
#include "gige_codec.h"

#include <algorithm>
#include <cstdio>

#include "gige_protocol.h"

namespace keltsim::gige {

std::optional<GvcpCommand> decode_gvcp_command(const uint8_t *data, size_t size) {
    if (size < kGvcpHeaderSize)
        return std::nullopt;
    // The key byte is not checked, and length is kept as sent: it can disagree with payload_size,
    // which counts the bytes actually received.
    GvcpCommand c;
    c.key = data[0];
    c.flags = data[1];
    c.command = get_be16(data + 2);
    c.length = get_be16(data + 4);
    c.request_id = get_be16(data + 6);
    c.payload = data + kGvcpHeaderSize;
    c.payload_size = size - kGvcpHeaderSize;
    return c;
}

std::vector<uint8_t> encode_gvcp_ack(uint16_t status, uint16_t ack_command, uint16_t ack_id,
                                     const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    out.reserve(kGvcpHeaderSize + payload.size());
    append_be16(out, status);
    append_be16(out, ack_command);
    // The length field holds only 16 bits, so a payload of 65536 bytes or more gets a wrapped
    // length while all its bytes are still appended.
    append_be16(out, uint16_t(payload.size()));
    append_be16(out, ack_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> encode_gvcp_command(uint16_t command, uint16_t request_id,
                                         const std::vector<uint8_t> &payload, uint8_t flags) {
    std::vector<uint8_t> out;
    // The first byte of a command is the key, where an acknowledge carries the high byte of its
    // status instead.
    out.push_back(kGvcpKey);
    out.push_back(flags);
    append_be16(out, command);
    append_be16(out, uint16_t(payload.size()));
    append_be16(out, request_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<uint32_t> first_address(const GvcpCommand &command) {
    switch (command.command) {
    case kCmdReadReg:
    case kCmdWriteReg:
    case kCmdReadMem:
        // A payload of fewer than 4 bytes has no complete address, so none is reported even for
        // these commands.
        if (command.payload_size >= 4)
            return get_be32(command.payload);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

const char *status_name(uint16_t status) {
    switch (status) {
    case kStatusSuccess:
        return "SUCCESS";
    case kStatusNotImplemented:
        return "NOT_IMPLEMENTED";
    case kStatusInvalidParameter:
        return "INVALID_PARAMETER";
    case kStatusInvalidAddress:
        return "INVALID_ADDRESS";
    case kStatusWriteProtect:
        return "WRITE_PROTECT";
    case kStatusBadAlignment:
        return "BAD_ALIGNMENT";
    case kStatusAccessDenied:
        return "ACCESS_DENIED";
    case kStatusBusy:
        return "BUSY";
    case kStatusPacketUnavailable:
        return "PACKET_UNAVAILABLE";
    case kStatusInvalidHeader:
        return "INVALID_HEADER";
    case kStatusError:
        return "ERROR";
    default:
        // Values outside the list get a fixed placeholder instead of their number; callers that
        // log it also print the number.
        return "status?";
    }
}

namespace {

const char *command_name(uint16_t command) {
    switch (command) {
    case kCmdPacketResend:
        return "PACKETRESEND";
    case kCmdReadReg:
        return "READREG";
    case kAckReadReg:
        return "READREG_ACK";
    case kCmdWriteReg:
        return "WRITEREG";
    case kAckWriteReg:
        return "WRITEREG_ACK";
    case kCmdReadMem:
        return "READMEM";
    case kAckReadMem:
        return "READMEM_ACK";
    default:
        return "command?";
    }
}

// Shows at most 16 big-endian words (64 bytes) and drops a trailing partial word. For n = 70 it
// prints 16 words and " ..."; for n = 6 it prints one word and the last 2 bytes are not shown.
std::string hex_words(const uint8_t *p, size_t n) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i + 4 <= n && i < 64; i += 4) {
        std::snprintf(buf, sizeof buf, " %08x", get_be32(p + i));
        s += buf;
    }
    if (n > 64)
        s += " ...";
    return s;
}

} // namespace

std::string describe_gvcp_command(const uint8_t *data, size_t size) {
    auto c = decode_gvcp_command(data, size);
    // A datagram shorter than the header is reported by its size only, without any field.
    if (!c)
        return "GVCP runt (" + std::to_string(size) + " bytes)";
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "%s(0x%04x) key=0x%02x flags=0x%02x len=%u id=%u:", command_name(c->command),
                  c->command, c->key, c->flags, c->length, c->request_id);
    // snprintf truncates the header text to 127 characters before the payload words are appended.
    return buf + hex_words(c->payload, c->payload_size);
}

std::string describe_gvcp_ack(const uint8_t *data, size_t size) {
    if (size < kGvcpHeaderSize)
        return "GVCP ack runt (" + std::to_string(size) + " bytes)";
    char buf[128];
    uint16_t status = get_be16(data);
    std::snprintf(buf, sizeof buf,
                  "%s(0x%04x) status=%s(0x%04x) len=%u id=%u:", command_name(get_be16(data + 2)),
                  get_be16(data + 2), status_name(status), status, get_be16(data + 4),
                  get_be16(data + 6));
    // The acknowledge is decoded here directly, because decode_gvcp_command would read the status
    // as key and flags.
    return buf + hex_words(data + kGvcpHeaderSize, size - kGvcpHeaderSize);
}

std::string describe_gvsp_packet(const uint8_t *data, size_t size) {
    if (size < kGvspHeaderSize)
        return "GVSP runt (" + std::to_string(size) + " bytes)";
    static const char *const kFormats[] = {"?", "leader", "trailer", "payload"};
    // encode_gvsp_header puts the format in the top byte of the 32-bit word at offset 4, so byte 4
    // holds it; only the low nibble is used, and values 0 and 4 to 15 print as "?".
    uint8_t format = data[4] & 0x0F;
    char buf[128];
    std::snprintf(buf, sizeof buf, "GVSP %s status=0x%04x block=%u packet=%u bytes=%zu",
                  format <= 3 ? kFormats[format] : "?", get_be16(data), get_be16(data + 2),
                  get_be32(data + 4) & kGvspPacketIdMask, size);
    return buf;
}

void encode_gvsp_header(uint8_t *out, uint16_t status, uint16_t block_id, uint8_t format,
                        uint32_t packet_id) {
    put_be16(out, status);
    put_be16(out + 2, block_id);
    // The packet id is masked before the OR so a large id cannot overwrite the format byte.
    put_be32(out + 4, (uint32_t(format) << 24) | (packet_id & kGvspPacketIdMask));
}

void encode_gvsp_leader(std::vector<uint8_t> &out, uint16_t block_id, uint64_t timestamp,
                        const ImageGeometry &g) {
    // assign both sizes and zeroes the buffer, so every field not written below, including the
    // reserved and padding words, is 0.
    out.assign(kGvspHeaderSize + kGvspLeaderDataSize, 0);
    encode_gvsp_header(out.data(), kStatusSuccess, block_id, kGvspFormatLeader, 0);
    uint8_t *d = out.data() + kGvspHeaderSize;
    put_be16(d + 0, 0); // reserved
    put_be16(d + 2, kGvspPayloadTypeImage);
    // The 64-bit timestamp goes high word first: 0x0000000100000002 is written as 0x00000001, then
    // 0x00000002.
    put_be32(d + 4, uint32_t(timestamp >> 32));
    put_be32(d + 8, uint32_t(timestamp));
    put_be32(d + 12, g.pixel_format);
    put_be32(d + 16, g.width);
    put_be32(d + 20, g.height);
    put_be32(d + 24, g.offset_x);
    put_be32(d + 28, g.offset_y);
    put_be16(d + 32, 0); // padding x
    put_be16(d + 34, 0); // padding y
}

void encode_gvsp_trailer(std::vector<uint8_t> &out, uint16_t block_id, uint32_t packet_id,
                         uint32_t height) {
    out.assign(kGvspHeaderSize + kGvspTrailerDataSize, 0);
    encode_gvsp_header(out.data(), kStatusSuccess, block_id, kGvspFormatTrailer, packet_id);
    uint8_t *d = out.data() + kGvspHeaderSize;
    put_be16(d + 0, 0);
    put_be16(d + 2, kGvspPayloadTypeImage);
    // The trailer carries the image height after the reserved word and the payload type.
    put_be32(d + 4, height);
}

void encode_gvsp_payload(std::vector<uint8_t> &out, uint16_t block_id, uint32_t packet_id,
                         const uint8_t *data, size_t size) {
    // resize instead of assign: old contents are not zeroed, but the header and the copied data
    // cover every byte of the new size.
    out.resize(kGvspHeaderSize + size);
    encode_gvsp_header(out.data(), kStatusSuccess, block_id, kGvspFormatPayload, packet_id);
    // Skips the copy for an empty payload, when data may be null.
    if (size)
        std::copy(data, data + size, out.data() + kGvspHeaderSize);
}

} // namespace keltsim::gige
