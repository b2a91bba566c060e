// KeltStrobe: an LED strobe output of a controller board or of a camera-trigger/strobe module.
#pragma once

#include <cstdint>
#include <string>

#include "NUV_Interface.h"
#include "strobe_engine.h"
#include "zol_device.h"

namespace KELT_HAL {

class EEPROMHelperDevice;
class IICHelperDevice;

// The storage bytes [*first, *end) that hold the calibration of all strobes a model can carry;
// false for a model without strobes.
bool StrobeCalibrationRange(NUV::eHardwareType type, uint32_t *first, uint32_t *end);

// The strobe device (DT_STROBE). The unit owns one strobe engine handle and gives the engine its
// hardware: the register window of the strobe block, the strobe's I2C bus (current DAC and
// current ADC) and its four calibration bytes in the board's non-volatile memory.
//
// HWT_KELT: units 0 and 1, registers (s + 7) << 28 + (index << 24). I/O-module models: unit s is
// channel s & 1 of the module at slot position s >> 1, registers of the position's bank with
// byte 7 + (s & 1) in bits 24-27 and the index in bits 20-23.
//
// Thread-safety: every operation holds the "IOModule" device mutex of the module (index 0 on
// HWT_KELT) for its whole run, so operations on one output serialise across threads and
// processes; GetTemp takes no lock. A failure carries the message of its own call: the unit reads
// the text the engine kept for the calling thread, which failures on other threads (of another
// controller's output) do not replace.
class KeltStrobe : public NUV::iStrobe, public ZolDevice {
public:
    // Made by the device factory. Throws "KeltStrobe:KeltStrobe(): invalid hardware type" for a
    // model without strobes or a sub-type the model cannot carry, "KeltStrobe::KeltStrobe> too
    // large DelayClks!" for an FPGA clock too fast for the ADC delay, and the texts of the
    // helper devices.
    KeltStrobe(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
               unsigned hwIndex);
    ~KeltStrobe() override;

    void Init(bool flag) override;
    // report must hold kStrobeReportSize (20480) bytes.
    void Calibrate(char *report) override;
    void GetLimits(unsigned &maxOnTime, unsigned &minOffTime, unsigned &maxCurrent) override;
    int SetLimits(int LimitCurrent, int SupplyVoltage, int LoadVoltage, unsigned MaxOnTime,
                  unsigned MinOffTime, unsigned Current) override;
    int SetFixedCurrent(int SupplyVoltage, int LoadVoltage, unsigned MaxOnTime, unsigned MinOffTime,
                        unsigned Current) override;
    int GetCurrent() override;
    void SetCurrent(int Current, int Validate) override;
    int GetOnTime() override;
    void SetOnTime(unsigned OnTime) override;
    int GetTriggerMode() override;
    int SetTriggerMode(NUV::Strobe::STROBE_MODE mode) override;
    void GetTriggerSource(NUV::Strobe::STROBE_SOURCE &source, int &invert) override;
    void SetTriggerSource(NUV::Strobe::STROBE_SOURCE source, int invert) override;
    int GetTriggerDelay() override;
    void SetTriggerDelay(unsigned TriggerDelay) override;
    NUV::Strobe::STROBE_OUTPUT_TYPE GetOutputType() override;
    void SetOutputType(NUV::Strobe::STROBE_OUTPUT_TYPE type) override;
    int GetVoltage() override;
    // Always throws: the temperature is a system value.
    void GetTemp(unsigned short &temperature) override;
    void SwTrigger(int Value) override;

    // The engine's open hook: fills the callbacks for the unit named by deviceString.
    static int Init_HAlFN(StrobeHalFunctions *functions, const char *deviceString);

private:
    // Throws with the engine's last-error text of the calling thread when result is negative;
    // returns result.
    int TryResultAndThrowSTDExceptionWithLastError(int result, const char *name);
    void Release();

    static int FPGA_SetReg(void *context, uint32_t index, uint32_t value);
    static int IIC_WriteNByte(void *context, uint8_t address, uint32_t count, uint8_t *bytes);
    static int IIC_ReadNByte(void *context, uint8_t address, uint32_t count, uint8_t *bytes);
    static int EEPROM_WriteByte(void *context, uint32_t address, uint8_t value);
    static int EEPROM_ReadByte(void *context, uint32_t address, uint8_t *value);

    std::string m_OpenString;
    int m_FirstTriggerSource;
    int m_LastTriggerSource;
    uint32_t m_EEPROMBase;
    EEPROMHelperDevice *m_pEEPROM;
    hStrobe m_hStrobe;
    uint16_t m_DelayClks;
    bool m_bExtendedSources;
    uint32_t m_RegisterShift;
    uint32_t m_RegisterBase;
    uint32_t m_MeasureTriggerChannel;
    IICHelperDevice *m_pIIC;
    unsigned subType_;
};

} // namespace KELT_HAL
