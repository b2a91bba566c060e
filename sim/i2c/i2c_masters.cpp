// The FPGA's I2C masters: byte steps of the full master and whole transfers of the simple one.
#include "i2c_masters.h"

#include "fpga.h"
#include "i2c_bus.h"
#include "i2c_state.h"

namespace keltsim::i2c {

namespace {

// A whole simple-master transfer on channel, with the count and delay of its control register.
ReadAnswer simple_transfer(Access& access, int channel, uint32_t control_register,
                           uint32_t* value) {
  const uint32_t control = register_value(access.state, access.board, control_register, 1);
  const uint32_t count = (control >> 8) & 0xFF;
  const uint32_t delay = control >> 16;
  I2cState* state = process_i2c_state();
  if (state == nullptr || channel < 0 || channel >= kSimpleBuses) {
    *value = kSimpleNack;
    return ReadAnswer::Value;
  }
  I2cLock lock(state);
  BusRecord& bus = state->buses[access.board][channel];
  if (bus.stalled) return ReadAnswer::Wait;
  ++bus.steps;
  bus.last_delay = delay;
  if (count < 1 || count > 3) {  // the master refuses the transfer without touching the bus
    *value = kSimpleNack;
    return ReadAnswer::Value;
  }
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

}  // namespace

ReadAnswer full_master_read(Access& access, uint32_t* value) {
  I2cState* state = process_i2c_state();
  if (state == nullptr) {
    *value = kStepError;
    return ReadAnswer::Value;
  }
  I2cLock lock(state);
  BusRecord& bus = state->buses[access.board][kFullBus];
  if (bus.stalled) return ReadAnswer::Wait;
  ++bus.steps;
  const uint32_t step = access.select;
  bool ok = true;
  uint8_t byte = 0;
  if (step & kStepStart) ok = bus_start(state, access.board, kFullBus, step & 0xFF);
  if (ok && (step & kStepReceive))
    ok = bus_read(state, access.board, kFullBus, &byte);
  else if (ok && (step & kStepData) && !(step & kStepStart))
    ok = bus_write(state, access.board, kFullBus, step & 0xFF);
  if (step & kStepStop) bus_stop(state, access.board, kFullBus);
  *value = byte | (ok ? 0 : kStepError);
  return ReadAnswer::Value;
}

ReadAnswer kelt_simple_read(Access& access, uint32_t* value) {
  const int channel = static_cast<int>((access.address - kKeltSimpleData) >> 28);
  return simple_transfer(access, channel, access.address + kKeltSimpleControlOffset, value);
}

ReadAnswer module_simple_read(Access& access, uint32_t* value) {
  const int channel =
      static_cast<int>(((access.address >> 28) - (kModuleSimpleData >> 28)) * 2 +
                       ((access.address >> 24) & 1));
  return simple_transfer(access, channel, access.address + kModuleSimpleControlOffset, value);
}

ReadAnswer drn2_simple_read(Access& access, uint32_t* value) {
  const int channel = static_cast<int>((access.address >> 24) & 1);
  return simple_transfer(access, channel, access.address + kModuleSimpleControlOffset, value);
}

}  // namespace keltsim::i2c
