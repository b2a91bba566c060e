// The strobe controller engine: timing, trigger and current settings of one LED strobe output.
#pragma once

#include <cstdint>

namespace KELT_HAL {

class ZolDevice;

// The hardware access the engine needs, installed by the strobe unit's open hook. Every
// function returns 0 on success and a negative value on failure; context is handed back to
// every call.
struct StrobeHalFunctions {
    int (*IIC_WriteNByte)(void *context, uint8_t address, uint32_t count, uint8_t *bytes);
    int (*IIC_ReadNByte)(void *context, uint8_t address, uint32_t count, uint8_t *bytes);
    int (*FPGA_SetReg)(void *context, uint32_t index, uint32_t value);
    int (*EEPROM_WriteByte)(void *context, uint32_t address, uint8_t value);
    int (*EEPROM_ReadByte)(void *context, uint32_t address, uint8_t *value);
    void *context;
    ZolDevice *device; // the register handle whose FPGA version and clock apply
};

// The settings of one strobe output. All times in microseconds, currents in mA.
struct StrobeState {
    int32_t state; // 0 not initialised, 1 initialised (no limits), 2 limits set
    int32_t triggerMode;
    uint32_t triggerSource; // engine source number
    int32_t outputType;
    int32_t triggerPolarity; // non-zero: inverted trigger input
    uint32_t onTime;
    uint32_t triggerDelay;
    uint32_t minOffTime; // 0: steady on allowed
    uint32_t maxOnTime;
    uint32_t maxCurrent;
    int32_t voltage; // mV
    int16_t dacOffset;
    int16_t dacGain; // DAC codes per mA, scaled by 65536
    int32_t current;
    StrobeHalFunctions hal;
    char *deviceString; // owned
    uint32_t cycleTime; // ps
    uint32_t maxTime;
    uint8_t extendedOnTime;
    uint8_t fixedOperatingPoint; // 0 no, 1 set, 2 requested
    int32_t maxOutputCurrent;    // A
    int32_t shuntResistance;     // mOhm
    int32_t maxShuntPower;       // mW
    uint32_t fpgaVersion;
    int32_t dividerUpper; // Ohm
    int32_t dividerLower; // Ohm
    int32_t maxTemperature;
    int32_t ambientTemperature;
    int32_t thermalResistance; // K/W
    int32_t minRegulatorDrop;  // mV
};

using hStrobe = StrobeState *;

// The open hook of the strobe unit: fills the callbacks and the context for the output named by
// deviceString ("KELT:<sub-type>"). Returns 0, or -1 when there is no such unit.
int StrobeOpenHook(StrobeHalFunctions *functions, const char *deviceString);

int NUV_StrobeStructInit(StrobeState *record, const char *deviceString);
hStrobe NUV_StrobeInit(const char *deviceString, bool flag);
int NUV_StrobeClose(hStrobe handle, int restore);
int NUV_StrobeGetLimits(hStrobe handle, uint32_t *maxOnTime, uint32_t *minOffTime,
                        uint32_t *maxCurrent);
int NUV_StrobeSetLimits(hStrobe handle, int LimitCurrent, int SupplyVoltage, int LoadVoltage,
                        uint32_t MaxOnTime, uint32_t MinOffTime, uint32_t Current);
int NUV_StrobeSetFixedCurrent(hStrobe handle, int SupplyVoltage, int LoadVoltage,
                              uint32_t MaxOnTime, uint32_t MinOffTime, uint32_t Current);
int NUV_StrobeSetCurrent(hStrobe handle, int Current, uint32_t ValidateMode);
int NUV_StrobeGetCurrent(hStrobe handle);
int NUV_StrobeGetVoltage(hStrobe handle);
int NUV_StrobeSetTriggerMode(hStrobe handle, uint32_t mode);
int NUV_StrobeGetTriggerMode(hStrobe handle);
int NUV_StrobeSetTriggerSource(hStrobe handle, uint32_t source, int invert);
int NUV_StrobeGetTriggerSource(hStrobe handle, uint32_t *source, int *invert);
int NUV_StrobeSetTriggerDelay(hStrobe handle, uint32_t delay);
int NUV_StrobeGetTriggerDelay(hStrobe handle);
int NUV_StrobeSetOnTime(hStrobe handle, uint32_t onTime);
int NUV_StrobeGetOnTime(hStrobe handle);
int NUV_StrobeSwTrigger(hStrobe handle, int value);
int NUV_StrobeSetOutputType(hStrobe handle, uint32_t type);
int NUV_StrobeGetOutputType(hStrobe handle, uint32_t *type);
// Sweeps the DAC of the output, fits its current line and stores offset and gain. report (may
// be null) must hold kStrobeReportSize bytes; the report is cut to fit.
int NUV_StrobeCalibrate(const char *deviceString, char *report);
// The last-error text: one process-wide 256-byte buffer, initially empty, which a failure on any
// output and any thread replaces. Each thread also keeps the text of its own last failure, which
// no other thread's failure replaces: the one a caller reads to learn why its own call failed.
// All three are thread-safe.
//
// Copies the process-wide text into text, zero-filled, at most length - 1 and at most 255
// characters. Returns 0, or -1 when text is null or length is 0.
int NUV_StrobeGetLastError(char *text, uint32_t length);
// The same for the calling thread's own last failure (empty before its first): right after a
// call of this thread failed, the message of that call.
int NUV_StrobeGetThreadLastError(char *text, uint32_t length);
// Stores "<message> (<code>)" (at most 255 characters are kept) as the process's and the calling
// thread's last failure.
void NUV_StrobeSetLastError(const char *message, int code);

// The size of the calibration report buffer.
constexpr uint32_t kStrobeReportSize = 20480;

} // namespace KELT_HAL
