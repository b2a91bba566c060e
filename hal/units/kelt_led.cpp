// KeltLed: LED bytes with write enables, generator words in 100 ms steps.
#include "kelt_led.h"

#include <algorithm>
#include <stdexcept>

#include "controller_map.h"
#include "hal_device_constructors.h"
#include "model_row.h"

namespace KELT_HAL {

namespace {

using NUV::Led;

// Mode code m becomes bit m of an activity-mode mask, tested in SetMode by (activityModes_ >> m) &
// 1.
constexpr uint32_t ModeBit(Led::LED_MODE mode) { return 1u << mode; }

// The activity modes each model's LEDs can show (modes up to LED_GEN1 exist everywhere).
struct LedLayout {
    NUV::eHardwareType type;
    uint32_t firstPosition; // hardware position of LED 0
    uint32_t endPosition;   // one past the last LED's
    uint32_t activityModes;
};
constexpr uint32_t kAllActivityModes = ModeBit(Led::LED_RESET) | ModeBit(Led::LED_SATA) |
                                       ModeBit(Led::LED_CF) | ModeBit(Led::LED_SATA_CF) |
                                       ModeBit(Led::LED_PCI) | ModeBit(Led::LED_ZOL) |
                                       ModeBit(Led::LED_RS232) | ModeBit(Led::LED_RS422);
constexpr uint32_t kSataZolModes =
    ModeBit(Led::LED_SATA) | ModeBit(Led::LED_SATA_CF) | ModeBit(Led::LED_ZOL);
// Every listed model has positions 2 to 7, so GetNumberOfLeds is 6 and LED index i sits at
// position i + 2.
constexpr LedLayout kLayouts[] = {
    {NUV::HWT_KELT, 2, 8, kAllActivityModes},
    {NUV::HWT_KELT2, 2, 8, kSataZolModes},
    {NUV::HWT_KELT5, 2, 8, kSataZolModes},
};

constexpr uint32_t kRegisterBase = 0x10000000;
constexpr uint32_t kRegisterShift = 24;
constexpr uint32_t kFirstLedRegister = 10; // positions 0-3 in 10, 4-7 in 11
constexpr uint32_t kFirstGeneratorRegister = 12;
constexpr uint32_t kPositionsPerRegister = 4;
constexpr uint32_t kBitsPerPosition = 8;
// ORed into the byte of the addressed position only; the other three bytes of the 32-bit word are
// written as zero, without this bit.
constexpr uint32_t kWriteEnable = 0x80;

constexpr unsigned kGenerators = 2;
constexpr unsigned kMaxBlinkCount = 16;
constexpr uint64_t kStepMs = 100;
constexpr uint64_t kMaxSteps = 64;
constexpr uint32_t kOnShift = 8;
constexpr uint32_t kOffShift = 16;
constexpr uint32_t kPauseShift = 24;
constexpr unsigned kDefaultBlinkMs = 200;
// Index 5 is the last of the six LEDs; LED_SATA_CF is in both mode masks, so Reset's SetMode
// passes on all listed models.
constexpr unsigned kActivityLed = 5;

const LedLayout *FindLayout(NUV::eHardwareType type) { return FindModelRow(kLayouts, type); }

// Rounds ms to 100 ms steps (64-bit: a time near 2^32 ms must not wrap to a short one).
uint64_t Steps(unsigned ms) { return (static_cast<uint64_t>(ms) + kStepMs / 2) / kStepMs; }

// A time of 0 or 1 steps is written as 0.
uint32_t StepField(uint64_t steps) { return steps > 0 ? static_cast<uint32_t>(steps - 1) : 0; }

const bool g_registered = RegisterHALDeviceConstructor(NUV::DT_LED, ConstructHALDevice<KeltLed>);

} // namespace

KeltLed::KeltLed(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                 unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_LED, instanceFlag);
    m_RegisterBase = kRegisterBase;
    m_RegisterShift = kRegisterShift;
    const LedLayout *layout = FindLayout(hwType);
    if (layout == nullptr)
        throw std::runtime_error("KeltLed::InitInstance> Invalid device SubType!");
    m_FirstLedPosition = layout->firstPosition;
    m_EndLedPosition = layout->endPosition;
    activityModes_ = layout->activityModes;
    SetDeviceMutex(kControlMutexArea, 0);
}

KeltLed::~KeltLed() = default;

// Example: position 5 is in register 10 + 5/4 = 11, at 0x10000000 + (11 << 24) = 0x1B000000, byte
// 1, so the value is shifted left by 8.
void KeltLed::WriteLedByte(uint32_t position, uint32_t byte) {
    const uint32_t address =
        m_RegisterBase +
        ((kFirstLedRegister + position / kPositionsPerRegister) << m_RegisterShift);
    WriteRegister(address, (byte | kWriteEnable)
                               << (kBitsPerPosition * (position % kPositionsPerRegister)));
}

void KeltLed::Reset() {
    // Mask bits above the LED count are never read, as the loop stops at GetNumberOfLeds.
    Set(0, 0xFFFFFFFF);
    for (unsigned i = 0; i < GetNumberOfLeds(); ++i)
        SetMode(i, Led::LED_OFF);
    SetMode(kActivityLed, Led::LED_SATA_CF);
    // Both generators get one blink with 200 ms on, off and pause: 2 steps each, written as field
    // value 1.
    for (unsigned g = 0; g < kGenerators; ++g)
        ConfigureGenerator(g, 1, kDefaultBlinkMs, kDefaultBlinkMs, kDefaultBlinkMs);
}

void KeltLed::Set(unsigned value, unsigned mask) {
    for (unsigned i = 0; i < GetNumberOfLeds(); ++i) {
        // Bit i of value becomes the whole byte, 0 or 1, written as the mode code of LED i.
        if ((mask >> i) & 1)
            WriteLedByte(m_FirstLedPosition + i, (value >> i) & 1);
    }
}

void KeltLed::SetLED(unsigned index, bool on) {
    if (index >= GetNumberOfLeds())
        throw std::runtime_error("KeltLed::Set(): Index out of range!");
    WriteLedByte(m_FirstLedPosition + index, on ? Led::LED_ON : Led::LED_OFF);
}

void KeltLed::SetMode(unsigned index, Led::LED_MODE mode) {
    if (index >= GetNumberOfLeds())
        throw std::runtime_error("KeltLed::SetMode(): Led index is out of range");
    // Unsigned: a negative mode would set the write enable of every LED byte of the register.
    const auto code = static_cast<uint32_t>(mode);
    if (code > Led::LED_RS422)
        throw std::runtime_error("KeltLed::SetMode(): LED_MODE is out of range");
    // Modes up to LED_GEN1 pass on every model; higher ones only where the model's mask has their
    // bit.
    if (code > Led::LED_GEN1 && !((activityModes_ >> code) & 1))
        throw std::runtime_error("KeltLed::SetMode(): LED_MODE is invalid");
    WriteLedByte(m_FirstLedPosition + index, code);
}

unsigned KeltLed::GetNumberOfLeds() { return m_EndLedPosition - m_FirstLedPosition; }

void KeltLed::ConfigureGenerator(unsigned generator, unsigned count, unsigned msOn, unsigned msOff,
                                 unsigned msPause) {
    if (generator >= kGenerators)
        throw std::runtime_error("KeltLed::ConfigureGenerator(): GeneratorIndex > 1!");
    // Unsigned wrap: count 0 becomes 0xFFFFFFFF and fails, so only 1 to 16 pass; the stored field
    // is count - 1, 0 to 15.
    if (count - 1 >= kMaxBlinkCount)
        throw std::runtime_error("KeltLed::ConfigureGenerator(): BlinkCount is not 1 to 16!");
    // Rounding to the nearest step: 250 ms gives 3 steps, field 2; 149 ms gives 1 step and 49 ms 0
    // steps, both field 0; 6449 ms gives 64 steps and field 63, the largest accepted; 6450 ms
    // gives 65 and throws.
    const uint64_t on = Steps(msOn), off = Steps(msOff), pause = Steps(msPause);
    if (on > kMaxSteps || off > kMaxSteps || pause > kMaxSteps)
        throw std::runtime_error(
            "KeltLed::ConfigureGenerator(): time span is too long (~>6,3sec)!");
    const uint32_t word = (count - 1) | (StepField(on) << kOnShift) |
                          (StepField(off) << kOffShift) | (StepField(pause) << kPauseShift);
    // Generator g is at register 12 + g, so generator 1 is written to 0x10000000 + (13 << 24) =
    // 0x1D000000.
    WriteRegister(m_RegisterBase + ((kFirstGeneratorRegister + generator) << m_RegisterShift),
                  word);
}

} // namespace KELT_HAL
