// The words written to the output data and output source registers that digital outputs and
// RS-422 outputs share.
#pragma once

#include <cstdint>

namespace KELT_HAL {

// Data register: bits 0-15 the values, bits 16-31 which outputs take them.
inline constexpr uint32_t kOutputValueBits = 0x0000FFFF;
inline constexpr uint32_t kOutputWriteMaskBits = 0xFFFF0000;
inline constexpr uint32_t kOutputWriteEnableShift = 16;

// The data word that sets the first `outputs` outputs to the value bits of value; only the
// outputs named in its write-mask bits, or all of them where value names none.
inline uint32_t OutputDataWord(uint32_t value, unsigned outputs) {
    uint32_t mask = value & kOutputWriteMaskBits;
    if (mask == 0)
        mask = kOutputWriteMaskBits;
    const uint32_t existing = (1u << outputs) - 1;
    return (value & existing & kOutputValueBits) | mask;
}

// Source register: bits 0-4 the source, bit 16 inversion, bits 24-27 the output line.
inline uint32_t OutputSourceWord(uint32_t source, uint32_t line, bool invert) {
    constexpr uint32_t kSourceBits = 0x1F;
    constexpr uint32_t kInvertBit = 0x10000;
    constexpr uint32_t kLineShift = 24;
    constexpr uint32_t kLineBits = 0x0F000000;
    return (source & kSourceBits) | ((line << kLineShift) & kLineBits) | (invert ? kInvertBit : 0);
}

} // namespace KELT_HAL
