// GVCP codec: GigE Vision control commands and acknowledges, bytes to structs and back.
#include "gige/gvcp_codec.h"

#include <cstdio>

namespace ZEM::Gvcp {

namespace {

// Indexed by the low 4 bits of a status, so any 16-bit status maps to one of these 16 names:
// 0x8003 gives index 3, and 0x8FFF gives index 15.
constexpr const char *kStatusNames[16] = {
    "GEV_STATUS_SUCCESS",
    "GEV_STATUS_NOT_IMPLEMENTED",
    "GEV_STATUS_INVALID_PARAMETER",
    "GEV_STATUS_INVALID_ADDRESS",
    "GEV_STATUS_WRITE_PROTECT",
    "GEV_STATUS_BAD_ALIGNMENT",
    "GEV_STATUS_ACCESS_DENIED",
    "GEV_STATUS_BUSY",
    "GEV_STATUS_LOCAL_PROBLEM",
    "GEV_STATUS_MSG_MISMATCH",
    "GEV_STATUS_INVALID_PROTOCOL",
    "GEV_STATUS_NO_MSG",
    "GEV_STATUS_PACKET_UNAVAILABLE",
    "GEV_STATUS_DATA_OVERRUN",
    "GEV_STATUS_INVALID_HEADER",
    "GEV_STATUS_ERROR",
};

// Every PACKETRESEND carries this one request id. Its flags ask for no acknowledge, so no answer
// is ever matched against the id.
constexpr uint16_t kResendRequestId = 1;

} // namespace

// The 8-byte header is the key, the flags, the command, the payload length and the request id. The
// length counts payload bytes only, so a READREG with its 4-byte address encodes to 12 bytes with
// a length field of 4.
std::vector<uint8_t> EncodeCommand(Command command, uint8_t flags, uint16_t requestId,
                                   const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(kKey);
    out.push_back(flags);
    PutBe16(out, uint16_t(command));
    // The 16-bit field holds the payload size because callers keep payloads within kMaxPayload.
    PutBe16(out, uint16_t(payload.size()));
    PutBe16(out, requestId);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> ReadRegPayload(uint32_t address) {
    std::vector<uint8_t> out;
    PutBe32(out, address);
    return out;
}

std::vector<uint8_t> WriteRegPayload(uint32_t address, uint32_t value) {
    std::vector<uint8_t> out;
    PutBe32(out, address);
    PutBe32(out, value);
    return out;
}

std::vector<uint8_t> ReadMemPayload(uint32_t address, uint16_t byteCount) {
    std::vector<uint8_t> out;
    PutBe32(out, address);
    // Two zero bytes come between the address and the count.
    PutBe16(out, 0);
    // The count is rounded up to whole 32-bit words: 5 becomes 8, and 8 stays 8.
    PutBe16(out, uint16_t((uint32_t(byteCount) + 3) & ~3u));
    return out;
}

std::vector<uint8_t> EncodePacketResend(const PacketResendRequest &request) {
    std::vector<uint8_t> payload;
    PutBe16(payload, request.channel);
    PutBe16(payload, request.blockId);
    PutBe32(payload, request.firstPacket);
    PutBe32(payload, request.lastPacket);
    // Flags 0x00 leave kFlagAckRequired clear, so the camera sends nothing back.
    return EncodeCommand(Command::PacketResend, 0x00, kResendRequestId, payload);
}

std::optional<AckHeader> ParseAckHeader(const uint8_t *data, std::size_t size) {
    if (data == nullptr || size < kHeaderSize)
        return std::nullopt;
    AckHeader header;
    // An acknowledge's first two bytes hold the status, where a command holds the key and flags.
    // The length field is copied as written and is not checked against size.
    header.status = GetBe16(data);
    header.ackCommand = GetBe16(data + 2);
    header.length = GetBe16(data + 4);
    header.ackId = GetBe16(data + 6);
    return header;
}

std::optional<uint32_t> ReadRegAckValue(const uint8_t *data, std::size_t size) {
    if (data == nullptr || size < kHeaderSize + 4)
        return std::nullopt;
    return GetBe32(data + kHeaderSize);
}

// Every status gets some name here; HasStatusName tells whether that name really describes it.
const char *StatusName(uint16_t status) { return kStatusNames[status & 0x0F]; }

bool HasStatusName(uint16_t status) {
    return (status >= 0x8001 && status <= 0x800E) || status == 0x8FFF;
}

std::string ToString(const AckHeader &header) {
    char text[96];
    std::snprintf(text, sizeof text, "ack{status=0x%04x command=0x%04x length=%u id=%u}",
                  header.status, header.ackCommand, header.length, header.ackId);
    return text;
}

std::string DescribeCommand(const uint8_t *data, std::size_t size) {
    if (data == nullptr || size < kHeaderSize)
        return "command{short: " + std::to_string(size) + " bytes}";
    char text[128];
    std::snprintf(text, sizeof text,
                  "command{key=0x%02x flags=0x%02x command=0x%04x length=%u id=%u}", data[0],
                  data[1], GetBe16(data + 2), GetBe16(data + 4), GetBe16(data + 6));
    std::string out = text;
    // Only whole 32-bit words are printed, so a 14-byte datagram shows one word, from bytes 8 to
    // 11.
    for (std::size_t i = kHeaderSize; i + 4 <= size; i += 4) {
        std::snprintf(text, sizeof text, " %08x", GetBe32(data + i));
        out += text;
    }
    return out;
}

} // namespace ZEM::Gvcp
