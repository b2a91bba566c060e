// GetNumberOfMultiplexerLines: how many multiplexer output lines a controller's FPGA offers.
#pragma once

#include <cstdint>

namespace KELT_HAL {

class ZolDevice;

// The number of output lines of the signal multiplexer behind controller: 0 unless the handle's
// hardware type is HWT_KELT2, HWT_KELT5, HWT_DRC0 or HWT_DRN2; otherwise, from the FPGA version
// record, 8 for a version number up to 1000020, 16 up to 1000039, and above that bits 8 to 14 of
// the FPGA's special-feature id. Units that take multiplexer outputs as sources bound their
// source values with it.
//
// Throws std::runtime_error "GetNumberOfMultiplexerLines(): invalid device handle" for a null
// handle and the texts of ZolDevice::GetFPGAVersionInformation. Thread-safe (the version read
// runs under the controller's "CtrlTarget" device mutex).
uint32_t GetNumberOfMultiplexerLines(ZolDevice *controller);

} // namespace KELT_HAL
