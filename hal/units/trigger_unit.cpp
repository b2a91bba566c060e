// The trigger-unit record: open, reset, read commands and the last-error text.
#include "trigger_unit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "auto_critical_section.h"
#include "izol_device.h"
#include "last_error_text.h"
#include "trigger_unit_registers.h"

using namespace KELT_HAL::trigger_unit;

namespace {

// Size of the buffer GetFailure formats into; vsnprintf cuts a longer message to 511 characters
// plus the terminating zero.
constexpr size_t kErrorTextSize = 512;
// A read command is copied up to its first space; this many characters without one
// make it too long.
constexpr size_t kMaxGetCommand = 128;

// Guards the process-wide last-error text. Constructed when the library is loaded and never
// destroyed: units of other threads may still fail while the process exits.
KELT_HAL::AutoCriticalSection &gErrorLock = *new KELT_HAL::AutoCriticalSection;

// Settings handed to LastErrorText: the buffer size, the text reported before any failure, and the
// lock that guards the process-wide copy.
struct TriggerUnitErrorLayer {
    static constexpr size_t kSize = kErrorTextSize;
    static constexpr const char *kInitial = "...";
    static KELT_HAL::AutoCriticalSection &Lock() { return gErrorLock; }
};
using ErrorText = KELT_HAL::LastErrorText<TriggerUnitErrorLayer>;

// Shifts the wanted field down to bit 0 and masks it off. For example, with shift 4 and mask 0xF,
// the word 0x35 gives 3.
uint32_t CapabilityCount(uint32_t word, CapabilityField field) {
    return (word >> field.shift) & field.mask;
}

// Clamps a count the firmware reports to the limit it is checked against, so a larger report
// cannot push later loops beyond that limit. For example, a count of 5 with a limit of 2 gives 2.
uint8_t Limited(uint32_t count, uint32_t limit) {
    return static_cast<uint8_t>(std::min(count, limit));
}

// Lowers only ASCII A-Z and does not depend on the locale; every other byte passes through
// unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Formats the message, stores it as the last-error text and returns -1, so a caller can write
// "return GetFailure(...)".
__attribute__((format(printf, 1, 2))) int GetFailure(const char *format, ...) {
    char text[kErrorTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    NUV_TriggerUnitSetLastError(text);
    return -1;
}

} // namespace

NUV_TriggerUnit::NUV_TriggerUnit(KELT_HAL::iZolDevice &dev)
    : device(&dev), baseAddress(kBaseAddress) {}

// The register index goes into bits 24 and up of the address. The selector travels inside value.
// The device call's result is not looked at, so the method always returns 0.
int NUV_TriggerUnit::NUV_TriggerUnitSetRegister(uint32_t index, uint32_t value) {
    device->WriteRegister(baseAddress + (index << 24), value);
    return 0;
}

// Uses the same address scheme as the write; select chooses which sub-value the register returns.
uint32_t NUV_TriggerUnit::GetRegister(uint32_t index, uint32_t select) {
    return device->ReadRegister(baseAddress + (index << 24), select, kReadTimeoutMs, false);
}

std::unique_ptr<NUV_TriggerUnit> NUV_TriggerUnitOpen(KELT_HAL::iZolDevice *device) {
    if (device == nullptr)
        return nullptr;
    auto unit = std::make_unique<NUV_TriggerUnit>(*device);

    // The version is read first because it decides which of the reads below the firmware
    // understands.
    uint32_t version = unit->GetRegister(kRegControl, kSelectVersion);
    // A unit without trigger firmware echoes the select.
    if (version == kSelectVersion)
        version = 0;
    unit->version = version;

    // With no trigger firmware every count stays 0, so every command that checks a count is
    // refused.
    if (version == 0)
        return unit;
    // Firmware older than the capability word gets fixed counts. lutCount stays 0 and trigInCount
    // keeps its default of 8. No counter is cleared on this path.
    if (version < kVersionCapabilityWord) {
        unit->generatorCount = 2;
        unit->trigInternCount = 4;
        unit->dividerCount = 1;
        unit->counterCount = 2;
        return unit;
    }

    // All counts come from one read of the capability word.
    const uint32_t caps = unit->GetRegister(kRegControl, kSelectCapabilities);
    unit->generatorCount = Limited(CapabilityCount(caps, kCapGenerators), kMaxGenerators);
    unit->trigInternCount = Limited(CapabilityCount(caps, kCapTrigInterns), kMaxTrigInterns);
    unit->dividerCount = Limited(CapabilityCount(caps, kCapDividers), kMaxDividers);
    unit->counterCount = Limited(CapabilityCount(caps, kCapCounters), kMaxCounters);
    unit->lutCount = Limited(CapabilityCount(caps, kCapLuts), kMaxLuts);
    // trigInCount is not clamped here. The command parser clamps it through UsableTrigIns.
    if (version > kVersionTrigInCount)
        unit->trigInCount = static_cast<uint8_t>(CapabilityCount(caps, kCapTrigIns));

    // Only counters that exist are cleared: the sub-registers above counter B's on
    // word belong to the off words.
    for (uint32_t j = 0; j < unit->counterCount; ++j) {
        // The value carries only the selector, so the on word's data bits become 0, which matches
        // the stored word. Marking the word known lets Commit skip writing an unchanged 0.
        unit->NUV_TriggerUnitSetRegister(kRegCounter, Sub(CounterOnSub(j)));
        unit->counterOnWordKnown[j] = true;
    }
    return unit;
}

void NUV_TriggerUnitReset(NUV_TriggerUnit *unit) {
    if (unit == nullptr)
        return;
    NUV_TriggerUnit &u = *unit;
    // The stored words are reset before the writes, so an exception part-way through leaves them
    // at 0 rather than at stale values.
    u.trigOutWord = 0;
    std::fill(std::begin(u.muxInternWords), std::end(u.muxInternWords), 0);
    u.dividerWord = 0;
    u.multiplierWord = 0;
    // This loop runs over both array slots whatever the counts are, so counters and generators the
    // firmware lacks are also reset in the record.
    for (uint32_t j = 0; j < 2; ++j) {
        u.counterControlWords[j] = 0;
        u.counterOnWords[j] = 0;
        u.counterOffWords[j] = 0;
        u.counterOnWordKnown[j] = false;
        u.counterOffWordKnown[j] = false;
        u.generatorLowTimes[j] = 0;
        u.generatorHighTimes[j] = 0;
        u.generatorDelays[j] = 0;
    }

    u.NUV_TriggerUnitSetRegister(kRegControl, Sub(kSubTrigOut));
    // Each MuxIntern word holds four channels, so the count is rounded up. For example, 4 channels
    // need 1 word, and 5 or 8 channels need 2.
    const uint32_t muxWords = (u.trigInternCount + 3u) / 4u;
    const uint32_t muxSubs[2] = {kSubMuxInternWord0, kSubMuxInternWord1};
    for (uint32_t k = 0; k < muxWords; ++k)
        u.NUV_TriggerUnitSetRegister(kRegControl, Sub(muxSubs[k]));
    for (uint32_t n = 0; n < u.lutCount; ++n) {
        u.NUV_TriggerUnitSetRegister(kRegLut, Sub(LutInputSub(n)));
        u.NUV_TriggerUnitSetRegister(kRegLut, Sub(LutTruthSub(n)));
    }
    for (uint32_t g = 0; g < u.generatorCount; ++g) {
        u.NUV_TriggerUnitSetRegister(GeneratorSourceRegister(g), 0);
        u.NUV_TriggerUnitSetRegister(GeneratorLowRegister(g), 0);
        u.NUV_TriggerUnitSetRegister(GeneratorHighRegister(g), 0);
    }
    // There is only one divider word, so it is written once if any divider exists.
    if (u.dividerCount > 0)
        u.NUV_TriggerUnitSetRegister(kRegCounter, Sub(kSubDivider));
    for (uint32_t j = 0; j < u.counterCount; ++j) {
        u.NUV_TriggerUnitSetRegister(kRegCounter, Sub(CounterOnSub(j)));
        u.counterOnWordKnown[j] = true;
        u.NUV_TriggerUnitSetRegister(kRegCounter, Sub(CounterOffSub(j)));
        u.counterOffWordKnown[j] = true;
        // The counter restarts running; the stored word says so, so that a later
        // command that changes only the value keeps it running.
        u.NUV_TriggerUnitSetRegister(kRegCounter, Sub(CounterControlSub(j)) + kCounterStartOn);
        u.counterControlWords[j] = kCounterStartOn;
    }
}

// The command and its pointers are checked first, so value is never written on failure.
int NUV_TriggerUnitGet(NUV_TriggerUnit *unit, const char *command, uint32_t *value) {
    if (command == nullptr || command[0] == '\0')
        return GetFailure("NUV_TriggerUnitGet(): command is invalid!\n");
    if (unit == nullptr || value == nullptr)
        return GetFailure("NUV_TriggerUnitGet(): invalid argument!\n");

    std::string cmd;
    // The command is lowered character by character. Copying stops at the end of the text or after
    // the first space, and the space itself is kept. For example, "version x" becomes "version ",
    // which matches no command.
    for (size_t i = 0;; ++i) {
        // This test runs before command[i] is read, so 128 characters with no space or end fail
        // without being read further.
        if (i == kMaxGetCommand)
            return GetFailure("NUV_TriggerUnitGet(): command is too long!\n");
        const char c = command[i];
        if (c == '\0')
            break;
        cmd += AsciiLower(c);
        if (c == ' ')
            break;
    }
    const char *s = cmd.c_str();
    const uint32_t version = unit->version;

    if (cmd == "version") {
        *value = version;
        return 0;
    }
    if (cmd == "trigin" || cmd == "trigintern") {
        const bool intern = cmd == "trigintern";
        if (version < (intern ? kVersionLut : kVersionBasic))
            return GetFailure("NUV_TriggerUnitGet(): Firmware is too old! (%s)\n", s);
        *value =
            unit->GetRegister(kRegControl, intern ? kSelectTrigInternState : kSelectTrigInState);
        return 0;
    }
    // Everything after "counter" is parsed by position: s[7] names the counter, and s + 8 holds
    // the optional suffix.
    if (cmd.compare(0, 7, "counter") == 0) {
        if (version < kVersionBasic)
            return GetFailure("NUV_TriggerUnitGet(): Firmware is too old! (%s)\n", s);
        // A bare "counter" makes s[7] the terminating zero. The subtraction then wraps to a huge
        // index, which fails the check below before s + 8 is read.
        const uint32_t j = static_cast<uint32_t>(s[7] - 'a');
        if (j >= unit->counterCount)
            return GetFailure("NUV_TriggerUnitGet(): Counter is not available! (%s)\n", s);
        const char *rest = s + 8;
        if (*rest == '\0') {
            *value = unit->GetRegister(kRegCounter, CounterValueSelect(j));
            return 0;
        }
        if (std::strcmp(rest, ",reset") != 0)
            return GetFailure("NUV_TriggerUnitGet(): Invalid counter parameter! (%s)\n", s);
        // Inside this version range, the plain read gives the count and a second read performs the
        // reset, whose returned value is discarded.
        if (version >= kVersionCounterReadFirstMin && version <= kVersionCounterReadFirstMax) {
            // This firmware returns a stale value from the read with reset.
            const uint32_t counted = unit->GetRegister(kRegCounter, CounterValueSelect(j));
            unit->GetRegister(kRegCounter, CounterValueResetSelect(j));
            *value = counted;
        } else {
            *value = unit->GetRegister(kRegCounter, CounterValueResetSelect(j));
        }
        return 0;
    }
    return GetFailure("NUV_TriggerUnitGet(): Invalid command (%s)\n", s);
}

void NUV_TriggerUnitSetLastError(const char *text) { ErrorText::Set(text); }

int NUV_TriggerUnitGetLastError(char *destination, size_t len) {
    return ErrorText::CopyProcessText(destination, len);
}

int NUV_TriggerUnitGetThreadLastError(char *destination, size_t len) {
    return ErrorText::CopyThreadText(destination, len);
}
