// Public C++ interface of the NUV device API: NUV::iDevice and the seventeen device classes.
#pragma once

// Part of NUV_Interface.h, which includes it after the shared types; include that header
// instead of this one.
#ifndef NUV_INTERFACE_INCLUDED
#error "include NUV_Interface.h, not nuv_device_facades.h"
#endif

#include <cstddef>

namespace NUV {

class iHALDevice;
class iStrobe;
class iLed;
class iDigitalInput;
class iDigitalOutput;
class iRs422;
class iCameraTrigger;
class iService;
class iTriggerGenerator;
class iMultiplexer;
class iIOScheduler;
class iCameraLinkIn;
class iTriggerOverEthernet;
class iPowerOverEthernet;
class iRs232;
class iLCD;
class iPavex;
class iBrenik;

// The base of every device class: holds the unit object that the hardware library made for one
// device, and fixes who owns it.
//
// - Made by NUVSystem::OpenDevice (factory-owned): only NUVSystem::CloseDevice ends it; Close()
//   refuses it and the destructor leaves the unit alone. Copies share the unit; CloseDevice of
//   the object or of any copy frees it once, and from then on every one of them reads closed
//   (its operations fail with the class's not-open text).
// - Default-constructed and opened with Open() (self-opened): copies and assignments share the
//   unit through the unit's reference count; Close() and the destructor let go of it, and the
//   last holder frees it (which also releases the device for other processes).
//
// Every operation returns false on failure and stores the reason as the process-wide last-error
// text (NUVSystem::GetLastErrorString); none lets an exception out.
//
// Thread-safety: the device operations of objects that share one unit may run in several
// threads at once (the unit serialises them). Copying, assigning, opening, closing and
// destroying objects that share one unit change a plain reference count and must be done by one
// thread at a time.
class iDevice {
public:
    // A closed device, not factory-owned.
    iDevice();
    // Shares other's unit and ownership; a self-opened unit gains one holder.
    iDevice(const iDevice &other);
    // Lets go of this object's own self-opened unit first, then shares other's unit as the copy
    // constructor does. Refused, leaving this object unchanged and storing the reason, when the
    // two objects are of different device classes or when this object was made by
    // NUVSystem::OpenDevice (its unit can then only be ended by NUVSystem::CloseDevice).
    iDevice &operator=(const iDevice &other);
    // Closes a self-opened unit; failures reach only the last-error text.
    virtual ~iDevice();

    // Writes the device type of the object's class; returns true.
    virtual bool GetType(eDeviceType &type) const = 0;

    // Opens the device of this class's type with a global index: the devices of one type are
    // numbered across all hardware entities in the order base board, internal PCI, Camera
    // Link, network, external USB, each system type's entities by position and each entity's
    // devices by user index. Fails when this object already holds a device, when it is (a copy
    // of) an object NUVSystem::OpenDevice made, when no entity has a device with that index, or
    // when the hardware refuses the device (open elsewhere).
    bool Open(unsigned index);
    // open = whether this object holds a device; always returns true.
    bool isOpen(bool &open);
    // Lets go of a self-opened device; the last holder frees it. Fails for a closed object or
    // one made by NUVSystem::OpenDevice.
    bool Close();

protected:
    // Holds unit as a factory-owned object; used by NUVSystem::OpenDevice.
    explicit iDevice(iHALDevice *unit);

    iHALDevice *m_pHALDevice; // the unit of the open device; null while closed
    bool m_bOpenedByFactory;  // made by NUVSystem::OpenDevice

    friend class NUVSystem;
};

// What every device class has besides its operations: the factory's constructor, the public
// default constructor, GetType, the destructor and the typed access to the unit, which throws
// "<Class>: Device object is not open" while no unit is held.
#define NUV_DEVICE_CLASS_COMMON(Class, Type, Unit)                                                 \
public:                                                                                            \
    Class() : iDevice() {}                                                                         \
    virtual ~Class() {}                                                                            \
    bool GetType(eDeviceType &type) const override {                                               \
        type = Type;                                                                               \
        return true;                                                                               \
    }                                                                                              \
                                                                                                   \
private:                                                                                           \
    explicit Class(iHALDevice *unit) : iDevice(unit) {}                                            \
    Unit *HALDevice() const;                                                                       \
    friend class NUVSystem;                                                                        \
                                                                                                   \
public:

// An LED strobe output with current regulation.
class Strobe : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Strobe, DT_STROBE, iStrobe)

    enum STROBE_MODE {
        STROBE_MODE_SOFTWARE_EDGE = 0,
        STROBE_MODE_SOFTWARE_COPY = 1,
        STROBE_MODE_HARDWARE_EDGE = 2,
        STROBE_MODE_HARDWARE_COPY = 3,
    };
    // Multiplexer outputs on the controllers with I/O modules; the others on HWT_KELT (11 and
    // 12 are internal signals and have no member).
    enum STROBE_SOURCE {
        STROBE_SOURCE_MUX_OUT0 = 256,
        STROBE_SOURCE_MUX_OUT1 = 257,
        STROBE_SOURCE_MUX_OUT2 = 258,
        STROBE_SOURCE_MUX_OUT3 = 259,
        STROBE_SOURCE_MUX_OUT4 = 260,
        STROBE_SOURCE_MUX_OUT5 = 261,
        STROBE_SOURCE_MUX_OUT6 = 262,
        STROBE_SOURCE_MUX_OUT7 = 263,
        STROBE_SOURCE_MUX_OUT8 = 264,
        STROBE_SOURCE_MUX_OUT9 = 265,
        STROBE_SOURCE_MUX_OUT10 = 266,
        STROBE_SOURCE_MUX_OUT11 = 267,
        STROBE_SOURCE_MUX_OUT12 = 268,
        STROBE_SOURCE_MUX_OUT13 = 269,
        STROBE_SOURCE_MUX_OUT14 = 270,
        STROBE_SOURCE_MUX_OUT15 = 271,
        STROBE_SOURCE_MUX_OUT16 = 272,
        STROBE_SOURCE_MUX_OUT17 = 273,
        STROBE_SOURCE_MUX_OUT18 = 274,
        STROBE_SOURCE_MUX_OUT19 = 275,
        STROBE_SOURCE_MUX_OUT20 = 276,
        STROBE_SOURCE_MUX_OUT21 = 277,
        STROBE_SOURCE_MUX_OUT22 = 278,
        STROBE_SOURCE_MUX_OUT23 = 279,
        STROBE_SOURCE_DIG_IN0 = 0,
        STROBE_SOURCE_DIG_IN1 = 1,
        STROBE_SOURCE_DIG_IN2 = 2,
        STROBE_SOURCE_DIG_IN3 = 3,
        STROBE_SOURCE_DIG_IN4 = 4,
        STROBE_SOURCE_DIG_IN5 = 5,
        STROBE_SOURCE_DIG_IN6 = 6,
        STROBE_SOURCE_DIG_IN7 = 7,
        STROBE_SOURCE_RS422_IN0 = 8,
        STROBE_SOURCE_RS422_IN1 = 9,
        STROBE_SOURCE_RS422_IN2 = 10,
        STROBE_SOURCE_TRIGGEN_OUT0 = 13,
        STROBE_SOURCE_TRIGGEN_OUT1 = 14,
        STROBE_SOURCE_TRIGGEN_OUT2 = 15,
        STROBE_SOURCE_TRIGGEN_OUT3 = 16,
    };
    enum STROBE_OUTPUT_TYPE {
        STROBE_OUTPUT_TYPE_OFF = 0,
        STROBE_OUTPUT_TYPE_DEFAULT = 1,
        STROBE_OUTPUT_TYPE_EXTERNAL = 2,
        STROBE_OUTPUT_TYPE_INTERNAL = 3,
    };

    bool Init(bool flag);
    // report must hold 20480 bytes.
    bool Calibrate(char *report);
    bool GetLimits(unsigned &maxOnTime, unsigned &minOffTime, unsigned &maxCurrent);
    bool SetLimits(int limitCurrent, int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                   unsigned minOffTime, unsigned current, int &result);
    bool SetFixedCurrent(int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                         unsigned minOffTime, unsigned current, int &result);
    bool GetCurrent(int &current);
    bool SetCurrent(int current, int validate);
    bool GetOnTime(int &onTime);
    bool SetOnTime(unsigned onTime);
    bool GetTriggerMode(int &mode);
    bool SetTriggerMode(STROBE_MODE mode, int &result);
    bool GetTriggerSource(STROBE_SOURCE &source, int &invert);
    bool SetTriggerSource(STROBE_SOURCE source, int invert);
    bool GetTriggerDelay(int &delay);
    bool SetTriggerDelay(unsigned delay);
    bool GetOutputType(STROBE_OUTPUT_TYPE &type);
    bool SetOutputType(STROBE_OUTPUT_TYPE type);
    bool GetVoltage(int &voltage);
    bool GetTemp(unsigned short &temperature);
    bool SwTrigger(int value);
};

// The status LEDs of the controller.
class Led : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Led, DT_LED, iLed)

    enum LED_MODE {
        LED_OFF = 0,
        LED_ON = 1,
        LED_GEN0 = 2,
        LED_GEN1 = 3,
        LED_RESET = 4,
        LED_SATA = 5,
        LED_CF = 6,
        LED_SATA_CF = 7,
        LED_PCI = 8,
        LED_ZOL = 9,
        LED_RS232 = 10,
        LED_RS422 = 11,
    };

    bool Reset();
    bool GetNumberOfLeds(unsigned &count);
    bool Set(unsigned value, unsigned mask);
    bool SetLED(unsigned index, bool on);
    bool SetMode(unsigned index, LED_MODE mode);
    bool ConfigureGenerator(unsigned generator, unsigned count, unsigned msOn, unsigned msOff,
                            unsigned msPause);
};

// A group of optically coupled digital inputs with edge events.
class DigitalInput : public iDevice {
    NUV_DEVICE_CLASS_COMMON(DigitalInput, DT_DIGITAL_INPUT, iDigitalInput)

    bool Reset();
    bool Get(unsigned &value);
    bool GetBit(unsigned bit, bool &state);
    bool GetNumberOfInputs(unsigned &count);
    // Debounce times in ns for every input.
    bool ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh);
    bool ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh, unsigned enableMask);
    // The unit's event mask: per input i, bits i and 16 + i (1/0 both edges, 1/1 rising,
    // 0/1 falling).
    bool ConfigureInputEvent(unsigned mask);
    // Edge masks: an input in both masks reports both edges.
    bool ConfigureInputEvent(unsigned risingMask, unsigned fallingMask);
    // Blocks up to timeoutMs (0xFFFFFFFF: no limit) for an event; eventWord holds the input
    // states in bits 0 to 7 and the inputs that caused the event from bit 8 up.
    bool WaitForInputEvent(unsigned timeoutMs, unsigned &eventWord);
    bool WaitForInputEvent(unsigned timeoutMs, unsigned &state, unsigned &signals);
    // Aborts a wait of another thread.
    bool AbortWaitingForInputEvent();
};

// A group of digital outputs.
class DigitalOutput : public iDevice {
    NUV_DEVICE_CLASS_COMMON(DigitalOutput, DT_DIGITAL_OUTPUT, iDigitalOutput)

    enum OUT_SOURCE {
        DIG_OUT_SRC_REGISTER = 0,
        DIG_OUT_SRC_MUX_OUT0 = 1,
        DIG_OUT_SRC_MUX_OUT1 = 2,
        DIG_OUT_SRC_MUX_OUT2 = 3,
        DIG_OUT_SRC_MUX_OUT3 = 4,
        DIG_OUT_SRC_MUX_OUT4 = 5,
        DIG_OUT_SRC_MUX_OUT5 = 6,
        DIG_OUT_SRC_MUX_OUT6 = 7,
        DIG_OUT_SRC_MUX_OUT7 = 8,
        DIG_OUT_SRC_MUX_OUT8 = 9,
        DIG_OUT_SRC_MUX_OUT9 = 10,
        DIG_OUT_SRC_MUX_OUT10 = 11,
        DIG_OUT_SRC_MUX_OUT11 = 12,
        DIG_OUT_SRC_MUX_OUT12 = 13,
        DIG_OUT_SRC_MUX_OUT13 = 14,
        DIG_OUT_SRC_MUX_OUT14 = 15,
        DIG_OUT_SRC_MUX_OUT15 = 16,
        DIG_OUT_SRC_MUX_OUT16 = 17,
        DIG_OUT_SRC_MUX_OUT17 = 18,
        DIG_OUT_SRC_MUX_OUT18 = 19,
        DIG_OUT_SRC_MUX_OUT19 = 20,
        DIG_OUT_SRC_MUX_OUT20 = 21,
        DIG_OUT_SRC_MUX_OUT21 = 22,
        DIG_OUT_SRC_MUX_OUT22 = 23,
        DIG_OUT_SRC_MUX_OUT23 = 24,
    };

    bool Reset();
    bool Set(unsigned value);
    bool SetBit(unsigned index, bool on);
    bool SetSource(unsigned index, OUT_SOURCE source, bool invert);
    bool GetNumberOfOutputs(unsigned &count);
};

// RS-422 inputs and outputs.
class Rs422 : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Rs422, DT_RS422, iRs422)

    enum OUT_SOURCE {
        RS422_SRC_REGISTER = 0,
        RS422_SRC_MUX_OUT0 = 1,
        RS422_SRC_MUX_OUT1 = 2,
        RS422_SRC_MUX_OUT2 = 3,
        RS422_SRC_MUX_OUT3 = 4,
        RS422_SRC_MUX_OUT4 = 5,
        RS422_SRC_MUX_OUT5 = 6,
        RS422_SRC_MUX_OUT6 = 7,
        RS422_SRC_MUX_OUT7 = 8,
        RS422_SRC_MUX_OUT8 = 9,
        RS422_SRC_MUX_OUT9 = 10,
        RS422_SRC_MUX_OUT10 = 11,
        RS422_SRC_MUX_OUT11 = 12,
        RS422_SRC_MUX_OUT12 = 13,
        RS422_SRC_MUX_OUT13 = 14,
        RS422_SRC_MUX_OUT14 = 15,
        RS422_SRC_MUX_OUT15 = 16,
        RS422_SRC_MUX_OUT16 = 17,
        RS422_SRC_MUX_OUT17 = 18,
        RS422_SRC_MUX_OUT18 = 19,
        RS422_SRC_MUX_OUT19 = 20,
        RS422_SRC_MUX_OUT20 = 21,
        RS422_SRC_MUX_OUT21 = 22,
        RS422_SRC_MUX_OUT22 = 23,
        RS422_SRC_MUX_OUT23 = 24,
    };

    bool Reset();
    bool Get(unsigned &value);
    bool GetBit(unsigned index, bool &state);
    bool Set(unsigned value);
    bool SetBit(unsigned index, bool on);
    bool SetSource(unsigned index, OUT_SOURCE source, bool invert);
    bool GetNumberOfInputs(unsigned &count);
    bool GetNumberOfOutputs(unsigned &count);
};

// Camera trigger outputs.
class CameraTrigger : public iDevice {
    NUV_DEVICE_CLASS_COMMON(CameraTrigger, DT_CAMERA_TRIGGER, iCameraTrigger)

    // Multiplexer outputs on the controllers with I/O modules; digital input, RS-422 and
    // trigger generator sources on HWT_KELT only.
    enum TRG_SOURCE {
        CAM_TRG_OFF = 0,
        CAM_TRG_ON = 1,
        CAM_TRG_MUX_OUT0 = 32,
        CAM_TRG_MUX_OUT1 = 48,
        CAM_TRG_MUX_OUT2 = 64,
        CAM_TRG_MUX_OUT3 = 80,
        CAM_TRG_MUX_OUT4 = 96,
        CAM_TRG_MUX_OUT5 = 112,
        CAM_TRG_MUX_OUT6 = 128,
        CAM_TRG_MUX_OUT7 = 144,
        CAM_TRG_MUX_OUT8 = 160,
        CAM_TRG_MUX_OUT9 = 176,
        CAM_TRG_MUX_OUT10 = 192,
        CAM_TRG_MUX_OUT11 = 208,
        CAM_TRG_MUX_OUT12 = 224,
        CAM_TRG_MUX_OUT13 = 240,
        CAM_TRG_MUX_OUT14 = 256,
        CAM_TRG_MUX_OUT15 = 272,
        CAM_TRG_MUX_OUT16 = 288,
        CAM_TRG_MUX_OUT17 = 304,
        CAM_TRG_MUX_OUT18 = 320,
        CAM_TRG_MUX_OUT19 = 336,
        CAM_TRG_MUX_OUT20 = 352,
        CAM_TRG_MUX_OUT21 = 368,
        CAM_TRG_MUX_OUT22 = 384,
        CAM_TRG_MUX_OUT23 = 400,
        CAM_TRG_DIG_IN0 = 2,
        CAM_TRG_DIG_IN1 = 3,
        CAM_TRG_DIG_IN2 = 4,
        CAM_TRG_DIG_IN3 = 5,
        CAM_TRG_DIG_IN4 = 6,
        CAM_TRG_DIG_IN5 = 7,
        CAM_TRG_DIG_IN6 = 8,
        CAM_TRG_DIG_IN7 = 9,
        CAM_TRG_RS422_IN0 = 10,
        CAM_TRG_RS422_IN1 = 11,
        CAM_TRG_RS422_IN2 = 12,
        CAM_TRG_TRIGGEN_OUT0 = 13,
        CAM_TRG_TRIGGEN_OUT1 = 14,
        CAM_TRG_TRIGGEN_OUT2 = 15,
    };
    enum DRIVER_MODE {
        CAM_DRIVER_MODE_PUSH_PULL = 0,
        CAM_DRIVER_MODE_EMITTER_FOLLOWER = 1,
        CAM_DRIVER_MODE_OPEN_COLLECTOR = 2,
    };

    bool Reset();
    // Sets the output switches for a driver mode; an unknown mode fails before the device is
    // touched.
    bool Set(unsigned channel, TRG_SOURCE source, DRIVER_MODE mode, bool invert);
    bool Set(unsigned channel, TRG_SOURCE source, bool TrgPOff, bool TrgPOn, bool TrgNOff,
             bool TrgNOn);
    bool SetAll(TRG_SOURCE source, bool TrgPOff, bool TrgPOn, bool TrgNOff, bool TrgNOn);
    bool GetNumberOfOutputs(unsigned &count);
};

// Service functions: serial number, temperatures, fans, watchdog, firmware update. Opened by
// any number of holders at once.
class Service : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Service, DT_SERVICE, iService)

    enum SERVICE_WDT_RESET_TYPE {
        SERVICE_WDT_RESET_TYPE_REBOOT = 0,
        SERVICE_WDT_RESET_TYPE_MULTIPLEXER = 1,
    };
    enum SERVICE_FW_TYPE {
        SERVICE_FW_TYPE_FIRST_FPGA_MAIN = 0,
        SERVICE_FW_TYPE_FIRST_FPGA_BACKUP = 1,
        SERVICE_FW_TYPE_SECOND_FPGA_MAIN = 2,
    };

    bool Reset();
    // Writes the main image of the first FPGA (the microcontroller's firmware on the PoE
    // boards).
    bool FirmwareUpdate(const unsigned char *data, size_t length);
    // Writes the image of the given type. authorization must equal the firmware-update number of
    // this library's build; it guards against accidental calls and is not access control.
    bool FirmwareUpdate(unsigned authorization, const unsigned char *data, size_t length,
                        SERVICE_FW_TYPE type);
    bool GetSystemTemperature(float &temperature);
    bool GetFanNumberOfChannels(unsigned &count);
    bool GetFanSpeed(unsigned channel, unsigned &speed);
    bool SetFanTargetTemperature(unsigned temperature);
    // serialNumber must hold 32 bytes: it receives the whole serial-number record.
    bool GetSerialNumber(char *serialNumber);
    // authorization must equal the serial-number number of this library's build.
    bool SetSerialNumber(unsigned authorization, const char *serialNumber);
    // Resets the system when the watchdog fires.
    bool WatchdogSetup(bool enable, unsigned msTimeout);
    bool WatchdogSetup(bool enable, unsigned msTimeout, SERVICE_WDT_RESET_TYPE resetType);
    bool WatchdogHasFired(bool &fired);
    bool WatchdogService();
};

// The trigger generator, configured through its command language.
class TriggerGenerator : public iDevice {
    NUV_DEVICE_CLASS_COMMON(TriggerGenerator, DT_TRIGGER_GENERATOR, iTriggerGenerator)

    bool Reset();
    bool ConfigureSet(const char *text);
    bool ConfigureGet(const char *text, unsigned &value);
};

// The signal multiplexer with time-stamped events.
class Multiplexer : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Multiplexer, DT_MULTIPLEXER, iMultiplexer)

    enum MUX_SOURCE {
        MUX_SRC_OFF = 0,
        MUX_SRC_ON = 1,
        MUX_SRC_DIG_IN0 = 2,
        MUX_SRC_DIG_IN1 = 3,
        MUX_SRC_DIG_IN2 = 4,
        MUX_SRC_DIG_IN3 = 5,
        MUX_SRC_DIG_IN4 = 6,
        MUX_SRC_DIG_IN5 = 7,
        MUX_SRC_DIG_IN6 = 8,
        MUX_SRC_DIG_IN7 = 9,
        MUX_SRC_STROBE_0 = 10,
        MUX_SRC_STROBE_1 = 11,
        MUX_SRC_STROBE_2 = 12,
        MUX_SRC_STROBE_3 = 13,
        MUX_SRC_SYNC_0 = 14,
        MUX_SRC_SYNC_1 = 15,
        MUX_SRC_SYNC_2 = 16,
        MUX_SRC_SYNC_3 = 17,
        MUX_SRC_TRIGGEN_OUT0 = 18,
        MUX_SRC_TRIGGEN_OUT1 = 19,
        MUX_SRC_TRIGGEN_OUT2 = 20,
        MUX_SRC_TRIGGEN_OUT3 = 21,
        MUX_SRC_IOSCHEDULER_0_OUT0 = 22,
        MUX_SRC_IOSCHEDULER_0_OUT1 = 23,
        MUX_SRC_IOSCHEDULER_1_OUT0 = 24,
        MUX_SRC_IOSCHEDULER_1_OUT1 = 25,
        MUX_SRC_IOSCHEDULER_2_OUT0 = 26,
        MUX_SRC_IOSCHEDULER_2_OUT1 = 27,
        MUX_SRC_IOSCHEDULER_3_OUT0 = 28,
        MUX_SRC_IOSCHEDULER_3_OUT1 = 29,
        MUX_SRC_SYNC_1_0 = 30,
        MUX_SRC_SYNC_1_1 = 31,
        MUX_SRC_SYNC_1_2 = 32,
        MUX_SRC_SYNC_1_3 = 33,
        MUX_SRC_DIG_1_IN0 = 34,
        MUX_SRC_DIG_1_IN1 = 35,
        MUX_SRC_DIG_1_IN2 = 36,
        MUX_SRC_DIG_1_IN3 = 37,
        MUX_SRC_DIG_1_IN4 = 38,
        MUX_SRC_DIG_1_IN5 = 39,
        MUX_SRC_DIG_1_IN6 = 40,
        MUX_SRC_DIG_1_IN7 = 41,
        MUX_SRC_STROBE_4 = 42,
        MUX_SRC_STROBE_5 = 43,
        MUX_SRC_STROBE_6 = 44,
        MUX_SRC_STROBE_7 = 45,
        MUX_SRC_STROBE_8 = 46,
        MUX_SRC_STROBE_9 = 47,
        MUX_SRC_SYNC_2_0 = 48,
        MUX_SRC_SYNC_2_1 = 49,
        MUX_SRC_SYNC_2_2 = 50,
        MUX_SRC_SYNC_2_3 = 51,
        MUX_SRC_IOSCHEDULER_4_OUT0 = 52,
        MUX_SRC_IOSCHEDULER_4_OUT1 = 53,
        MUX_SRC_IOSCHEDULER_5_OUT0 = 54,
        MUX_SRC_IOSCHEDULER_5_OUT1 = 55,
        MUX_SRC_IOSCHEDULER_6_OUT0 = 56,
        MUX_SRC_IOSCHEDULER_6_OUT1 = 57,
        MUX_SRC_IOSCHEDULER_7_OUT0 = 58,
        MUX_SRC_IOSCHEDULER_7_OUT1 = 59,
    };

    bool Reset();
    bool ConnectOutput(unsigned output, MUX_SOURCE source);
    bool GetOutputState(unsigned &state);
    bool GetNumberOfOutputs(unsigned &count);
    bool ConfigureEvent(unsigned risingMask, unsigned fallingMask);
    bool WaitForEvent(unsigned timeoutMs, unsigned &outputState, unsigned &triggeringSignals);
    bool AbortWaitingForEvent();
    bool GetEventTime(unsigned &microseconds, bool &overflow);
};

// An I/O scheduler: outputs at encoder, trigger or timer positions.
class IOScheduler : public iDevice {
    NUV_DEVICE_CLASS_COMMON(IOScheduler, DT_IOSCHEDULER, iIOScheduler)

    enum IO_SCHEDULER_CMP_SRC {
        IO_SCHEDULER_CMP_SRC_TRIGGER = 0,
        IO_SCHEDULER_CMP_SRC_ENCODER = 1,
        IO_SCHEDULER_CMP_SRC_TIMER = 2,
    };
    enum IO_SCHEDULER_ENC_SRC {
        IO_SCHEDULER_ENC_SRC_SYNC_0_0 = 0,
        IO_SCHEDULER_ENC_SRC_SYNC_0_1 = 1,
        IO_SCHEDULER_ENC_SRC_MUX_OUT0 = 2,
        IO_SCHEDULER_ENC_SRC_MUX_OUT1 = 3,
        IO_SCHEDULER_ENC_SRC_MUX_OUT2 = 4,
        IO_SCHEDULER_ENC_SRC_MUX_OUT3 = 5,
        IO_SCHEDULER_ENC_SRC_MUX_OUT4 = 6,
        IO_SCHEDULER_ENC_SRC_MUX_OUT5 = 7,
        IO_SCHEDULER_ENC_SRC_MUX_OUT6 = 8,
        IO_SCHEDULER_ENC_SRC_MUX_OUT7 = 9,
        IO_SCHEDULER_ENC_SRC_MUX_OUT8 = 10,
        IO_SCHEDULER_ENC_SRC_MUX_OUT9 = 11,
        IO_SCHEDULER_ENC_SRC_MUX_OUT10 = 12,
        IO_SCHEDULER_ENC_SRC_MUX_OUT11 = 13,
        IO_SCHEDULER_ENC_SRC_MUX_OUT12 = 14,
        IO_SCHEDULER_ENC_SRC_MUX_OUT13 = 15,
        IO_SCHEDULER_ENC_SRC_MUX_OUT14 = 16,
        IO_SCHEDULER_ENC_SRC_MUX_OUT15 = 17,
        IO_SCHEDULER_ENC_SRC_MUX_OUT16 = 18,
        IO_SCHEDULER_ENC_SRC_MUX_OUT17 = 19,
        IO_SCHEDULER_ENC_SRC_MUX_OUT18 = 20,
        IO_SCHEDULER_ENC_SRC_MUX_OUT19 = 21,
        IO_SCHEDULER_ENC_SRC_MUX_OUT20 = 22,
        IO_SCHEDULER_ENC_SRC_MUX_OUT21 = 23,
        IO_SCHEDULER_ENC_SRC_MUX_OUT22 = 24,
        IO_SCHEDULER_ENC_SRC_MUX_OUT23 = 25,
    };
    enum IO_SCHEDULER_ENC_EDGE_MODE {
        IO_SCHEDULER_ENC_EDGE_MODE_A_RISING = 0,
        IO_SCHEDULER_ENC_EDGE_MODE_A_FALLING = 1,
        IO_SCHEDULER_ENC_EDGE_MODE_A_BOTH = 2,
        IO_SCHEDULER_ENC_EDGE_MODE_AB_BOTH = 3,
        IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER = 4,
    };
    enum IO_SCHEDULER_ENCODER_DIR {
        IO_SCHEDULER_ENCODER_DIR_NORMAL = 0,
        IO_SCHEDULER_ENCODER_DIR_REVERSE = 1,
    };
    enum IO_SCHEDULER_RST_SRC {
        IO_SCHEDULER_RST_SRC_OFF = 0,
        IO_SCHEDULER_RST_SRC_ON = 1,
        IO_SCHEDULER_RST_SRC_MUX_OUT0 = 2,
        IO_SCHEDULER_RST_SRC_MUX_OUT1 = 3,
        IO_SCHEDULER_RST_SRC_MUX_OUT2 = 4,
        IO_SCHEDULER_RST_SRC_MUX_OUT3 = 5,
        IO_SCHEDULER_RST_SRC_MUX_OUT4 = 6,
        IO_SCHEDULER_RST_SRC_MUX_OUT5 = 7,
        IO_SCHEDULER_RST_SRC_MUX_OUT6 = 8,
        IO_SCHEDULER_RST_SRC_MUX_OUT7 = 9,
        IO_SCHEDULER_RST_SRC_MUX_OUT8 = 10,
        IO_SCHEDULER_RST_SRC_MUX_OUT9 = 11,
        IO_SCHEDULER_RST_SRC_MUX_OUT10 = 12,
        IO_SCHEDULER_RST_SRC_MUX_OUT11 = 13,
        IO_SCHEDULER_RST_SRC_MUX_OUT12 = 14,
        IO_SCHEDULER_RST_SRC_MUX_OUT13 = 15,
        IO_SCHEDULER_RST_SRC_MUX_OUT14 = 16,
        IO_SCHEDULER_RST_SRC_MUX_OUT15 = 17,
        IO_SCHEDULER_RST_SRC_MUX_OUT16 = 18,
        IO_SCHEDULER_RST_SRC_MUX_OUT17 = 19,
        IO_SCHEDULER_RST_SRC_MUX_OUT18 = 20,
        IO_SCHEDULER_RST_SRC_MUX_OUT19 = 21,
        IO_SCHEDULER_RST_SRC_MUX_OUT20 = 22,
        IO_SCHEDULER_RST_SRC_MUX_OUT21 = 23,
        IO_SCHEDULER_RST_SRC_MUX_OUT22 = 24,
        IO_SCHEDULER_RST_SRC_MUX_OUT23 = 25,
    };
    enum IO_SCHEDULER_COUNTER {
        IO_SCHEDULER_COUNTER_TRIGGER = 1,
        IO_SCHEDULER_COUNTER_ENCODER = 2,
        IO_SCHEDULER_COUNTER_TIMER = 3,
        IO_SCHEDULER_COUNTER_ENCODER_COPY = 4,
        IO_SCHEDULER_COUNTER_TIMER_COPY = 5,
    };

    bool Start();
    bool Reset();
    bool SetCounterFreeze(bool active);
    bool SetCompareSource(IO_SCHEDULER_CMP_SRC source);
    bool SetTriggerSource(unsigned index, bool invert);
    bool SetEncoderSource(IO_SCHEDULER_ENC_SRC source, IO_SCHEDULER_ENC_EDGE_MODE mode);
    bool SetEncoderDirection(IO_SCHEDULER_ENCODER_DIR direction);
    bool SetCounterResetSource(IO_SCHEDULER_RST_SRC source, bool invert, bool edgeSensitive);
    bool SetOutputPulsTiming(unsigned delayUs, unsigned onTimeUs);
    bool SetAutomaticRequeueMode(bool active);
    bool PushValue(unsigned compareValue, unsigned outputBits);
    bool GetCounter(IO_SCHEDULER_COUNTER counter, unsigned &value);
    bool GetBufferFillLevel(unsigned &level);
    bool GetBufferMaxElementCount(unsigned &count);
    bool GetNumberOfOutputs(unsigned &count);
};

// The Camera Link frame grabber. Image buffers belong to the caller from WaitForImageBuffer
// until they are queued again with AddImageBufferForCapturing.
class CameraLinkIn : public iDevice {
    NUV_DEVICE_CLASS_COMMON(CameraLinkIn, DT_CAMERALINK_INPUT, iCameraLinkIn)

    enum MODULE_CONFIGURATION {
        CL_IN_MODULECONFIG_BASE = 0,
        CL_IN_MODULECONFIG_MEDIUM = 1,
        CL_IN_MODULECONFIG_FULL = 2,
        CL_IN_MODULECONFIG_DECA = 3,
        CL_IN_MODULECONFIG_AUTO = 4,
    };
    enum INMODE_TYPE {
        CL_IN_INMODE_TYPE_1TAP_8BIT = 0,
        CL_IN_INMODE_TYPE_1TAP_10BIT = 1,
        CL_IN_INMODE_TYPE_1TAP_12BIT = 2,
        CL_IN_INMODE_TYPE_1TAP_14BIT = 3,
        CL_IN_INMODE_TYPE_1TAP_16BIT = 4,
        CL_IN_INMODE_TYPE_2TAP_8BIT = 5,
        CL_IN_INMODE_TYPE_2TAP_10BIT = 6,
        CL_IN_INMODE_TYPE_2TAP_12BIT = 7,
        CL_IN_INMODE_TYPE_3TAP_8BIT = 8,
        CL_IN_INMODE_TYPE_1TAP_24BIT_RGB = 9,
        CL_IN_INMODE_TYPE_4TAP_8BIT = 10,
        CL_IN_INMODE_TYPE_4TAP_10BIT = 11,
        CL_IN_INMODE_TYPE_4TAP_12BIT = 12,
        CL_IN_INMODE_TYPE_6TAP_8BIT = 13,
        CL_IN_INMODE_TYPE_1TAP_30BIT_RGB = 14,
        CL_IN_INMODE_TYPE_1TAP_36BIT_RGB = 15,
        CL_IN_INMODE_TYPE_2TAP_24BIT_RGB = 16,
        CL_IN_INMODE_TYPE_8TAP_8BIT = 17,
        CL_IN_INMODE_TYPE_10TAP_8BIT = 18,
        CL_IN_INMODE_TYPE_8TAP_10BIT = 19,
    };
    // Bit flags, passed as unsigned; bit 16 (no member) asks for page-reversed buffers.
    enum INMODE_FLAGS {
        CL_IN_INMODE_FLAGS_DEFAULT = 0,
        CL_IN_INMODE_FLAGS_IGNORE_FVAL = 1,
        CL_IN_INMODE_FLAGS_IGNORE_DVAL = 2,
        CL_IN_INMODE_FLAGS_INSERT_IMAGE_COUNTER = 4,
        CL_IN_INMODE_FLAGS_INSERT_CC1_COUNTER = 8,
        CL_IN_INMODE_FLAGS_INSERT_TIMESTAMP = 16,
    };
    enum CC_SOURCE {
        CL_IN_CC_SRC_OFF = 0,
        CL_IN_CC_SRC_ON = 1,
        CL_IN_CC_SRC_MUX_OUT0 = 2,
        CL_IN_CC_SRC_MUX_OUT1 = 3,
        CL_IN_CC_SRC_MUX_OUT2 = 4,
        CL_IN_CC_SRC_MUX_OUT3 = 5,
        CL_IN_CC_SRC_MUX_OUT4 = 6,
        CL_IN_CC_SRC_MUX_OUT5 = 7,
        CL_IN_CC_SRC_MUX_OUT6 = 8,
        CL_IN_CC_SRC_MUX_OUT7 = 9,
        CL_IN_CC_SRC_MUX_OUT8 = 10,
        CL_IN_CC_SRC_MUX_OUT9 = 11,
        CL_IN_CC_SRC_MUX_OUT10 = 12,
        CL_IN_CC_SRC_MUX_OUT11 = 13,
        CL_IN_CC_SRC_MUX_OUT12 = 14,
        CL_IN_CC_SRC_MUX_OUT13 = 15,
        CL_IN_CC_SRC_MUX_OUT14 = 16,
        CL_IN_CC_SRC_MUX_OUT15 = 17,
    };

    bool Reset();
    bool GetNumberOfInputs(MODULE_CONFIGURATION configuration, unsigned &count);
    bool GetAOI(unsigned channel, unsigned &x, unsigned &y, unsigned &width, unsigned &height);
    bool GetBufferSize(unsigned channel, unsigned &size);
    bool GetBitsPerPixel(unsigned channel, unsigned &usedBits, unsigned &bufferBits);
    bool ConfigureModule(MODULE_CONFIGURATION configuration);
    // The full image is the area of interest plus its offset.
    bool ConfigureCLInput(unsigned channel, INMODE_TYPE type, unsigned flags, unsigned aoiWidth,
                          unsigned aoiHeight, unsigned aoiX, unsigned aoiY);
    bool ConfigureCLInput(unsigned channel, INMODE_TYPE type, unsigned flags, unsigned short width,
                          unsigned short height, unsigned short aoiX, unsigned short aoiY,
                          unsigned short aoiWidth, unsigned short aoiHeight);
    bool AllocateImageBuffer(unsigned channel, void **buffer);
    bool FreeImageBuffer(unsigned channel, void *buffer);
    bool AddImageBufferForCapturing(unsigned channel, void *buffer);
    bool AbortBufferUsage(unsigned channel);
    // *buffer is null after a time-out or an abort.
    bool WaitForImageBuffer(unsigned channel, unsigned timeoutMs, void **buffer, bool &valid);
    bool WaitForImageBuffer(unsigned channel, unsigned timeoutMs, void **buffer, bool &valid,
                            unsigned long long &timestamp);
    bool AbortWaitingForDMA(unsigned channel);
    bool ConfigureCC(unsigned channel, unsigned ccIndex, CC_SOURCE source, bool invert);
};

// Trigger-over-Ethernet: GigE Vision action commands sent on multiplexer signals.
class TriggerOverEthernet : public iDevice {
    NUV_DEVICE_CLASS_COMMON(TriggerOverEthernet, DT_TRIGGER_OVER_ETHERNET, iTriggerOverEthernet)

    enum TOE_ACTIONCOMMAND_SOURCE {
        TOE_SRC_MUX_OUT0 = 0,
        TOE_SRC_MUX_OUT1 = 1,
        TOE_SRC_MUX_OUT2 = 2,
        TOE_SRC_MUX_OUT3 = 3,
        TOE_SRC_MUX_OUT4 = 4,
        TOE_SRC_MUX_OUT5 = 5,
        TOE_SRC_MUX_OUT6 = 6,
        TOE_SRC_MUX_OUT7 = 7,
        TOE_SRC_MUX_OUT8 = 8,
        TOE_SRC_MUX_OUT9 = 9,
        TOE_SRC_MUX_OUT10 = 10,
        TOE_SRC_MUX_OUT11 = 11,
        TOE_SRC_MUX_OUT12 = 12,
        TOE_SRC_MUX_OUT13 = 13,
        TOE_SRC_MUX_OUT14 = 14,
        TOE_SRC_MUX_OUT15 = 15,
    };

    bool Reset();
    bool ConfigureActionCommand(unsigned commandID, unsigned deviceKey, unsigned groupKey,
                                unsigned groupMask);
    bool ResetActionCommand(unsigned commandID);
    bool ConfigureTriggerSource(unsigned commandID, TOE_ACTIONCOMMAND_SOURCE source, bool invert);
    bool GetNumberOfCommands(unsigned &count);
    bool GetInternalCounter(unsigned commandID, unsigned &counter);
};

// Power-over-Ethernet port state.
class PowerOverEthernet : public iDevice {
    NUV_DEVICE_CLASS_COMMON(PowerOverEthernet, DT_POWER_OVER_ETHERNET, iPowerOverEthernet)

    // Bit flags; several may be set.
    enum POE_ERROR {
        POE_ERROR_NO = 0,
        POE_ERROR_PORT_NCSI = 1,
        POE_ERROR_POE_CLASS = 2,
        POE_ERROR_POE_VOLTAGE_FAULT = 4,
        POE_ERROR_POE_CURRENT_FAULT = 8,
        POE_ERROR_POE_THERMAL_FAULT = 16,
    };
    enum POE_STATE {
        POE_STATE_OFF = 0,
        POE_STATE_SEARCHING = 1,
        POE_STATE_POWERED = 2,
        POE_STATE_OFF_MAXPWR = 3,
    };

    bool GetPortState(unsigned port, POE_STATE &state, unsigned &errorFlags, unsigned &powerClass);
    bool GetNumberOfPorts(unsigned &count);
};

// An RS-232 port.
class Rs232 : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Rs232, DT_RS232, iRs232)

    bool ConfigureBaudRate(unsigned baud);
    bool GetNumberOfBytesAvailable(unsigned &count);
    // Reads up to count bytes into buffer within timeoutMs (0xFFFFFFFF: no limit).
    bool ReadNByte(unsigned count, unsigned &received, unsigned char *buffer, unsigned timeoutMs);
    bool WriteNByte(unsigned count, const unsigned char *data);
};

// The two-line status display.
class LCD : public iDevice {
    NUV_DEVICE_CLASS_COMMON(LCD, DT_LCD, iLCD)

    enum LCD_AUTO_TYPE {
        LCD_AUTO_TYPE_ONTIME = 0,
        LCD_AUTO_TYPE_POSTCODE = 1,
        LCD_AUTO_TYPE_TEMPERATURE = 2,
    };

    bool Reset();
    bool ConfigureAutoText(LCD_AUTO_TYPE type, bool enable);
    bool ClearDisplay();
    bool WriteText(unsigned column, unsigned line, unsigned length, const unsigned char *text,
                   bool wrap);
    bool GetNumberOfLines(unsigned &count);
    bool GetNumberOfCharactersPerLine(unsigned &count);
};

// Device type DT_TQX: no hardware lists it, so an object of this class never opens.
class Pavex : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Pavex, DT_TQX, iPavex)

    enum PAVEX_SENSOR_SHIFTMODE {};
    enum PAVEX_SENSOR_DEBAYERMODE {};
    enum PAVEX_SENSOR_DATA_INTERFACETYPE {};

    bool SetReg(unsigned address, unsigned value);
    bool ReadReg(unsigned address, unsigned select, unsigned &value, unsigned timeoutMs);
    bool IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                       unsigned char *buffer);
    bool IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                        const unsigned char *data);
    bool SPI_Transfer(unsigned bus, unsigned char chipSelect, unsigned char mode,
                      unsigned long count, const unsigned char *out, unsigned char *in);
    bool Sensor_SetShiftMode(PAVEX_SENSOR_SHIFTMODE mode);
    bool Sensor_SetDeBayerMode(PAVEX_SENSOR_DEBAYERMODE mode);
    bool Sensor_SetDeBayerGain(unsigned char red, unsigned char green, unsigned char blue);
    bool Sensor_SetTriggerPulseDuration(unsigned duration);
    bool Sensor_SetReset(bool reset);
    bool Sensor_SetDataInterfaceType(PAVEX_SENSOR_DATA_INTERFACETYPE type);
};

// Device type DT_WKX: no hardware lists it, so an object of this class never opens.
class Brenik : public iDevice {
    NUV_DEVICE_CLASS_COMMON(Brenik, DT_WKX, iBrenik)

    bool IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                       unsigned char *buffer);
    bool IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                        const unsigned char *data);
    bool SetReg(unsigned address, unsigned value);
    bool ReadReg(unsigned address, unsigned select, unsigned &value, unsigned timeoutMs);
    bool System_SetSystemPin(unsigned char pin, bool state);
    bool System_GetSystemPin(unsigned char pin, bool &state);
    bool System_GetHWConfigurationWord(unsigned &word);
    bool PRU_Command(unsigned command, const void *data, unsigned length, unsigned &answer);
    bool PRU_SetStrobeMode(int mode);
    bool PRU_GetStrobeMode(int &mode);
    bool PRU_SetStrobeOutput(unsigned output);
    bool PRU_GetStrobeOutput(unsigned &output);
};

#undef NUV_DEVICE_CLASS_COMMON

} // namespace NUV
