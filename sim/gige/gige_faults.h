// Fault injection rules of the virtual GigE camera: what goes wrong on the control
// channel (acknowledges) and on the stream channel (GVSP packets).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keltsim::gige {

// A rule fires on the matching commands after skipping `skip` of them, `times` times
// (-1: for ever).
struct FaultCount {
    uint32_t skip = 0;
    int times = 1;
};

struct GvcpFault {
    enum class Kind {
        DropCommand,     // the command is lost: not executed, no acknowledge
        DropAck,         // executed, its acknowledge is lost
        DelayAck,        // executed, acknowledged after `delay`
        WrongAckId,      // acknowledge carries id + `value`
        WrongAckCommand, // acknowledge carries command `value`
        Status,          // not executed, acknowledged with status `value`
        TruncateAck,     // acknowledge cut to `value` bytes
        StaleAckFirst,   // an acknowledge with id - 1 goes out just before the real one
        DuplicateAck,    // the acknowledge goes out twice
    };
    Kind kind = Kind::DropAck;
    uint16_t command = 0;            // 0: every command
    std::optional<uint32_t> address; // first register/memory address; none: any
    FaultCount count;
    uint16_t value = 0;
    std::chrono::milliseconds delay{0};
};

// Trailer's packet id depends on the image size; this stands for it in a rule.
inline constexpr uint32_t kTrailerPacket = 0xFFFFFFFF;

struct StreamFault {
    enum class Kind {
        Drop,      // the packet is not sent
        Duplicate, // the packet is sent twice
        Delay,     // the packet is sent after `delay_packets` later packets (reordering)
        BadStatus, // the packet carries status `status`
    };
    Kind kind = Kind::Drop;
    uint16_t block_id = 0;  // 0: every block
    uint32_t packet_id = 0; // 0 is the leader; kTrailerPacket the trailer
    FaultCount count;
    uint32_t delay_packets = 1;
    uint16_t status = 0x8FFF;
    bool on_resend = false; // also (only then) applies to resent packets
};

// Tracks one rule's remaining firings; returns true when the rule fires for this match.
class FaultCounter {
public:
    explicit FaultCounter(FaultCount count) : count_(count) {}
    bool fire() {
        if (seen_++ < count_.skip)
            return false;
        if (count_.times < 0)
            return true;
        if (fired_ >= count_.times)
            return false;
        ++fired_;
        return true;
    }

private:
    FaultCount count_;
    uint32_t seen_ = 0;
    int fired_ = 0;
};

std::string to_string(GvcpFault::Kind kind);
std::string to_string(StreamFault::Kind kind);

} // namespace keltsim::gige
