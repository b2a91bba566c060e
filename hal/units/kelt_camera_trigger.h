// KeltCameraTrigger: the camera trigger outputs of a controller or of its I/O modules.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The camera trigger device (DT_CAMERA_TRIGGER). Each channel drives a push-pull stage with a
// high-side and a low-side switch; the unit selects the signal that drives the channel (off, on,
// a multiplexer output, and on HWT_KELT also digital inputs, RS-422 inputs and trigger generator
// outputs) and which switch conducts while that signal is low and while it is high.
//
// HWT_KELT: one unit with two channels in one register (0x13000000), under the controller's
// "CtrlTarget" mutex. HWT_KELT2, HWT_KELT5, HWT_DRC0: one unit per channel c of the
// camera-trigger/strobe module in slot j (unit index 2j + c), register ((j + 4) << 28) +
// 0x01300000 + (c << 20), under the "IOModule" mutex of slot j. HWT_DRN2: units 0 and 1 are the
// two channels of its module position (0x51300000, 0x51400000), under "IOModule" 0. A write
// names the channels it changes through their enable bits, so units sharing a register never
// overwrite each other's channels.
//
// Thread-safety: thread-safe; each operation is one register write under the named device mutex.
class KeltCameraTrigger : public NUV::iCameraTrigger, public ZolDevice {
public:
    // Made by the device factory (unit index as subType, open key as instanceFlag). Throws
    // "KeltCameraTrigger::KeltCameraTrigger(): invalid hardware type" for a model without camera
    // triggers, "KeltCameraTrigger::KeltCameraTrigger(): invalid unit index" for a unit index the
    // model cannot carry, and the device handle's texts.
    KeltCameraTrigger(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                      unsigned hwIndex);

    // Every channel of the unit to CAM_TRG_OFF with all switches open.
    void Reset() override;
    // Sets one channel's source and switch flags: TrgPOff / TrgPOn close the high-side switch
    // while the source is low / high, TrgNOff / TrgNOn the low-side switch. Throws
    // "KeltCameraTrigger::Set(): Camera out of range!" for a channel the unit lacks,
    // "KeltCameraTrigger::TryAndConvertSource> Invalid SourceIndex!" for a source this
    // hardware cannot route, and "KeltCameraTrigger::Set(): both switches of the output stage
    // would conduct at once!" when both switches are closed for the same signal level (a short
    // through the stage); nothing is written then.
    void Set(unsigned channel, NUV::CameraTrigger::TRG_SOURCE source, bool TrgPOff, bool TrgPOn,
             bool TrgNOff, bool TrgNOn) override;
    // Sets every channel of the unit in one write; the same checks (with SetAll in the text).
    void SetAll(NUV::CameraTrigger::TRG_SOURCE source, bool TrgPOff, bool TrgPOn, bool TrgNOff,
                bool TrgNOn) override;
    unsigned GetNumberOfOutputs() override;

private:
    // The source code written for source; throws when this hardware cannot route it.
    uint32_t TryAndConvertSource(NUV::CameraTrigger::TRG_SOURCE source) const;
    // The switch bits of a word, after refusing a combination that shorts the stage.
    static uint32_t SwitchBits(const char *operation, bool TrgPOff, bool TrgPOn, bool TrgNOff,
                               bool TrgNOn);

    uint32_t m_MaxSource;       // the largest TRG_SOURCE value accepted
    uint32_t m_Register;        // the trigger register address
    bool m_bCodedSources;       // multiplexer sources coded as value / 16 (all but HWT_KELT)
    uint32_t m_NumberOfOutputs; // channels of this unit
};

} // namespace KELT_HAL
