// Register behaviour of the I/O schedulers.
#include "io_scheduler_model.h"

#include <algorithm>

#include "fpga.h"
#include "machine_state.h"

namespace keltsim::io_scheduler {

namespace {

// Used as the mask of every handler in kHandlers, so each handler is tied to one of the five block
// addresses below.
constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint32_t kControl = 0xB0000000;
constexpr uint32_t kEntry = 0xB1000000;
constexpr uint32_t kDelay = 0xB2000000;
constexpr uint32_t kOnTime = 0xB3000000;
constexpr uint32_t kStatus = 0xB4000000;

// Every value written and every status read select carries the scheduler index u in its top four
// bits; the low 28 bits are the payload.
constexpr unsigned kUnitShift = 28;
constexpr uint32_t kFieldBits = 0x0FFFFFFF;
constexpr uint32_t kCompareBits = 0xFFFFFF;

// Status read selects (below the unit bits).
constexpr uint32_t kSelectCapability = 1;
constexpr uint32_t kSelectFill = 0x40;
constexpr uint32_t kSchedulerCountBits = 0xF00; // of the plain register (status, select 1)
// The default capability as the status word lays it out: two outputs (bits 12-15), 16 entries
// (bits 16-23) and log2 of the capacity, 4 (bits 24-27).
constexpr uint32_t kDefaultCapability = (2u << 12) | (16u << 16) | (4u << 24);
constexpr uint32_t kCapabilityBits = 0x0FFFF000;

// Control word.
constexpr uint32_t kStopped = 1u << 0;
constexpr uint32_t kFreeze = 1u << 3;
constexpr uint32_t kRequeue = 1u << 27;
// A field that was never written reads 0, whose stopped bit is clear; this bit is what makes such
// a scheduler count as stopped rather than running.
constexpr uint32_t kWritten = 1u << 31; // kept with the control word: never written = stopped
constexpr unsigned kCompareSourceShift = 1;
constexpr unsigned kEdgeShift = 12;
constexpr uint32_t kEdgeBits = 0x7;
constexpr uint32_t kEncoderEdgeModeBase = 2; // 0/1: encoder mode with its direction

constexpr uint32_t kOnTimeEnable = 0x1000000;
constexpr uint32_t kTimeBits = 0xFFFFF;

// The scheduler's own state, kept under the control register at selects no request uses.
constexpr uint32_t kPrivate = 0x5A000000;
// Each scheduler owns 0x1000 selects; entries take 0x100-0x1FF (up to kMaxStoredEntries) and the
// 32 pulse records of five words take 0x800-0x89F, so no two fields overlap.
constexpr uint32_t kUnitStride = 0x1000;
enum Field : uint32_t {
    kFControl,
    kFDelay,
    kFOnTime,
    kFTrigger,
    kFEncoder,
    kFTimer,
    kFEncoderCopy,
    kFTimerCopy,
    kFHead,
    kFFill,
    kFCapability,
    kFPulseCount,
    kFEntries = 0x100, // + i
    kFPulses = 0x800,  // + 5 k
};

// All scheduler state lives in the register file of the control register; for example the head of
// unit 2 is select 0x5A000000 + 0x2000 + 8 = 0x5A002008.
uint32_t get(const MachineState *s, int board, unsigned u, uint32_t field) {
    return register_value(s, board, kControl, kPrivate + u * kUnitStride + field);
}
void put(MachineState *s, int board, unsigned u, uint32_t field, uint32_t value) {
    store_register(s, board, kControl, kPrivate + u * kUnitStride + field, value);
}

uint32_t capability(const MachineState *s, int board, unsigned u) {
    const uint32_t bits = get(s, board, u, kFCapability);
    return bits != 0 ? bits : kDefaultCapability;
}

// A count of 0 means 16 entries; otherwise a nonzero log2 wins over the count. The default gives 1
// << 4 = 16; log2 9 would give 512, which is cut to 256.
unsigned capacity(const MachineState *s, int board, unsigned u) {
    const uint32_t word = capability(s, board, u);
    const uint32_t count = (word >> 16) & 0xFF;
    const uint32_t log2 = (word >> 24) & 0xF;
    const unsigned reported = count == 0 ? 16 : log2 != 0 ? 1u << log2 : count;
    return std::min(reported, kMaxStoredEntries);
}

// Control, delay, on-time, capability and the pulse history survive; old entries stay in place but
// a fill of 0 hides them.
void clear_run(MachineState *s, int board, unsigned u) {
    for (uint32_t f : {kFTrigger, kFEncoder, kFTimer, kFEncoderCopy, kFTimerCopy, kFHead, kFFill})
        put(s, board, u, f, 0);
}

uint32_t counter_field(Counter c) {
    return c == Counter::Trigger ? kFTrigger : c == Counter::Encoder ? kFEncoder : kFTimer;
}

// The history is a ring of kPulseHistory records; n counts every pulse since start, so pulse 33 (n
// = 33) lands in record 1 at 0x805. On-time is recorded as 0 (hold) unless its enable bit was
// written.
void record_pulse(MachineState *s, int board, unsigned u, uint32_t entry) {
    const uint32_t n = get(s, board, u, kFPulseCount);
    const uint32_t at = kFPulses + 5 * (n % kPulseHistory);
    const uint32_t on_time = get(s, board, u, kFOnTime);
    put(s, board, u, at, entry & kCompareBits);
    put(s, board, u, at + 1, (entry >> 24) & 0xF);
    put(s, board, u, at + 2, get(s, board, u, kFTimer));
    put(s, board, u, at + 3, get(s, board, u, kFDelay) & kTimeBits);
    put(s, board, u, at + 4, (on_time & kOnTimeEnable) ? on_time & kTimeBits : 0);
    put(s, board, u, kFPulseCount, n + 1);
    put(s, board, u, kFEncoderCopy, get(s, board, u, kFEncoder));
    put(s, board, u, kFTimerCopy, get(s, board, u, kFTimer));
}

// Fires every head entry whose compare value the counter stands on.
void fire_due(MachineState *s, int board, unsigned u, uint32_t position) {
    // Bounds the number of entries fired at one position by the capacity.
    const unsigned cap = capacity(s, board, u);
    const bool requeue = get(s, board, u, kFControl) & kRequeue;
    for (unsigned guard = 0; guard < cap; ++guard) {
        const uint32_t fill = get(s, board, u, kFFill);
        if (fill == 0)
            return;
        const uint32_t head = get(s, board, u, kFHead);
        const uint32_t entry = get(s, board, u, kFEntries + head);
        if ((entry & kCompareBits) != (position & kCompareBits))
            return;
        record_pulse(s, board, u, entry);
        // Example with capacity 16, head 15 and fill 3 (entries at 15, 0 and 1): the head moves to
        // 0 and with requeue the fired entry is copied to (15 + 3) % 16 = 2, keeping the fill at
        // 3.
        put(s, board, u, kFHead, (head + 1) % cap);
        if (requeue)
            put(s, board, u, kFEntries + (head + fill) % cap, entry);
        else
            put(s, board, u, kFFill, fill - 1);
        if (requeue)
            return; // the same entry stands at the tail: once per position
    }
}

unsigned unit_of(uint32_t word) { return word >> kUnitShift; }

// Returns true, so the raw control word is not kept as the register's plain value; the unit's copy
// with kWritten is the only record.
bool control_write(Access &a) {
    const unsigned u = unit_of(a.value);
    const uint32_t word = a.value & kFieldBits;
    const bool was_running = running(a.state, a.board, u);
    // A configuration written while running keeps the run; stopping and starting begin afresh.
    if (!was_running || (word & kStopped))
        clear_run(a.state, a.board, u);
    // Only a start clears the pulse history, so the pulses of the last run stay readable after a
    // stop.
    if (!was_running && !(word & kStopped))
        put(a.state, a.board, u, kFPulseCount, 0);
    put(a.state, a.board, u, kFControl, word | kWritten);
    return true;
}

// Entries written while the scheduler is stopped are ignored. The stored entry keeps both the
// compare value and the output bits.
bool entry_write(Access &a) {
    const unsigned u = unit_of(a.value);
    if (!running(a.state, a.board, u))
        return true;
    const unsigned cap = capacity(a.state, a.board, u);
    const uint32_t fill = get(a.state, a.board, u, kFFill);
    if (fill >= cap)
        return true; // a full FIFO drops the entry
    const uint32_t head = get(a.state, a.board, u, kFHead);
    put(a.state, a.board, u, kFEntries + (head + fill) % cap, a.value & kFieldBits);
    put(a.state, a.board, u, kFFill, fill + 1);
    return true;
}

bool delay_write(Access &a) {
    put(a.state, a.board, unit_of(a.value), kFDelay, a.value & kFieldBits);
    return true;
}

bool on_time_write(Access &a) {
    put(a.state, a.board, unit_of(a.value), kFOnTime, a.value & kFieldBits);
    return true;
}

// The unit comes from the select's top bits, the request from the rest. For select 1 with fill 3,
// two schedulers in the plain word and the default capability, the answer is 3 | 0x200 |
// 0x04102000 = 0x04102203.
ReadAnswer status_read(Access &a, uint32_t *value) {
    const unsigned u = unit_of(a.select);
    const uint32_t select = a.select & kFieldBits;
    const uint32_t fill = get(a.state, a.board, u, kFFill);
    switch (select) {
    case kSelectCapability:
        *value = (fill & 0xFF) |
                 (register_value(a.state, a.board, kStatus, 1) & kSchedulerCountBits) |
                 capability(a.state, a.board, u);
        return ReadAnswer::Value;
    case kSelectFill:
        *value = fill;
        return ReadAnswer::Value;
    // Selects 2, 4, 8, 16 and 32 give the trigger, encoder and timer counters and the encoder and
    // timer positions copied at the last pulse.
    case 1u << 1:
        *value = get(a.state, a.board, u, kFTrigger);
        return ReadAnswer::Value;
    case 1u << 2:
        *value = get(a.state, a.board, u, kFEncoder);
        return ReadAnswer::Value;
    case 1u << 3:
        *value = get(a.state, a.board, u, kFTimer);
        return ReadAnswer::Value;
    case 1u << 4:
        *value = get(a.state, a.board, u, kFEncoderCopy);
        return ReadAnswer::Value;
    case 1u << 5:
        *value = get(a.state, a.board, u, kFTimerCopy);
        return ReadAnswer::Value;
    // Any other select reads what the register file holds there.
    default:
        *value = register_value(a.state, a.board, a.address, a.select);
        return ReadAnswer::Value;
    }
}

} // namespace

const RegisterHandler kHandlers[5] = {
    {kControl, kExact, control_write, nullptr}, {kEntry, kExact, entry_write, nullptr},
    {kDelay, kExact, delay_write, nullptr},     {kOnTime, kExact, on_time_write, nullptr},
    {kStatus, kExact, nullptr, status_read},
};

bool running(const MachineState *state, int board, unsigned u) {
    const uint32_t control = get(state, board, u, kFControl);
    return (control & kWritten) && !(control & kStopped);
}

// For trigger and timer counters a negative step count still counts up; only the encoder honours
// the sign, and only in encoder mode (edge field 0 or 1, where 1 reverses it).
void advance(MachineState *state, int board, unsigned u, Counter counter, int64_t steps) {
    const uint32_t control = get(state, board, u, kFControl);
    if (!running(state, board, u) || (control & kFreeze))
        return;
    int64_t direction = steps < 0 ? -1 : 1;
    uint64_t count = static_cast<uint64_t>(steps < 0 ? -steps : steps);
    if (counter == Counter::Encoder) {
        const uint32_t edge = (control >> kEdgeShift) & kEdgeBits;
        if (edge < kEncoderEdgeModeBase)
            direction *= edge == 1 ? -1 : 1; // the encoder mode counts by the direction
        else
            direction = 1; // edge modes count edges
    } else {
        direction = 1;
    }
    const uint32_t field = counter_field(counter);
    // The compare source (bits 1-2) is matched against the Counter order; a control word of 0x4
    // selects the timer.
    const bool compared = ((control >> kCompareSourceShift) & 3) == static_cast<uint32_t>(counter);
    // One step at a time, so each position passed can fire; counters wrap modulo 2^32.
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t position = get(state, board, u, field) + static_cast<uint32_t>(direction);
        put(state, board, u, field, position);
        if (compared)
            fire_due(state, board, u, position);
    }
}

// Bits outside 12-27 are dropped; storing 0 makes capability() fall back to the default.
void set_capability(MachineState *state, int board, unsigned u, uint32_t bits) {
    put(state, board, u, kFCapability, bits & kCapabilityBits);
}

std::vector<Pulse> pulses(const MachineState *state, int board, unsigned u) {
    const uint32_t n = get(state, board, u, kFPulseCount);
    std::vector<Pulse> out;
    // Oldest first: with 40 pulses, k runs from 8 to 39, reading records 8-31 and then 0-7.
    for (uint32_t k = n > kPulseHistory ? n - kPulseHistory : 0; k < n; ++k) {
        const uint32_t at = kFPulses + 5 * (k % kPulseHistory);
        out.push_back({get(state, board, u, at), get(state, board, u, at + 1),
                       get(state, board, u, at + 2), get(state, board, u, at + 3),
                       get(state, board, u, at + 4)});
    }
    return out;
}

unsigned fill_level(const MachineState *state, int board, unsigned u) {
    return get(state, board, u, kFFill);
}

// Only the last pulse matters. With timer_us 1000, delay 50 and on-time 100, the outputs are high
// from timer 1050 to 1149; an on-time of 0 keeps them high.
uint32_t output_levels(const MachineState *state, int board, unsigned u) {
    const std::vector<Pulse> all = pulses(state, board, u);
    if (all.empty())
        return 0;
    const Pulse &last = all.back(); // a later pulse ends the one before
    const uint32_t now = get(state, board, u, kFTimer);
    const uint32_t since = now - last.timer_us;
    if (since < last.delay_us)
        return 0;
    if (last.on_time_us != 0 && since >= last.delay_us + last.on_time_us)
        return 0;
    return last.outputs;
}

} // namespace keltsim::io_scheduler
