// KeltRs422: the three RS-422 inputs and three RS-422 outputs of a controller or grabber.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_RS422 (user index 0) on HWT_KELT, the Camera Link grabbers and
// HWT_DRC0. Inputs are read as a bit mask; outputs are set by software or, where the FPGA
// selects sources (not HWT_KELT), follow a multiplexer output, optionally inverted. Output
// writes carry a per-output mask, so owners of different outputs never disturb each other.
//
// Thread-safety: thread-safe; every register access holds the "CtrlTarget" device mutex.
class KeltRs422 : public NUV::iRs422, public ZolDevice {
public:
    // Throws "KeltRs422::KeltRs422> Invalid device SubType/Index!" for a model without the unit
    // or a unit index other than 0, and the device handle's texts.
    KeltRs422(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType, unsigned hwIndex);
    ~KeltRs422() override;

    // Outputs low; where sources exist, every output back to RS422_SRC_REGISTER, not inverted.
    void Reset() override;
    unsigned Get() override;
    bool GetBit(unsigned index) override;
    // Bits 0-15 values, bits 16-31 the outputs to change (none given: all).
    void Set(unsigned value) override;
    void SetBit(unsigned index, bool on) override;
    void SetSource(unsigned index, NUV::Rs422::OUT_SOURCE source, bool invert) override;
    unsigned GetNumberOfInputs() override;
    unsigned GetNumberOfOutputs() override;

    uint32_t m_MaxSource = 0;
    uint32_t m_InputRegister = 0;
    uint32_t m_OutputRegister = 0;
    uint32_t m_SourceRegister = 0;
    uint32_t m_InputMask = 0;
    uint32_t m_OutputMask = 0;
    uint32_t m_LineShift = 0;
};

} // namespace KELT_HAL
