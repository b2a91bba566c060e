// KeltIOScheduler: configuration kept in the object, written as delay, on-time and control word.
#include "kelt_io_scheduler.h"

#include <algorithm>
#include <stdexcept>

#include "auto_device_lock.h"
#include "hal_device_constructors.h"
#include "model_row.h"
#include "multiplexer_lines.h"

namespace KELT_HAL {

namespace {

using Sched = NUV::IOScheduler;

// Where each model's scheduler block is: register r at base + (r << shift).
struct SchedulerLayout {
    NUV::eHardwareType type;
    uint32_t registerBase;
    uint32_t registerShift;
};
// All listed models place the block at the same base with shift 24, so Register(kStatusRegister)
// is 0xB0000000 + (4 << 24) = 0xB4000000 on each; for a model missing from the table FindLayout
// returns null and the constructor throws.
constexpr SchedulerLayout kLayouts[] = {
    {NUV::HWT_KELT2, 0xB0000000, 24},
    {NUV::HWT_KELT5, 0xB0000000, 24},
    {NUV::HWT_DRC0, 0xB0000000, 24},
    {NUV::HWT_DRN2, 0xB0000000, 24},
};

// Area name and index passed to SetDeviceMutex in InitInstance.
constexpr char kMutexArea[] = "IOScheduler";
constexpr int kMutexIndex = 0; // one lock for all schedulers of the controller

// Registers of the block.
constexpr uint32_t kControlRegister = 0;
constexpr uint32_t kBufferRegister = 1;
constexpr uint32_t kDelayRegister = 2;
constexpr uint32_t kOnTimeRegister = 3;
constexpr uint32_t kStatusRegister = 4;
// Timeout in milliseconds passed with every status read through ReadStatus.
constexpr uint32_t kStatusTimeoutMs = 100;

// Every value and read select carries the scheduler index in bits 28-31.
constexpr uint32_t kSelectorShift = 28;
// The selector has four bits, so indexes 0-15 fit; the constructor rejects 16 or more, since 16 <<
// 28 would wrap to selector 0, the same as scheduler 0. subType 3 gives 0x30000000.
constexpr uint32_t kMaxSchedulers = 16;

// Status reads: select + 1 the capability word, + 0x40 the fill level, + (1 << c) counter c.
constexpr uint32_t kCapabilitySelect = 1;
// The fill level has its own select only with extended features; otherwise GetBufferFillLevel
// takes the low byte of the capability word through kFillLevelBits.
constexpr uint32_t kFillLevelSelect = 0x40;
constexpr uint32_t kFillLevelBits = 0xFF;
constexpr uint32_t kOutputCountShift = 12;
constexpr uint32_t kOutputCountBits = 0xF;
constexpr uint32_t kDefaultOutputCount = 2;
constexpr uint32_t kCapacityShift = 16;
constexpr uint32_t kCapacityBits = 0xFF;
constexpr uint32_t kCapacityLog2Shift = 24;
constexpr uint32_t kCapacityLog2Bits = 0xF;
constexpr uint32_t kDefaultCapacity = 16;

// Buffer entry: compare value in bits 0-23, output bits in 24-27.
constexpr uint32_t kCompareBits = 0x00FFFFFF;
constexpr uint32_t kEntryOutputShift = 24;
constexpr uint32_t kEntryOutputBits = 0xF;

// Timing: both below one second; a non-zero on-time carries bit 24.
constexpr uint32_t kMaxTimeUs = 0xFFFFF;
constexpr uint32_t kOnTimeEnable = 0x1000000;

// Control word fields.
constexpr uint32_t kStoppedBit = 1u << 0;
constexpr uint32_t kCompareSourceShift = 1;
constexpr uint32_t kCounterFreezeBit = 1u << 3;
constexpr uint32_t kTriggerInvertBit = 1u << 4;
constexpr uint32_t kTriggerSourceShift = 5;
constexpr uint32_t kEdgeModeShift = 12;
constexpr uint32_t kEdgeModeOffset = 2; // edge modes other than AB_ENCODER are written as m + 2
constexpr uint32_t kEncoderSourceShift = 15;
constexpr uint32_t kResetSourceShift = 20;
constexpr uint32_t kResetInvertBit = 1u << 25;
constexpr uint32_t kResetEdgeBit = 1u << 26;
constexpr uint32_t kRequeueBit = 1u << 27;

// Capping at 24 keeps trigger indexes at most 23 and both source limits at most 25, inside the
// five-bit encoder and reset source fields (maximum 31).
constexpr uint32_t kMaxMultiplexerLines = 24;

const SchedulerLayout *FindLayout(NUV::eHardwareType type) { return FindModelRow(kLayouts, type); }

// Initialising this constant runs the registration during static initialisation, tying
// DT_IOSCHEDULER to ConstructHALDevice<KeltIOScheduler>.
const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_IOSCHEDULER, ConstructHALDevice<KeltIOScheduler>);

} // namespace

KeltIOScheduler::KeltIOScheduler(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                                 unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_IOSCHEDULER, instanceFlag);
    // Layout and selector are set before InitInstance because every address and value it writes is
    // built from registerBase_, registerShift_ and selector_.
    const SchedulerLayout *layout = FindLayout(hwType);
    if (layout == nullptr || subType >= kMaxSchedulers)
        throw std::runtime_error("KeltIOScheduler:KeltIOScheduler() Invalid device SubType/Index!");
    selector_ = subType << kSelectorShift;
    registerBase_ = layout->registerBase;
    registerShift_ = layout->registerShift;
    // If InitInstance fails, Reset tries to leave the scheduler stopped with defaults; its own
    // failure is swallowed so that throw; rethrows the original exception.
    try {
        InitInstance();
    } catch (...) {
        try {
            Reset();
        } catch (...) {
        }
        throw;
    }
}

// Exceptions are caught because one leaving a destructor, which is noexcept by default, would call
// std::terminate.
KeltIOScheduler::~KeltIOScheduler() {
    try {
        Reset();
    } catch (...) {
    }
}

// The mutex is named before this object's first AutoDeviceLock; the capability read and its
// decoding run unlocked, only the default write below is locked.
void KeltIOScheduler::InitInstance() {
    SetDeviceMutex(kMutexArea, kMutexIndex);
    const uint32_t capability = ReadStatus(kCapabilitySelect);
    const uint32_t capacity = (capability >> kCapacityShift) & kCapacityBits;
    const uint32_t capacityLog2 = (capability >> kCapacityLog2Shift) & kCapacityLog2Bits;
    // Example: capability 0x05402000 gives log2 5 and capacity field 0x40, so 32 entries with
    // extended features and 2 outputs; 0x00302000 gives 48 entries without them; 0 gives the
    // default 16 entries and 2 outputs.
    if (capacity == 0) {
        bufferCapacity_ = kDefaultCapacity;
        extendedFeatures_ = false;
    } else if (capacityLog2 != 0) {
        bufferCapacity_ = 1u << capacityLog2;
        extendedFeatures_ = true;
    } else {
        bufferCapacity_ = capacity;
        extendedFeatures_ = false;
    }
    outputCount_ = (capability >> kOutputCountShift) & kOutputCountBits;
    if (outputCount_ == 0)
        outputCount_ = kDefaultOutputCount;
    multiplexerLines_ = std::min(GetNumberOfMultiplexerLines(this), kMaxMultiplexerLines);
    // Sources are accepted up to and including the line count: with 24 lines both limits are 25,
    // so codes 0-25 pass the range checks.
    encoderSourceLimit_ = multiplexerLines_ + 1;
    resetSourceLimit_ = multiplexerLines_ + 1;
    AutoDeviceLock lock(this, -1);
    // Configuration{} has running false, so the write sets the stopped bit and replaces whatever
    // the FPGA held for this scheduler.
    config_ = Configuration{};
    WriteConfiguration();
}

uint32_t KeltIOScheduler::Selector() const { return selector_; }

// The register number picks the address through registerShift_; the scheduler index travels in the
// written value, not in the address.
uint32_t KeltIOScheduler::Register(uint32_t r) const {
    return registerBase_ + (r << registerShift_);
}

// The stopped bit is the inverse of running, so the default configuration yields bit 0 set.
uint32_t KeltIOScheduler::ControlWord() const {
    uint32_t word = config_.running ? 0 : kStoppedBit;
    word |= config_.compareSource << kCompareSourceShift;
    word |= config_.counterFreeze ? kCounterFreezeBit : 0;
    word |= config_.triggerInverted ? kTriggerInvertBit : 0;
    word |= static_cast<uint32_t>(config_.triggerSource) << kTriggerSourceShift;
    // In AB_ENCODER mode the three-bit field carries the direction; any other mode is written as
    // code + 2, so a mode with code 1 becomes 3, that is 0x3000 after the shift.
    const uint32_t edge = config_.encoderEdgeMode == Sched::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER
                              ? config_.encoderDirection
                              : config_.encoderEdgeMode + kEdgeModeOffset;
    word |= edge << kEdgeModeShift;
    word |= config_.encoderSource << kEncoderSourceShift;
    word |= config_.counterResetSource << kResetSourceShift;
    word |= config_.resetInverted ? kResetInvertBit : 0;
    word |= config_.resetEdgeSensitive ? kResetEdgeBit : 0;
    word |= config_.automaticRequeue ? kRequeueBit : 0;
    return word;
}

// The control word goes last, so clearing the stopped bit at Start reaches the FPGA after the
// delay and on-time of the same configuration. Setters that require a stopped scheduler only
// change config_; their values arrive here at the next Start.
void KeltIOScheduler::WriteConfiguration() {
    WriteRegister(Register(kDelayRegister), config_.outputDelayUs | Selector());
    const uint32_t onTime =
        config_.outputOnTimeUs != 0 ? config_.outputOnTimeUs | kOnTimeEnable : 0;
    WriteRegister(Register(kOnTimeRegister), onTime | Selector());
    WriteRegister(Register(kControlRegister), ControlWord() | Selector());
}

// The select is added to the selector: the fill level of scheduler 2 is read with 0x20000040.
uint32_t KeltIOScheduler::ReadStatus(uint32_t select) {
    return ReadRegister(Register(kStatusRegister), Selector() + select, kStatusTimeoutMs, false);
}

// These checks read config_ and extendedFeatures_; every caller takes the lock before calling
// them.
void KeltIOScheduler::RequireStopped(const char *text) const {
    if (config_.running)
        throw std::runtime_error(text);
}

void KeltIOScheduler::RequireRunning(const char *text) const {
    if (!config_.running)
        throw std::runtime_error(text);
}

void KeltIOScheduler::RequireExtendedFeatures(const char *text) const {
    if (!extendedFeatures_)
        throw std::runtime_error(text);
}

// running is set before the write so ControlWord clears the stopped bit, and cleared again when
// the write throws so config_ still reads as stopped.
void KeltIOScheduler::Start() {
    AutoDeviceLock lock(this, -1);
    if (config_.running)
        throw std::runtime_error("KeltIOScheduler:Start() stop/reset the unit to restart it!");
    config_.running = true;
    try {
        WriteConfiguration();
    } catch (...) {
        config_.running = false;
        throw;
    }
}

// Replaces all configuration, including settings stored while stopped; a following Start runs with
// defaults unless the setters are called again.
void KeltIOScheduler::Reset() {
    AutoDeviceLock lock(this, -1);
    config_ = Configuration{};
    WriteConfiguration();
}

// One of the two setters allowed while running: then all three registers are rewritten at once;
// while stopped the value waits for Start.
void KeltIOScheduler::SetCounterFreeze(bool active) {
    AutoDeviceLock lock(this, -1);
    RequireExtendedFeatures(
        "KeltIOScheduler:SetCounterFreeze() not supported on this FPGA version!");
    config_.counterFreeze = active;
    if (config_.running)
        WriteConfiguration();
}

void KeltIOScheduler::SetCompareSource(Sched::IO_SCHEDULER_CMP_SRC source) {
    AutoDeviceLock lock(this, -1);
    const auto code = static_cast<uint32_t>(source);
    // The range check precedes the state check, so an invalid source is reported even on a running
    // scheduler.
    if (code > Sched::IO_SCHEDULER_CMP_SRC_TIMER)
        throw std::runtime_error("KeltIOScheduler:SetCompareSource() invalid source!");
    RequireStopped("KeltIOScheduler:SetCompareSource() scheduler must stop to configure it!");
    config_.compareSource = code;
}

void KeltIOScheduler::SetTriggerSource(unsigned index, bool invert) {
    AutoDeviceLock lock(this, -1);
    // Multiplexer outputs are numbered 0 to lines - 1.
    if (index >= multiplexerLines_)
        throw std::runtime_error("KeltIOScheduler:SetTriggerSource() invalid source index!");
    RequireStopped("KeltIOScheduler:SetTriggerSource() scheduler must stop to configure it!");
    // The index is below 24 here, so the narrowing to uint8_t and the seven-bit control field keep
    // it whole.
    config_.triggerSource = static_cast<uint8_t>(index);
    config_.triggerInverted = invert;
}

void KeltIOScheduler::SetEncoderSource(Sched::IO_SCHEDULER_ENC_SRC source,
                                       Sched::IO_SCHEDULER_ENC_EDGE_MODE mode) {
    AutoDeviceLock lock(this, -1);
    RequireExtendedFeatures(
        "KeltIOScheduler:SetEncoderSource() not supported on this FPGA version!");
    RequireStopped("KeltIOScheduler:SetEncoderSource() scheduler must stop to configure it!");
    // With 24 lines the limit is 25: source 25 passes only in a mode other than AB_ENCODER, 26
    // never; the mode itself is checked after the source.
    const auto code = static_cast<uint32_t>(source);
    const auto edgeMode = static_cast<uint32_t>(mode);
    // The encoder mode takes B from the source after A, which must exist too.
    if (code > encoderSourceLimit_ ||
        (code == encoderSourceLimit_ && edgeMode == Sched::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER))
        throw std::runtime_error("KeltIOScheduler:SetEncoderSource() invalid source!");
    if (edgeMode > Sched::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER)
        throw std::runtime_error("KeltIOScheduler:SetEncoderSource() invalid mode!");
    config_.encoderSource = code;
    config_.encoderEdgeMode = edgeMode;
}

// Callers must first choose the encoder compare source with SetCompareSource and AB_ENCODER mode
// with SetEncoderSource; ControlWord reads the direction only in that mode.
void KeltIOScheduler::SetEncoderDirection(Sched::IO_SCHEDULER_ENCODER_DIR direction) {
    AutoDeviceLock lock(this, -1);
    const auto code = static_cast<uint32_t>(direction);
    if (code > Sched::IO_SCHEDULER_ENCODER_DIR_REVERSE)
        throw std::runtime_error("KeltIOScheduler:SetEncoderDirection() invalid source!");
    if (config_.compareSource != Sched::IO_SCHEDULER_CMP_SRC_ENCODER)
        throw std::runtime_error("KeltIOScheduler:SetEncoderDirection() can't set direction only "
                                 "in IO_SCHEDULER_CMP_SRC_ENCODER mode!");
    if (config_.encoderEdgeMode != Sched::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER)
        throw std::runtime_error("KeltIOScheduler:SetEncoderDirection() can't set direction only "
                                 "in IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER mode!");
    RequireStopped("KeltIOScheduler:SetEncoderDirection() scheduler must stop to configure it!");
    config_.encoderDirection = code;
}

// No stopped check: while running, the new reset settings reach the FPGA at once through
// WriteConfiguration.
void KeltIOScheduler::SetCounterResetSource(Sched::IO_SCHEDULER_RST_SRC source, bool invert,
                                            bool edgeSensitive) {
    AutoDeviceLock lock(this, -1);
    RequireExtendedFeatures(
        "KeltIOScheduler:SetCounterResetSource() not supported on this FPGA version!");
    const auto code = static_cast<uint32_t>(source);
    if (code > resetSourceLimit_)
        throw std::runtime_error("KeltIOScheduler:SetCounterResetSource() invalid source!");
    config_.counterResetSource = code;
    config_.resetInverted = invert;
    config_.resetEdgeSensitive = edgeSensitive;
    if (config_.running)
        WriteConfiguration();
}

void KeltIOScheduler::SetOutputPulsTiming(unsigned delayUs, unsigned onTimeUs) {
    AutoDeviceLock lock(this, -1);
    // Both times are checked before the stopped check; 1048575 us is the largest accepted.
    if (delayUs > kMaxTimeUs || onTimeUs > kMaxTimeUs)
        throw std::runtime_error(
            "KeltIOScheduler:SetOutputPulsTiming() delay time is to large (must be <1sec)!");
    RequireStopped("KeltIOScheduler:SetOutputPulsTiming() scheduler must stop to configure it!");
    config_.outputDelayUs = delayUs;
    config_.outputOnTimeUs = onTimeUs;
}

// Stored only; while this is on, PushValue also requires counter freeze.
void KeltIOScheduler::SetAutomaticRequeueMode(bool active) {
    AutoDeviceLock lock(this, -1);
    RequireExtendedFeatures(
        "KeltIOScheduler:SetAutomaticRequeueMode() not supported on this FPGA version!");
    RequireStopped(
        "KeltIOScheduler:SetAutomaticRequeueMode() scheduler must stop to configure it!");
    config_.automaticRequeue = active;
}

void KeltIOScheduler::PushValue(unsigned compareValue, unsigned outputBits) {
    AutoDeviceLock lock(this, -1);
    RequireRunning("KeltIOScheduler:PushValue() scheduler must be running to add a value!");
    // Requeue can change only while stopped but freeze also while running, so the pair is checked
    // at each push.
    if (config_.automaticRequeue && !config_.counterFreeze)
        throw std::runtime_error(
            "KeltIOScheduler:PushValue(), scheduler must be freezed if AutomaticRequeue on!");
    // Output bits beyond bit 27 would change the selector and land in another scheduler.
    const uint32_t entry = (compareValue & kCompareBits) |
                           ((outputBits & kEntryOutputBits) << kEntryOutputShift) | Selector();
    // Example: compare 0x01234567 with output bits 0x13 on scheduler 2 gives 0x234567 | 0x03000000
    // | 0x20000000 = 0x23234567. The entry goes straight to the buffer register and is not kept in
    // config_.
    WriteRegister(Register(kBufferRegister), entry);
}

unsigned KeltIOScheduler::GetCounter(Sched::IO_SCHEDULER_COUNTER counter) {
    AutoDeviceLock lock(this, -1);
    RequireRunning("KeltIOScheduler:GetCounter() scheduler must be running to read a value!");
    const auto c = static_cast<uint32_t>(counter);
    if (c < Sched::IO_SCHEDULER_COUNTER_TRIGGER || c > Sched::IO_SCHEDULER_COUNTER_TIMER_COPY)
        throw std::runtime_error("KeltIOScheduler:GetCounter() invalid counter!");
    // Counter c is read with select bit 1 << c; counter 3 of scheduler 1 uses 0x10000008. The raw
    // status word is returned unmasked.
    return ReadStatus(1u << c);
}

unsigned KeltIOScheduler::GetBufferFillLevel() {
    AutoDeviceLock lock(this, -1);
    RequireRunning(
        "KeltIOScheduler:GetBufferFillLevel() scheduler must be running to read a value!");
    // With 32 entries the mask is 63, so a full level of 32 reads 32; a mask of 31 would give 0.
    if (extendedFeatures_) {
        // The level runs from 0 to the capacity itself: a full buffer must not read as empty.
        return ReadStatus(kFillLevelSelect) & ((bufferCapacity_ << 1) - 1);
    }
    // Without extended features the level is the low byte of the capability word.
    return ReadStatus(kCapabilitySelect) & kFillLevelBits;
}

// Fixed at construction, so these two getters take no lock.
unsigned KeltIOScheduler::GetBufferMaxElementCount() { return bufferCapacity_; }

unsigned KeltIOScheduler::GetNumberOfOutputs() { return outputCount_; }

} // namespace KELT_HAL
