// GVCP codec: GigE Vision control commands and acknowledges, bytes to structs and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZEM::Gvcp {

// Pure functions; reentrant. Every field travels big-endian; the functions here
// take and give host-order values.

constexpr uint16_t kPort = 3956;
constexpr uint8_t kKey = 0x42;
constexpr uint8_t kFlagAckRequired = 0x01;
constexpr std::size_t kHeaderSize = 8;
// Largest command payload the camera accepts in one datagram.
constexpr std::size_t kMaxPayload = 540;
// Largest acknowledge the client takes in: header plus the largest payload.
constexpr std::size_t kMaxAckSize = kHeaderSize + kMaxPayload;
// Largest READMEM chunk the client asks for.
constexpr uint32_t kMaxReadMemChunk = 496;

enum class Command : uint16_t {
    PacketResend = 0x0040,
    ReadReg = 0x0080,
    WriteReg = 0x0082,
    ReadMem = 0x0084,
};

// The acknowledge command that answers `command`.
constexpr uint16_t AckCommandOf(Command command) { return uint16_t(uint16_t(command) + 1); }

constexpr uint16_t kStatusSuccess = 0x0000;

// Bootstrap registers of the GigE Vision standard that the library uses.
namespace Bootstrap {
constexpr uint32_t kManufacturerName = 0x0048; // 32 bytes
constexpr uint32_t kModelName = 0x0068;        // 32 bytes
constexpr uint32_t kManufacturerInfo = 0x00A8; // 48 bytes
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938; // ms
constexpr uint32_t kControlChannelPrivilege = 0x0A00;
// Stream channel k's registers lie kStreamChannelStride * k above channel 0's.
constexpr uint32_t kStreamChannelStride = 0x40;
constexpr uint32_t kStreamChannelPort = 0x0D00;
constexpr uint32_t kStreamChannelPacketSize = 0x0D04;
constexpr uint32_t kStreamChannelPacketDelay = 0x0D08;
constexpr uint32_t kStreamChannelDestination = 0x0D18;
} // namespace Bootstrap

// Control channel privilege values.
constexpr uint32_t kPrivilegeNone = 0;
constexpr uint32_t kPrivilegeExclusive = 1;
// GVCP capability bit 29 in the standard's numbering (bit 2 from the least
// significant end): the camera answers PACKETRESEND.
constexpr uint32_t kCapabilityPacketResend = 1u << 2;
// Last packet id of a PACKETRESEND meaning "to the end of the block".
constexpr uint32_t kToEndOfBlock = 0x00FFFFFF;

// A command as it goes on the wire: header with the given request id, then payload.
// The payload must be a multiple of 4 bytes and at most kMaxPayload (checked by the caller).
std::vector<uint8_t> EncodeCommand(Command command, uint8_t flags, uint16_t requestId,
                                   const std::vector<uint8_t> &payload);

std::vector<uint8_t> ReadRegPayload(uint32_t address);
std::vector<uint8_t> WriteRegPayload(uint32_t address, uint32_t value);
// byteCount is rounded up to a multiple of 4.
std::vector<uint8_t> ReadMemPayload(uint32_t address, uint16_t byteCount);

// A whole PACKETRESEND command (no acknowledge, request id 1) for packets
// firstPacket..lastPacket of block blockId on stream channel `channel`.
struct PacketResendRequest {
    uint16_t channel = 0;
    uint16_t blockId = 0;
    uint32_t firstPacket = 0;
    uint32_t lastPacket = 0;
};
std::vector<uint8_t> EncodePacketResend(const PacketResendRequest &request);

// The header of an acknowledge and where its payload lies in the datagram.
struct AckHeader {
    uint16_t status = 0;
    uint16_t ackCommand = 0;
    uint16_t length = 0; // as the camera wrote it
    uint16_t ackId = 0;
};

// Parses the 8-byte header; nullopt when the datagram is shorter.
std::optional<AckHeader> ParseAckHeader(const uint8_t *data, std::size_t size);

// The value of a READREG acknowledge (bytes 8..11), nullopt when too short.
std::optional<uint32_t> ReadRegAckValue(const uint8_t *data, std::size_t size);

// Name of a status by its low 4 bits ("GEV_STATUS_SUCCESS" ... "GEV_STATUS_ERROR").
const char *StatusName(uint16_t status);
// True for the error statuses the name table describes: 0x8001..0x800E and 0x8FFF.
bool HasStatusName(uint16_t status);

// Readable forms for test failure messages.
std::string ToString(const AckHeader &header);
std::string DescribeCommand(const uint8_t *data, std::size_t size);

// Big-endian helpers, length-checked by the callers.
inline uint16_t GetBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBe32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutBe16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void PutBe32(std::vector<uint8_t> &out, uint32_t v) {
    PutBe16(out, uint16_t(v >> 16));
    PutBe16(out, uint16_t(v));
}

} // namespace ZEM::Gvcp
