// Public C++ interface of the NUV device API: the operations of the units behind each device class.
#pragma once

// Part of NUV_Interface.h, which includes it after iHALDevice and the device classes; include
// that header instead of this one.
#ifndef NUV_INTERFACE_INCLUDED
#error "include NUV_Interface.h, not nuv_unit_interfaces.h"
#endif

#include <cstdint>

namespace NUV {

// Each interface is the first base of the hardware library's unit class of its device type and
// appends its operations, in the order declared, after the slots of iHALDevice: the order is part
// of the binary interface between the libraries. A unit reports every failure by throwing
// std::runtime_error (or std::system_error) whose text names the class and the operation; the
// device classes turn that into a false result and the last-error text. Thread-safety: units
// serialise their own register access (device mutex, thread queue), so their operations may be
// called from several threads.

class iStrobe : public iHALDevice {
public:
    // Strobe units start with Init rather than Reset. Because the Strobe enums appear in these
    // signatures, this header has to come after the device classes.
    virtual void Init(bool flag) = 0;
    virtual void Calibrate(char *report) = 0;
    // All three limits come back together through references in one call.
    virtual void GetLimits(unsigned &maxOnTime, unsigned &minOffTime, unsigned &maxCurrent) = 0;
    virtual int SetLimits(int limitCurrent, int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                          unsigned minOffTime, unsigned current) = 0;
    // Takes the same arguments as SetLimits except limitCurrent.
    virtual int SetFixedCurrent(int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                                unsigned minOffTime, unsigned current) = 0;
    virtual int GetCurrent() = 0;
    // current and validate are signed here, while SetOnTime and SetTriggerDelay take unsigned
    // values.
    virtual void SetCurrent(int current, int validate) = 0;
    virtual int GetOnTime() = 0;
    virtual void SetOnTime(unsigned onTime) = 0;
    virtual int GetTriggerMode() = 0;
    virtual int SetTriggerMode(Strobe::STROBE_MODE mode) = 0;
    // Source and invert come back together through references. SetTriggerSource takes the same
    // pair in the same order.
    virtual void GetTriggerSource(Strobe::STROBE_SOURCE &source, int &invert) = 0;
    virtual void SetTriggerSource(Strobe::STROBE_SOURCE source, int invert) = 0;
    virtual int GetTriggerDelay() = 0;
    virtual void SetTriggerDelay(unsigned delay) = 0;
    virtual Strobe::STROBE_OUTPUT_TYPE GetOutputType() = 0;
    virtual void SetOutputType(Strobe::STROBE_OUTPUT_TYPE type) = 0;
    virtual int GetVoltage() = 0;
    // The temperature comes back through an unsigned short reference, not as the return value.
    virtual void GetTemp(unsigned short &temperature) = 0;
    virtual void SwTrigger(int value) = 0;
};

class iLed : public iHALDevice {
public:
    virtual void Reset() = 0;
    // Writes several LEDs at once with a value and a mask. SetLED and SetMode address a single LED
    // by index.
    virtual void Set(unsigned value, unsigned mask) = 0;
    virtual void SetLED(unsigned index, bool on) = 0;
    virtual void SetMode(unsigned index, Led::LED_MODE mode) = 0;
    virtual unsigned GetNumberOfLeds() = 0;
    virtual void ConfigureGenerator(unsigned generator, unsigned count, unsigned msOn,
                                    unsigned msOff, unsigned msPause) = 0;
};

// Digital-input units. The wait and its abort are separate slots, so under the threading rule
// above, another thread may call the abort while a wait is running.
class iDigitalInput : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual unsigned Get() = 0;
    virtual bool GetBit(unsigned bit) = 0;
    virtual void ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh, unsigned enableMask) = 0;
    virtual unsigned GetNumberOfInputs() = 0;
    virtual void ConfigureInputEvent(unsigned mask) = 0;
    virtual unsigned WaitForInputEvent(unsigned timeoutMs) = 0;
    virtual void AbortWaitingForInputEvent() = 0;
};

// Set writes every output at once. SetBit and SetSource address one output by index.
class iDigitalOutput : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual void Set(unsigned value) = 0;
    virtual void SetBit(unsigned index, bool on) = 0;
    virtual void SetSource(unsigned index, DigitalOutput::OUT_SOURCE source, bool invert) = 0;
    virtual unsigned GetNumberOfOutputs() = 0;
};

// Combines the input side, Get and GetBit, with the output side, Set, SetBit and SetSource. Each
// side reports its own count.
class iRs422 : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual unsigned Get() = 0;
    virtual bool GetBit(unsigned index) = 0;
    virtual void Set(unsigned value) = 0;
    virtual void SetBit(unsigned index, bool on) = 0;
    virtual void SetSource(unsigned index, Rs422::OUT_SOURCE source, bool invert) = 0;
    virtual unsigned GetNumberOfInputs() = 0;
    virtual unsigned GetNumberOfOutputs() = 0;
};

class iCameraTrigger : public iHALDevice {
public:
    virtual void Reset() = 0;
    // Set configures one channel. SetAll takes the same source and four flags without a channel.
    virtual void Set(unsigned channel, CameraTrigger::TRG_SOURCE source, bool TrgPOff, bool TrgPOn,
                     bool TrgNOff, bool TrgNOn) = 0;
    virtual void SetAll(CameraTrigger::TRG_SOURCE source, bool TrgPOff, bool TrgPOn, bool TrgNOff,
                        bool TrgNOn) = 0;
    virtual unsigned GetNumberOfOutputs() = 0;
};

class iService : public iHALDevice {
public:
    virtual void Reset() = 0;
    // The length is 64-bit, so an image larger than 32 bits can describe is still expressible.
    virtual void FirmwareUpdate(const unsigned char *data, uint64_t length,
                                Service::SERVICE_FW_TYPE type) = 0;
    virtual void GetSystemTemperature(float &temperature) = 0;
    virtual unsigned GetFanNumberOfChannels() = 0;
    virtual void GetFanSpeed(unsigned channel, unsigned &speed) = 0;
    virtual void SetFanTargetTemperature(unsigned temperature) = 0;
    // serialNumber must hold 32 bytes.
    virtual void GetSerialNumber(char *serialNumber) = 0;
    // Takes a const string; the 32-byte rule written for GetSerialNumber is not stated for it.
    virtual void SetSerialNumber(const char *serialNumber) = 0;
    virtual void WatchdogSetup(bool enable, unsigned msTimeout,
                               Service::SERVICE_WDT_RESET_TYPE resetType) = 0;
    virtual bool WatchdogHasFired() = 0;
    virtual void WatchdogService() = 0;
};

// ConfigureSet takes text and returns nothing. ConfigureGet takes a command string and answers
// with an unsigned value.
class iTriggerGenerator : public iHALDevice {
public:
    virtual void Reset() = 0;
    // text must not be null.
    virtual void ConfigureSet(const char *text) = 0;
    virtual unsigned ConfigureGet(const char *command) = 0;
};

class iMultiplexer : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual unsigned GetNumberOfOutputs() = 0;
    virtual void ConnectOutput(unsigned output, Multiplexer::MUX_SOURCE source) = 0;
    virtual unsigned GetOutputState() = 0;
    virtual void ConfigureEvent(unsigned risingMask, unsigned fallingMask) = 0;
    // Both results come back through references, not as a return value. AbortWaitingForEvent is
    // the separate slot for ending a wait.
    virtual void WaitForEvent(unsigned timeoutMs, unsigned &outputState,
                              unsigned &triggeringSignals) = 0;
    virtual void AbortWaitingForEvent() = 0;
    virtual void GetEventTime(unsigned &microseconds, bool &overflow) = 0;
};

// IOScheduler units declare Start before Reset; that declaration order is their slot order.
class iIOScheduler : public iHALDevice {
public:
    virtual void Start() = 0;
    virtual void Reset() = 0;
    virtual void SetCounterFreeze(bool active) = 0;
    virtual void SetCompareSource(IOScheduler::IO_SCHEDULER_CMP_SRC source) = 0;
    virtual void SetTriggerSource(unsigned index, bool invert) = 0;
    virtual void SetEncoderSource(IOScheduler::IO_SCHEDULER_ENC_SRC source,
                                  IOScheduler::IO_SCHEDULER_ENC_EDGE_MODE mode) = 0;
    virtual void SetEncoderDirection(IOScheduler::IO_SCHEDULER_ENCODER_DIR direction) = 0;
    virtual void SetCounterResetSource(IOScheduler::IO_SCHEDULER_RST_SRC source, bool invert,
                                       bool edgeSensitive) = 0;
    virtual void SetOutputPulsTiming(unsigned delayUs, unsigned onTimeUs) = 0;
    virtual void SetAutomaticRequeueMode(bool active) = 0;
    // Pairs one compare value with one set of output bits per call.
    virtual void PushValue(unsigned compareValue, unsigned outputBits) = 0;
    virtual unsigned GetCounter(IOScheduler::IO_SCHEDULER_COUNTER counter) = 0;
    virtual unsigned GetBufferFillLevel() = 0;
    virtual unsigned GetBufferMaxElementCount() = 0;
    virtual unsigned GetNumberOfOutputs() = 0;
};

// Every buffer operation except ConfigureModule and GetNumberOfInputs takes a channel, so buffers
// and waits are kept per channel.
class iCameraLinkIn : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual unsigned GetNumberOfInputs(CameraLinkIn::MODULE_CONFIGURATION configuration) = 0;
    // Each non-null pointer receives its value.
    virtual void GetSize(unsigned channel, unsigned *bitsPerPixel, unsigned *bufferBitsPerPixel,
                         unsigned *x, unsigned *y, unsigned *width, unsigned *height,
                         unsigned *bufferSize) = 0;
    virtual void ConfigureModule(CameraLinkIn::MODULE_CONFIGURATION configuration) = 0;
    virtual void ConfigureCLInput(unsigned channel, CameraLinkIn::INMODE_TYPE type, unsigned flags,
                                  unsigned fullWidth, unsigned fullHeight, unsigned x, unsigned y,
                                  unsigned width, unsigned height) = 0;
    virtual void *AllocateImageBuffer(unsigned channel) = 0;
    virtual void FreeImageBuffer(unsigned channel, void *buffer) = 0;
    virtual void AddImageBufferForCapturing(unsigned channel, void *buffer) = 0;
    virtual void AbortBufferUsage(unsigned channel) = 0;
    // timestamp may be null. Returns null after a time-out or an abort.
    virtual void *WaitForImageBuffer(unsigned channel, unsigned timeoutMs, bool *valid,
                                     unsigned long long *timestamp) = 0;
    virtual void AbortWaitingForDMA(unsigned channel) = 0;
    // ccIndex selects one CC line of the channel; source and invert configure it.
    virtual void ConfigureCC(unsigned channel, unsigned ccIndex, CameraLinkIn::CC_SOURCE source,
                             bool invert) = 0;
};

class iTriggerOverEthernet : public iHALDevice {
public:
    virtual void Reset() = 0;
    // Each command is configured by commandID, and ResetActionCommand and ConfigureTriggerSource
    // take the same ID.
    virtual void ConfigureActionCommand(unsigned commandID, unsigned deviceKey, unsigned groupKey,
                                        unsigned groupMask) = 0;
    virtual void ResetActionCommand(unsigned commandID) = 0;
    virtual void ConfigureTriggerSource(unsigned commandID,
                                        TriggerOverEthernet::TOE_ACTIONCOMMAND_SOURCE source,
                                        bool invert) = 0;
    virtual unsigned GetNumberOfCommands() = 0;
    virtual unsigned GetInternalCounter(unsigned commandID) = 0;
};

class iPowerOverEthernet : public iHALDevice {
public:
    // State, error flags and power class of one port all come back through references.
    // PowerOverEthernet units have no Reset slot.
    virtual void GetPortState(unsigned port, PowerOverEthernet::POE_STATE &state,
                              unsigned &errorFlags, unsigned &powerClass) = 0;
    virtual unsigned GetNumberOfPorts() = 0;
};

class iRs232 : public iHALDevice {
public:
    virtual void ConfigureBaudRate(unsigned baud) = 0;
    virtual unsigned GetNumberOfBytesAvailable() = 0;
    // The byte count actually read comes back through received, separate from the requested count.
    // Rs232 units have no Reset slot.
    virtual void ReadNByte(unsigned count, unsigned *received, unsigned char *buffer,
                           unsigned timeoutMs) = 0;
    virtual void WriteNByte(unsigned count, const unsigned char *data) = 0;
};

class iLCD : public iHALDevice {
public:
    virtual void Reset() = 0;
    virtual void ConfigureAutoText(LCD::LCD_AUTO_TYPE type, bool enable) = 0;
    virtual void ClearDisplay() = 0;
    // Text is passed with an explicit length, along with a column, a line and a wrap flag.
    virtual void WriteText(unsigned column, unsigned line, unsigned length,
                           const unsigned char *text, bool wrap) = 0;
    virtual unsigned GetNumberOfLines() = 0;
    virtual unsigned GetNumberOfCharactersPerLine() = 0;
};

// Implemented by no unit of this system; declared for the Pavex class.
class iPavex : public iHALDevice {
public:
    // Pavex and Brenik both declare SetReg, ReadReg and the IIC operations with identical
    // signatures. They are separate classes, so each has its own slots.
    virtual void SetReg(unsigned address, unsigned value) = 0;
    virtual unsigned ReadReg(unsigned address, unsigned select, unsigned timeoutMs) = 0;
    virtual void IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                               unsigned char *buffer) = 0;
    virtual void IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                                const unsigned char *data) = 0;
    virtual void SPI_Transfer(unsigned bus, unsigned char chipSelect, unsigned char mode,
                              unsigned long count, const unsigned char *out, unsigned char *in) = 0;
    virtual void Sensor_SetShiftMode(Pavex::PAVEX_SENSOR_SHIFTMODE mode) = 0;
    virtual void Sensor_SetDeBayerMode(Pavex::PAVEX_SENSOR_DEBAYERMODE mode) = 0;
    virtual void Sensor_SetDeBayerGain(unsigned char red, unsigned char green,
                                       unsigned char blue) = 0;
    virtual void Sensor_SetTriggerPulseDuration(unsigned duration) = 0;
    virtual void Sensor_SetReset(bool reset) = 0;
    virtual void Sensor_SetDataInterfaceType(Pavex::PAVEX_SENSOR_DATA_INTERFACETYPE type) = 0;
};

// Implemented by no unit of this system; declared for the Brenik class.
class iBrenik : public iHALDevice {
public:
    virtual void IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                               unsigned char *buffer) = 0;
    virtual void IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                                const unsigned char *data) = 0;
    // A single pin is set or read, addressed by an unsigned char pin number.
    virtual void System_SetSystemPin(unsigned char pin, bool state) = 0;
    virtual bool System_GetSystemPin(unsigned char pin) = 0;
    virtual unsigned System_GetHWConfigurationWord() = 0;
    virtual void SetReg(unsigned address, unsigned value) = 0;
    virtual unsigned ReadReg(unsigned address, unsigned select, unsigned timeoutMs) = 0;
    // PRU_Command takes an untyped data pointer with its length and returns an unsigned result.
    virtual unsigned PRU_Command(unsigned command, const void *data, unsigned length) = 0;
    virtual void PRU_SetStrobeMode(int mode) = 0;
    virtual int PRU_GetStrobeMode() = 0;
    virtual void PRU_SetStrobeOutput(unsigned output) = 0;
    virtual unsigned PRU_GetStrobeOutput() = 0;
};

} // namespace NUV
