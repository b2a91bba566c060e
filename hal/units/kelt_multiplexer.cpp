// KeltMultiplexer: line connections, line states, and events with their time words.
#include "kelt_multiplexer.h"

#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "hal_device_constructors.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// Multiplexer block (register r at 0x10000000 + (r << 24)).
constexpr uint32_t kRearmRegister = 0x12000000;
// RearmWrites writes kRearmValue to the rearm register together with the event device's route
// word, then reads the same register with this select and a 20 ms timeout and discards the value
// read.
constexpr uint32_t kRearmValue = 1;
constexpr uint32_t kRearmReadSelect = 1;
constexpr uint32_t kRearmReadTimeoutMs = 20;
constexpr uint32_t kConnectRegister = 0x13000000;
constexpr uint32_t kLineShift = 24;
constexpr uint32_t kSourceBits = 0x3F;
constexpr uint32_t kStateSelect = 0x80000000;
constexpr uint32_t kStateTimeoutMs = 100;

// Event block (register r at 0xC0000000 + (r << 24)).
constexpr EventRegisters kEventRegisters = {0xC0000000, 0xC1000000, 0xC2000000, 0xC3000000, 0};
// The event time word keeps microseconds in its low 28 bits and the overflow flag in bit 31.
// ConfigureEvent packs the rising mask into bits 0-15 and the falling mask into bits 16-31, and a
// wait result is split the same way.
constexpr uint32_t kEventTimeRegister = 0xC4000000;
constexpr uint32_t kEventTimeSelect = 1;
constexpr uint32_t kEventTimeTimeoutMs = 20;
constexpr uint32_t kEventTimeBits = 0x0FFFFFFF;
constexpr uint32_t kEventOverflowBit = 0x80000000;
constexpr uint32_t kEventLines = 0xFFFF;
constexpr uint32_t kFallingShift = 16;

// All three are compared with "greater than", so an FPGA whose version number equals a threshold
// still lacks that feature.
constexpr uint32_t kEventsFromFpga = 1000036;      // event device above this version
constexpr uint32_t kEventTimeFromFpga = 1000051;   // event time above this
constexpr uint32_t kOutputStateFromFpga = 1000078; // line states above this

constexpr EventTexts kEventTexts = {
    "KeltMultiplexer:WaitForEvent() invalid event configuration!",
    "KeltMultiplexer::WaitForEvent(): timeout expired",
    "KeltMultiplexer:AbortWaitingForEvent() unable to abort waiting threads"};

// The registration runs during static initialisation; the bool exists only to force that call.
const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_MULTIPLEXER, ConstructHALDevice<KeltMultiplexer>);

} // namespace

KeltMultiplexer::KeltMultiplexer(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                                 unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    // The device handle is opened before InitInstance sets the mutex and reads the line count and
    // FPGA version through it.
    InitHALDevice(subType, NUV::DT_MULTIPLEXER, instanceFlag);
    // A failure leaves the members (event device, queue) and the base to their destructors.
    InitInstance();
}

KeltMultiplexer::~KeltMultiplexer() {
    if (events_)
        events_->Close();
}

void KeltMultiplexer::InitInstance() {
    SetDeviceMutex(kControlMutexArea, 0);
    // With no lines, events_ stays null and both support flags stay false. ConnectOutput then
    // rejects every index, and Reset does nothing.
    numberOfLines_ = GetNumberOfMultiplexerLines(this);
    if (numberOfLines_ == 0)
        return; // no multiplexer, no events

    VersionInformation fpga;
    GetFPGAVersionInformation(&fpga);
    // On an FPGA at or below the event threshold, events_ stays null, so every event method throws
    // its "not supported" text. Event time and line states also stay off, even though their
    // thresholds are higher.
    if (fpga.versionnumber <= kEventsFromFpga)
        return;
    // The channel gets RearmWrites as its callback; that callback writes eventRoute_, which is
    // filled in on the next line.
    events_ = std::make_shared<KeltEventChannel>(*this, hwType, hwIndex, [this] { RearmWrites(); });
    eventRoute_ = events_->RouteWord();
    events_->SetRegisters(kEventRegisters, kEventTexts);
    events_->Route();
    // Both flags are set only on the path where the event channel exists.
    eventTimeSupported_ = fpga.versionnumber > kEventTimeFromFpga;
    outputStateSupported_ = fpga.versionnumber > kOutputStateFromFpga;
}

void KeltMultiplexer::RearmWrites() {
    WriteRegister(kRearmRegister, eventRoute_, kRearmValue);
    ReadRegister(kRearmRegister, kRearmReadSelect, kRearmReadTimeoutMs, false);
}

void KeltMultiplexer::Reset() {
    // Waits are aborted before the lines are switched off, so blocked threads are released first.
    if (events_)
        AbortWaitingForEvent();
    for (unsigned line = 0; line < numberOfLines_; ++line)
        ConnectOutput(line, NUV::Multiplexer::MUX_SRC_OFF);
}

unsigned KeltMultiplexer::GetNumberOfOutputs() { return numberOfLines_; }

void KeltMultiplexer::ConnectOutput(unsigned output, NUV::Multiplexer::MUX_SOURCE source) {
    // The device mutex is held for both range checks and the write, so ConnectOutput calls from
    // different threads never interleave their writes.
    AutoDeviceLock lock(this, -1);
    if (output >= numberOfLines_)
        throw std::runtime_error("KeltMultiplexer::ConnectOutput(): Index out of range!");
    // Codes 60 to 63 connect nothing defined and larger values would alias other sources.
    const uint32_t code = static_cast<uint32_t>(source);
    // The check uses the enumerator's numeric value; masking with kSourcesBits below then keeps
    // the six bits the register holds.
    if (code > NUV::Multiplexer::MUX_SRC_IOSCHEDULER_7_OUT1)
        throw std::runtime_error("KeltMultiplexer::ConnectOutput(): Source is out of range!");
    WriteRegister(kConnectRegister, (output << kLineShift) + (code & kSourceBits));
}

unsigned KeltMultiplexer::GetOutputState() {
    if (!outputStateSupported_)
        throw std::runtime_error("KeltMultiplexer:GetOutputState() is not supported by firmware");
    // The raw register word is returned unchanged, one bit per line.
    return ReadRegister(kConnectRegister, kStateSelect, kStateTimeoutMs, false);
}

void KeltMultiplexer::ConfigureEvent(unsigned risingMask, unsigned fallingMask) {
    if (!events_)
        throw std::runtime_error(
            "KeltMultiplexer:ConfigureEvent() is not supported by hardware or firmware");
    if (risingMask > kEventLines || fallingMask > kEventLines)
        throw std::runtime_error("KeltMultiplexer:ConfigureEvent() only supports the first 16 "
                                 "Multiplexer lines for events");
    ConfigureEvent_Functor functor;
    // For example, a rising mask of 0x0001 and a falling mask of 0x0002 go to the channel as
    // 0x00020001, and ConfigureEvent_Functor narrows that to 32 bits.
    events_->Run(&functor, risingMask + (fallingMask << kFallingShift), 0, 0xFFFFFFFF);
}

void KeltMultiplexer::WaitForEvent(unsigned timeoutMs, unsigned &outputState,
                                   unsigned &triggeringSignals) {
    if (!events_)
        throw std::runtime_error(
            "KeltMultiplexer:WaitForEvent() is not supported by hardware or firmware");
    uint32_t result = 0;
    WaitForEvent_Functor functor;
    // The address of result travels through the integer argument, and WaitForEvent_Functor stores
    // the channel's Wait value there.
    events_->Run(&functor, timeoutMs, reinterpret_cast<uintptr_t>(&result), 0xFFFFFFFF);
    outputState = result & kEventLines;
    triggeringSignals = result >> kFallingShift;
}

void KeltMultiplexer::AbortWaitingForEvent() {
    if (!events_)
        throw std::runtime_error(
            "KeltMultiplexer:AbortWaitingForEvent() is not supported by hardware or firmware");
    // The functor does nothing itself; it and the unit are passed to the channel's Abort.
    AbortWaitingForEvent_Functor probe;
    events_->Abort(&probe, this);
}

void KeltMultiplexer::GetEventTime(unsigned &microseconds, bool &overflow) {
    if (!eventTimeSupported_)
        throw std::runtime_error(
            "KeltMultiplexer:GetEventTimeStamp() is not supported by hardware or firmware");
    uint32_t result = 0;
    GetEventTime_Functor functor;
    // The result address goes in the first integer slot, the reverse of WaitForEvent's order. For
    // example, 0x80000064 yields 100 microseconds with overflow set.
    events_->Run(&functor, reinterpret_cast<uintptr_t>(&result), 0, 0);
    microseconds = result & kEventTimeBits;
    overflow = (result & kEventOverflowBit) != 0;
}

void KeltMultiplexer::ConfigureEvent_Functor::ProcessIt(void *context, uint64_t masks, uint64_t) {
    static_cast<KeltEventChannel *>(context)->Configure(static_cast<uint32_t>(masks));
}

void KeltMultiplexer::WaitForEvent_Functor::ProcessIt(void *context, uint64_t timeoutMs,
                                                      uint64_t result) {
    *reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(result)) =
        static_cast<KeltEventChannel *>(context)->Wait(static_cast<uint32_t>(timeoutMs));
}

void KeltMultiplexer::GetEventTime_Functor::ProcessIt(void *context, uint64_t result, uint64_t) {
    KeltEventChannel &events = *static_cast<KeltEventChannel *>(context);
    // A channel that is not armed throws before any register is read, so result stays 0.
    if (!events.Armed())
        throw std::runtime_error(
            "KeltMultiplexer:GetEventTimeStamp() invalid event configuration!");
    *reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(result)) =
        events.EventDevice().ReadRegister(kEventTimeRegister, kEventTimeSelect, kEventTimeTimeoutMs,
                                          false);
}

} // namespace KELT_HAL
