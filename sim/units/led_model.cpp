// Register behaviour of the status LEDs.
#include "led_model.h"

#include "fpga.h"
#include "machine_state.h"

namespace keltsim::led {

namespace {

constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint32_t kLowPositions = 0x1A000000;
constexpr uint32_t kHighPositions = 0x1B000000;
constexpr uint32_t kGenerator0 = 0x1C000000;
constexpr uint32_t kGeneratorStride = 0x01000000;
// LED i is stored at position i + 2, so mode(led 0) reads position 2.
constexpr unsigned kFirstPosition = 2;
constexpr uint32_t kPlainSelect = 1;
constexpr uint32_t kEnable = 0x80;
constexpr uint32_t kModeBits = 0x7F;
// All eight positions are stored as private fields under the low register, whichever register was
// written, so mode() reads one place.
constexpr uint32_t kPrivate = 0x5A000000; // + position: the LED's mode
constexpr unsigned kStepMs = 100;

enum Mode : unsigned { kOff = 0, kOn = 1, kGen0 = 2, kGen1 = 3 };

// Byte b of the word is position first + b, where first is 0 for the low register and 4 for the
// high one. For example, 0x00008200 written to the low register stores mode 2 at position 1 and
// leaves positions 0, 2 and 3 alone.
bool position_write(Access &a) {
    const unsigned first = a.address == kLowPositions ? 0 : 4;
    for (unsigned b = 0; b < 4; ++b) {
        const uint32_t byte = (a.value >> (8 * b)) & 0xFF;
        if (byte & kEnable)
            store_register(a.state, a.board, kLowPositions, kPrivate + first + b, byte & kModeBits);
    }
    return false; // also kept as written
}

} // namespace

const RegisterHandler kHandlers[2] = {
    {kLowPositions, kExact, position_write, nullptr},
    {kHighPositions, kExact, position_write, nullptr},
};

unsigned mode(const MachineState *state, int board, unsigned led) {
    return register_value(state, board, kLowPositions, kPrivate + kFirstPosition + led);
}

Generator generator(const MachineState *state, int board, unsigned g) {
    const uint32_t word =
        register_value(state, board, kGenerator0 + g * kGeneratorStride, kPlainSelect);
    // A field f means (f + 1) * 100 ms, so byte 4 gives 500 ms. A zero pause byte means no pause,
    // not 100 ms.
    auto time = [&](unsigned shift) { return (((word >> shift) & 0xFF) + 1) * kStepMs; };
    return {(word & 0xFF) + 1, time(8), time(16), ((word >> 24) & 0xFF) ? time(24) : 0};
}

// The period is pulses * (on + off) + pause, and is never zero because on_ms is at least 100. With
// 2 pulses, 100 ms on, 200 ms off and 500 ms pause, the period is 1100. At t_ms 1250, t is 150: it
// is inside the 600 ms of pulses, but 150 % 300 is not below 100, so the LED is dark.
bool lit(const MachineState *state, int board, unsigned led, uint64_t t_ms) {
    const unsigned m = mode(state, board, led);
    if (m == kOff || m == kOn)
        return m == kOn;
    // Activity modes 4-11 and any other value report unlit.
    if (m != kGen0 && m != kGen1)
        return false;
    const Generator g = generator(state, board, m - kGen0);
    const uint64_t blink = g.on_ms + g.off_ms;
    const uint64_t period = g.pulses * blink + g.pause_ms;
    const uint64_t t = t_ms % period;
    return t < g.pulses * blink && t % blink < g.on_ms;
}

} // namespace keltsim::led
