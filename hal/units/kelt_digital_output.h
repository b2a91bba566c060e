// KeltDigitalOutput: a group of eight digital outputs, set by software or following the
// multiplexer.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_DIGITAL_OUTPUT: the outputs of the controller (HWT_KELT, HWT_DRN2
// unit 0) or of a digital I/O module (unit index = module slot; HWT_DRN2 unit 1). Each output
// shows its bit of the data register or, where the FPGA can select sources (version 1.0.0.20 or
// later, not HWT_KELT), follows a multiplexer line, optionally inverted. The unit keeps no copy
// of the outputs: the FPGA registers hold them, also after the unit is deleted.
//
// Thread-safety: thread-safe; every register write takes the unit's named device mutex, which
// serialises it against all users of the same module or controller target in every process.
class KeltDigitalOutput : public NUV::iDigitalOutput, public ZolDevice {
public:
    // subType: the unit index; instanceFlag: the open key. Throws
    // "KeltDigitalOutput::KeltDigitalOutput> Invalid device SubType/Index!" for a hardware type
    // or unit index without outputs, and the texts of the device handle.
    KeltDigitalOutput(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                      unsigned hwIndex);
    ~KeltDigitalOutput() override;

    // Every output off; where sources are selectable, every output back to the data register,
    // not inverted (a failure stops there and is thrown).
    void Reset() override;
    // Bits 0-15 values, bits 16-31 the outputs to change (none given: all); values of outputs
    // that do not exist are cleared. One register write.
    void Set(unsigned value) override;
    // One output; "KeltDigitalOutput::SetBit(): Index out of range!" from the output count.
    void SetBit(unsigned index, bool on) override;
    // Source and polarity of one output: DIG_OUT_SRC_REGISTER, or multiplexer output n as n + 1
    // up to the FPGA's multiplexer line count (at most 24). Checks, in this order: source
    // selection supported, index, source (as an unsigned number).
    void SetSource(unsigned index, NUV::DigitalOutput::OUT_SOURCE source, bool invert) override;
    unsigned GetNumberOfOutputs() override;

private:
    uint32_t m_DataRegister = 0;
    uint32_t m_SourceRegister = 0; // 0 where the FPGA has none
    int m_NumberOfMuxLines = 0;    // the largest source accepted; 0 where not read
    uint32_t m_bSourceSelectable = 0;
    uint32_t m_NumberOfOutputs = 0;
};

} // namespace KELT_HAL
