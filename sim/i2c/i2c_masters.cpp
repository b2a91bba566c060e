// The FPGA's I2C masters: byte steps of the full master and whole transfers of the simple one.
#include "i2c_masters.h"

#include <algorithm>

#include "fpga.h"
#include "i2c_bus.h"
#include "i2c_state.h"

namespace keltsim::i2c {

namespace {

constexpr uint8_t kDacAddress = 0x60;
constexpr uint8_t kAdcAddress = 0x4D;
constexpr uint32_t kDacCommandBytes = 3; // 0x60 0x00 0x00: a write of the DAC's memory, code 0

// The current through the LED of channel at DAC code, before noise.
int32_t led_current(const LedRecord &led) {
    const int64_t above = static_cast<int64_t>(led.dac_code) - led.offset_code;
    if (above <= 0)
        return 0;
    const int64_t ma =
        (above * led.gain_micro) / 1000 + (above * above * led.curve_micro) / 1000000;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(ma, 0), led.limit_ma));
}

// Whether the strobe block of the channel pulses the output now: its control word selects one
// of the internal measure triggers (engine sources 11, 12: coded 13, 14) or holds the output on.
bool strobe_pulsing(Access &access, uint32_t strobe_control) {
    const uint32_t control = register_value(access.state, access.board, strobe_control, 1);
    const uint32_t source = control & 0xFF;
    return ((control & 0x100) == 0 && (source == 13 || source == 14)) || control == 0x101;
}

// The DAC and ADC of an LED current path; false when the address belongs to another slave.
bool led_transfer(Access &access, LedRecord &led, int channel, uint32_t strobe_control,
                  uint32_t count, uint32_t *value) {
    const uint8_t address_byte = static_cast<uint8_t>(access.select >> 24);
    const uint8_t address = address_byte >> 1;
    const bool read = (address_byte & 1) != 0;
    if ((address == kDacAddress || address == kAdcAddress) &&
        address_refused(process_i2c_state(), access.board, channel, address)) {
        *value = kSimpleNack;
        return true;
    }
    if (address == kDacAddress && !read) {
        const uint32_t b0 = (access.select >> 16) & 0xFF, b1 = (access.select >> 8) & 0xFF;
        led.dac_code = count == kDacCommandBytes ? 0
                       : count == 2              ? ((b0 << 8) | b1) & 0x0FFF
                                                 : led.dac_code;
        ++led.dac_writes;
        *value = 0;
        return true;
    }
    if (address == kAdcAddress && read && count == 2) {
        int32_t ma = 0;
        if (strobe_pulsing(access, strobe_control)) {
            ma = led_current(led);
            if (led.noise_ma > 0) {
                led.rng = led.rng * 1103515245u + 12345u;
                ma +=
                    static_cast<int32_t>((led.rng >> 16) % (2u * led.noise_ma + 1)) - led.noise_ma;
            }
            for (uint32_t i = 0; i < led.spikes; ++i)
                if (led.spike_code[i] == led.dac_code)
                    ma += led.spike_ma[i];
            ++led.measurements;
        }
        // 100 mOhm shunt, 12-bit ADC of 3.3 V: raw = mV * 4096 / 3300.
        const int64_t raw = std::min<int64_t>(std::max<int64_t>(ma, 0) * 4096 / 33000, 0xFFF);
        *value = static_cast<uint32_t>(raw & 0xFF) << 16 | static_cast<uint32_t>(raw >> 8) << 8;
        return true;
    }
    return false;
}

// The strobe control register (index 3) of the module channel whose I2C data register is
// data: same bank, byte 7 + channel, index in bits 20-23.
uint32_t module_strobe_control(uint32_t data) {
    return (data & 0xF0000000u) | ((7u + ((data >> 24) & 1)) << 24) | (3u << 20);
}

// A whole simple-master transfer on channel, with the count and delay of its control register.
ReadAnswer simple_transfer(Access &access, int channel, uint32_t control_register,
                           uint32_t strobe_control, uint32_t *value) {
    const uint32_t control = register_value(access.state, access.board, control_register, 1);
    const uint32_t count = (control >> 8) & 0xFF;
    const uint32_t delay = control >> 16;
    I2cState *state = process_i2c_state();
    if (state == nullptr || channel < 0 || channel >= kSimpleBuses) {
        *value = kSimpleNack;
        return ReadAnswer::Value;
    }
    I2cLock lock(state);
    BusRecord &bus = state->buses[access.board][channel];
    if (bus.stalled)
        return ReadAnswer::Wait;
    ++bus.steps;
    bus.last_delay = delay;
    if (count < 1 || count > 3) { // the master refuses the transfer without touching the bus
        *value = kSimpleNack;
        return ReadAnswer::Value;
    }
    LedRecord &led = state->leds[access.board][channel];
    if (led.present && led_transfer(access, led, channel, strobe_control, count, value))
        return ReadAnswer::Value;
    const uint8_t address_byte = static_cast<uint8_t>(access.select >> 24);
    const bool read = (address_byte & 1) != 0;
    bool ok = bus_start(state, access.board, channel, address_byte);
    uint32_t answer = 0;
    for (uint32_t k = 0; ok && k < count; ++k) {
        if (read) {
            // The last byte lands in bits 16-23, the ones before it below.
            uint8_t byte = 0;
            ok = bus_read(state, access.board, channel, &byte);
            answer |= uint32_t{byte} << (16 - 8 * (count - 1 - k));
        } else {
            // The first byte to send is in bits 16-23 of the select.
            ok = bus_write(state, access.board, channel,
                           static_cast<uint8_t>(access.select >> (16 - 8 * k)));
        }
    }
    bus_stop(state, access.board, channel);
    *value = ok ? answer : kSimpleNack;
    return ReadAnswer::Value;
}

} // namespace

ReadAnswer full_master_read(Access &access, uint32_t *value) {
    I2cState *state = process_i2c_state();
    if (state == nullptr) {
        *value = kStepError;
        return ReadAnswer::Value;
    }
    I2cLock lock(state);
    BusRecord &bus = state->buses[access.board][kFullBus];
    if (bus.stalled)
        return ReadAnswer::Wait;
    ++bus.steps;
    const uint32_t step = access.select;
    bool ok = true;
    uint8_t byte = 0;
    if (step & kStepStart)
        ok = bus_start(state, access.board, kFullBus, step & 0xFF);
    if (ok && (step & kStepReceive))
        ok = bus_read(state, access.board, kFullBus, &byte);
    else if (ok && (step & kStepData) && !(step & kStepStart))
        ok = bus_write(state, access.board, kFullBus, step & 0xFF);
    if (step & kStepStop)
        bus_stop(state, access.board, kFullBus);
    *value = byte | (ok ? 0 : kStepError);
    return ReadAnswer::Value;
}

ReadAnswer kelt_simple_read(Access &access, uint32_t *value) {
    const int channel = static_cast<int>((access.address - kKeltSimpleData) >> 28);
    return simple_transfer(access, channel, access.address + kKeltSimpleControlOffset,
                           ((7u + channel) << 28) | (3u << 24), value);
}

ReadAnswer module_simple_read(Access &access, uint32_t *value) {
    const int channel = static_cast<int>(((access.address >> 28) - (kModuleSimpleData >> 28)) * 2 +
                                         ((access.address >> 24) & 1));
    return simple_transfer(access, channel, access.address + kModuleSimpleControlOffset,
                           module_strobe_control(access.address), value);
}

ReadAnswer drn2_simple_read(Access &access, uint32_t *value) {
    const int channel = static_cast<int>((access.address >> 24) & 1);
    return simple_transfer(access, channel, access.address + kModuleSimpleControlOffset,
                           module_strobe_control(access.address), value);
}

} // namespace keltsim::i2c
