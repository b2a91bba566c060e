// Names of the fault kinds of the virtual GigE camera.
#include "gige_faults.h"

namespace keltsim::gige {

// Each fault kind maps to the lower-case, hyphenated name it is printed with; the switch lists
// every enumerator and has no default.
std::string to_string(GvcpFault::Kind kind) {
    switch (kind) {
    case GvcpFault::Kind::DropCommand:
        return "drop-command";
    case GvcpFault::Kind::DropAck:
        return "drop-ack";
    case GvcpFault::Kind::DelayAck:
        return "delay-ack";
    case GvcpFault::Kind::WrongAckId:
        return "wrong-ack-id";
    case GvcpFault::Kind::WrongAckCommand:
        return "wrong-ack-command";
    case GvcpFault::Kind::Status:
        return "status";
    case GvcpFault::Kind::TruncateAck:
        return "truncate-ack";
    case GvcpFault::Kind::StaleAckFirst:
        return "stale-ack-first";
    case GvcpFault::Kind::DuplicateAck:
        return "duplicate-ack";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it
    // prints as "?".
    return "?";
}

// The same mapping for the stream-channel fault kinds, with the same "?" fallback after the
// switch.
std::string to_string(StreamFault::Kind kind) {
    switch (kind) {
    case StreamFault::Kind::Drop:
        return "drop";
    case StreamFault::Kind::Duplicate:
        return "duplicate";
    case StreamFault::Kind::Delay:
        return "delay";
    case StreamFault::Kind::BadStatus:
        return "bad-status";
    }
    return "?";
}

} // namespace keltsim::gige
