// The FPGA trigger unit's record and its function-style layer: open, reset, read and
// write commands, and the process-wide last-error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KELT_HAL {
class iZolDevice;
}

// The state of one trigger unit as seen through one device handle: the counts the
// firmware reports and a copy of every write-only register word that commands change
// only in part. Each trigger generator unit owns its own record (from
// NUV_TriggerUnitOpen), so two units in one process never share state.
//
// Thread safety: not thread-safe. Every call that takes a record runs while the caller
// holds the trigger generator's device mutex, which serialises threads and processes.
struct NUV_TriggerUnit {
    // Binds the record to the device handle that performs its register access; the
    // device must outlive the record. Counts and stored words start at 0, TrigIn at 8.
    explicit NUV_TriggerUnit(KELT_HAL::iZolDevice &device);
    NUV_TriggerUnit(const NUV_TriggerUnit &) = delete;
    NUV_TriggerUnit &operator=(const NUV_TriggerUnit &) = delete;

    // Writes value (selector in bits 28-31 included) to register index. Returns 0.
    // Exceptions of the device handle pass to the caller.
    int NUV_TriggerUnitSetRegister(uint32_t index, uint32_t value);
    // Reads register index with the given select (250 ms time-out, no restart).
    uint32_t GetRegister(uint32_t index, uint32_t select);

    KELT_HAL::iZolDevice *device;
    uint32_t baseAddress;
    // Trigger firmware version as read at open; 0 when the unit reports none.
    uint32_t version = 0;

    // Stored words, as last written (selector bits excluded).
    uint32_t trigOutWord = 0;
    uint32_t muxInternWords[2] = {};
    uint32_t dividerWord = 0;
    uint32_t multiplierWord = 0;
    uint32_t counterControlWords[2] = {};
    uint32_t counterOnWords[2] = {};
    uint32_t counterOffWords[2] = {};
    // Generator times in FPGA clock ticks minus one (0 also for a time of 0).
    uint32_t generatorLowTimes[2] = {};
    uint32_t generatorHighTimes[2] = {};
    uint32_t generatorDelays[2] = {};

    uint8_t trigInCount = 8;
    uint8_t generatorCount = 0;
    uint8_t trigInternCount = 0; // also the number of MuxIntern channels
    uint8_t lutCount = 0;
    uint8_t dividerCount = 0;
    uint8_t counterCount = 0;

    // Whether the stored counter on/off words are known to equal the hardware's.
    // A command compares those words with the stored ones to skip needless writes;
    // a word of unknown content is written whenever a command assigns it.
    bool counterOnWordKnown[2] = {};
    bool counterOffWordKnown[2] = {};
};

// Creates a record bound to device (normally the trigger generator unit's own handle)
// and initialises it from the firmware: reads the version and, on firmware that has
// one, the capability word, and zeroes the on word of every existing counter. Stored
// words start at 0; no other register is written, so the hardware keeps its
// configuration. Returns null when device is null. Exceptions of the device handle
// pass to the caller.
std::unique_ptr<NUV_TriggerUnit> NUV_TriggerUnitOpen(KELT_HAL::iZolDevice *device);

// Writes every register of the unit to its reset value and updates the stored words to
// match (counters start "on"). Does nothing when unit is null. Exceptions of the
// device handle pass to the caller; registers written before keep their new values.
void NUV_TriggerUnitReset(NUV_TriggerUnit *unit);

// Parses text, a list of commands separated by spaces (case-insensitive), and programs
// the unit. The whole text is parsed before any register is written: one bad command
// writes nothing and leaves the stored words unchanged. Returns 0, or -1 with the
// reason in the last-error text. Exceptions of the device handle during the writes pass
// to the caller, with the registers written before and their stored words updated.
int NUV_TriggerUnitSet(NUV_TriggerUnit *unit, const char *text);

// Executes the read command ("version", "trigin", "trigintern", "countera",
// "countera,reset", ...; case-insensitive) and stores its result through value.
// Returns 0, or -1 with the reason in the last-error text (value untouched).
int NUV_TriggerUnitGet(NUV_TriggerUnit *unit, const char *command, uint32_t *value);

// The last-error text: one process-wide 512-byte buffer, initially "...", shared by
// every function above and never cleared by success. All three are thread-safe;
// another thread's failure may replace the text between a failure and its reading.
// Each thread also keeps the text of its own last failure, which no other thread's
// failure replaces: the one a caller reads to learn why its own call failed.

// Stores text (at most 511 characters are kept) as the process's and the calling
// thread's last failure. A null text changes nothing.
void NUV_TriggerUnitSetLastError(const char *text);
// Copies the text into destination, zero-filled and zero-terminated, at most len - 1
// and at most 511 characters. Returns 0, or -1 when destination is null or len is 0.
int NUV_TriggerUnitGetLastError(char *destination, size_t len);
// The same for the calling thread's own last failure ("..." before its first): right
// after a call of this thread returned -1, the message of that call.
int NUV_TriggerUnitGetThreadLastError(char *destination, size_t len);
