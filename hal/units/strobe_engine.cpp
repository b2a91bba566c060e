// The strobe controller engine: registers, time conversion, limits, current and calibration.
#include "strobe_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "auto_critical_section.h"
#include "last_error_text.h"
#include "library_load.h"
#include "timing.h"
#include "version_information.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// Register indices of the strobe block.
constexpr uint32_t kRegOnTime = 0;
// Indices written through hal.FPGA_SetReg; time registers (0, 1, 2, 7) take tick counts from
// Ticks, never raw times.
constexpr uint32_t kRegMinOffTime = 1;
constexpr uint32_t kRegTriggerDelay = 2;
constexpr uint32_t kRegControl = 3;
constexpr uint32_t kRegSoftwarePulse = 4;
// Written only when extendedOnTime is set, that is on FPGAs with a version above 1000021.
constexpr uint32_t kRegMaxOnTime = 7;

// ControlWord combines these bits with the hardware source: kControlCopy selects a copy mode,
// kControlInverted a nonzero trigger polarity.
constexpr uint32_t kControlCopy = 0x100;
constexpr uint32_t kControlInverted = 0x200;
// A hardware trigger source n is written to the control register as n + 2.
constexpr uint32_t kSourceOffset = 2;

// SetCurrent and the calibration sweep write two DAC code bytes, high byte first, to kDacAddress;
// MeasureCurrent reads two ADC bytes from kAdcAddress.
constexpr uint8_t kDacAddress = 0x60;
constexpr uint8_t kAdcAddress = 0x4D;

// Calibration data sits at EEPROM offsets 4 to 7: offset low and high byte, then gain low and high
// byte; NUV_StrobeCalibrate writes this layout and NUV_StrobeInit reads it.
constexpr uint32_t kEepromOffsetLow = 4;

// Mode values are the public trigger-mode numbers (NUV_StrobeSetTriggerMode accepts 0 to 3);
// OutputType values are what NUV_StrobeSetOutputType stores.
enum Mode : int32_t { SoftwareEdge = 0, SoftwareCopy = 1, HardwareEdge = 2, HardwareCopy = 3 };
enum OutputType : int32_t { OutputOff = 0, OutputDefault = 1, OutputExternal = 2 };

// Above 1000021 the separate max-on-time register is used; exactly 1000022 takes maxTime instead
// of 0 as that limit in copy mode without an off time; above 1000010 MeasureCurrent fires through
// the measure trigger instead of a software pulse.
constexpr uint32_t kExtendedOnTimeVersion = 1000021;
constexpr uint32_t kZeroLimitQuirkVersion = 1000022;
constexpr uint32_t kMeasureTriggerVersion = 1000010;

// On-time of every measurement pulse; a measurement needs maxOnTime of at least this value.
constexpr uint32_t kMeasureOnTime = 200;
constexpr size_t kLastErrorSize = 256;
constexpr size_t kFormatSize = 271;
// One entry per raw DAC code during the calibration sweep.
constexpr int kCalibrationTableSize = 4096;
constexpr size_t kNumberTextSize = 100; // texts with numbers: at most 99 characters

// Settings for the last-error store: texts of kLastErrorSize bytes, an empty initial text, and
// StrobeLastErrorLock as the lock.
struct StrobeErrorLayer {
    static constexpr size_t kSize = kLastErrorSize;
    static constexpr const char *kInitial = "";
    static AutoCriticalSection &Lock() { return StrobeLastErrorLock(); }
};
using ErrorText = LastErrorText<StrobeErrorLayer>;

// Copy modes (1, 3) have no caller-set on-time: NUV_StrobeSetOnTime refuses them and SetOnTime
// derives the register value from the limits. Hardware modes (2, 3) put triggerSource into the
// control word.
bool IsCopyMode(int32_t mode) { return mode == SoftwareCopy || mode == HardwareCopy; }
bool IsHardwareMode(int32_t mode) { return mode == HardwareEdge || mode == HardwareCopy; }

// The clock ticks of t microseconds (cycles minus one).
uint32_t Ticks(const StrobeState *s, uint32_t t) {
    // Zero must stay zero: the formula would give 0 - 1, which wraps to 0xFFFFFFFF in the
    // register.
    if (t == 0)
        return 0;
    // NUV_StrobeStructInit's check cycleTime < 65536 keeps cycleTime*65536 below 2^32. Example:
    // cycleTime 8000 gives k 524288, and t = 10 gives 10*65536000/524288 = 1250 cycles, written as
    // 1249.
    const uint64_t k = static_cast<uint32_t>(s->cycleTime * 65536u / 1000u);
    return static_cast<uint32_t>(uint64_t{t} * 65536000u / k - 1);
}

int SetReg(StrobeState *s, uint32_t index, uint32_t value) {
    return s->hal.FPGA_SetReg(s->hal.context, index, value) < 0 ? -1 : 0;
}

// Times above maxTime are refused, so no tick count exceeds about 2^29 (see NUV_StrobeStructInit).
int SetTimeReg(StrobeState *s, uint32_t index, uint32_t t) {
    if (t > s->maxTime)
        return -1;
    return SetReg(s, index, Ticks(s, t));
}

// Records message with its code in the last-error text and returns the code, so callers can write
// return Fail(...).
int Fail(const char *message, int code = -1) {
    NUV_StrobeSetLastError(message, code);
    return code;
}

// Clamps to the 32-bit range Wait_us takes; callers pass sums such as 2*minOffTime + 1 computed in
// 64 bits.
void Wait(uint64_t us) { Wait_us(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX))); }

// Example: HardwareCopy with triggerSource 3 and nonzero polarity gives (3 + 2) | 0x100 | 0x200 =
// 0x305. Software modes ignore source and polarity.
uint32_t ControlWord(const StrobeState *s, int32_t mode) {
    if (mode == SoftwareEdge)
        return 0;
    if (mode == SoftwareCopy)
        return kControlCopy;
    return (s->triggerSource + kSourceOffset) | (mode == HardwareCopy ? kControlCopy : 0) |
           (s->triggerPolarity != 0 ? kControlInverted : 0);
}

// Writes the on-time registers for the present mode and limits.
int SetOnTime(StrobeState *s) {
    // Without extendedOnTime a copy mode has no separate limit register, so the on-time register
    // carries maxOnTime when an off time is set, and 0 otherwise.
    uint32_t a = s->onTime;
    if (s->extendedOnTime == 0 && IsCopyMode(s->triggerMode))
        a = s->minOffTime != 0 ? s->maxOnTime : 0;
    // Fails with -1 when the value exceeds maxTime or the write fails; the max-on-time register is
    // then not written.
    if (SetTimeReg(s, kRegOnTime, a) < 0)
        return -1;
    if (s->extendedOnTime == 0)
        return 0;
    uint32_t limit = s->maxOnTime;
    // Copy mode with minOffTime 0 writes 0 as the limit, except on FPGA 1000022, which gets
    // maxTime; every other case writes maxOnTime.
    if (IsCopyMode(s->triggerMode) && s->minOffTime == 0)
        limit = s->fpgaVersion == kZeroLimitQuirkVersion ? s->maxTime : 0;
    return SetTimeReg(s, kRegMaxOnTime, limit);
}

// Writes the DAC code of mA.
int SetCurrent(StrobeState *s, uint32_t mA) {
    // Ceiling independent of the limits: with defaults 6 and shunt 100 it is 1010*6 + 15000/100 =
    // 6210; above it -7 is returned without writing.
    const uint32_t limit = 1010u * s->maxOutputCurrent + 15000u / s->shuntResistance;
    if (mA > limit)
        return -7;
    // mA times dacGain in 16.16 fixed point, rounded by adding 0x8000. Example: gain 8192 and 1000
    // give (8192000 + 32768) >> 16 = 125; with dacOffset 15 the code is 140, clamped to 0..0xFFFF.
    const uint32_t scaled = static_cast<uint32_t>(int64_t{mA} * s->dacGain + 0x8000) >> 16;
    const int64_t code = std::clamp<int64_t>(int64_t{scaled} + s->dacOffset, 0, 0xFFFF);
    uint8_t bytes[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
    // -3 marks a failed I2C write; after a successful write the call waits 100 us before
    // returning.
    if (s->hal.IIC_WriteNByte(s->hal.context, kDacAddress, 2, bytes) < 0)
        return -3;
    Wait_us(100);
    return 0;
}

struct DacRange {
    int min;
    int max;
};

// The DAC code window for the calibration sweep and NUV_StrobeInit's range check, from shunt,
// divider ratio q and maxOutputCurrent. Defaults (shunt 0.1, q = 1000/101000, imax 6) give low
// about 15.5 and high about 802.5, truncated to 15 and 802.
DacRange ComputeDacRange(const StrobeState *s) {
    const float shunt = static_cast<float>(s->shuntResistance) / 1000.0f;
    const float q =
        static_cast<float>(s->dividerLower) / static_cast<float>(s->dividerLower + s->dividerUpper);
    const float imax = static_cast<float>(s->maxOutputCurrent);
    const float low = ((3.3f - 0.2f * shunt) * q - 0.2f * shunt) * 4096.0f / 3.3f;
    const float high =
        ((3.3f - shunt * (imax + 0.2f)) * q + shunt * (imax + 0.2f)) * 4096.0f / 3.3f;
    return {static_cast<int>(low), static_cast<int>(high)};
}

// The code SetCurrent would write for mA, without its ceiling check or DAC write; NUV_StrobeInit
// uses it to test the calibrated code for the full output current.
int DacCodeFor(const StrobeState *s, uint32_t mA) {
    const uint32_t scaled = static_cast<uint32_t>(int64_t{mA} * s->dacGain + 0x8000) >> 16;
    return static_cast<int>(std::clamp<int64_t>(int64_t{scaled} + s->dacOffset, 0, 0xFFFF));
}

// One current measurement: a pulse of the measure trigger (or a software pulse on older FPGAs)
// while the ADC samples the shunt voltage.
int MeasureCurrent(StrobeState *s, uint32_t measureChannel) {
    // Newer FPGAs fire the measurement through the measure trigger: mode, source and polarity are
    // saved, the engine runs in HardwareEdge on measureChannel, and the saved settings are written
    // back after the ADC read.
    const bool triggered = s->fpgaVersion > kMeasureTriggerVersion;
    int32_t mode = 0;
    uint32_t source = 0;
    int32_t polarity = 0;
    if (triggered) {
        // Same checks as NUV_StrobeGetTriggerMode, with -9 as the code.
        if (s->state < 1)
            return Fail("NUV_StrobeGetTriggerMode(), State < 1", -9);
        if (s->triggerMode < 0)
            return -9;
        mode = s->triggerMode;
        source = s->triggerSource;
        polarity = s->triggerPolarity;
        if (NUV_StrobeSetTriggerMode(s, HardwareEdge) < 0)
            return -11;
        if (NUV_StrobeSetTriggerSource(s, measureChannel, 0) < 0)
            return -12;
        // Both paths wait 2*minOffTime + 1 before sampling; with minOffTime 27450 that is 54901.
        Wait(2ull * s->minOffTime + 1);
    } else {
        Wait(2ull * s->minOffTime + 1);
        if (NUV_StrobeSwTrigger(s, 1) < 0)
            return -5;
    }
    uint8_t bytes[2] = {0, 0};
    // The ADC is read before any restore, and the restore runs even when the read failed; a read
    // error (-3) is returned only afterwards, unless a restore step fails first (-13, -14).
    const int read = s->hal.IIC_ReadNByte(s->hal.context, kAdcAddress, 2, bytes);
    if (triggered) {
        if (NUV_StrobeSetTriggerMode(s, static_cast<uint32_t>(mode)) < 0)
            return -13;
        // The source is written back only for hardware modes, because NUV_StrobeSetTriggerSource
        // refuses the others.
        if (IsHardwareMode(mode) && NUV_StrobeSetTriggerSource(s, source, polarity) < 0)
            return -14;
    }
    if (read < 0)
        return -3;
    // Example: raw 2048 gives (2048*3300) >> 12 = 1650, and with shuntResistance 100 the result is
    // 1650*1000/100 = 16500.
    const uint32_t raw = static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
    const uint32_t millivolts = (raw * 3300u) >> 12;
    return static_cast<int>(millivolts * 1000u / static_cast<uint32_t>(s->shuntResistance));
}

// The engine source number of the measure trigger for the output (11 + channel bit), taken
// from the device string's sub-type.
uint32_t MeasureChannelOf(const StrobeState *s) {
    // Example: "KELT:0:3" has sub-type 3, odd, giving 12; an even or non-numeric sub-type gives
    // 11. A state from NUV_StrobeStructInit has a colon, since its string must start with "KELT:".
    const char *colon = s->deviceString != nullptr ? std::strrchr(s->deviceString, ':') : nullptr;
    const unsigned long subType = colon != nullptr ? std::strtoul(colon + 1, nullptr, 10) : 0;
    return 11u + static_cast<uint32_t>(subType & 1u);
}

// Nulls the pointer after freeing, so a second call frees nothing.
void FreeRecordString(StrobeState *s) {
    std::free(s->deviceString);
    s->deviceString = nullptr;
}

} // namespace

// --- Last error ----------------------------------------------------------------------------------

void NUV_StrobeSetLastError(const char *message, int code) {
    char text[kFormatSize];
    // The stored text is the message followed by the code in parentheses, e.g. "NUV_StrobeClose(),
    // hStrobe == NULL (-1)"; a null message leaves only the code part.
    std::snprintf(text, sizeof text, "%s (%d)", message != nullptr ? message : "", code);
    ErrorText::Set(text);
}

// Both getters copy from ErrorText into the caller's buffer of length bytes; the first reads the
// process-wide text, the second the calling thread's.
int NUV_StrobeGetLastError(char *text, uint32_t length) {
    return ErrorText::CopyProcessText(text, length);
}

int NUV_StrobeGetThreadLastError(char *text, uint32_t length) {
    return ErrorText::CopyThreadText(text, length);
}

// --- Opening and closing
// ---------------------------------------------------------------------------

int NUV_StrobeStructInit(StrobeState *s, const char *deviceString) {
    // Every field starts at zero, state included, so the state-checked calls refuse this record
    // until the caller sets state. A bad deviceString returns -1 without a last-error text.
    std::memset(s, 0, sizeof *s);
    if (deviceString == nullptr || std::strncmp(deviceString, "KELT:", 5) != 0)
        return -1;
    // The record owns a copy of the string; each later failure path here frees it through
    // FreeRecordString. Allocation failure logs with code 0 and returns -1.
    s->deviceString = strdup(deviceString);
    if (s->deviceString == nullptr)
        return Fail("NUV_StrobeStructInit(), malloc() failed", 0), -1;
    // Hardware defaults used by the current ceiling, DAC window and limits formulas; the worked
    // examples in this file assume these values.
    s->maxOutputCurrent = 6;
    s->shuntResistance = 100;
    s->maxShuntPower = 1000;
    s->dividerUpper = 100000;
    s->dividerLower = 1000;
    s->maxTemperature = 150;
    s->ambientTemperature = 80;
    s->thermalResistance = 30;
    s->minRegulatorDrop = 1600;
    // The hook fills s->hal with the register, I2C and EEPROM functions and the device; a null
    // device counts as failure.
    if (StrobeOpenHook(&s->hal, s->deviceString) < 0 || s->hal.device == nullptr) {
        FreeRecordString(s);
        return Fail("KELT_TQXM_Init(), NUV::KeltStrobe::Init_HAlFN() failed!"), -1;
    }
    // The version and cycle-time reads report failure by throwing; the exception text becomes the
    // last error.
    try {
        VersionInformation version;
        s->hal.device->GetFPGAVersionInformation(&version);
        s->fpgaVersion = version.versionnumber;
        s->cycleTime = s->hal.device->GetFPGACycleTime();
    } catch (const std::exception &e) {
        FreeRecordString(s);
        return Fail(e.what()), -1;
    }
    // Zero would make k zero and Ticks divide by it; from 65536 up, cycleTime*65536 no longer fits
    // 32 bits.
    if (s->cycleTime == 0 || s->cycleTime >= 65536) {
        FreeRecordString(s);
        return Fail("NUV_StrobeStructInit(), invalid FPGA cycle time"), -1;
    }
    const uint64_t k = static_cast<uint32_t>(s->cycleTime * 65536u / 1000u);
    // maxTime is the time whose tick count is about 2^29 whatever the cycle time: Ticks(maxTime)
    // is about (k*1024/125)*65536000/k = 536870912. With k 524288, maxTime is 4294967.
    s->maxTime = static_cast<uint32_t>(k * 1024u / 125u);
    // 1 makes SetOnTime use the separate max-on-time register.
    s->extendedOnTime = s->fpgaVersion > kExtendedOnTimeVersion ? 1 : 0;
    return 0;
}

// Builds the handle in a local StrobeState and copies it into a malloc'd block only after every
// hardware step succeeded, so a failure returns nullptr with no handle to close. The second
// parameter is ignored.
hStrobe NUV_StrobeInit(const char *deviceString, bool /*flag*/) {
    StrobeState s;
    if (NUV_StrobeStructInit(&s, deviceString) < 0)
        return nullptr;
    // Logs message when given (null when the failing call already set its own error), frees the
    // device string and returns nullptr.
    auto fail = [&s](const char *message) -> hStrobe {
        if (message != nullptr)
            Fail(message);
        FreeRecordString(&s);
        return nullptr;
    };
    // Calibration bytes from EEPROM offsets 4 to 7, little-endian. Example: 0x0F 0x00 0x00 0x20
    // give dacOffset 15 and dacGain 8192.
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i)
        if (s.hal.EEPROM_ReadByte(s.hal.context, kEepromOffsetLow + i, &bytes[i]) < 0)
            return fail("NUV_StrobeInit(), EEPROM_ReadByte() failed");
    s.dacOffset = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
    s.dacGain = static_cast<int16_t>(bytes[2] | bytes[3] << 8);

    // Both 0 mA and the full output current must map into the DAC window. Defaults (window
    // 15..802) with offset 15 and gain 8192: 0 gives 15, 6000 gives 750 + 15 = 765, both inside.
    const DacRange range = ComputeDacRange(&s);
    const int zeroCode = std::max<int>(s.dacOffset, 0);
    if (zeroCode < range.min ||
        DacCodeFor(&s, static_cast<uint32_t>(s.maxOutputCurrent) * 1000u) > range.max)
        return fail("NUV_StrobeInit(), DacValue out of range");

    // state 1 lets NUV_StrobeSetLimits run; its success raises state to 2, which the later calls
    // need.
    s.state = 1;
    s.outputType = OutputDefault;
    // LimitCurrent 0 (compute the off time), supply 30, default load voltage, MaxOnTime 1000, no
    // minimum off time, Current 2000. With default hardware values ComputeLimits gets r 500, power
    // 58000, rise 1740 over dT 70, and a minimum off time of about 27450.
    if (NUV_StrobeSetLimits(&s, 0, 30, -1, 1000, 0, 2000) < 0)
        return fail(nullptr);
    if (NUV_StrobeSetTriggerMode(&s, SoftwareEdge) < 0)
        return fail(nullptr);
    // The delay register is written directly, with triggerDelay kept in step below.
    if (SetReg(&s, kRegTriggerDelay, 0) < 0)
        return fail("NUV_StrobeSetTriggerDelay(), FPGA_SetReg() failed");
    s.triggerDelay = 0;
    // 0 mA through SetCurrent, without NUV_StrobeSetCurrent's checks or measurement; the code
    // written is dacOffset clamped to 0..0xFFFF.
    const int dac = SetCurrent(&s, 0);
    if (dac < 0) {
        Fail("NUV_StrobeSetCurrent(), SetCurrent() failed", dac);
        return fail(nullptr);
    }
    s.current = 0;

    // The handle takes over the device string pointer; the local record is not freed on this path.
    auto *copy = static_cast<StrobeState *>(std::malloc(sizeof s));
    if (copy == nullptr)
        return fail("NUV_StrobeStructInit(), malloc() failed");
    std::memcpy(copy, &s, sizeof s);
    return copy;
}

// Returns 0 once the handle is freed, even when the restore steps failed; those failures only set
// last-error texts. The handle is invalid afterwards.
int NUV_StrobeClose(hStrobe s, int restore) {
    if (s == nullptr)
        return Fail("NUV_StrobeClose(), hStrobe == NULL");
    // Only restore == 1 writes the hardware; any other value just frees.
    if (restore == 1) {
        // The DAC goes to the 0 mA code whatever the limits: a fixed operating point or a
        // failed limits operation must not leave the LED driven after the handle is gone.
        if (s->state < 1) {
            Fail("NUV_StrobeSetCurrent(), State != 2 (no limits set)");
        } else {
            const int dac = SetCurrent(s, 0);
            if (dac < 0)
                Fail("NUV_StrobeSetCurrent(), SetCurrent() failed", dac);
            else
                s->current = 0;
        }
        // SoftwareEdge writes control word 0.
        NUV_StrobeSetTriggerMode(s, SoftwareEdge);
        NUV_StrobeSetOutputType(s, OutputOff);
    }
    FreeRecordString(s);
    std::free(s);
    return 0;
}

// --- Settings ----------------------------------------------------------------------------------

int NUV_StrobeGetLimits(hStrobe s, uint32_t *maxOnTime, uint32_t *minOffTime,
                        uint32_t *maxCurrent) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetLimits(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeGetLimits(), State < 1");
    // Null output pointers are skipped, so callers can ask for any subset.
    if (maxOnTime != nullptr)
        *maxOnTime = s->maxOnTime;
    if (minOffTime != nullptr)
        *minOffTime = s->minOffTime;
    if (maxCurrent != nullptr)
        *maxCurrent = s->maxCurrent;
    return 0;
}

int NUV_StrobeSetTriggerMode(hStrobe s, uint32_t mode) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetTriggerMode(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeSetTriggerMode(), State < 1");
    if (mode > HardwareCopy)
        return Fail("NUV_StrobeSetTriggerMode(), invalid TriggerMode");
    // The mode is stored before SetOnTime because the on-time registers depend on it; on a failed
    // write the stored mode goes back to old.
    const int32_t old = s->triggerMode;
    s->triggerMode = static_cast<int32_t>(mode);
    if (SetOnTime(s) < 0) {
        s->triggerMode = old;
        return Fail("NUV_StrobeSetTriggerMode(), SetOnTime() failed");
    }
    if (SetReg(s, kRegControl, ControlWord(s, s->triggerMode)) < 0) {
        s->triggerMode = old;
        return Fail("NUV_StrobeSetTriggerMode(), FPGA_SetReg() failed");
    }
    // Success returns the mode, 0 to 3, so callers test for < 0 rather than == 0.
    return static_cast<int>(mode);
}

int NUV_StrobeGetTriggerMode(hStrobe s) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetTriggerMode(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeGetTriggerMode(), State < 1");
    return s->triggerMode;
}

int NUV_StrobeSetTriggerSource(hStrobe s, uint32_t source, int invert) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetTriggerSource(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeSetTriggerSource(), State < 1");
    // Software modes are refused here, since ControlWord ignores source and polarity for them.
    if (!IsHardwareMode(s->triggerMode))
        return Fail("NUV_StrobeSetTriggerSource(), invalid TriggerMode");
    // Stored before the register write and kept even if the write fails.
    s->triggerSource = source;
    s->triggerPolarity = invert;
    if (SetReg(s, kRegControl, ControlWord(s, s->triggerMode)) < 0)
        return Fail("NUV_StrobeSetTriggerSource(), FPGA_SetReg() failed");
    return 0;
}

int NUV_StrobeGetTriggerSource(hStrobe s, uint32_t *source, int *invert) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetTriggerSource(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeGetTriggerSource(), State < 1");
    if (source != nullptr)
        *source = s->triggerSource;
    if (invert != nullptr)
        *invert = s->triggerPolarity;
    return 0;
}

int NUV_StrobeSetTriggerDelay(hStrobe s, uint32_t delay) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetTriggerDelay(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeSetTriggerDelay(), State < 1");
    // Checked here because Ticks has no range check of its own.
    if (delay > s->maxTime)
        return Fail("NUV_StrobeSetTriggerDelay(), TriggerDelay to large");
    if (SetReg(s, kRegTriggerDelay, Ticks(s, delay)) < 0)
        return Fail("NUV_StrobeSetTriggerDelay(), FPGA_SetReg() failed");
    // The stored delay changes only after the register accepted the new value.
    s->triggerDelay = delay;
    return 0;
}

int NUV_StrobeGetTriggerDelay(hStrobe s) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetTriggerDelay(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeGetTriggerDelay(), State < 1");
    return static_cast<int>(s->triggerDelay);
}

int NUV_StrobeSetOnTime(hStrobe s, uint32_t onTime) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetOnTime(), hStrobe == NULL");
    // State 2 is reached only by a successful limits call.
    if (s->state != 2)
        return Fail("NUV_StrobeSetOnTime(), State != 2 (no limits set)");
    if (IsCopyMode(s->triggerMode))
        return Fail("NUV_StrobeSetOnTime(), TriggerMode must be: HARDWARE_EDGE or SOFTWARE_EDGE");
    // Compared unsigned: a value of 2^31 us or more is above every limit.
    if (onTime > s->maxOnTime)
        return Fail("NUV_StrobeSetOnTime(), OnTime > MaxOnTime");
    // Stored before SetOnTime writes it; a failed write leaves the new value stored.
    s->onTime = onTime;
    if (SetOnTime(s) < 0)
        return Fail("NUV_StrobeSetOnTime(), SetOnTime() failed");
    return 0;
}

int NUV_StrobeGetOnTime(hStrobe s) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetOnTime(), hStrobe == NULL");
    if (s->state != 2)
        return Fail("NUV_StrobeGetOnTime(), State != 2 (no limits set)");
    return static_cast<int>(s->onTime);
}

int NUV_StrobeGetCurrent(hStrobe s) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetCurrent(), hStrobe == NULL");
    if (s->state != 2)
        return Fail("NUV_StrobeGetCurrent(), State != 2 (no limits set)");
    // The value last accepted by NUV_StrobeSetCurrent or lowered by a limits call, not a fresh
    // measurement.
    return s->current;
}

int NUV_StrobeGetVoltage(hStrobe s) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetVoltage(), hStrobe == NULL");
    if (s->state != 2)
        return Fail("NUV_StrobeGetVoltage(), State != 2 (no limits set)");
    // Supply voltage times 1000, as recorded by the last limits call.
    return s->voltage;
}

int NUV_StrobeSwTrigger(hStrobe s, int value) {
    if (s == nullptr)
        return Fail("NUV_StrobeSwTrigger(), hStrobe == NULL");
    if (s->state != 2)
        return Fail("NUV_StrobeSwTrigger(), State != 2 (no limits set)");
    // SoftwareEdge fires one pulse of onTime through the software-pulse register for a nonzero
    // value; value 0 does nothing.
    if (s->triggerMode == SoftwareEdge) {
        if (value == 0)
            return 0;
        if (s->onTime == 0)
            return Fail("NUV_StrobeSwTrigger(), OnTime can't be zero");
        if (SetReg(s, kRegSoftwarePulse, 1) < 0)
            return Fail("NUV_StrobeSwTrigger(), FPGA_SetReg() failed");
        return 0;
    }
    if (s->triggerMode == SoftwareCopy) {
        // SoftwareCopy puts value into bit 0 beside the copy bit: 0x101 for nonzero, 0x100 for
        // zero.
        if (SetReg(s, kRegControl, kControlCopy | (value != 0 ? 1u : 0u)) < 0)
            return Fail("NUV_StrobeSwTrigger(), FPGA_SetReg() failed");
        return 0;
    }
    return Fail("NUV_StrobeSwTrigger(), TriggerMode must be: SOFTWARE_EDGE or SOFTWARE_COPY");
}

int NUV_StrobeSetOutputType(hStrobe s, uint32_t type) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetOutputType(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeSetOutputType(), Init must be done!");
    // Only 1 and 2 are accepted, and only the stored value changes; no register is written.
    if (type != OutputDefault && type != OutputExternal)
        return Fail("NUV_StrobeSetOutputType(), not supported OutputType by these HWtype!");
    s->outputType = static_cast<int32_t>(type);
    return 0;
}

int NUV_StrobeGetOutputType(hStrobe s, uint32_t *type) {
    if (s == nullptr)
        return Fail("NUV_StrobeGetOutputType(): hStrobe is NULL");
    // Unlike the other getters, a null output pointer is an error here.
    if (type == nullptr)
        return Fail("NUV_StrobeGetOutputType(): pOutputType is NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeGetOutputType(), Init must be done!");
    *type = static_cast<uint32_t>(s->outputType);
    return 0;
}

// --- Limits ------------------------------------------------------------------------------------

namespace {

// Steps 2 to 11 of the limits computation; the caller has checked the handle and the state.
int ComputeLimits(StrobeState *s, int LimitCurrent, int SupplyVoltage, int LoadVoltage,
                  uint32_t MaxOnTime, uint32_t MinOffTime, uint32_t Current) {
    // state drops to 1 first, so any failure below leaves the handle without limits and blocks the
    // state-2 calls until a later call succeeds.
    s->state = 1;
    // The value 2 comes from NUV_StrobeSetFixedCurrent just before this call and becomes 1; any
    // other value becomes 0, so a plain NUV_StrobeSetLimits call ends fixed operation.
    s->fixedOperatingPoint = s->fixedOperatingPoint == 2 ? 1 : 0;
    const bool fixed = s->fixedOperatingPoint == 1;

    if (MaxOnTime != 0 && MaxOnTime > s->maxTime)
        return Fail("NUV_StrobeSetLimits(), 'MaxOnTime' is out of range");
    if (MinOffTime != 0 && MinOffTime > s->maxTime)
        return Fail("NUV_StrobeSetLimits(), 'MinOffTime' is out of range");
    if (Current == 0)
        return Fail("NUV_StrobeSetLimits(), 'MaxCurrent' can't be zero");
    if (MaxOnTime == 0)
        return Fail("NUV_StrobeSetLimits(), 'MaxOnTime' can't be zero");
    if (SupplyVoltage > 30)
        return Fail("NUV_StrobeSetLimits(), 'SupplyVoltage' is out of range (max. 30V)");
    // A negative SupplyVoltage means the default 30; the accepted range is 24 to 30, stored times
    // 1000.
    const int32_t vs = SupplyVoltage < 0 ? 30 : SupplyVoltage;
    if (vs < 24)
        return Fail("NUV_StrobeSetLimits(), 'SupplyVoltage' is out of range (min. 24V)");
    s->voltage = vs * 1000;
    const int32_t maxOutput = s->maxOutputCurrent * 1000;
    if (Current > static_cast<uint32_t>(maxOutput))
        return Fail("NUV_StrobeSetLimits(), 'MaxCurrent' is out of range");
    // Load voltage defaults to 0 and is capped at the supply voltage.
    const int32_t vl = LoadVoltage < 0 ? 0 : std::min(LoadVoltage, vs);

    // r is the load's equivalent resistance vl*1000000/Current plus shunt plus 400. Example: vl 0
    // with shunt 100 gives 500; vl 12 with Current 2000 gives 6000 + 500 = 6500.
    const uint32_t r = static_cast<uint32_t>(vl) * 1000000u / Current +
                       static_cast<uint32_t>(s->shuntResistance) + 400u;
    // The allowed temperature rise; defaults give 150 - 80 = 70.
    const int32_t dT = s->maxTemperature - s->ambientTemperature;
    uint32_t d = 0;
    uint32_t limitCurrent = Current;
    // LimitCurrent 0 keeps Current and computes the minimum off time that keeps heating within dT;
    // otherwise MinOffTime is kept and the highest allowed current computed.
    if (LimitCurrent == 0) {
        // ipk is Current capped at vs*1000000/(2r); p is vs*ipk minus the r*ipk^2 part. Example:
        // vs 30, r 500, Current 2000 give ipk = min(30000, 2000) = 2000 and p = 60000 - 2000 =
        // 58000.
        const uint32_t ipk = std::min(static_cast<uint32_t>(vs) * 1000000u / (2u * r), Current);
        int32_t p = static_cast<int32_t>(ipk * static_cast<uint32_t>(vs) -
                                         ((r * ipk / 1000u) * ipk) / 1000u);
        if (fixed) {
            // In fixed operation p is capped by the regulator voltage, at least minRegulatorDrop +
            // 3000, times Current.
            const int32_t drop = std::max((vs - vl) * 1000, s->minRegulatorDrop + 3000);
            p = std::min<int32_t>(p, static_cast<int32_t>(int64_t{drop} * Current / 1000));
        }
        // Example: 58000*30/1000 = 1740; only a rise above dT needs an off time.
        const int32_t rise = p * s->thermalResistance / 1000;
        uint32_t off1 = 0;
        if (rise > dT) {
            // Off time from v = 1/(1 - dT/rise) - exp(sqrt(0.03*MaxOnTime/1e6)), off1 =
            // MaxOnTime/v. With MaxOnTime 1000: 1.04192 - 1.00549 = 0.03642, off1 about 27450. v
            // below 0.001 means no off time works.
            const float v = 1.0f / (1.0f - static_cast<float>(dT) / static_cast<float>(rise)) -
                            std::exp(std::sqrt(0.03f * static_cast<float>(MaxOnTime) / 1e6f));
            if (v < 0.001f)
                return Fail("NUV_StrobeSetLimits(), invalid working range");
            off1 = static_cast<uint32_t>(static_cast<float>(MaxOnTime) / v);
        }
        // off2 keeps the shunt within maxShuntPower:
        // Current^2/1000*shunt/maxShuntPower*MaxOnTime/1000 - MaxOnTime, floored at 0. Example:
        // Current 2000 gives 400 - 1000, so 0.
        const uint32_t square = Current * Current / 1000u;
        const int64_t off2 = std::max<int64_t>(
            0,
            int64_t{square} * s->shuntResistance / s->maxShuntPower * MaxOnTime / 1000 - MaxOnTime);
        const uint32_t off = std::max<uint32_t>(off1, static_cast<uint32_t>(off2));
        // A caller's MinOffTime can raise the computed off time but never lower it.
        d = MinOffTime == 0 ? off : std::max(MinOffTime, off);
    } else {
        // Allowed mean power dT*1000/thermalResistance (70000/30 = 2333 by default); with an off
        // time it is divided by 1 - 1/z, which raises it for short duty cycles.
        float pav = static_cast<float>(dT) * 1000.0f / static_cast<float>(s->thermalResistance);
        if (MinOffTime != 0) {
            const float z = std::exp(std::sqrt(0.03f * static_cast<float>(MaxOnTime) / 1e6f)) +
                            static_cast<float>(MaxOnTime) / static_cast<float>(MinOffTime);
            const float factor = z <= 1.0f ? 1.0f : 1.0f - 1.0f / z;
            pav = static_cast<float>(dT) * 1000.0f /
                  (static_cast<float>(s->thermalResistance) * factor);
        }
        const float fr = static_cast<float>(r);
        const float fvs = static_cast<float>(vs);
        // i1 is the smaller root of (r/1e6)*i^2 - vs*i + pav = 0; a negative discriminant leaves
        // Current. Example: vs 24, r 500, on 1000, off 9000: z 1.1166, pav about 22344, disc
        // 531.31, i1 about 949.
        const float disc = fvs * fvs - pav * fr * 4.0f / 1e6f;
        float i1 =
            disc < 0 ? static_cast<float>(Current) : (fvs - std::sqrt(disc)) * 1e6f / (2.0f * fr);
        // Shunt limit 1000*sqrt(maxShuntPower*(on + off)/on/shunt); defaults with on 1000 and off
        // 9000 give 1000*sqrt(100) = 10000.
        const float shuntLimit =
            1000.0f *
            std::sqrt(static_cast<float>(s->maxShuntPower) *
                      (static_cast<float>(MaxOnTime) + static_cast<float>(MinOffTime)) /
                      static_cast<float>(MaxOnTime) / static_cast<float>(s->shuntResistance));
        i1 = std::min(i1, shuntLimit);
        // The smallest of i1, the shunt limit, Current and maxOutput, truncated; the example above
        // gives 949.
        limitCurrent =
            std::min<uint32_t>(static_cast<uint32_t>(std::min(i1, static_cast<float>(Current))),
                               static_cast<uint32_t>(maxOutput));
        // This branch keeps the caller's MinOffTime as given, 0 included.
        d = MinOffTime;
    }

    // Lower the current before relaxing the timing: a failed DAC write must not leave the
    // output with a shorter pause at the old, higher current.
    if (!fixed && static_cast<uint32_t>(s->current) > limitCurrent) {
        const int dac = SetCurrent(s, limitCurrent);
        if (dac < 0)
            return Fail("NUV_StrobeSetLimits(), NUV_StrobeSetCurrent() failed");
        s->current = static_cast<int32_t>(limitCurrent);
    }

    uint32_t maxOnTime = MaxOnTime;
    // No off time: register 0 and no on-time limit, so maxOnTime becomes maxTime.
    if (d == 0) {
        if (SetReg(s, kRegMinOffTime, 0) < 0)
            return Fail("NUV_StrobeSetLimits(), SetMinOffTime() failed");
        s->minOffTime = 0;
        maxOnTime = s->maxTime;
    } else {
        // A d above maxTime fails before any write.
        if (d > s->maxTime || SetReg(s, kRegMinOffTime, Ticks(s, d)) < 0)
            return Fail("NUV_StrobeSetLimits(), SetMinOffTime() failed");
        s->minOffTime = d;
    }
    s->maxOnTime = maxOnTime;
    // An on-time above the new limit is cut down to it.
    s->onTime = std::min(s->onTime, maxOnTime);
    // Set before SetOnTime and the fixed-current call because NUV_StrobeSetCurrent needs state 2;
    // both failure paths drop it back to 1.
    s->state = 2;
    if (SetOnTime(s) < 0) {
        s->state = 1;
        return Fail("NUV_StrobeSetLimits(), SetOnTime() failed");
    }
    s->maxCurrent = limitCurrent;
    // Fixed operation drives exactly the limit, with ValidateMode 0, so no measurement runs.
    if (fixed && NUV_StrobeSetCurrent(s, static_cast<int>(limitCurrent), 0) < 0) {
        s->state = 1;
        return Fail("NUV_StrobeSetLimits(), NUV_StrobeSetCurrent() failed");
    }
    // The minimum off time for LimitCurrent 0, otherwise the allowed current; d fits an int
    // because it is at most maxTime.
    return static_cast<int>(LimitCurrent == 0 ? d : limitCurrent);
}

} // namespace

int NUV_StrobeSetLimits(hStrobe s, int LimitCurrent, int SupplyVoltage, int LoadVoltage,
                        uint32_t MaxOnTime, uint32_t MinOffTime, uint32_t Current) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetLimits(), hStrobe == NULL");
    if (s->state < 1)
        return Fail("NUV_StrobeSetLimits(), NUV_StrobeInit() must be called first");
    return ComputeLimits(s, LimitCurrent, SupplyVoltage, LoadVoltage, MaxOnTime, MinOffTime,
                         Current);
}

int NUV_StrobeSetFixedCurrent(hStrobe s, int SupplyVoltage, int LoadVoltage, uint32_t MaxOnTime,
                              uint32_t MinOffTime, uint32_t Current) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetFixedCurrent(), hStrobe == NULL");
    // Marks the next limits call as fixed operation. Unlike NUV_StrobeSetLimits, no default supply
    // voltage is allowed.
    s->fixedOperatingPoint = 2;
    if (SupplyVoltage <= 0)
        return Fail("NUV_StrobeSetFixedCurrent(), 'SupplyVoltage' must be positive");
    return NUV_StrobeSetLimits(s, 0, SupplyVoltage, LoadVoltage, MaxOnTime, MinOffTime, Current);
}

// --- Current -----------------------------------------------------------------------------------

int NUV_StrobeSetCurrent(hStrobe s, int Current, uint32_t ValidateMode) {
    if (s == nullptr)
        return Fail("NUV_StrobeSetCurrent(), hStrobe == NULL");
    if (s->state != 2)
        return Fail("NUV_StrobeSetCurrent(), State != 2 (no limits set)");
    // Valid modes: 0 sets the DAC only, 1 sets it and corrects by measurement, 3 sets (or keeps)
    // it and returns the measured value.
    if (ValidateMode == 2 || ValidateMode > 3)
        return Fail("NUV_StrobeSetCurrent(), invalid 'ValidateMode' parameter");
    // The range is 0 to maxCurrent from the last limits call; out of range gives code -2.
    if (Current < 0 || static_cast<uint32_t>(Current) > s->maxCurrent)
        return Fail("NUV_StrobeSetCurrent(), Current out of range", -2);
    if (s->fixedOperatingPoint != 0 && static_cast<uint32_t>(Current) != s->maxCurrent)
        return Fail("NUV_StrobeSetCurrent(), different current is not allowed for fixed "
                    "operating point mode");

    // Mode 3 with the same nonzero current skips the DAC write and only measures; 0 is written and
    // never measured.
    if (!(ValidateMode == 3 && Current == s->current && Current != 0)) {
        const int dac = SetCurrent(s, static_cast<uint32_t>(Current));
        if (dac < 0)
            return Fail("NUV_StrobeSetCurrent(), SetCurrent() failed", dac);
        if (Current == 0) {
            s->current = 0;
            return 0;
        }
        if (ValidateMode == 0) {
            s->current = Current;
            return 0;
        }
    }

    // The measurement pulses use an on-time of 200, which must fit under maxOnTime.
    if (s->maxOnTime < kMeasureOnTime)
        return Fail("NUV_StrobeSetCurrent(): Max. ON-time must be at least 200 us for current "
                    "measurement");
    const uint32_t savedOnTime = s->onTime;
    const uint32_t savedDelay = s->triggerDelay;
    const int32_t savedMode = s->triggerMode;
    // SoftwareEdge first, since NUV_StrobeSetOnTime refuses copy modes. The delay register is
    // zeroed without touching triggerDelay, so savedDelay is written back at the end.
    if (NUV_StrobeSetTriggerMode(s, SoftwareEdge) < 0)
        return Fail("NUV_StrobeSetCurrent(), NUV_StrobeSetTriggerMode() failed");
    if (NUV_StrobeSetOnTime(s, kMeasureOnTime) < 0)
        return Fail("NUV_StrobeSetCurrent(), NUV_StrobeSetOnTime() failed");
    if (SetReg(s, kRegTriggerDelay, 0) < 0) {
        Fail("NUV_StrobeSetTriggerDelay(), FPGA_SetReg() failed");
        return Fail("NUV_StrobeSetCurrent(), NUV_StrobeSetTriggerDelay() failed");
    }

    const uint32_t channel = MeasureChannelOf(s);
    int result = 0;
    int iis = MeasureCurrent(s, channel);
    if (iis < 0) {
        result = Fail("NUV_StrobeSetCurrent(), MeasureCurrent() failed", iis);
    } else if (ValidateMode == 3) {
        s->current = Current;
        result = iis;
    } else {
        uint32_t iloop = static_cast<uint32_t>(Current);
        // The bands grow with the current. Example: shunt 100, Current 2000: accept 48 + 10 = 58,
        // refuse 150 + 20 = 170.
        const int accept = 4800 / s->shuntResistance + Current / 200;
        const int refuse = 15000 / s->shuntResistance + Current / 100;
        // Each correction adds half the error to the requested value. Example: a reading of 1900
        // gives diff 100, so 2050 is written and measured. After 4 corrections the next miss fails
        // with code 5; a miss above refuse fails at once.
        for (int corrections = 0;; ++corrections) {
            const int diff = Current - iis;
            char text[kFormatSize];
            if (std::abs(diff) <= accept) {
                s->current = Current;
                result = 0;
                break;
            }
            if (std::abs(diff) > refuse) {
                std::snprintf(text, sizeof text,
                              "NUV_StrobeSetCurrent(), Current delta too big \n (Iis: %d, "
                              "Ishould: %d, Idiff: %d)",
                              iis, Current, diff);
                Fail(text, 0);
                result = -1;
                break;
            }
            if (corrections == 4) {
                std::snprintf(text, sizeof text,
                              "NUV_StrobeSetCurrent(), Current delta (after loop) too big \n "
                              "(Ishould: %d, Iis: %d, Ishould(Loop): %u, Idiff: %d)",
                              Current, iis, iloop, diff);
                Fail(text, 5);
                result = -1;
                break;
            }
            Wait(uint64_t{s->minOffTime} + 200);
            // Floored at 0; SetCurrent's ceiling still applies and returns -7 above it.
            iloop = static_cast<uint32_t>(std::max<int64_t>(int64_t{iloop} + diff / 2, 0));
            const int dac = SetCurrent(s, iloop);
            if (dac < 0) {
                result = Fail("NUV_StrobeSetCurrent(), SetCurrent() failed", dac);
                break;
            }
            iis = MeasureCurrent(s, channel);
            if (iis < 0) {
                result = Fail("NUV_StrobeSetCurrent(), MeasureCurrent() failed", iis);
                break;
            }
        }
    }

    // Order: on-time while the mode is still SoftwareEdge, then the saved mode, which rewrites the
    // on-time registers for it, then the delay. The first error stays the result; later restore
    // failures only add last-error texts.
    Wait(uint64_t{s->minOffTime} + 200);
    s->onTime = std::min(savedOnTime, s->maxOnTime);
    if (SetOnTime(s) < 0 && result == 0)
        result = Fail("NUV_StrobeSetCurrent(), failed to restore original ON-time");
    if (NUV_StrobeSetTriggerMode(s, static_cast<uint32_t>(savedMode)) < 0 && result == 0)
        result = Fail("NUV_StrobeSetCurrent(), failed to restore original trigger mode");
    if (NUV_StrobeSetTriggerDelay(s, savedDelay) < 0 && result == 0)
        result = Fail("NUV_StrobeSetCurrent(), failed to restore original trigger delay");
    return result;
}

// --- Calibration -------------------------------------------------------------------------------

namespace {

// Appends to a bounded report.
void Append(std::string &report, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Each formatted piece is cut at 127 characters before being appended.
void Append(std::string &report, const char *format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    report += line;
}

// Formats up to two ints; with a single %d the second is unused. The text is cut at 99 characters.
int FailNumber(const char *format, int a, int b = 0) {
    char text[kNumberTextSize];
    std::snprintf(text, sizeof text, format, a, b);
    return Fail(text);
}

} // namespace

// Sweeps raw DAC codes over the window, records the current per code, fits a line, stores offset
// and gain in EEPROM, then opens and closes a handle to test the stored data. Returns 0 on
// success, negative otherwise.
int NUV_StrobeCalibrate(const char *deviceString, char *report) {
    StrobeState s;
    if (NUV_StrobeStructInit(&s, deviceString) < 0)
        return -1;
    // Frees the device string on every return below.
    struct Release {
        StrobeState *s;
        ~Release() { FreeRecordString(s); }
    } release{&s};
    const DacRange range = ComputeDacRange(&s);

    // A three-byte DAC write, unlike the two-byte code writes, followed by a 5050 us wait before
    // the sweep.
    uint8_t reset[3] = {0x60, 0x00, 0x00};
    if (s.hal.IIC_WriteNByte(s.hal.context, kDacAddress, 3, reset) < 0)
        return Fail("StrobeCalibrate(), IIC_WriteNByte() failed.");
    Wait_us(5050);

    s.state = 1;
    s.outputType = OutputDefault;
    if (SetReg(&s, kRegTriggerDelay, 0) < 0)
        return Fail("NUV_StrobeSetTriggerDelay(), FPGA_SetReg() failed");
    s.triggerDelay = 0;
    // No limits are computed: state 2 and maxOnTime 10000 are set by hand so NUV_StrobeSetOnTime
    // accepts the 200 pulse. triggerMode is still 0 (SoftwareEdge) from StructInit, so its
    // copy-mode check passes before the mode is set.
    s.state = 2;
    s.maxOnTime = 10000;
    if (NUV_StrobeSetOnTime(&s, kMeasureOnTime) < 0 ||
        NUV_StrobeSetTriggerMode(&s, SoftwareEdge) < 0)
        return -1;
    // minOffTime is still 0 from StructInit, matching this register.
    if (SetReg(&s, kRegMinOffTime, 0) < 0)
        return Fail("StrobeCalibrate(), SetMinOffTime() failed.");

    // Measured currents by DAC code; 32 bits, since a reading can exceed 32767 mA.
    std::vector<int32_t> table(kCalibrationTableSize, 0);
    // Codes range.min to range.max - 1 go to the DAC raw; dacOffset and dacGain play no part in
    // the sweep.
    if (range.min >= range.max)
        return Fail("Error: DAC range too small");

    const uint32_t channel = MeasureChannelOf(&s);
    const int maxOutput = s.maxOutputCurrent * 1000;
    int largestAvg = 0;
    int jEnd = range.max;
    bool endedEarly = false;
    for (int j = range.min; j < range.max; ++j) {
        uint8_t code[2] = {static_cast<uint8_t>(j >> 8), static_cast<uint8_t>(j & 0xFF)};
        if (s.hal.IIC_WriteNByte(s.hal.context, kDacAddress, 2, code) < 0)
            return Fail("Failed to set DAC current value.");
        const int i = MeasureCurrent(&s, channel);
        if (i < 0)
            return Fail("MeasureCurrent() failed.");
        // Waits 2*i + 2000 after each reading, longer after larger currents.
        Wait(2ull * static_cast<uint32_t>(i) + 2000);
        // The first code must read close to zero: at most maxOutput/400, 15 by default.
        if (j == range.min && i > maxOutput / 400)
            return FailNumber("Error: Initial Current != ~0 (%d mA)", i);
        table[j] = i;
        // Rounded average of the last five entries, entries below range.min counting 0. Example:
        // 5990, 6000, 6010, 6020, 6030 give (30050 + 2)/5 = 6010, above 6000, so the sweep ends at
        // this code.
        int64_t sum = 2;
        for (int back = 0; back < 5; ++back)
            sum += j - back >= range.min ? table[j - back] : 0;
        const int avg = static_cast<int>(sum / 5);
        largestAvg = std::max(largestAvg, avg);
        if (avg > maxOutput) {
            jEnd = j;
            endedEarly = true;
            break;
        }
    }

    // One "code; reading" line per swept code, with the fit header only when asked and b is
    // nonzero; the text is cut to kStrobeReportSize - 1 and terminated. A null report gets
    // nothing.
    auto writeReport = [&](bool header, int b, float p, int offset, int gain) {
        if (report == nullptr)
            return;
        std::string text;
        if (header && b != 0) {
            Append(text, "# a=%d b=%.4f\r\n", b, static_cast<double>(p));
            Append(text, "# a2=%d b2=%d\r\n", offset, gain);
        }
        for (int j = range.min; j < range.max; ++j)
            Append(text, "%u; %d\r\n", static_cast<unsigned>(j), table[j]);
        const size_t n = std::min<size_t>(text.size(), kStrobeReportSize - 1);
        std::memcpy(report, text.data(), n);
        report[n] = '\0';
    };

    // A sweep that reached the maximum within 100 codes has too few points for the fit.
    if (endedEarly && jEnd - range.min <= 99)
        return Fail("Error: DAC range too small");
    uint8_t zero[2] = {0, 0};
    // DAC back to code 0; the result of this write is not checked.
    s.hal.IIC_WriteNByte(s.hal.context, kDacAddress, 2, zero);
    // No average ever exceeded maxOutput, so the largest average is reported as too low.
    if (!endedEarly) {
        FailNumber("Maximum current of %dmA is too low (min. %dA).", largestAvg,
                   s.maxOutputCurrent);
        writeReport(false, 0, 0, 0, 0);
        return -1;
    }

    // The fit starts at the first code reading at least 10*maxOutputCurrent (60 by default); one
    // exists, because the sweep ended on an average above maxOutput, which needs an entry above
    // it.
    int start = 0;
    for (int k = range.min; k < range.max; ++k)
        if (table[k] >= 10 * s.maxOutputCurrent) {
            start = k;
            break;
        }
    // That first reading may not exceed 10*maxOutputCurrent + 50, 110 by default.
    if (table[start] > 10 * s.maxOutputCurrent + 50) {
        FailNumber("Low current of %dmA is too high!", table[start]);
        writeReport(false, 0, 0, 0, 0);
        return -1;
    }

    // Least-squares line through codes start..jEnd, centred on mid: p is the slope per code, b the
    // reading at code 0. Example values: p 8.0 and b -120.
    const int n = jEnd - start + 1;
    const int mid = (start + jEnd) / 2;
    int64_t sum = 0;
    for (int k = start; k <= jEnd; ++k)
        sum += table[k];
    const int64_t mean = (sum + (jEnd - start) / 2) / n;
    int64_t sxy = 0;
    int64_t sxx = 0;
    for (int k = start; k <= jEnd; ++k) {
        sxy += (table[k] - mean) * (k - mid);
        sxx += int64_t{k - mid} * (k - mid);
    }
    const float p = static_cast<float>(sxy) / static_cast<float>(sxx);
    const int b = static_cast<int>(mean - static_cast<int64_t>(static_cast<float>(mid) * p));
    // offset is the code where the line crosses 0, rounded through the 0.5p term; gain is the
    // 16.16 scale SetCurrent uses. Example: (120 + 4)/8 gives 15, 65536/8 gives 8192; SetCurrent
    // then maps 1000 to 140, and 140*8 - 120 = 1000.
    const int offset = static_cast<int>((static_cast<float>(-b) + 0.5f * p) / p);
    const int gain = static_cast<int>(65536.0f / p);

    int result = 0;
    // Tolerance 12000/shunt, 120 by default; one point outside is accepted, the second fails the
    // check.
    const int tolerance = 12000 / s.shuntResistance;
    int outliers = 0;
    for (int k = start; k <= jEnd; ++k) {
        const int expected = static_cast<int16_t>(static_cast<int>(static_cast<float>(k) * p) + b);
        if (std::abs(table[k] - expected) > tolerance && ++outliers == 2) {
            result = Fail("Current linearity check failed.");
            break;
        }
    }
    if (result == 0) {
        // Offset then gain, each low byte first, at offsets 4 to 7; writing stops at the first
        // failure.
        const uint8_t bytes[4] = {
            static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>((offset >> 8) & 0xFF),
            static_cast<uint8_t>(gain & 0xFF), static_cast<uint8_t>((gain >> 8) & 0xFF)};
        for (uint32_t i = 0; i < 4 && result == 0; ++i)
            if (s.hal.EEPROM_WriteByte(s.hal.context, kEepromOffsetLow + i, bytes[i]) < 0)
                result = Fail("Storing calibration data to flash failed.");
    }
    // The report is written even when the linearity check or EEPROM write failed, before that
    // error is returned.
    writeReport(true, b, p, offset, gain);
    if (result < 0)
        return result;

    // Opening a handle rereads the stored calibration and runs the range check and default limits;
    // closing with 1 writes 0 mA to the DAC.
    hStrobe check = NUV_StrobeInit(deviceString, false);
    if (check == nullptr)
        return Fail("StrobeInit() failed.");
    NUV_StrobeClose(check, 1);
    return 0;
}

} // namespace KELT_HAL
