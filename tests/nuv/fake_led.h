// A test LED unit for the real hardware models, registered in the device factory's table by test
// binaries and helper programs (a unit row of their own, not one of the library).
#pragma once

#include <cstdint>

#include "NUV_Interface.h"

namespace nuvtest {

// An LED unit as the device factory constructs it, for the real hardware models: it keeps its
// open key and records the LEDs it was asked to set.
class FakeLed : public NUV::iLed {
public:
    FakeLed(uint32_t unitIndex, uint32_t openKey, NUV::eHardwareType, uint32_t) {
        InitHALDevice(unitIndex, NUV::DT_LED, openKey);
    }
    void Reset() override { value = 0; }
    void Set(unsigned v, unsigned mask) override { value = (value & ~mask) | (v & mask); }
    void SetLED(unsigned index, bool on) override { Set(on ? 1u << index : 0, 1u << index); }
    void SetMode(unsigned, NUV::Led::LED_MODE) override {}
    unsigned GetNumberOfLeds() override { return 6; }
    void ConfigureGenerator(unsigned, unsigned, unsigned, unsigned, unsigned) override {}

    unsigned value = 0;
};

} // namespace nuvtest
