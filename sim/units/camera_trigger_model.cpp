// The camera-trigger output stages of the virtual controller: decoding of the trigger words.
#include "units/camera_trigger_model.h"

#include "fpga.h"

namespace keltsim::camera_trigger {

namespace {

void count(Access &access, uint32_t key) {
    const uint32_t n = register_value(access.state, access.board, access.address, key);
    store_register(access.state, access.board, access.address, key, n + 1);
}

// Applies a word to a register serving `channels` channels. Returns false so that the raw word
// is also kept at (register, select).
bool apply(Access &access, unsigned channels) {
    const uint32_t word = access.value;
    const uint32_t enable_mask = (1u << (2 * channels)) - 1;
    const uint32_t layout = enable_mask | kStateMask;
    bool decodable = access.select == 1 && (word & ~layout) == 0;
    for (unsigned i = 0; i < channels && decodable; ++i) {
        const uint32_t pair = (word >> (2 * i)) & 3;
        decodable = pair == 0 || pair == 3;
    }
    if (!decodable) {
        count(access, kUndecodedKey);
        return false;
    }
    const bool high_low = (word & kHighSideForLow) != 0, high_high = (word & kHighSideForHigh) != 0;
    const bool low_low = (word & kLowSideForLow) != 0, low_high = (word & kLowSideForHigh) != 0;
    const bool short_circuit = (high_low && low_low) || (high_high && low_high);
    for (unsigned i = 0; i < channels; ++i) {
        if (((word >> (2 * i)) & 3) != 3)
            continue;
        store_register(access.state, access.board, access.address, channel_key(i),
                       word & kStateMask);
        if (short_circuit)
            count(access, kShootThroughKey);
    }
    return false;
}

} // namespace

bool kelt_write(Access &access) { return apply(access, 2); }
bool module_write(Access &access) { return apply(access, 1); }

} // namespace keltsim::camera_trigger
