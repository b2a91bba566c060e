// KeltStrobe: the strobe engine's hardware callbacks, the per-model layout and source mapping.
#include "kelt_strobe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "auto_critical_section.h"
#include "auto_device_lock.h"
#include "controller_map.h"
#include "eeprom_helper_device.h"
#include "hal_device_constructors.h"
#include "iic_helper_device.h"
#include "kelt_trigger_generator.h"
#include "model_row.h"
#include "multiplexer_lines.h"

namespace KELT_HAL {

namespace {

// Where the strobes of a model live. Unit s: registers
// (firstByte + 16 (s >> 1) + channelStep (s & 1)) << 24, register index r at that base
// | r << shift; calibration bytes at eepromBase + 4 s + 4 .. + 7.
struct StrobeModelRow {
    // The model the row describes; the constructor and StrobeCalibrationRange pick the row by this
    // type.
    NUV::eHardwareType type;
    // Number of strobe units the model has; the constructor refuses any subType at or above it,
    // and it sets the length of the calibration range.
    unsigned subTypes;
    // Start of the model's calibration bytes in EEPROMHelperDevice addresses; the EEPROM callbacks
    // offset every engine address from here.
    uint32_t eepromBase;
    // First register byte of unit 0; each pair of units moves it by 16. For example, HWT_KELT2
    // unit 3 gives (0x47 + 16 + 1) << 24 = 0x58000000.
    uint32_t firstByte;
    // Added for the odd unit of each pair: 0x10 on HWT_KELT, 1 elsewhere.
    uint32_t channelStep;
    // Left shift of the engine's register index before it is ORed onto the base. For example,
    // HWT_KELT2 unit 3, index 2 gives 0x58000000 | 2 << 20 = 0x58200000.
    uint32_t shift;
    bool moduleSources; // multiplexer outputs 256.. (else the board's sources 0..10 / 16)
    // Upper bound for the delay clocks derived from the FPGA cycle time; the constructor throws
    // above it.
    uint32_t maxDelayClks;
};
// One row per supported hardware type; a type without a row cannot construct a strobe unit.
constexpr StrobeModelRow kStrobeModels[] = {
    {NUV::HWT_KELT, 2, 0, 0x70, 0x10, 24, false, 4095},
    {NUV::HWT_KELT2, 6, 0, 0x47, 1, 20, true, 0x3FFF},
    {NUV::HWT_KELT5, 6, 0x200000, 0x47, 1, 20, true, 0x3FFF},
    {NUV::HWT_DRC0, 10, 0x100000, 0x47, 1, 20, true, 0x3FFF},
    {NUV::HWT_DRN2, 2, 0x4000, 0x57, 1, 20, true, 0x3FFF},
};

// Unit s keeps its four calibration bytes at eepromBase + 4 s + 4.
constexpr uint32_t kCalibrationBytesPerUnit = 4;
// Unit s's four bytes start 4 bytes into the region, so unit 0 uses eepromBase + 4 .. + 7.
constexpr uint32_t kCalibrationFirstByte = 4;

// Last board source without extended trigger sources; the board range then runs 0 to this value.
constexpr int kBoardLastSource = NUV::Strobe::STROBE_SOURCE_RS422_IN2;
constexpr int kBoardExtendedLastSource = NUV::Strobe::STROBE_SOURCE_TRIGGEN_OUT3;
constexpr int kFirstMuxSource = NUV::Strobe::STROBE_SOURCE_MUX_OUT0;
// Cap on the multiplexer lines offered as sources, whatever the board reports.
constexpr uint32_t kMaxMuxLines = 24;
// Measure-current channels: even units use 11 and odd units use 12. Both lie in the board's source
// range and SetTriggerSource refuses them.
constexpr uint32_t kMeasureChannelA = 11;
constexpr uint32_t kMeasureChannelB = 12;
// On module models, a source keeps only its low five bits. Engine numbers above 10 are moved up by
// 2 to step over 11 and 12.
constexpr uint32_t kMuxSourceMask = 0x1F;
constexpr uint32_t kLastDirectSource = 10;
constexpr uint32_t kInternalSourceGap = 2;
// IIC reads from this address pass m_DelayClks as their extra argument; all other transfers pass
// 0.
constexpr uint8_t kAdcAddress = 0x4D;
constexpr size_t kEngineTextSize = 512;
constexpr size_t kExceptionTextSize = 1024;
// Wait value that makes AutoDeviceLock block until the device lock is free.
constexpr int32_t kInfinite = -1;

// The units that exist, for the engine's open hook. The unit that is opening its engine on this
// thread is handed over directly, so a unit never reaches the engine of another hardware
// instance with the same sub-type. Never destroyed: units may still come and go in other threads
// while the process exits. A forked child sets the lock up anew when a thread held it at the fork.
AutoCriticalSection &g_tableMutex = *new AutoCriticalSection;
// Every constructed unit, from the end of its constructor until Release. Guarded by g_tableMutex.
std::vector<KeltStrobe *> &g_table = *new std::vector<KeltStrobe *>;
// Set only while Init or Calibrate is inside the engine on this thread, so the open hook can take
// this exact unit.
thread_local KeltStrobe *t_opening = nullptr;
thread_local unsigned t_openingSubType = 0;

// Scope guard around an engine open. Its destructor clears only t_opening, which the hook checks
// first, so a stale t_openingSubType is never used.
class OpeningUnit {
public:
    OpeningUnit(KeltStrobe *unit, unsigned subType) {
        t_opening = unit;
        t_openingSubType = subType;
    }
    ~OpeningUnit() { t_opening = nullptr; }
};

// Registers the strobe constructor with the device factory during static initialization.
const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_STROBE, ConstructHALDevice<KeltStrobe>);

} // namespace

// Writes the half-open range [first, end) of the model's calibration bytes and returns true. For
// HWT_DRC0 with 10 units it gives 0x100004 to 0x10002C. For a type without a row it returns false
// and leaves both outputs untouched.
bool StrobeCalibrationRange(NUV::eHardwareType type, uint32_t *first, uint32_t *end) {
    const StrobeModelRow *row = FindModelRow(kStrobeModels, type);
    if (row == nullptr)
        return false;
    *first = row->eepromBase + kCalibrationFirstByte;
    *end = row->eepromBase + kCalibrationBytesPerUnit * row->subTypes + kCalibrationFirstByte;
    return true;
}

// Entry the strobe engine calls on open; it only forwards to Init_HAlFN.
int StrobeOpenHook(StrobeHalFunctions *functions, const char *deviceString) {
    return KeltStrobe::Init_HAlFN(functions, deviceString);
}

// Builds the unit's register base, source range, delay clocks and helper devices from its model
// row, then registers the unit in g_table.
KeltStrobe::KeltStrobe(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                       unsigned hwIndex)
    : ZolDevice(hwType, hwIndex), m_FirstTriggerSource(0), m_LastTriggerSource(0), m_EEPROMBase(0),
      m_pEEPROM(nullptr), m_hStrobe(nullptr), m_DelayClks(0), m_bExtendedSources(false),
      m_RegisterShift(0), m_RegisterBase(0), m_MeasureTriggerChannel(0), m_pIIC(nullptr),
      subType_(subType) {
    // The HAL device is set up before the row check; a type without a row or a subType past the
    // row then throws before any helper is allocated.
    InitHALDevice(subType, NUV::DT_STROBE, instanceFlag);
    const StrobeModelRow *row = FindModelRow(kStrobeModels, hwType);
    if (row == nullptr || subType >= row->subTypes)
        throw std::runtime_error("KeltStrobe:KeltStrobe(): invalid hardware type");
    try {
        char open[32];
        // The text the engine receives on open. Init_HAlFN reads the unit number back from after
        // its last colon.
        std::snprintf(open, sizeof open, "KELT:%u", subType);
        m_OpenString = open;
        m_EEPROMBase = row->eepromBase;
        m_pEEPROM = new EEPROMHelperDevice(hwType, hwIndex);
        if (row->moduleSources) {
            m_bExtendedSources = true;
            m_FirstTriggerSource = kFirstMuxSource;
            // With zero lines, m_LastTriggerSource falls below m_FirstTriggerSource, and
            // SetTriggerSource refuses every source.
            const uint32_t lines = std::min(GetNumberOfMultiplexerLines(this), kMaxMuxLines);
            m_LastTriggerSource = kFirstMuxSource - 1 + static_cast<int>(lines);
        } else {
            m_bExtendedSources = false;
            m_FirstTriggerSource = 0;
            m_LastTriggerSource =
                HasExtendedTriggerSources(this) ? kBoardExtendedLastSource : kBoardLastSource;
        }
        const uint32_t cycle = GetFPGACycleTime();
        // Delay clocks are 1e8 / cycle, rounded. For example, a cycle of 25000 gives 4000, inside
        // HWT_KELT's 4095. A zero cycle is refused without dividing.
        const int clks = cycle == 0 ? 0 : static_cast<int>(1e8 / cycle + 0.5);
        if (cycle == 0 || clks > static_cast<int>(row->maxDelayClks))
            throw std::runtime_error("KeltStrobe::KeltStrobe> too large DelayClks!");
        // Cannot truncate: the largest accepted value is 0x3FFF.
        m_DelayClks = static_cast<uint16_t>(clks);
        m_MeasureTriggerChannel = kMeasureChannelA + (subType & 1);
        m_RegisterShift = row->shift;
        m_RegisterBase = (row->firstByte + 16 * (subType >> 1) + row->channelStep * (subType & 1))
                         << 24;
        m_pIIC = new IICHelperDevice(IICHelperDevice::SimpleFPGA, static_cast<uint8_t>(subType),
                                     hwType, hwIndex);
        // On module models the two units of a pair share one device mutex (subType >> 1); on
        // HWT_KELT every unit uses mutex 0.
        SetDeviceMutex(kIOModuleMutexArea, row->moduleSources ? static_cast<int>(subType >> 1) : 0);
        // Registration is the last step, so the open hook never sees a half-built unit.
        std::lock_guard<AutoCriticalSection> lock(g_tableMutex);
        g_table.push_back(this);
    } catch (...) {
        // Frees whatever helpers were created so far before rethrowing; the destructor does not
        // run for a throwing constructor.
        Release();
        throw;
    }
}

// The engine is closed before Release, so any callback made during close still finds the helper
// devices.
KeltStrobe::~KeltStrobe() {
    if (m_hStrobe != nullptr) {
        NUV_StrobeClose(m_hStrobe, 1);
        m_hStrobe = nullptr;
    }
    Release();
}

// Can be called twice: it removes the unit from g_table under the mutex and leaves both helper
// pointers null after deleting them.
void KeltStrobe::Release() {
    {
        std::lock_guard<AutoCriticalSection> lock(g_tableMutex);
        g_table.erase(std::remove(g_table.begin(), g_table.end(), this), g_table.end());
    }
    delete m_pEEPROM;
    m_pEEPROM = nullptr;
    delete m_pIIC;
    m_pIIC = nullptr;
}

// Fills the five callbacks, then picks the unit from the number after the last colon. The number
// must be 0 to 9, so "KELT:12" returns -1. The unit now opening on this thread wins; otherwise the
// first registered unit with that subType is used, from any hardware instance. The callbacks stay
// filled even when it returns -1.
int KeltStrobe::Init_HAlFN(StrobeHalFunctions *functions, const char *deviceString) {
    if (functions == nullptr || deviceString == nullptr)
        return -1;
    functions->FPGA_SetReg = &KeltStrobe::FPGA_SetReg;
    functions->IIC_WriteNByte = &KeltStrobe::IIC_WriteNByte;
    functions->IIC_ReadNByte = &KeltStrobe::IIC_ReadNByte;
    functions->EEPROM_WriteByte = &KeltStrobe::EEPROM_WriteByte;
    functions->EEPROM_ReadByte = &KeltStrobe::EEPROM_ReadByte;
    const char *colon = std::strrchr(deviceString, ':');
    if (colon == nullptr || colon[1] == '\0')
        return -1;
    char *end = nullptr;
    const long number = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || number < 0 || number > 9)
        return -1;
    KeltStrobe *unit = nullptr;
    if (t_opening != nullptr && t_openingSubType == static_cast<unsigned>(number)) {
        unit = t_opening;
    } else {
        std::lock_guard<AutoCriticalSection> lock(g_tableMutex);
        for (KeltStrobe *candidate : g_table)
            if (candidate->subType_ == static_cast<unsigned>(number)) {
                unit = candidate;
                break;
            }
    }
    if (unit == nullptr)
        return -1;
    // Both context and device point at the unit; every callback casts context back to KeltStrobe.
    functions->context = unit;
    functions->device = unit;
    return 0;
}

// Each callback turns any exception into -1, since the engine only sees return codes.
int KeltStrobe::FPGA_SetReg(void *context, uint32_t index, uint32_t value) {
    try {
        auto *unit = static_cast<KeltStrobe *>(context);
        unit->WriteRegister(unit->m_RegisterBase | index << unit->m_RegisterShift, value);
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeltStrobe::IIC_WriteNByte(void *context, uint8_t address, uint32_t count, uint8_t *bytes) {
    try {
        static_cast<KeltStrobe *>(context)->m_pIIC->WriteNByte(address, count, bytes, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeltStrobe::IIC_ReadNByte(void *context, uint8_t address, uint32_t count, uint8_t *bytes) {
    try {
        auto *unit = static_cast<KeltStrobe *>(context);
        unit->m_pIIC->ReadNByte(address, count, bytes,
                                address == kAdcAddress ? unit->m_DelayClks : 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

// The engine's address is relative to the unit's 4-byte slot. For example, HWT_DRC0 unit 2,
// address 5 goes to 0x100000 + 8 + 5 = 0x10000D.
int KeltStrobe::EEPROM_WriteByte(void *context, uint32_t address, uint8_t value) {
    try {
        auto *unit = static_cast<KeltStrobe *>(context);
        unit->m_pEEPROM->WriteNByte(unit->m_EEPROMBase + 4 * unit->subType_ + address, 1, &value);
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeltStrobe::EEPROM_ReadByte(void *context, uint32_t address, uint8_t *value) {
    try {
        auto *unit = static_cast<KeltStrobe *>(context);
        unit->m_pEEPROM->ReadNByte(unit->m_EEPROMBase + 4 * unit->subType_ + address, 1, value);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Passes a non-negative result through unchanged. A negative one becomes a runtime_error with the
// unit number, the call's name, the code and the engine's thread-last-error text.
int KeltStrobe::TryResultAndThrowSTDExceptionWithLastError(int result, const char *name) {
    if (name == nullptr)
        throw std::runtime_error(
            "KeltStrobe::TryResultAndThrowSTDExceptionWithLastError(): Invalid function Name!");
    if (result >= 0)
        return result;
    // The process-wide text may already be another thread's (another controller's output).
    char engine[kEngineTextSize];
    NUV_StrobeGetThreadLastError(engine, sizeof engine);
    char text[kExceptionTextSize];
    std::snprintf(text, sizeof text,
                  "KeltStrobe[%u]::%s failed!\nwith result: %d\ndetailed description: %s", subType_,
                  name, result, engine);
    throw std::runtime_error(text);
}

// Opens the engine under the device lock and throws if a handle is already open. The OpeningUnit
// scope ends before the null-handle check turns a failed open into an exception.
void KeltStrobe::Init(bool flag) {
    AutoDeviceLock lock(this, kInfinite);
    if (m_hStrobe != nullptr)
        throw std::runtime_error("KeltStrobe::Init(): StrobeDevice already open!");
    {
        OpeningUnit opening(this, subType_);
        m_hStrobe = NUV_StrobeInit(m_OpenString.c_str(), flag);
    }
    TryResultAndThrowSTDExceptionWithLastError(m_hStrobe == nullptr ? -1 : 0, "NUV_StrobeInit()");
}

// Zeroes kStrobeReportSize bytes of the report before anything else, even when the open-engine
// check then throws. Calibration runs only while this unit's engine is closed.
void KeltStrobe::Calibrate(char *report) {
    AutoDeviceLock lock(this, kInfinite);
    if (report != nullptr)
        std::memset(report, 0, kStrobeReportSize);
    if (m_hStrobe != nullptr)
        throw std::runtime_error("KeltStrobe::CCalibrate(): StrobeDevice already open!");
    int result;
    {
        OpeningUnit opening(this, subType_);
        result = NUV_StrobeCalibrate(m_OpenString.c_str(), report);
    }
    TryResultAndThrowSTDExceptionWithLastError(result, "NUV_StrobeCalibrate()");
}

// The three outputs are written only after the engine call succeeds; on failure they keep their
// old values.
void KeltStrobe::GetLimits(unsigned &maxOnTime, unsigned &minOffTime, unsigned &maxCurrent) {
    AutoDeviceLock lock(this, kInfinite);
    uint32_t on = 0, off = 0, current = 0;
    TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetLimits(m_hStrobe, &on, &off, &current),
                                               "NUV_StrobeGetLimits()");
    maxOnTime = on;
    minOffTime = off;
    maxCurrent = current;
}

// Returns the engine's non-negative result; negative results throw.
int KeltStrobe::SetLimits(int LimitCurrent, int SupplyVoltage, int LoadVoltage, unsigned MaxOnTime,
                          unsigned MinOffTime, unsigned Current) {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetLimits(m_hStrobe, LimitCurrent, SupplyVoltage, LoadVoltage, MaxOnTime,
                            MinOffTime, Current),
        "NUV_StrobeSetLimits()");
}

int KeltStrobe::SetFixedCurrent(int SupplyVoltage, int LoadVoltage, unsigned MaxOnTime,
                                unsigned MinOffTime, unsigned Current) {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetFixedCurrent(m_hStrobe, SupplyVoltage, LoadVoltage, MaxOnTime, MinOffTime,
                                  Current),
        "NUV_StrobeSetFixedCurrent()");
}

int KeltStrobe::GetCurrent() {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetCurrent(m_hStrobe),
                                                      "NUV_StrobeGetCurrent()");
}

void KeltStrobe::SetCurrent(int Current, int Validate) {
    AutoDeviceLock lock(this, kInfinite);
    TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetCurrent(m_hStrobe, Current, static_cast<uint32_t>(Validate)),
        "NUV_StrobeSetCurrent()");
}

int KeltStrobe::GetOnTime() {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetOnTime(m_hStrobe),
                                                      "NUV_GetOnTime()");
}

void KeltStrobe::SetOnTime(unsigned OnTime) {
    AutoDeviceLock lock(this, kInfinite);
    TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeSetOnTime(m_hStrobe, OnTime),
                                               "NUV_StrobeSetOnTime()");
}

int KeltStrobe::GetTriggerMode() {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetTriggerMode(m_hStrobe),
                                                      "NUV_StrobeGetTriggerMode()");
}

int KeltStrobe::SetTriggerMode(NUV::Strobe::STROBE_MODE mode) {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetTriggerMode(m_hStrobe, static_cast<uint32_t>(mode)),
        "NUV_StrobeSetTriggerMode()");
}

// Reverses SetTriggerSource on module models. Engine 0 to 10 become the first eleven multiplexer
// outputs, and 13 and above drop back by 2. For example, engine 13 gives kFirstMuxSource + 11.
void KeltStrobe::GetTriggerSource(NUV::Strobe::STROBE_SOURCE &source, int &invert) {
    AutoDeviceLock lock(this, kInfinite);
    uint32_t engine = 0;
    int inverted = 0;
    TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeGetTriggerSource(m_hStrobe, &engine, &inverted), "NUV_StrobeGetTriggerSource()");
    if (m_bExtendedSources)
        engine = engine <= kLastDirectSource ? kFirstMuxSource + engine
                                             : kFirstMuxSource + engine - kInternalSourceGap;
    source = static_cast<NUV::Strobe::STROBE_SOURCE>(engine);
    invert = inverted;
}

void KeltStrobe::SetTriggerSource(NUV::Strobe::STROBE_SOURCE source, int invert) {
    AutoDeviceLock lock(this, kInfinite);
    const int value = static_cast<int>(source);
    // The internal measure-current signals are refused first: they lie inside the board's range.
    if (value == static_cast<int>(kMeasureChannelA) || value == static_cast<int>(kMeasureChannelB))
        throw std::runtime_error(
            "KeltStrobe::SetTriggerSource(): TriggerSource is invalid (internal signals)!");
    // The range comes from the constructor: board sources 0 to 10 or 16, or the capped multiplexer
    // lines.
    if (value < m_FirstTriggerSource || value > m_LastTriggerSource)
        throw std::runtime_error("KeltStrobe::SetTriggerSource(): TriggerSource out of range!");
    uint32_t engine = static_cast<uint32_t>(value);
    if (m_bExtendedSources) {
        // With the outputs starting at 256, as the row notes, output 11 masks to 11 and moves up
        // to 13.
        engine &= kMuxSourceMask;
        if (engine > kLastDirectSource)
            engine += kInternalSourceGap;
    }
    TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetTriggerSource(m_hStrobe, engine, invert), "NUV_StrobeSetTriggerSource()");
}

int KeltStrobe::GetTriggerDelay() {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetTriggerDelay(m_hStrobe),
                                                      "NUV_StrobeGetTriggerDelay()");
}

void KeltStrobe::SetTriggerDelay(unsigned TriggerDelay) {
    AutoDeviceLock lock(this, kInfinite);
    TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeSetTriggerDelay(m_hStrobe, TriggerDelay),
                                               "NUV_StrobeSetTriggerDelay()");
}

NUV::Strobe::STROBE_OUTPUT_TYPE KeltStrobe::GetOutputType() {
    AutoDeviceLock lock(this, kInfinite);
    uint32_t type = 0;
    TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetOutputType(m_hStrobe, &type),
                                               "NUV_StrobeGetOutputType()");
    return static_cast<NUV::Strobe::STROBE_OUTPUT_TYPE>(type);
}

void KeltStrobe::SetOutputType(NUV::Strobe::STROBE_OUTPUT_TYPE type) {
    AutoDeviceLock lock(this, kInfinite);
    TryResultAndThrowSTDExceptionWithLastError(
        NUV_StrobeSetOutputType(m_hStrobe, static_cast<uint32_t>(type)),
        "NUV_StrobeSetOutputType()");
}

int KeltStrobe::GetVoltage() {
    AutoDeviceLock lock(this, kInfinite);
    return TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeGetVoltage(m_hStrobe),
                                                      "NUV_StrobeGetVoltage()");
}

// Always throws; the temperature comes from the service unit.
void KeltStrobe::GetTemp(unsigned short & /*temperature*/) {
    throw std::runtime_error(
        "KeltStrobe::GetTemp> Not supported, use Service::[Get]SystemTemperature()");
}

// Passes Value straight to the engine under the device lock; a negative result throws.
void KeltStrobe::SwTrigger(int Value) {
    AutoDeviceLock lock(this, kInfinite);
    TryResultAndThrowSTDExceptionWithLastError(NUV_StrobeSwTrigger(m_hStrobe, Value),
                                               "NUV_StrobeSwTrigger()");
}

} // namespace KELT_HAL
