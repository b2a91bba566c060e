// Tests of the GVCP codec without sockets: the commands the library sends, read back by the
// virtual camera's own decoder, and acknowledges built by the virtual camera's encoder.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/gige_codec.h"
#include "gige/gige_protocol.h"
#include "gige/gvcp_codec.h"

namespace {

namespace Gvcp = ZEM::Gvcp;
namespace sim = keltsim::gige;

// Splits the decoded payload into big-endian words; a trailing 1-3 bytes would be left out, which
// is why the test also checks that the size is a multiple of four.
std::vector<uint32_t> PayloadWords(const sim::GvcpCommand &command) {
    std::vector<uint32_t> words;
    for (std::size_t i = 0; i + 4 <= command.payload_size; i += 4)
        words.push_back(sim::get_be32(command.payload + i));
    return words;
}

// One encoded command together with what the camera's decoder must read back from it.
struct CommandCase {
    const char *name;
    std::vector<uint8_t> bytes;
    uint16_t command;
    uint8_t flags;
    uint16_t requestId;
    std::vector<uint32_t> words; // the payload, big-endian words
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class GvcpCommandEncoding : public ::testing::TestWithParam<CommandCase> {};

TEST_P(GvcpCommandEncoding, DecodesOnTheCameraSide) {
    const CommandCase &c = GetParam();
    // Decodes with the virtual camera's parser, not the library's, so both sides of the protocol
    // must agree on the layout.
    const auto command = sim::decode_gvcp_command(c.bytes.data(), c.bytes.size());
    // ASSERT rather than EXPECT, because the lines after it dereference the optional.
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->key, sim::kGvcpKey);
    EXPECT_EQ(command->flags, c.flags);
    EXPECT_EQ(command->command, c.command);
    EXPECT_EQ(command->request_id, c.requestId);
    // The header's length field must count exactly the payload bytes that follow it.
    EXPECT_EQ(command->length, command->payload_size) << "length field and payload differ";
    // On a mismatch, the library's own description of the bytes is printed alongside.
    EXPECT_EQ(PayloadWords(*command), c.words)
        << Gvcp::DescribeCommand(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(command->payload_size % 4, 0u);
}

// Rows: name, bytes sent; then as the camera reads them: command, flags, request id, payload.
// clang-format off
const CommandCase kCommandCases[] = {
    {"ReadReg",
     Gvcp::EncodeCommand(Gvcp::Command::ReadReg, Gvcp::kFlagAckRequired, 7,
                         Gvcp::ReadRegPayload(sim::kRegGvcpCapability)),
     sim::kCmdReadReg, sim::kGvcpFlagAckRequired, 7, {sim::kRegGvcpCapability}},
    {"WriteReg",
     Gvcp::EncodeCommand(Gvcp::Command::WriteReg, Gvcp::kFlagAckRequired, 0xFFFF,
                         Gvcp::WriteRegPayload(sim::kRegStreamChannelPort, 0xC0DEF00D)),
     sim::kCmdWriteReg, sim::kGvcpFlagAckRequired, 0xFFFF, {sim::kRegStreamChannelPort, 0xC0DEF00D}},
    // READMEM carries the address, a reserved half word and the count rounded up to 4.
    {"ReadMemWholeWords",
     Gvcp::EncodeCommand(Gvcp::Command::ReadMem, Gvcp::kFlagAckRequired, 1,
                         Gvcp::ReadMemPayload(sim::kMemModelName, 32)),
     sim::kCmdReadMem, sim::kGvcpFlagAckRequired, 1, {sim::kMemModelName, 32}},
    {"ReadMemOneByteRoundsUp",
     Gvcp::EncodeCommand(Gvcp::Command::ReadMem, Gvcp::kFlagAckRequired, 2,
                         Gvcp::ReadMemPayload(sim::kMemFirstUrl, 1)),
     sim::kCmdReadMem, sim::kGvcpFlagAckRequired, 2, {sim::kMemFirstUrl, 4}},
    {"ReadMemLargestChunkRoundsUp",
     Gvcp::EncodeCommand(Gvcp::Command::ReadMem, Gvcp::kFlagAckRequired, 3,
                         Gvcp::ReadMemPayload(sim::kMemFirstUrl, Gvcp::kMaxReadMemChunk - 3)),
     sim::kCmdReadMem, sim::kGvcpFlagAckRequired, 3, {sim::kMemFirstUrl, Gvcp::kMaxReadMemChunk}},
    {"NoAcknowledgeFlag",
     Gvcp::EncodeCommand(Gvcp::Command::ReadReg, 0x00, 9, Gvcp::ReadRegPayload(0)),
     sim::kCmdReadReg, 0x00, 9, {0}},
    // PACKETRESEND: no acknowledge, request id 1; channel and block share the first word.
    {"PacketResend",
     Gvcp::EncodePacketResend({2, 0xBEEF, 5, Gvcp::kToEndOfBlock}),
     sim::kCmdPacketResend, 0x00, 1, {0x0002BEEF, 5, sim::kResendToEndOfBlock}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Commands, GvcpCommandEncoding, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase> &info) {
                             // Test names come from the case names, for example
                             // Commands/GvcpCommandEncoding.DecodesOnTheCameraSide/ReadReg.
                             return std::string(info.param.name);
                         });

// Byte by byte: key 0x42, flags 0x01, command 0x0082, length 0x0004 for the four payload bytes,
// request id 0x1234, then the payload unchanged.
TEST(GvcpCommandBytes, HeaderIsKeyFlagsCommandLengthIdBigEndian) {
    const std::vector<uint8_t> bytes =
        Gvcp::EncodeCommand(Gvcp::Command::WriteReg, 0x01, 0x1234, {0xA1, 0xA2, 0xA3, 0xA4});
    const std::vector<uint8_t> expected = {0x42, 0x01, 0x00, 0x82, 0x00, 0x04,
                                           0x12, 0x34, 0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(bytes, expected);
}

TEST(GvcpCommandBytes, AcknowledgeCommandsMatchTheCamera) {
    // For each command, the library must expect the same acknowledge code that the virtual camera
    // sends.
    EXPECT_EQ(Gvcp::AckCommandOf(Gvcp::Command::ReadReg), sim::kAckReadReg);
    EXPECT_EQ(Gvcp::AckCommandOf(Gvcp::Command::WriteReg), sim::kAckWriteReg);
    EXPECT_EQ(Gvcp::AckCommandOf(Gvcp::Command::ReadMem), sim::kAckReadMem);
}

TEST(GvcpAcknowledge, ParsesHeaderAndReadRegValue) {
    // Built by the camera's encoder, so the library's parser is checked against an independent
    // writer.
    const std::vector<uint8_t> ack = sim::encode_gvcp_ack(sim::kStatusSuccess, sim::kAckReadReg,
                                                          0xABCD, {0x89, 0xAB, 0xCD, 0xEF});
    const auto header = Gvcp::ParseAckHeader(ack.data(), ack.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->status, sim::kStatusSuccess);
    EXPECT_EQ(header->ackCommand, sim::kAckReadReg);
    EXPECT_EQ(header->length, 4);
    EXPECT_EQ(header->ackId, 0xABCD);
    // The four payload bytes 89 AB CD EF read back as one big-endian value.
    EXPECT_EQ(Gvcp::ReadRegAckValue(ack.data(), ack.size()), 0x89ABCDEFu);
}

TEST(GvcpAcknowledge, ErrorStatusTravelsWithEmptyPayload) {
    // An error acknowledge with no payload still carries a whole header.
    const std::vector<uint8_t> ack =
        sim::encode_gvcp_ack(sim::kStatusAccessDenied, sim::kAckWriteReg, 3, {});
    const auto header = Gvcp::ParseAckHeader(ack.data(), ack.size());
    ASSERT_TRUE(header.has_value()) << sim::describe_gvcp_ack(ack.data(), ack.size());
    EXPECT_EQ(header->status, sim::kStatusAccessDenied);
    EXPECT_EQ(header->length, 0);
    // No value is read from an acknowledge whose payload is empty, even though its header parsed.
    EXPECT_FALSE(Gvcp::ReadRegAckValue(ack.data(), ack.size()).has_value());
}

// Every truncation of a READREG acknowledge: no header below 8 bytes, no value below 12.
TEST(GvcpAcknowledge, TruncatedDatagramsAreRefused) {
    // A full READREG acknowledge is a header plus one word, so every size the loop tries falls
    // short of the value.
    const std::vector<uint8_t> ack =
        sim::encode_gvcp_ack(sim::kStatusSuccess, sim::kAckReadReg, 1, {0, 0, 0, 1});
    for (std::size_t size = 0; size < ack.size(); ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The header is accepted exactly from kHeaderSize bytes upward.
        EXPECT_EQ(Gvcp::ParseAckHeader(ack.data(), size).has_value(), size >= Gvcp::kHeaderSize);
        EXPECT_FALSE(Gvcp::ReadRegAckValue(ack.data(), size).has_value());
    }
    // A null pointer is refused even with a size that would otherwise be enough.
    EXPECT_FALSE(Gvcp::ParseAckHeader(nullptr, 64).has_value());
    EXPECT_FALSE(Gvcp::ReadRegAckValue(nullptr, 64).has_value());
}

// The status names follow the low four bits; only the statuses the table describes
// count as named.
TEST(GvcpStatus, NamesAndNamedStatuses) {
    EXPECT_STREQ(Gvcp::StatusName(sim::kStatusSuccess), "GEV_STATUS_SUCCESS");
    EXPECT_STREQ(Gvcp::StatusName(sim::kStatusAccessDenied), "GEV_STATUS_ACCESS_DENIED");
    EXPECT_STREQ(Gvcp::StatusName(sim::kStatusPacketUnavailable), "GEV_STATUS_PACKET_UNAVAILABLE");
    EXPECT_STREQ(Gvcp::StatusName(sim::kStatusInvalidHeader), "GEV_STATUS_INVALID_HEADER");
    EXPECT_STREQ(Gvcp::StatusName(sim::kStatusError), "GEV_STATUS_ERROR");

    // kStatusInvalidHeader and kStatusError appear both here and above: they have a name from
    // StatusName and also count as named for HasStatusName.
    for (uint16_t status : {sim::kStatusNotImplemented, sim::kStatusBusy, sim::kStatusInvalidHeader,
                            sim::kStatusError})
        EXPECT_TRUE(Gvcp::HasStatusName(status)) << std::hex << status;
    // Each of these values must be refused; std::hex makes a failing value print in hex.
    for (uint16_t status : {uint16_t(0x0000), uint16_t(0x8000), uint16_t(0x800F), uint16_t(0x8FFE),
                            uint16_t(0x0100), uint16_t(0xC001)})
        EXPECT_FALSE(Gvcp::HasStatusName(status)) << std::hex << status;
}

TEST(GvcpDescribe, ShortAndWholeCommands) {
    // Three bytes are less than a header, so the description gives only the byte count.
    const uint8_t shortCommand[3] = {0x42, 0x01, 0x00};
    EXPECT_EQ(Gvcp::DescribeCommand(shortCommand, sizeof shortCommand), "command{short: 3 bytes}");
    const std::vector<uint8_t> bytes = Gvcp::EncodeCommand(Gvcp::Command::WriteReg, 0x01, 5,
                                                           Gvcp::WriteRegPayload(0x0D00, 0x1F40));
    // A whole command shows key and flags as two hex digits, the command as four, length and id in
    // decimal, and each payload word as eight hex digits: WriteRegPayload(0x0D00, 0x1F40) becomes
    // 00000d00 00001f40 with length=8.
    EXPECT_EQ(Gvcp::DescribeCommand(bytes.data(), bytes.size()),
              "command{key=0x42 flags=0x01 command=0x0082 length=8 id=5} 00000d00 00001f40");
}

} // namespace
