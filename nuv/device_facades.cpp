// The seventeen device classes: each operation forwards to one operation of the device's unit.
#include "NUV_Interface.h"

#include <stdexcept>

#include "last_error.h"

#ifndef KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION
#error "KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION is set by the build (nuv/CMakeLists.txt)"
#endif
#ifndef KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION
#error "KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION is set by the build (nuv/CMakeLists.txt)"
#endif

namespace NUV {

using internal::Fail;
using internal::Guarded;

namespace {

// The numbers Service's firmware update of a chosen image type and its serial-number write must
// be given: a guard against calling them by accident, fixed by the build.
constexpr unsigned kFirmwareUpdateAuthorization = KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION;
// The serial-number write checks against this second number, so knowing the firmware-update number
// does not unlock the serial-number write.
constexpr unsigned kSerialNumberAuthorization = KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION;
// Being different, neither operation accepts the other's number; the build fails at compile time
// if the two numbers given to it are equal.
static_assert(kFirmwareUpdateAuthorization != kSerialNumberAuthorization,
              "the two Service authorization numbers must differ");

// Turns the head pointer a device object keeps into its unit interface. A null pointer makes it
// throw std::runtime_error with notOpenText. Every operation calls HALDevice() inside its Guarded
// lambda, so that exception is raised within the lambda like a failure of the unit itself.
template <class Unit> Unit *UnitOf(iHALDevice *unit, const char *notOpenText) {
    if (unit == nullptr)
        throw std::runtime_error(notOpenText);
    // The cast is unchecked. It is correct only while m_pHALDevice points at a unit of the class's
    // own interface, which the header says derives from iHALDevice first. A unit of another device
    // type would not be noticed here.
    return static_cast<Unit *>(unit);
}

} // namespace

// Defines each facade's HALDevice(). The # operator turns the class name into text, so for Strobe
// the message reads "Strobe: Device object is not open". The accessor is const but hands back a
// non-const unit, so a const-qualified lookup can still reach operations that change the device.
#define NUV_DEFINE_HAL_DEVICE(Class, Unit)                                                         \
    Unit *Class::HALDevice() const {                                                               \
        return UnitOf<Unit>(m_pHALDevice, #Class ": Device object is not open");                   \
    }

// One expansion per facade class, seventeen in all, each pairing the class with its unit
// interface. A new device class needs its own line here before its operations can call
// HALDevice().
NUV_DEFINE_HAL_DEVICE(Strobe, iStrobe)
NUV_DEFINE_HAL_DEVICE(Led, iLed)
NUV_DEFINE_HAL_DEVICE(DigitalInput, iDigitalInput)
NUV_DEFINE_HAL_DEVICE(DigitalOutput, iDigitalOutput)
NUV_DEFINE_HAL_DEVICE(Rs422, iRs422)
NUV_DEFINE_HAL_DEVICE(CameraTrigger, iCameraTrigger)
NUV_DEFINE_HAL_DEVICE(Service, iService)
NUV_DEFINE_HAL_DEVICE(TriggerGenerator, iTriggerGenerator)
NUV_DEFINE_HAL_DEVICE(Multiplexer, iMultiplexer)
NUV_DEFINE_HAL_DEVICE(IOScheduler, iIOScheduler)
NUV_DEFINE_HAL_DEVICE(CameraLinkIn, iCameraLinkIn)
NUV_DEFINE_HAL_DEVICE(TriggerOverEthernet, iTriggerOverEthernet)
NUV_DEFINE_HAL_DEVICE(PowerOverEthernet, iPowerOverEthernet)
NUV_DEFINE_HAL_DEVICE(Rs232, iRs232)
NUV_DEFINE_HAL_DEVICE(LCD, iLCD)
NUV_DEFINE_HAL_DEVICE(Pavex, iPavex)
NUV_DEFINE_HAL_DEVICE(Brenik, iBrenik)

#undef NUV_DEFINE_HAL_DEVICE

// Out-arguments are written only after the unit's operation has returned.

// --- Strobe ---------------------------------------------------------------------------------

bool Strobe::Init(bool flag) {
    // Each operation builds a lambda that captures its arguments by reference and gives it to
    // Guarded; Guarded's bool is the operation's result. Even the lookup of the unit happens
    // inside the lambda.
    return Guarded([&] { HALDevice()->Init(flag); });
}
bool Strobe::Calibrate(char *report) {
    return Guarded([&] { HALDevice()->Calibrate(report); });
}
bool Strobe::GetLimits(unsigned &maxOnTime, unsigned &minOffTime, unsigned &maxCurrent) {
    return Guarded([&] {
        // The unit writes into these zero-initialised locals. They are copied to the caller only
        // after GetLimits returns, so a throw partway through leaves all three caller variables
        // unchanged.
        unsigned onTime = 0, offTime = 0, current = 0;
        HALDevice()->GetLimits(onTime, offTime, current);
        maxOnTime = onTime;
        minOffTime = offTime;
        maxCurrent = current;
    });
}
bool Strobe::SetLimits(int limitCurrent, int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                       unsigned minOffTime, unsigned current, int &result) {
    return Guarded([&] {
        // result takes the unit's own int return value. It is separate from the bool that Guarded
        // yields, and it is assigned only when the unit's call returns.
        result = HALDevice()->SetLimits(limitCurrent, supplyVoltage, loadVoltage, maxOnTime,
                                        minOffTime, current);
    });
}
bool Strobe::SetFixedCurrent(int supplyVoltage, int loadVoltage, unsigned maxOnTime,
                             unsigned minOffTime, unsigned current, int &result) {
    return Guarded([&] {
        // The same pattern as SetLimits, without the limitCurrent argument; the remaining five
        // arguments go through in the same order.
        result = HALDevice()->SetFixedCurrent(supplyVoltage, loadVoltage, maxOnTime, minOffTime,
                                              current);
    });
}
bool Strobe::GetCurrent(int &current) {
    // The unit returns the current; the reference is assigned only after that return.
    return Guarded([&] { current = HALDevice()->GetCurrent(); });
}
bool Strobe::SetCurrent(int current, int validate) {
    return Guarded([&] { HALDevice()->SetCurrent(current, validate); });
}
bool Strobe::GetOnTime(int &onTime) {
    return Guarded([&] { onTime = HALDevice()->GetOnTime(); });
}
bool Strobe::SetOnTime(unsigned onTime) {
    return Guarded([&] { HALDevice()->SetOnTime(onTime); });
}
bool Strobe::GetTriggerMode(int &mode) {
    return Guarded([&] { mode = HALDevice()->GetTriggerMode(); });
}
// result receives the unit's int answer to the new mode. It is separate from whether the call
// itself completed.
bool Strobe::SetTriggerMode(STROBE_MODE mode, int &result) {
    return Guarded([&] { result = HALDevice()->SetTriggerMode(mode); });
}
bool Strobe::GetTriggerSource(STROBE_SOURCE &source, int &invert) {
    return Guarded([&] {
        // STROBE_SOURCE_DIG_IN0 and 0 only initialise the locals. The caller receives whatever the
        // unit wrote into them.
        STROBE_SOURCE unitSource = STROBE_SOURCE_DIG_IN0;
        int unitInvert = 0;
        HALDevice()->GetTriggerSource(unitSource, unitInvert);
        source = unitSource;
        invert = unitInvert;
    });
}
bool Strobe::SetTriggerSource(STROBE_SOURCE source, int invert) {
    return Guarded([&] { HALDevice()->SetTriggerSource(source, invert); });
}
bool Strobe::GetTriggerDelay(int &delay) {
    return Guarded([&] { delay = HALDevice()->GetTriggerDelay(); });
}
bool Strobe::SetTriggerDelay(unsigned delay) {
    return Guarded([&] { HALDevice()->SetTriggerDelay(delay); });
}
bool Strobe::GetOutputType(STROBE_OUTPUT_TYPE &type) {
    return Guarded([&] { type = HALDevice()->GetOutputType(); });
}
bool Strobe::SetOutputType(STROBE_OUTPUT_TYPE type) {
    return Guarded([&] { HALDevice()->SetOutputType(type); });
}
bool Strobe::GetVoltage(int &voltage) {
    return Guarded([&] { voltage = HALDevice()->GetVoltage(); });
}
// Here the caller's variable goes straight to the unit by reference, so the unit writes it
// directly instead of through a local copy.
bool Strobe::GetTemp(unsigned short &temperature) {
    return Guarded([&] { HALDevice()->GetTemp(temperature); });
}
// value is passed to the unit unchanged; this layer gives it no meaning.
bool Strobe::SwTrigger(int value) {
    return Guarded([&] { HALDevice()->SwTrigger(value); });
}

// --- Led ------------------------------------------------------------------------------------

bool Led::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool Led::GetNumberOfLeds(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfLeds(); });
}
bool Led::Set(unsigned value, unsigned mask) {
    return Guarded([&] { HALDevice()->Set(value, mask); });
}
bool Led::SetLED(unsigned index, bool on) {
    return Guarded([&] { HALDevice()->SetLED(index, on); });
}
bool Led::SetMode(unsigned index, LED_MODE mode) {
    return Guarded([&] { HALDevice()->SetMode(index, mode); });
}
// The five arguments reach the unit in the same order. Nothing here checks the generator number or
// the times.
bool Led::ConfigureGenerator(unsigned generator, unsigned count, unsigned msOn, unsigned msOff,
                             unsigned msPause) {
    return Guarded(
        [&] { HALDevice()->ConfigureGenerator(generator, count, msOn, msOff, msPause); });
}

// --- DigitalInput ---------------------------------------------------------------------------

namespace {
// The event word: input states in bits 0 to 7, the inputs that caused the event from bit 8 up.
constexpr unsigned kEventStateMask = 0xFF;
// Example: an event word 0x0305 splits into state 0x05 (inputs 0 and 2 high) and signals 0x03
// (inputs 0 and 1 caused the event).
constexpr unsigned kEventSignalShift = 8;
// Debounce applies to every input unless a mask says otherwise.
constexpr unsigned kAllInputs = 0xFFFFFFFF;
} // namespace

bool DigitalInput::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool DigitalInput::Get(unsigned &value) {
    return Guarded([&] { value = HALDevice()->Get(); });
}
bool DigitalInput::GetBit(unsigned bit, bool &state) {
    return Guarded([&] { state = HALDevice()->GetBit(bit); });
}
bool DigitalInput::GetNumberOfInputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfInputs(); });
}
bool DigitalInput::ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh) {
    // The two-argument form passes kAllInputs, so it behaves exactly like the three-argument form
    // called with enableMask 0xFFFFFFFF.
    return Guarded([&] { HALDevice()->ConfigureDebounceTime(nsLow, nsHigh, kAllInputs); });
}
bool DigitalInput::ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh, unsigned enableMask) {
    return Guarded([&] { HALDevice()->ConfigureDebounceTime(nsLow, nsHigh, enableMask); });
}
// The mask reaches the unit as is, in the layout described at the two-mask overload. Bits 16 and
// up choose single edges, so a caller of this form must build that layout itself.
bool DigitalInput::ConfigureInputEvent(unsigned mask) {
    return Guarded([&] { HALDevice()->ConfigureInputEvent(mask); });
}
// Example: rising 0x5 and falling 0x6 give an XOR of 0x3, which shifted becomes 0x30000, for a
// word of 0x30005. Input 0 is rising only (bits 0 and 16), input 1 falling only (bit 17 alone),
// and input 2 both edges (bit 2 only).
bool DigitalInput::ConfigureInputEvent(unsigned risingMask, unsigned fallingMask) {
    // Per input i: bit i armed for any edge it watches, bit 16 + i picks one edge (with bit i:
    // rising only; alone: falling only); both masks set means both edges.
    return Guarded(
        [&] { HALDevice()->ConfigureInputEvent(risingMask | ((risingMask ^ fallingMask) << 16)); });
}
// eventWord is the unit's raw word, in the layout given by kEventStateMask and kEventSignalShift.
// The three-argument overload splits it.
bool DigitalInput::WaitForInputEvent(unsigned timeoutMs, unsigned &eventWord) {
    return Guarded([&] { eventWord = HALDevice()->WaitForInputEvent(timeoutMs); });
}
bool DigitalInput::WaitForInputEvent(unsigned timeoutMs, unsigned &state, unsigned &signals) {
    return Guarded([&] {
        const unsigned word = HALDevice()->WaitForInputEvent(timeoutMs);
        state = word & kEventStateMask;
        // The shift keeps every bit from 8 up, so signals holds one bit per input that caused the
        // event: bit 0 is input 0.
        signals = word >> kEventSignalShift;
    });
}
bool DigitalInput::AbortWaitingForInputEvent() {
    return Guarded([&] { HALDevice()->AbortWaitingForInputEvent(); });
}

// --- DigitalOutput --------------------------------------------------------------------------

bool DigitalOutput::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool DigitalOutput::Set(unsigned value) {
    return Guarded([&] { HALDevice()->Set(value); });
}
bool DigitalOutput::SetBit(unsigned index, bool on) {
    return Guarded([&] { HALDevice()->SetBit(index, on); });
}
bool DigitalOutput::SetSource(unsigned index, OUT_SOURCE source, bool invert) {
    return Guarded([&] { HALDevice()->SetSource(index, source, invert); });
}
bool DigitalOutput::GetNumberOfOutputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfOutputs(); });
}

// --- Rs422 ----------------------------------------------------------------------------------

bool Rs422::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool Rs422::Get(unsigned &value) {
    return Guarded([&] { value = HALDevice()->Get(); });
}
bool Rs422::GetBit(unsigned index, bool &state) {
    return Guarded([&] { state = HALDevice()->GetBit(index); });
}
bool Rs422::Set(unsigned value) {
    return Guarded([&] { HALDevice()->Set(value); });
}
bool Rs422::SetBit(unsigned index, bool on) {
    return Guarded([&] { HALDevice()->SetBit(index, on); });
}
bool Rs422::SetSource(unsigned index, OUT_SOURCE source, bool invert) {
    return Guarded([&] { HALDevice()->SetSource(index, source, invert); });
}
bool Rs422::GetNumberOfInputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfInputs(); });
}
bool Rs422::GetNumberOfOutputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfOutputs(); });
}

// --- CameraTrigger --------------------------------------------------------------------------

bool CameraTrigger::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
// This overload turns the driver mode and invert into the four switch states, then calls the same
// unit operation as the six-flag overload.
bool CameraTrigger::Set(unsigned channel, TRG_SOURCE source, DRIVER_MODE mode, bool invert) {
    return Guarded([&] {
        // The switches that conduct for each driver mode: TrgPOff, TrgPOn (high side) and
        // TrgNOff, TrgNOn (low side).
        bool pOff = false, pOn = false, nOff = false, nOn = false;
        // Example: push-pull with invert false gives pOff false, pOn true, nOff true and nOn
        // false. With invert true, every one of the four flips.
        switch (mode) {
        case CAM_DRIVER_MODE_PUSH_PULL:
            // The comma-separated assignments run left to right as one statement. Push-pull is the
            // only mode that sets switches on both the high side and the low side.
            pOff = invert, pOn = !invert, nOff = !invert, nOn = invert;
            break;
        case CAM_DRIVER_MODE_EMITTER_FOLLOWER:
            // Emitter follower uses only the high-side pair; nOff and nOn keep their initial
            // false.
            pOff = invert, pOn = !invert;
            break;
        case CAM_DRIVER_MODE_OPEN_COLLECTOR:
            // Open collector uses only the low-side pair; pOff and pOn keep their initial false.
            nOff = invert, nOn = !invert;
            break;
        default:
            // Any value outside the three modes is reported through Fail with this text.
            Fail("CameraTrigger::Set(): invalid driver mode");
        }
        // The four flags computed above go to the unit in the order pOff, pOn, nOff, nOn, the same
        // order as the six-flag overload.
        HALDevice()->Set(channel, source, pOff, pOn, nOff, nOn);
    });
}
bool CameraTrigger::Set(unsigned channel, TRG_SOURCE source, bool TrgPOff, bool TrgPOn,
                        bool TrgNOff, bool TrgNOn) {
    // This form skips the mode table, so the caller sets each switch directly, including
    // combinations that no driver mode produces.
    return Guarded([&] { HALDevice()->Set(channel, source, TrgPOff, TrgPOn, TrgNOff, TrgNOn); });
}
bool CameraTrigger::SetAll(TRG_SOURCE source, bool TrgPOff, bool TrgPOn, bool TrgNOff,
                           bool TrgNOn) {
    // SetAll takes no channel argument; the one source and the four switch states go to the unit
    // in a single call.
    return Guarded([&] { HALDevice()->SetAll(source, TrgPOff, TrgPOn, TrgNOff, TrgNOn); });
}
bool CameraTrigger::GetNumberOfOutputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfOutputs(); });
}

// --- Service --------------------------------------------------------------------------------

bool Service::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
// Without an authorization number, this overload can only write SERVICE_FW_TYPE_FIRST_FPGA_MAIN.
// Any other image type must go through the four-argument form.
bool Service::FirmwareUpdate(const unsigned char *data, size_t length) {
    return Guarded(
        [&] { HALDevice()->FirmwareUpdate(data, length, SERVICE_FW_TYPE_FIRST_FPGA_MAIN); });
}
bool Service::FirmwareUpdate(unsigned authorization, const unsigned char *data, size_t length,
                             SERVICE_FW_TYPE type) {
    return Guarded([&] {
        // The number is compared before HALDevice() is called, so a wrong number is reported
        // through Fail before the unit is looked up.
        if (authorization != kFirmwareUpdateAuthorization)
            Fail("Service::FirmwareUpdate(), Authorization failed!");
        HALDevice()->FirmwareUpdate(data, length, type);
    });
}
bool Service::GetSystemTemperature(float &temperature) {
    // temperature goes to the unit by reference and is written there directly.
    return Guarded([&] { HALDevice()->GetSystemTemperature(temperature); });
}
bool Service::GetFanNumberOfChannels(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetFanNumberOfChannels(); });
}
bool Service::GetFanSpeed(unsigned channel, unsigned &speed) {
    // speed is likewise written by the unit directly; channel is not checked against
    // GetFanNumberOfChannels here.
    return Guarded([&] { HALDevice()->GetFanSpeed(channel, speed); });
}
bool Service::SetFanTargetTemperature(unsigned temperature) {
    return Guarded([&] { HALDevice()->SetFanTargetTemperature(temperature); });
}
bool Service::GetSerialNumber(char *serialNumber) {
    return Guarded([&] { HALDevice()->GetSerialNumber(serialNumber); });
}
bool Service::SetSerialNumber(unsigned authorization, const char *serialNumber) {
    return Guarded([&] {
        // The same guard as the firmware update, compared against the second build-time number
        // before the unit is looked up.
        if (authorization != kSerialNumberAuthorization)
            Fail("Service::SetSerialNumber(), Authorization failed!");
        HALDevice()->SetSerialNumber(serialNumber);
    });
}
bool Service::WatchdogSetup(bool enable, unsigned msTimeout) {
    // The two-argument form uses the reset type SERVICE_WDT_RESET_TYPE_REBOOT; the three-argument
    // form lets the caller pick it.
    return Guarded(
        [&] { HALDevice()->WatchdogSetup(enable, msTimeout, SERVICE_WDT_RESET_TYPE_REBOOT); });
}
bool Service::WatchdogSetup(bool enable, unsigned msTimeout, SERVICE_WDT_RESET_TYPE resetType) {
    return Guarded([&] { HALDevice()->WatchdogSetup(enable, msTimeout, resetType); });
}
bool Service::WatchdogHasFired(bool &fired) {
    // The unit's bool answer is copied to fired only after the call returns.
    return Guarded([&] { fired = HALDevice()->WatchdogHasFired(); });
}
bool Service::WatchdogService() {
    return Guarded([&] { HALDevice()->WatchdogService(); });
}

// --- TriggerGenerator -----------------------------------------------------------------------

bool TriggerGenerator::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool TriggerGenerator::ConfigureSet(const char *text) {
    return Guarded([&] {
        // A null text is reported here, before the unit is looked up. The unit itself is never
        // handed a null pointer from this path.
        if (text == nullptr)
            Fail("TriggerGenerator::ConfigureSet Invalid argument!");
        HALDevice()->ConfigureSet(text);
    });
}
bool TriggerGenerator::ConfigureGet(const char *text, unsigned &value) {
    return Guarded([&] {
        if (text == nullptr)
            Fail("TriggerGenerator::ConfigureGet Invalid argument!");
        // The same null check as ConfigureSet. value takes the unit's returned number only after
        // the call returns.
        value = HALDevice()->ConfigureGet(text);
    });
}

// --- Multiplexer ----------------------------------------------------------------------------

bool Multiplexer::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool Multiplexer::ConnectOutput(unsigned output, MUX_SOURCE source) {
    return Guarded([&] { HALDevice()->ConnectOutput(output, source); });
}
bool Multiplexer::GetOutputState(unsigned &state) {
    return Guarded([&] { state = HALDevice()->GetOutputState(); });
}
bool Multiplexer::GetNumberOfOutputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfOutputs(); });
}
// Both masks go to the unit unchanged and separately, unlike DigitalInput's two-mask form, which
// merges them into one word.
bool Multiplexer::ConfigureEvent(unsigned risingMask, unsigned fallingMask) {
    return Guarded([&] { HALDevice()->ConfigureEvent(risingMask, fallingMask); });
}
bool Multiplexer::WaitForEvent(unsigned timeoutMs, unsigned &outputState,
                               unsigned &triggeringSignals) {
    return Guarded([&] {
        // Zero-initialised locals carry the unit's two results. The caller's references are
        // written only after WaitForEvent returns.
        unsigned state = 0, signals = 0;
        HALDevice()->WaitForEvent(timeoutMs, state, signals);
        outputState = state;
        triggeringSignals = signals;
    });
}
bool Multiplexer::AbortWaitingForEvent() {
    return Guarded([&] { HALDevice()->AbortWaitingForEvent(); });
}
bool Multiplexer::GetEventTime(unsigned &microseconds, bool &overflow) {
    return Guarded([&] {
        unsigned time = 0;
        bool lost = false;
        // The unit's flag lands in the local lost and reaches the caller as overflow, together
        // with the time, after the call returns.
        HALDevice()->GetEventTime(time, lost);
        microseconds = time;
        overflow = lost;
    });
}

// --- IOScheduler ----------------------------------------------------------------------------

bool IOScheduler::Start() {
    return Guarded([&] { HALDevice()->Start(); });
}
bool IOScheduler::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool IOScheduler::SetCounterFreeze(bool active) {
    return Guarded([&] { HALDevice()->SetCounterFreeze(active); });
}
bool IOScheduler::SetCompareSource(IO_SCHEDULER_CMP_SRC source) {
    return Guarded([&] { HALDevice()->SetCompareSource(source); });
}
bool IOScheduler::SetTriggerSource(unsigned index, bool invert) {
    return Guarded([&] { HALDevice()->SetTriggerSource(index, invert); });
}
bool IOScheduler::SetEncoderSource(IO_SCHEDULER_ENC_SRC source, IO_SCHEDULER_ENC_EDGE_MODE mode) {
    return Guarded([&] { HALDevice()->SetEncoderSource(source, mode); });
}
bool IOScheduler::SetEncoderDirection(IO_SCHEDULER_ENCODER_DIR direction) {
    return Guarded([&] { HALDevice()->SetEncoderDirection(direction); });
}
bool IOScheduler::SetCounterResetSource(IO_SCHEDULER_RST_SRC source, bool invert,
                                        bool edgeSensitive) {
    return Guarded([&] { HALDevice()->SetCounterResetSource(source, invert, edgeSensitive); });
}
// Both timings go to the unit as given, delay first, then on-time; this layer does no range check.
bool IOScheduler::SetOutputPulsTiming(unsigned delayUs, unsigned onTimeUs) {
    return Guarded([&] { HALDevice()->SetOutputPulsTiming(delayUs, onTimeUs); });
}
bool IOScheduler::SetAutomaticRequeueMode(bool active) {
    return Guarded([&] { HALDevice()->SetAutomaticRequeueMode(active); });
}
// Each call hands one compare value and its output bits to the unit. GetBufferFillLevel and
// GetBufferMaxElementCount report how many are held and how many fit.
bool IOScheduler::PushValue(unsigned compareValue, unsigned outputBits) {
    return Guarded([&] { HALDevice()->PushValue(compareValue, outputBits); });
}
bool IOScheduler::GetCounter(IO_SCHEDULER_COUNTER counter, unsigned &value) {
    return Guarded([&] { value = HALDevice()->GetCounter(counter); });
}
bool IOScheduler::GetBufferFillLevel(unsigned &level) {
    return Guarded([&] { level = HALDevice()->GetBufferFillLevel(); });
}
bool IOScheduler::GetBufferMaxElementCount(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetBufferMaxElementCount(); });
}
bool IOScheduler::GetNumberOfOutputs(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfOutputs(); });
}

// --- CameraLinkIn ---------------------------------------------------------------------------

bool CameraLinkIn::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool CameraLinkIn::GetNumberOfInputs(MODULE_CONFIGURATION configuration, unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfInputs(configuration); });
}
bool CameraLinkIn::GetAOI(unsigned channel, unsigned &x, unsigned &y, unsigned &width,
                          unsigned &height) {
    return Guarded([&] {
        // GetSize fills only the fields whose pointers are given. The array starts zeroed, and
        // positions 3 to 6 are x, y, width and height, in that order.
        unsigned aoi[4] = {};
        HALDevice()->GetSize(channel, nullptr, nullptr, &aoi[0], &aoi[1], &aoi[2], &aoi[3],
                             nullptr);
        x = aoi[0];
        y = aoi[1];
        width = aoi[2];
        height = aoi[3];
    });
}
bool CameraLinkIn::GetBufferSize(unsigned channel, unsigned &size) {
    return Guarded([&] {
        unsigned bytes = 0;
        // Only the last pointer is given, so only the buffer size in bytes is asked for; every
        // other field is passed as null.
        HALDevice()->GetSize(channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &bytes);
        size = bytes;
    });
}
bool CameraLinkIn::GetBitsPerPixel(unsigned channel, unsigned &usedBits, unsigned &bufferBits) {
    return Guarded([&] {
        unsigned used = 0, buffer = 0;
        // The first two pointers carry the bits used per pixel and the bits per pixel in the
        // buffer; the AOI and size fields are passed as null.
        HALDevice()->GetSize(channel, &used, &buffer, nullptr, nullptr, nullptr, nullptr, nullptr);
        usedBits = used;
        bufferBits = buffer;
    });
}
bool CameraLinkIn::ConfigureModule(MODULE_CONFIGURATION configuration) {
    return Guarded([&] { HALDevice()->ConfigureModule(configuration); });
}
bool CameraLinkIn::ConfigureCLInput(unsigned channel, INMODE_TYPE type, unsigned flags,
                                    unsigned aoiWidth, unsigned aoiHeight, unsigned aoiX,
                                    unsigned aoiY) {
    return Guarded([&] {
        // The full frame is sized to end at the far edge of the AOI. Example: aoiX 16 and aoiWidth
        // 640 give a width of 656, and aoiY 8 and aoiHeight 480 give a height of 488.
        HALDevice()->ConfigureCLInput(channel, type, flags, aoiWidth + aoiX, aoiHeight + aoiY, aoiX,
                                      aoiY, aoiWidth, aoiHeight);
    });
}
bool CameraLinkIn::ConfigureCLInput(unsigned channel, INMODE_TYPE type, unsigned flags,
                                    unsigned short width, unsigned short height,
                                    unsigned short aoiX, unsigned short aoiY,
                                    unsigned short aoiWidth, unsigned short aoiHeight) {
    return Guarded([&] {
        // Here the frame size and the AOI are given separately, each as an unsigned short, and
        // they go to the unit in the same order as the derived form above.
        HALDevice()->ConfigureCLInput(channel, type, flags, width, height, aoiX, aoiY, aoiWidth,
                                      aoiHeight);
    });
}
bool CameraLinkIn::AllocateImageBuffer(unsigned channel, void **buffer) {
    return Guarded([&] {
        // A null out-pointer is reported before the unit is looked up. Otherwise the unit's new
        // buffer is written through it.
        if (buffer == nullptr)
            Fail("CameraLinkIn::AllocateImageBuffer: Invalid argument");
        *buffer = HALDevice()->AllocateImageBuffer(channel);
    });
}
bool CameraLinkIn::FreeImageBuffer(unsigned channel, void *buffer) {
    return Guarded([&] { HALDevice()->FreeImageBuffer(channel, buffer); });
}
bool CameraLinkIn::AddImageBufferForCapturing(unsigned channel, void *buffer) {
    return Guarded([&] { HALDevice()->AddImageBufferForCapturing(channel, buffer); });
}
bool CameraLinkIn::AbortBufferUsage(unsigned channel) {
    return Guarded([&] { HALDevice()->AbortBufferUsage(channel); });
}
// This overload passes a null timestamp pointer to the unit. The unit writes valid directly
// through its address.
bool CameraLinkIn::WaitForImageBuffer(unsigned channel, unsigned timeoutMs, void **buffer,
                                      bool &valid) {
    return Guarded([&] {
        // The same null check as AllocateImageBuffer, made before the unit is called.
        if (buffer == nullptr)
            Fail("CameraLinkIn::WaitForImageBuffer Invalid argument!");
        *buffer = HALDevice()->WaitForImageBuffer(channel, timeoutMs, &valid, nullptr);
    });
}
// Identical to the four-argument form, except that the timestamp's address goes to the unit so
// that it can fill it.
bool CameraLinkIn::WaitForImageBuffer(unsigned channel, unsigned timeoutMs, void **buffer,
                                      bool &valid, unsigned long long &timestamp) {
    return Guarded([&] {
        if (buffer == nullptr)
            Fail("CameraLinkIn::WaitForImageBuffer Invalid argument!");
        *buffer = HALDevice()->WaitForImageBuffer(channel, timeoutMs, &valid, &timestamp);
    });
}
bool CameraLinkIn::AbortWaitingForDMA(unsigned channel) {
    return Guarded([&] { HALDevice()->AbortWaitingForDMA(channel); });
}
bool CameraLinkIn::ConfigureCC(unsigned channel, unsigned ccIndex, CC_SOURCE source, bool invert) {
    return Guarded([&] { HALDevice()->ConfigureCC(channel, ccIndex, source, invert); });
}

// --- TriggerOverEthernet --------------------------------------------------------------------

bool TriggerOverEthernet::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
// The command ID and the three keys reach the unit unchanged; GetNumberOfCommands gives how many
// command IDs the unit has.
bool TriggerOverEthernet::ConfigureActionCommand(unsigned commandID, unsigned deviceKey,
                                                 unsigned groupKey, unsigned groupMask) {
    return Guarded(
        [&] { HALDevice()->ConfigureActionCommand(commandID, deviceKey, groupKey, groupMask); });
}
bool TriggerOverEthernet::ResetActionCommand(unsigned commandID) {
    return Guarded([&] { HALDevice()->ResetActionCommand(commandID); });
}
bool TriggerOverEthernet::ConfigureTriggerSource(unsigned commandID,
                                                 TOE_ACTIONCOMMAND_SOURCE source, bool invert) {
    return Guarded([&] { HALDevice()->ConfigureTriggerSource(commandID, source, invert); });
}
bool TriggerOverEthernet::GetNumberOfCommands(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfCommands(); });
}
bool TriggerOverEthernet::GetInternalCounter(unsigned commandID, unsigned &counter) {
    return Guarded([&] { counter = HALDevice()->GetInternalCounter(commandID); });
}

// --- PowerOverEthernet ----------------------------------------------------------------------

bool PowerOverEthernet::GetPortState(unsigned port, POE_STATE &state, unsigned &errorFlags,
                                     unsigned &powerClass) {
    return Guarded([&] {
        // POE_STATE_OFF and the zeros only initialise the locals. The caller's three references
        // are written together after GetPortState returns.
        POE_STATE portState = POE_STATE_OFF;
        unsigned errors = 0, powered = 0;
        HALDevice()->GetPortState(port, portState, errors, powered);
        state = portState;
        errorFlags = errors;
        powerClass = powered;
    });
}
bool PowerOverEthernet::GetNumberOfPorts(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfPorts(); });
}

// --- Rs232 ----------------------------------------------------------------------------------

bool Rs232::ConfigureBaudRate(unsigned baud) {
    return Guarded([&] { HALDevice()->ConfigureBaudRate(baud); });
}
bool Rs232::GetNumberOfBytesAvailable(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfBytesAvailable(); });
}
bool Rs232::ReadNByte(unsigned count, unsigned &received, unsigned char *buffer,
                      unsigned timeoutMs) {
    return Guarded([&] {
        // A null buffer is reported before the unit is looked up. received goes to the unit by
        // address and is written there directly.
        if (buffer == nullptr)
            Fail("Rs232::ReadNByte Invalid argument!");
        HALDevice()->ReadNByte(count, &received, buffer, timeoutMs);
    });
}
bool Rs232::WriteNByte(unsigned count, const unsigned char *data) {
    return Guarded([&] {
        // A null data pointer is reported the same way before count bytes are handed to the unit.
        if (data == nullptr)
            Fail("Rs232::WriteNByte Invalid argument!");
        HALDevice()->WriteNByte(count, data);
    });
}

// --- LCD ------------------------------------------------------------------------------------

bool LCD::Reset() {
    return Guarded([&] { HALDevice()->Reset(); });
}
bool LCD::ConfigureAutoText(LCD_AUTO_TYPE type, bool enable) {
    return Guarded([&] { HALDevice()->ConfigureAutoText(type, enable); });
}
bool LCD::ClearDisplay() {
    return Guarded([&] { HALDevice()->ClearDisplay(); });
}
bool LCD::WriteText(unsigned column, unsigned line, unsigned length, const unsigned char *text,
                    bool wrap) {
    return Guarded([&] {
        // Only a null text is checked here. length, column, line and wrap go to the unit
        // unchanged.
        if (text == nullptr)
            Fail("LCD::WriteText Invalid argument!");
        HALDevice()->WriteText(column, line, length, text, wrap);
    });
}
bool LCD::GetNumberOfLines(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfLines(); });
}
bool LCD::GetNumberOfCharactersPerLine(unsigned &count) {
    return Guarded([&] { count = HALDevice()->GetNumberOfCharactersPerLine(); });
}

// --- Pavex ----------------------------------------------------------------------------------

bool Pavex::SetReg(unsigned address, unsigned value) {
    return Guarded([&] { HALDevice()->SetReg(address, value); });
}
bool Pavex::ReadReg(unsigned address, unsigned select, unsigned &value, unsigned timeoutMs) {
    // address, select and timeoutMs go to the unit, which returns the register value; value is
    // assigned after the call returns.
    return Guarded([&] { value = HALDevice()->ReadReg(address, select, timeoutMs); });
}
bool Pavex::IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                          unsigned char *buffer) {
    // The bus, device address, count and buffer are forwarded as given, with no check in this
    // layer.
    return Guarded([&] { HALDevice()->IIC_ReadNByte(bus, address, count, buffer); });
}
bool Pavex::IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                           const unsigned char *data) {
    return Guarded([&] { HALDevice()->IIC_WriteNByte(bus, address, count, data); });
}
bool Pavex::SPI_Transfer(unsigned bus, unsigned char chipSelect, unsigned char mode,
                         unsigned long count, const unsigned char *out, unsigned char *in) {
    // out and in are forwarded as given, both with count as their length.
    return Guarded([&] { HALDevice()->SPI_Transfer(bus, chipSelect, mode, count, out, in); });
}
bool Pavex::Sensor_SetShiftMode(PAVEX_SENSOR_SHIFTMODE mode) {
    return Guarded([&] { HALDevice()->Sensor_SetShiftMode(mode); });
}
bool Pavex::Sensor_SetDeBayerMode(PAVEX_SENSOR_DEBAYERMODE mode) {
    return Guarded([&] { HALDevice()->Sensor_SetDeBayerMode(mode); });
}
// The three gains go to the unit in red, green, blue order.
bool Pavex::Sensor_SetDeBayerGain(unsigned char red, unsigned char green, unsigned char blue) {
    return Guarded([&] { HALDevice()->Sensor_SetDeBayerGain(red, green, blue); });
}
bool Pavex::Sensor_SetTriggerPulseDuration(unsigned duration) {
    return Guarded([&] { HALDevice()->Sensor_SetTriggerPulseDuration(duration); });
}
bool Pavex::Sensor_SetReset(bool reset) {
    return Guarded([&] { HALDevice()->Sensor_SetReset(reset); });
}
bool Pavex::Sensor_SetDataInterfaceType(PAVEX_SENSOR_DATA_INTERFACETYPE type) {
    return Guarded([&] { HALDevice()->Sensor_SetDataInterfaceType(type); });
}

// --- Brenik ---------------------------------------------------------------------------------

bool Brenik::IIC_ReadNByte(unsigned bus, unsigned char address, unsigned long count,
                           unsigned char *buffer) {
    // Forwards in the same way as Pavex's IIC_ReadNByte, with no check in this layer.
    return Guarded([&] { HALDevice()->IIC_ReadNByte(bus, address, count, buffer); });
}
bool Brenik::IIC_WriteNByte(unsigned bus, unsigned char address, unsigned long count,
                            const unsigned char *data) {
    return Guarded([&] { HALDevice()->IIC_WriteNByte(bus, address, count, data); });
}
bool Brenik::SetReg(unsigned address, unsigned value) {
    return Guarded([&] { HALDevice()->SetReg(address, value); });
}
bool Brenik::ReadReg(unsigned address, unsigned select, unsigned &value, unsigned timeoutMs) {
    // The same register read as Pavex::ReadReg, forwarded to this class's own unit.
    return Guarded([&] { value = HALDevice()->ReadReg(address, select, timeoutMs); });
}
bool Brenik::System_SetSystemPin(unsigned char pin, bool state) {
    return Guarded([&] { HALDevice()->System_SetSystemPin(pin, state); });
}
bool Brenik::System_GetSystemPin(unsigned char pin, bool &state) {
    // The unit returns the pin's state; the caller's bool is set after the call returns.
    return Guarded([&] { state = HALDevice()->System_GetSystemPin(pin); });
}
bool Brenik::System_GetHWConfigurationWord(unsigned &word) {
    return Guarded([&] { word = HALDevice()->System_GetHWConfigurationWord(); });
}
bool Brenik::PRU_Command(unsigned command, const void *data, unsigned length, unsigned &answer) {
    // data and length reach the unit unchanged; answer takes the unit's returned word after the
    // call returns.
    return Guarded([&] { answer = HALDevice()->PRU_Command(command, data, length); });
}
bool Brenik::PRU_SetStrobeMode(int mode) {
    return Guarded([&] { HALDevice()->PRU_SetStrobeMode(mode); });
}
bool Brenik::PRU_GetStrobeMode(int &mode) {
    // The unit returns the mode as an int, which is copied to mode after the call returns.
    return Guarded([&] { mode = HALDevice()->PRU_GetStrobeMode(); });
}
bool Brenik::PRU_SetStrobeOutput(unsigned output) {
    return Guarded([&] { HALDevice()->PRU_SetStrobeOutput(output); });
}
bool Brenik::PRU_GetStrobeOutput(unsigned &output) {
    // The output setting the unit returns is copied to output only after the call returns.
    return Guarded([&] { output = HALDevice()->PRU_GetStrobeOutput(); });
}

} // namespace NUV
