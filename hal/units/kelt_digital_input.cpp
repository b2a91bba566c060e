// KeltDigitalInput: input levels, debounce registers and edge events of a digital input unit.
#include "kelt_digital_input.h"

#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "digital_io_layout.h"
#include "hal_device_constructors.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// Event block registers (at event base + (r << shift)).
constexpr uint32_t kEventClear = 0;
constexpr uint32_t kEventRoute = 1;
constexpr uint32_t kEventMask = 2;
constexpr uint32_t kEventRead = 3;
constexpr uint32_t kDebounceLow = 4;
constexpr uint32_t kDebounceHigh = 5;
constexpr uint32_t kDebounceEnable = 6;
constexpr uint32_t kDrainAck = 3;

// Every unit has eight inputs, so the input masks below come to (1 << 8) - 1 = 0xFF.
constexpr uint32_t kInputCount = 8;
constexpr uint32_t kInputSelect = 0;
constexpr uint32_t kInputReadTimeoutMs = 100;

// The 10 ms cap keeps ns * kDebounceFactor within 32 bits: 10000000 * 133 = 1330000000, below
// 2^32.
constexpr uint32_t kMaxDebounceNs = 10000000;
constexpr uint32_t kDebounceFactor = 133;
constexpr uint32_t kDebounceOn = 0x80000000;
constexpr uint32_t kResetDebounceNs = 200;
constexpr uint32_t kDebounceEnableFromFpga = 1000020; // the enable mask needs a later FPGA

// KELT5 FPGAs 1.0.0.52 to 1.0.0.66 also need their interrupt logic cleared on a re-arm.
constexpr uint32_t kKelt5ClearFromFpga = 1000052;
// The range is inclusive at both ends and is checked in RearmWrites.
constexpr uint32_t kKelt5ClearUpToFpga = 1000066;
constexpr uint32_t kInterruptClearRegister = kFpgaIdAddress; // written, not read

constexpr char kInvalidUnit[] = "KeltDigitalInput::KeltDigitalInput> Invalid device SubType/Index!";

// A module's registers, in the bank of its slot position.
constexpr uint32_t kModuleInputOffset = 0x1100000;
// A module unit's event register r lies at moduleBase + 0x2000000 + (r << 20).
constexpr uint32_t kModuleEventOffset = 0x2000000;
constexpr uint32_t kModuleEventShift = 20;

// Where a unit's registers are and which device mutex serialises them.
struct UnitLayout {
    uint32_t inputRegister;
    uint32_t eventBase;
    uint32_t shift;
    const char *lockArea;
    int lockIndex;
    bool interruptClear;
};

// Turns a site into register addresses: a board unit takes the model's own addresses, a module
// unit its slot bank plus the fixed offsets. False when the model or unit has no digital input,
// which InitInstance turns into kInvalidUnit.
bool FindLayout(NUV::eHardwareType type, unsigned unit, UnitLayout *layout) {
    DigitalIOUnitSite site;
    if (!FindDigitalIOUnit(type, unit, &site))
        return false;
    if (site.onBoard)
        *layout = {site.board.input, site.board.events, site.board.eventShift,
                   site.lockArea,    site.lockIndex,    site.interruptClear};
    else
        *layout = {site.moduleBase + kModuleInputOffset,
                   site.moduleBase + kModuleEventOffset,
                   kModuleEventShift,
                   site.lockArea,
                   site.lockIndex,
                   site.interruptClear};
    return true;
}

// The debounce register value of t ns for an FPGA clock of cycle ps.
uint32_t DebounceValue(uint32_t ns, uint32_t cycle) {
    // Zero writes 0, a value without the kDebounceOn bit.
    if (ns == 0)
        return 0;
    // Rounds ns * 133 / cycle to the nearest count; the register holds counts - 1. For example,
    // 200 ns with cycle 8000 gives (26600 + 4000) / 8000 = 3, written as kDebounceOn + 2. A count
    // of 0 is written as kDebounceOn.
    const uint32_t counts = (ns * kDebounceFactor + cycle / 2) / cycle;
    return counts == 0 ? kDebounceOn : kDebounceOn + counts - 1;
}

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_DIGITAL_INPUT, ConstructHALDevice<KeltDigitalInput>);

} // namespace

KeltDigitalInput::KeltDigitalInput(unsigned subType, unsigned instanceFlag,
                                   NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_DIGITAL_INPUT, instanceFlag);
    // A failure leaves the members (event device, queue) and the base to their destructors.
    InitInstance(subType);
}

KeltDigitalInput::~KeltDigitalInput() {
    if (events_)
        events_->Close();
}

void KeltDigitalInput::InitInstance(unsigned subType) {
    // The event channel is built first; its re-arm callback RearmWrites reads m_InputRegister,
    // eventRoute_, interruptClear_ and fpgaVersion_, which are set further down.
    events_ = std::make_shared<KeltEventChannel>(*this, hwType, hwIndex, [this] { RearmWrites(); });
    eventRoute_ = events_->RouteWord();

    UnitLayout layout{};
    if (!FindLayout(hwType, subType, &layout))
        throw std::runtime_error(kInvalidUnit);
    m_InputRegister = layout.inputRegister;
    eventBase_ = layout.eventBase;
    m_RegisterShift = layout.shift;
    interruptClear_ = layout.interruptClear;

    VersionInformation fpga;
    GetFPGAVersionInformation(&fpga);
    fpgaVersion_ = fpga.versionnumber;

    SetDeviceMutex(layout.lockArea, layout.lockIndex);

    // Passes the clear, route, mask and read addresses of this unit's event block, then kDrainAck,
    // with the texts the channel throws for a bad configuration, a time-out and a failed abort.
    events_->SetRegisters(
        {EventRegister(kEventClear), EventRegister(kEventRoute), EventRegister(kEventMask),
         EventRegister(kEventRead), kDrainAck},
        {"KeltDigitalInput:WaitForInputEvent() invalid event configuration!",
         "KeltDigitalInput::WaitForInputEvent(): timeout expired",
         "KeltDigitalInput:AbortWaitingForInputEvent() unable to abort waiting threads"});
    events_->Route();
    numberOfInputs_ = kInputCount;
}

void KeltDigitalInput::RearmWrites() {
    // Re-arm order: the route word to the input register, the interrupt clear where needed, then a
    // read of the inputs with a 100 ms time-out whose value is discarded.
    WriteRegister(m_InputRegister, eventRoute_, 0);
    // Only models whose layout sets interruptClear, and only FPGA versions 1000052 to 1000066.
    if (interruptClear_ && fpgaVersion_ >= kKelt5ClearFromFpga &&
        fpgaVersion_ <= kKelt5ClearUpToFpga)
        WriteRegister(kInterruptClearRegister, 0);
    ReadRegister(m_InputRegister, kInputSelect, kInputReadTimeoutMs, false);
}

void KeltDigitalInput::Reset() {
    // Waiters are released before debounce is set back to 200 ns for both levels. The all-ones
    // mask reduces to 0xFF, so the default also passes on FPGAs without the enable register.
    AbortWaitingForInputEvent();
    ConfigureDebounceTime(kResetDebounceNs, kResetDebounceNs, 0xFFFFFFFF);
}

unsigned KeltDigitalInput::Get() {
    return ReadRegister(m_InputRegister, kInputSelect, kInputReadTimeoutMs, false);
}

bool KeltDigitalInput::GetBit(unsigned bit) {
    if (bit >= numberOfInputs_)
        throw std::runtime_error("KeltDigitalInput::GetBit(): Index out of range!");
    return (Get() >> bit) & 1;
}

void KeltDigitalInput::ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh, unsigned enableMask) {
    // All three register writes happen under the device mutex, so another configuration cannot
    // interleave with them.
    AutoDeviceLock lock(this, -1);
    if (nsLow > kMaxDebounceNs || nsHigh > kMaxDebounceNs)
        throw std::runtime_error("KeltDigitalInput::ConfigureDebounceTime(): time is out of range");
    // Mask bits above the unit's inputs are dropped first, so 0xFFFFFFFF counts as all inputs
    // enabled.
    const uint32_t allInputs = (1u << numberOfInputs_) - 1;
    enableMask &= allInputs;
    // Only FPGAs strictly newer than 1000020 get the enable register. Older ones accept only all
    // inputs enabled and throw before any register is written.
    if (fpgaVersion_ > kDebounceEnableFromFpga)
        WriteRegister(EventRegister(kDebounceEnable), enableMask);
    else if (enableMask != allInputs)
        throw std::runtime_error("KeltDigitalInput::ConfigureDebounceTime(): enable mask is not "
                                 "supported by installed firmware version");
    const uint32_t cycle = GetFPGACycleTime();
    WriteRegister(EventRegister(kDebounceLow), DebounceValue(nsLow, cycle));
    WriteRegister(EventRegister(kDebounceHigh), DebounceValue(nsHigh, cycle));
}

unsigned KeltDigitalInput::GetNumberOfInputs() { return numberOfInputs_; }

void KeltDigitalInput::ConfigureInputEvent(unsigned mask) {
    // Only the unit's inputs: bits 0 to n-1 and 16 to 16+n-1.
    const uint32_t inputs = (1u << numberOfInputs_) - 1;
    ConfigureInputEvent_Functor functor;
    events_->Run(&functor, mask & (inputs | (inputs << 16)), 0, 0xFFFFFFFF);
}

unsigned KeltDigitalInput::WaitForInputEvent(unsigned timeoutMs) {
    uint32_t result = 0;
    WaitForInputEvent_Functor functor;
    // The address of result travels as an integer; WaitForInputEvent_Functor::ProcessIt writes the
    // channel's Wait value through it, and result stays 0 if nothing writes it.
    events_->Run(&functor, timeoutMs, reinterpret_cast<uintptr_t>(&result), 0xFFFFFFFF);
    return result;
}

void KeltDigitalInput::AbortWaitingForInputEvent() {
    AbortWaitingForInputEvent_Functor probe;
    events_->Abort(&probe, this);
}

void KeltDigitalInput::ConfigureInputEvent_Functor::ProcessIt(void *context, uint64_t mask,
                                                              uint64_t) {
    // Here the context is the event channel, not the device.
    static_cast<KeltEventChannel *>(context)->Configure(static_cast<uint32_t>(mask));
}

void KeltDigitalInput::WaitForInputEvent_Functor::ProcessIt(void *context, uint64_t timeoutMs,
                                                            uint64_t result) {
    *reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(result)) =
        static_cast<KeltEventChannel *>(context)->Wait(static_cast<uint32_t>(timeoutMs));
}

} // namespace KELT_HAL
