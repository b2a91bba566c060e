// KeltLed: the controller's six status LEDs and their two blink generators.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_LED (user index 0) on HWT_KELT, HWT_KELT2 and HWT_KELT5. Each LED
// is off, on, follows one of two blink generators, or shows a hardware activity signal; every
// LED byte written carries its own write enable, so writes for different LEDs never disturb
// each other.
//
// Thread-safety: thread-safe; every register write holds the controller's "CtrlTarget" device
// mutex.
class KeltLed : public NUV::iLed, public ZolDevice {
public:
    // Throws "KeltLed::InitInstance> Invalid device SubType!" on a model without the LEDs, and
    // the device handle's texts.
    KeltLed(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType, unsigned hwIndex);
    ~KeltLed() override;

    // Every LED off and in mode LED_OFF, the last LED showing SATA or CF activity, both
    // generators one 200 ms pulse with 200 ms pauses.
    void Reset() override;
    // LED i (bit i of mask) on or off by bit i of value; one write per LED selected.
    void Set(unsigned value, unsigned mask) override;
    void SetLED(unsigned index, bool on) override;
    // Modes 0-3 on every model; the activity modes the model offers.
    void SetMode(unsigned index, NUV::Led::LED_MODE mode) override;
    unsigned GetNumberOfLeds() override;
    // generator 0 or 1; count 1-16 pulses; times in ms, each at most 6449 (64 steps of 100 ms).
    void ConfigureGenerator(unsigned generator, unsigned count, unsigned msOn, unsigned msOff,
                            unsigned msPause) override;

    uint32_t m_FirstLedPosition = 0;
    uint32_t m_EndLedPosition = 0;
    uint32_t m_RegisterBase = 0;
    uint32_t m_RegisterShift = 0;

private:
    void WriteLedByte(uint32_t position, uint32_t byte);

    uint32_t activityModes_ = 0; // bit m: mode m above LED_GEN1 is accepted
};

} // namespace KELT_HAL
