// Register map, word layouts and firmware gates of the FPGA trigger unit (internal).
#pragma once

#include <cstdint>

namespace KELT_HAL::trigger_unit {

// Register r of the unit lies at kBaseAddress + (r << 24). Every written value
// carries a sub-register selector in bits 28 to 31.
constexpr uint32_t kBaseAddress = 0xA0000000;
constexpr uint32_t kReadTimeoutMs = 250;

constexpr uint32_t kRegControl = 0;  // version, states, capabilities; TrigOut, MuxIntern
constexpr uint32_t kRegCounter = 12; // divider, multiplier, counters
constexpr uint32_t kRegLut = 14;

constexpr uint32_t GeneratorSourceRegister(uint32_t g) { return 1 + 4 * g; }
constexpr uint32_t GeneratorLowRegister(uint32_t g) { return 2 + 4 * g; }
constexpr uint32_t GeneratorHighRegister(uint32_t g) { return 3 + 4 * g; }

constexpr uint32_t Sub(uint32_t sub) { return sub << 28; }

// Sub-registers of register 0.
constexpr uint32_t kSubTrigOut = 2;
constexpr uint32_t kSubMuxInternWord0 = 3;
constexpr uint32_t kSubMuxInternWord1 = 5;
// Sub 1 of a generator's low or high register takes the delay instead.
constexpr uint32_t kSubGeneratorDelay = 1;
// Sub-registers of register 12.
constexpr uint32_t kSubDivider = 0;
constexpr uint32_t CounterControlSub(uint32_t j) { return 4 + j; }
constexpr uint32_t CounterOnSub(uint32_t j) { return 8 + j; }
constexpr uint32_t CounterOffSub(uint32_t j) { return 12 + j; }
// Sub-registers of register 14.
constexpr uint32_t LutInputSub(uint32_t n) { return 2 * n; }
constexpr uint32_t LutTruthSub(uint32_t n) { return 2 * n + 1; }

// Read selects of register 0 and 12.
constexpr uint32_t kSelectVersion = 0x10000000;
constexpr uint32_t kSelectTrigInState = 0x40000001;
constexpr uint32_t kSelectCapabilities = 0x40000002;
constexpr uint32_t kSelectTrigInternState = 0x40000004;
constexpr uint32_t CounterValueSelect(uint32_t j) { return Sub(4 + j) + 0x300000; }
constexpr uint32_t CounterValueResetSelect(uint32_t j) { return Sub(4 + j) + 0x200000; }

// Capability word: (shift, mask) of each count.
struct CapabilityField {
    uint32_t shift;
    uint32_t mask;
};
constexpr CapabilityField kCapGenerators{0, 0x7};
constexpr CapabilityField kCapTrigInterns{3, 0x7};
constexpr CapabilityField kCapDividers{6, 0x7};
constexpr CapabilityField kCapCounters{9, 0x7};
constexpr CapabilityField kCapTrigIns{12, 0xF};
constexpr CapabilityField kCapLuts{16, 0x7};

// What this layer can address, whatever the capability word reports.
constexpr uint32_t kMaxGenerators = 2;
constexpr uint32_t kMaxTrigInterns = 8;
constexpr uint32_t kMaxDividers = 1;
constexpr uint32_t kMaxCounters = 2;
constexpr uint32_t kMaxLuts = 4;
constexpr uint32_t kTrigOuts = 4;
// The signal codes and selects of the unit have room for TrigIn 0 to 7 only;
// a ninth input would alias another signal's code.
constexpr uint32_t kMaxAddressableTrigIns = 8;
constexpr uint32_t kDefaultTrigIns = 8;

// Firmware versions that enable a feature.
constexpr uint32_t kVersionBasic = 909170000;           // TrigOut, state and counter reads
constexpr uint32_t kVersionCapabilityWord = 1008240000; // capabilities, delays, events
constexpr uint32_t kVersionTrigInCount = 1205310000;    // TrigIn count in the capabilities (above)
constexpr uint32_t kVersionLut = 1209280000;            // LUTs, TrigIntern state
constexpr uint32_t kVersionEncoder = 1602240000;        // encoder modes, reset sources
constexpr uint32_t kVersionMultiplier = 1912100000;
// Firmware in this range needs a plain read before the read with reset.
constexpr uint32_t kVersionCounterReadFirstMin = 1603010000;
constexpr uint32_t kVersionCounterReadFirstMax = 2011229999;

// Source words (TrigOut and MuxIntern): slot s holds code bits 0-3 at 4s,
// code bit 4 at 20 + s and the invert flag at 16 + s.
constexpr uint32_t SourceSlotMask(uint32_t s) {
    return (0xFu << (4 * s)) | (1u << (16 + s)) | (1u << (20 + s));
}
constexpr uint32_t SourceSlotBits(uint32_t s, uint32_t code, bool inverted) {
    return ((code & 0xF) << (4 * s)) | (((code >> 4) & 1) << (20 + s)) |
           (inverted ? 1u << (16 + s) : 0);
}
constexpr uint32_t kGeneratorSourceInvert = 1u << 16;

// Divider word.
constexpr uint32_t kDividerValueMask = 0xFFFF;
constexpr uint32_t kDividerResetTrigIntern = 1u << 19;
constexpr uint32_t kDividerResetOn = 1u << 24;
constexpr uint32_t kDividerModeMask = 0x00F00000; // select bit 3 and edge mode
constexpr uint32_t kDividerSelectLowMask = 0x0E000000;

// Counter words.
constexpr uint32_t kCounterValueMask = 0xFFFFF;
constexpr uint32_t kCounterEdgeMask = 0x00C00000;
constexpr uint32_t kCounterResetAuto = 1u << 24;
constexpr uint32_t kCounterEncoder = 1u << 25;
constexpr uint32_t kCounterStartShift = 26;
constexpr uint32_t kCounterStartMask = 3u << kCounterStartShift;
constexpr uint32_t kCounterStartOn = 1u << kCounterStartShift;
constexpr uint32_t kCounterOnResetTrigIntern = 1u << 23;
constexpr uint32_t kCounterOnSelectMask = 0x0F000000;

// Generator times are held as clock ticks minus one.
constexpr uint32_t kMaxGeneratorTicks = 0x0FFFFFFF;

} // namespace KELT_HAL::trigger_unit
