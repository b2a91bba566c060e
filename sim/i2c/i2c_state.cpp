// Creation, mapping and locking of a virtual machine's shared I2C state file.
#include "i2c_state.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "machine_state.h"

namespace keltsim::i2c {

// The lambda passed to MapStateFile fills in a new file, and it writes magic last. A file whose
// setup stopped before that point then fails the check after mapping.
I2cMapping I2cMapping::attach(const std::string &dir) {
    const std::string path = dir + "/i2c.state";
    I2cMapping mapping;
    mapping.mapping_ = MapStateFile<I2cState>(path, "keltsim i2c", [](I2cState *s) {
        s->layout = kI2cLayout;
        s->size = sizeof(I2cState);
        init_mutex(&s->mutex);
        clear_i2c_state(s);
        s->magic = kI2cMagic;
    });
    const I2cState *s = mapping.state();
    // A file with another magic or another layout number is refused, not reinterpreted. Because
    // the layout number is compared, a file left by an older I2cState layout throws here.
    if (s->magic != kI2cMagic || s->layout != kI2cLayout)
        throw std::runtime_error("keltsim i2c: " + path + " is not an I2C state file");
    return mapping;
}

I2cState *process_i2c_state() {
    // Mapped on the first register request that reaches an I2C master.
    return ProcessMapping<I2cMapping>(process_dir);
}

// Bus records become idle with slave -1, which means no addressed slave. Slaves become kind None,
// so each slot is free for new_slave. LED records become absent.
void clear_i2c_state(I2cState *state) {
    for (auto &board : state->buses) {
        for (BusRecord &bus : board)
            bus = BusRecord{Phase::Idle, 0, -1, 0, 0, 0, 0};
    }
    for (SlaveRecord &slave : state->slaves) {
        slave = SlaveRecord{};
        // A value-initialised mcu would be 0, which is a valid index into mcus, so -1 marks "no
        // microcontroller".
        slave.mcu = -1;
    }
    for (FaultRecord &fault : state->faults)
        fault = FaultRecord{};
    // Only used is cleared. ram, flash, logs and fault fields keep their old contents here.
    for (McuRecord &mcu : state->mcus)
        mcu.used = 0;
    for (auto &board : state->leds) {
        for (LedRecord &led : board)
            led = LedRecord{};
    }
}

} // namespace keltsim::i2c
