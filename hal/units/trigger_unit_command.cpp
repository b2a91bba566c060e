// The trigger unit's command language: a text of commands parsed into pending register
// words, then written in a fixed order.
#include "trigger_unit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "izol_device.h"
#include "trigger_unit_registers.h"

using namespace KELT_HAL::trigger_unit;

namespace {

// A command is copied into a buffer of this size, its terminating zero included.
constexpr size_t kCommandBufferSize = 256;
constexpr size_t kMessageSize = 512;
// The largest counter value a command accepts, 1048575.
constexpr uint32_t kMaxCounterValue = 0xFFFFF;
// A divider of 1 to 65536 is stored as divider minus 1, so the stored value runs from 0 to 0xFFFF.
constexpr uint32_t kMaxDivider = 0x10000;
// Time values are counted in units of 100 ps.
constexpr uint64_t kTimeScaleNs = 10;
// 1 us is 10000 units of 100 ps, and 1 ms is 10^7 units.
constexpr uint64_t kTimeScaleUs = 10000;
constexpr uint64_t kTimeScaleMs = 10000000;
// Converts the device's cycle time in ps to the same 100 ps units as the time values.
constexpr uint32_t kPsPerTimeUnit = 100;
constexpr int kLutInputs = 4;
// Four LUT inputs give 2^4 = 16 input combinations, each owning one bit of the truth word.
constexpr uint32_t kLutCombinations = 16;
// trigin d enters the LUT input word as code d, and trigintern d as 8 + d.
constexpr uint32_t kLutTrigInternCode = 8; // LUT input code of trigintern 0

// Input edge modes shared by the divider and the counters, with their bits in the
// divider word and in a counter's control word.
enum EdgeMode { kRising, kBothEdges, kBothEdgesIn01, kFallingEdge, kEncoderCw, kEncoderCcw };
struct EdgeBits {
    uint32_t divider;
    uint32_t counterControl;
};
// This table is indexed by EdgeMode, so its rows must stay in the enum's order.
constexpr EdgeBits kEdgeBits[] = {
    {0x000000, 0x0000000}, {0x400000, 0x0400000}, {0x800000, 0x0800000},
    {0xC00000, 0x0C00000}, {0x200000, 0x2000000}, {0x600000, 0x2400000},
};

// A failed command; its text becomes the last-error text.
struct CommandError {
    std::string text;
};

// Throws instead of returning, so one bad command unwinds the whole parse and NUV_TriggerUnitSet
// writes nothing. The message is cut to 511 characters.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *format, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw CommandError{text};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps "no digits" apart from "too large", so each caller can report its own message for each
// case.
enum class Number { kMissing, kValue, kOverflow };

// Reads a command from left to right. Matching is by prefix; whatever a command leaves
// unread is refused by the end-of-command check.
class Cursor {
public:
    explicit Cursor(const char *text) : p_(text) {}

    // Advances only when the whole word matches, so callers can try alternatives one after
    // another. A word that is a prefix of a later alternative must therefore be tried after it.
    bool Take(const char *word) {
        const size_t n = std::strlen(word);
        if (std::strncmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }
    // Takes name followed by one decimal digit.
    bool TakeNamed(const char *name, uint32_t &digit) {
        const size_t n = std::strlen(name);
        if (std::strncmp(p_, name, n) != 0 || !IsDigit(p_[n]))
            return false;
        digit = static_cast<uint32_t>(p_[n] - '0');
        p_ += n + 1;
        return true;
    }
    bool TakeDigit(uint32_t &digit) { return TakeNamed("", digit); }
    // Takes the character that names a unit and returns its distance from base ('0' or
    // 'a'); any other character gives a number no unit count reaches.
    int TakeOffset(char base) {
        // The cursor does not step past the terminating zero. At the end of the text, '\0' - base
        // is negative, and once a caller casts it to uint32_t it exceeds every unit count.
        const char c = *p_;
        if (c != '\0')
            ++p_;
        return c - base;
    }
    // Takes an unsigned decimal number: digits only, no sign or blank.
    Number TakeNumber(uint64_t &value) {
        if (!IsDigit(*p_))
            return Number::kMissing;
        // After an overflow, the loop keeps reading digits without adding them, so the cursor
        // still moves past the whole number.
        bool overflow = false;
        value = 0;
        for (; IsDigit(*p_); ++p_) {
            const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
            // Checks, before multiplying, that value * 10 + digit still fits in uint64_t.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                overflow = true;
            else
                value = value * 10 + digit;
        }
        return overflow ? Number::kOverflow : Number::kValue;
    }
    bool AtEnd() const { return *p_ == '\0'; }
    const char *Rest() const { return p_; }

private:
    const char *p_;
};

// A copy of the record's stored words that a command text edits, with what the text
// changed. Only words whose flag is set (or, for the counters' on and off words, that
// differ from the stored ones) are written.
struct PendingConfig {
    // Starts from the record's stored words, so a command that changes one field of a shared word
    // keeps the word's other fields as last written.
    explicit PendingConfig(const NUV_TriggerUnit &u)
        : trigOutWord(u.trigOutWord), muxInternWords{u.muxInternWords[0], u.muxInternWords[1]},
          dividerWord(u.dividerWord), counterControlWords{u.counterControlWords[0],
                                                          u.counterControlWords[1]},
          counterOnWords{u.counterOnWords[0], u.counterOnWords[1]},
          counterOffWords{u.counterOffWords[0], u.counterOffWords[1]},
          generatorLowTimes{u.generatorLowTimes[0], u.generatorLowTimes[1]},
          generatorHighTimes{u.generatorHighTimes[0], u.generatorHighTimes[1]},
          generatorDelays{u.generatorDelays[0], u.generatorDelays[1]} {}

    uint32_t trigOutWord;
    uint32_t muxInternWords[2];
    uint32_t dividerWord;
    uint32_t counterControlWords[2];
    uint32_t counterOnWords[2];
    uint32_t counterOffWords[2];
    uint32_t generatorLowTimes[2];
    uint32_t generatorHighTimes[2];
    uint32_t generatorDelays[2];
    // The record keeps no copy of the generator sources or the LUT words, so these start at 0 and
    // are written only when their flag is set.
    uint32_t generatorSources[2] = {};
    uint32_t lutInputWords[kMaxLuts] = {};
    uint32_t lutTruthWords[kMaxLuts] = {};

    bool generatorSourceSet[2] = {};
    bool generatorTimingSet[2] = {};
    bool trigOutSet = false;
    bool muxInternSet[2] = {};
    bool lutSet[kMaxLuts] = {};
    bool dividerSet = false;
    bool counterControlSet[2] = {};
    // An explicit on/off value keeps a later "counter=n" from replacing it.
    bool counterOnGiven[2] = {};
    bool counterOffGiven[2] = {};
    // The text assigned the word, whether or not its value changed.
    bool counterOnAssigned[2] = {};
    bool counterOffAssigned[2] = {};
};

struct Source {
    uint32_t code;
    bool inverted;
};

struct Signal {
    bool intern; // trigintern d, else trigin d
    uint32_t index;
};

// Source codes of the signals "trigin" d and "trigintern" d in a TrigOut or generator
// source; TrigIn 4 to 7 are 16 + d in both.
struct SignalCodes {
    uint32_t trigInZero;
    uint32_t trigInternZero;
};
constexpr uint32_t kUpperTrigInCodeBase = 16;
constexpr uint32_t kLowerTrigIns = 4;
// trigin 0-3 add d to trigInZero, and trigintern d adds d to trigInternZero. For example, TrigOut
// takes trigin2 as 7, trigintern1 as 10, and trigin6 as 16 + 6 = 22.
constexpr SignalCodes kTrigOutSignalCodes{5, 9};
constexpr SignalCodes kGeneratorSignalCodes{4, 8};

struct NamedSource {
    const char *name;
    Source source;
};
// After "high", which takes no ",invert".
constexpr NamedSource kTrigOutSources[] = {
    {"low", {0, false}},  {"gena", {1, false}}, {"genb", {2, false}},
    {"fval", {3, false}}, {"lval", {4, false}},
};

// MuxIntern sources, matched in this order (first prefix wins). kTrigIn and kLut rows
// take a digit and add it to the code.
enum class MuxRowKind { kNamed, kTrigIn, kLut };
struct MuxInternRow {
    MuxRowKind kind;
    const char *name;
    Source source;
    uint32_t minVersion;
};
// Codes of 24 and above need both version minimums below, whatever the row's own minVersion says.
constexpr uint32_t kMuxInternLowestLateCode = 24; // codes from here came in two steps
constexpr uint32_t kVersionMuxLateCodesFirst = 1108170000;
// The first row that matches wins, so "trigin0" to "trigin3" take codes 0-3 from their named rows.
// Only trigin 4 and up reach the "trigin" row, which gives 16 + d; for example, trigin5 is 21.
constexpr MuxInternRow kMuxInternRows[] = {
    {MuxRowKind::kNamed, "trigin0", {0, false}, 0},
    {MuxRowKind::kNamed, "trigin1", {1, false}, 0},
    {MuxRowKind::kNamed, "trigin2", {2, false}, 0},
    {MuxRowKind::kNamed, "trigin3", {3, false}, 0},
    {MuxRowKind::kNamed, "extern0", {4, false}, 0},
    {MuxRowKind::kNamed, "extern1", {5, false}, 0},
    {MuxRowKind::kNamed, "gena", {6, false}, 0},
    {MuxRowKind::kNamed, "genb", {7, false}, 0},
    {MuxRowKind::kNamed, "trigina", {8, false}, 0},
    {MuxRowKind::kNamed, "triginb", {9, false}, 0},
    {MuxRowKind::kNamed, "triginc", {10, false}, 0},
    {MuxRowKind::kNamed, "trigind", {11, false}, 0},
    {MuxRowKind::kNamed, "trigine", {12, false}, 1102101715},
    {MuxRowKind::kNamed, "triginf", {13, false}, 1106010000},
    {MuxRowKind::kNamed, "fval", {14, false}, 1108170000},
    {MuxRowKind::kNamed, "lval", {17, false}, 1108170000},
    {MuxRowKind::kTrigIn, "trigin", {16, false}, 1108170000},
    {MuxRowKind::kNamed, "low", {24, false}, 1209280000},
    {MuxRowKind::kNamed, "high", {24, true}, 1209280000},
    {MuxRowKind::kNamed, "dividera", {13, false}, 1106010000},
    {MuxRowKind::kNamed, "countera", {10, false}, 0},
    {MuxRowKind::kNamed, "counterb", {11, false}, 0},
    {MuxRowKind::kLut, "lut", {25, false}, 1209280000},
};

// The position of each name is the start-mode value written to the control word, so the order of
// the names must stay as it is.
const char *const kCounterStartModes[] = {"off", "on", "trigintern2", "trigintern3"};

// The lower of the reported TrigIn count and the number of addressable TrigIns.
uint32_t UsableTrigIns(const NUV_TriggerUnit &unit) {
    return unit.trigInCount < kMaxAddressableTrigIns ? unit.trigInCount : kMaxAddressableTrigIns;
}

// Evaluates a LUT expression: operands joined by '&' and '|' strictly from left to
// right, operands "!(" expr ")", "(" expr ")" or an optionally negated signal. Every
// operand is evaluated, so any fault shows in the first combination already.
class LutEvaluator {
public:
    LutEvaluator(const NUV_TriggerUnit &unit, const char *expression)
        : unit_(unit), expression_(expression) {}

    // Parses the expression again for each combination. Bit k of combination is the value of the
    // signal in input slot k.
    bool Evaluate(uint32_t combination) {
        combination_ = combination;
        const char *p = expression_;
        return Expression(p, 0);
    }

    // Input word: input k's signal in bits 4k to 4k+3, unused inputs 0.
    uint32_t InputWord() const {
        uint32_t word = 0;
        for (int k = 0; k < used_; ++k)
            word |= slots_[k] << (4 * k);
        return word;
    }

private:
    // There is no precedence between the operators: "trigin0|trigin1&trigin2" is evaluated as
    // (trigin0|trigin1)&trigin2.
    bool Expression(const char *&p, int depth) {
        bool value = Operand(p, depth);
        for (;;) {
            const char c = *p;
            if (c == '&' || c == '|') {
                ++p;
                const bool right = Operand(p, depth);
                value = (c == '&') ? (value && right) : (value || right);
            } else if (c == ')') {
                // A ')' with no open group would silently drop the rest.
                if (depth == 0)
                    Fail("NUV_TriggerUnitSet():LutEvaluateExpr() Error: Inavlid input! ('%c')\n",
                         c);
                // Consumes the ')' that closes the group this call opened.
                ++p;
                return value;
            } else if (c == ' ' || c == '\0') {
                if (depth > 0)
                    Fail("NUV_TriggerUnitSet():LutEvaluateExpr() Error: Missing ')'!\n");
                return value;
            } else {
                Fail("NUV_TriggerUnitSet():LutEvaluateExpr() Error: Inavlid input! ('%c')\n", c);
            }
        }
    }

    bool Operand(const char *&p, int depth) {
        // "!(" is tested before a plain '!', so a negated group is not read as a negated signal
        // name.
        if (p[0] == '!' && p[1] == '(') {
            p += 2;
            return !Expression(p, depth + 1);
        }
        if (p[0] == '(') {
            ++p;
            return Expression(p, depth + 1);
        }
        const bool negate = p[0] == '!';
        if (negate)
            ++p;
        // Comparing with negate inverts the signal's value only when '!' was given.
        return Value(p) != negate;
    }

    bool Value(const char *&p) {
        Cursor c(p);
        uint32_t digit = 0;
        uint32_t code = 0;
        if (c.TakeNamed("trigintern", digit)) {
            if (digit >= unit_.trigInternCount)
                Fail("NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: TrigIntern is %d! "
                     "(max: <%d)\n",
                     static_cast<int>(digit), static_cast<int>(unit_.trigInternCount));
            code = kLutTrigInternCode + digit;
        } else if (c.TakeNamed("trigin", digit)) {
            if (digit >= UsableTrigIns(unit_))
                Fail("NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: TrigIn is %d! "
                     "(max: <%d)\n",
                     static_cast<int>(digit), static_cast<int>(UsableTrigIns(unit_)));
            code = digit;
        } else {
            Fail("NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! '%s'\n",
                 p);
        }
        p = c.Rest();
        // A signal's first appearance takes the next free slot, and later appearances reuse it.
        // The first call, for combination 0, visits every operand, so the slots are fixed before
        // any later combination is evaluated.
        int slot = 0;
        while (slot < used_ && slots_[slot] != code)
            ++slot;
        if (slot == used_) {
            // A fifth distinct signal fails the command, because the input word has only four
            // slots.
            if (used_ == kLutInputs)
                Fail("NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Only 4 inputs "
                     "allowed "
                     "(max: 4)\n");
            slots_[used_++] = code;
        }
        // For example, in "trigin0&trigin1" trigin0 holds slot 0 and trigin1 holds slot 1. Only
        // combinations 3, 7, 11 and 15 are true, which gives the truth word 0x8888.
        return (combination_ >> slot) & 1;
    }

    const NUV_TriggerUnit &unit_;
    const char *expression_;
    uint32_t combination_ = 0;
    uint32_t slots_[kLutInputs] = {};
    int used_ = 0;
};

// Parses one lower-cased command into the pending words; throws CommandError.
class CommandParser {
public:
    CommandParser(NUV_TriggerUnit &unit, PendingConfig &pending)
        : unit_(unit), pending_(pending), version_(unit.version) {}

    // Each prefix hands the cursor to its own handler. "cc" is refused outright.
    void Parse(const char *command) {
        cmd_ = command;
        Cursor c(command);
        if (c.Take("cc"))
            Fail("NUV_TriggerUnitSet() Error: Camera Link CC lines are not available! ('%s')!\n",
                 cmd_);
        else if (c.Take("trigout"))
            TrigOut(c);
        else if (c.Take("gen"))
            Generator(c);
        else if (c.Take("muxintern"))
            MuxIntern(c);
        else if (c.Take("divider"))
            Divider(c, false);
        else if (c.Take("multiplier"))
            Divider(c, true);
        else if (c.Take("counter"))
            Counter(c);
        else if (c.Take("lut")) {
            // The LUT handler skips the end-of-command check below, because the evaluator reads to
            // the end of the command and fails on anything it cannot use.
            Lut(c);
            return;
        } else
            Fail("NUV_TriggerUnitSet() Error: invalid command (%s)", cmd_);
        if (!c.AtEnd())
            Fail("NUV_TriggerUnitSet() String parser error: '%s'\nExpected end of command\n", cmd_);
    }

private:
    void TrigOut(Cursor &c) {
        if (version_ < kVersionBasic)
            Fail("NUV_TriggerUnitSet() Error: Firmware version is too old! ('%s')\n", cmd_);
        // Reads one character as the output number. For example, "trigout12_mux=..." takes 1 and
        // then fails, because "2_mux=" is not "_mux=".
        const auto n = static_cast<uint32_t>(c.TakeOffset('0'));
        if (n >= kTrigOuts)
            Fail("NUV_TriggerUnitSet() Error: TrigOut%u not available! ('%s')\n", n, cmd_);
        if (!c.Take("_mux="))
            Fail("NUV_TriggerUnitSet() Error: Invalid command! ('%s')\n", cmd_);
        // Constant 1 is constant 0 inverted, so it takes no ",invert" of its own.
        Source source{0, true};
        // "high" is code 0 with its invert bit set. A ",invert" after it is left unread, so the
        // end-of-command check refuses it.
        if (!c.Take("high")) {
            if (!TakeNamedSource(c, kTrigOutSources, source) &&
                !TakeSignalSource(c, kTrigOutSignalCodes, source))
                Fail("NUV_TriggerUnitSet() Error: Invalid source for TrigOut! ('%s')\n", cmd_);
            if (c.Take(",invert"))
                source.inverted = true;
        }
        // Replaces only output n's slot in the shared TrigOut word.
        SetSlot(pending_.trigOutWord, n, source);
        pending_.trigOutSet = true;
    }

    void Generator(Cursor &c) {
        // The offset is kept signed so that the error message can print the letter that was given.
        const int offset = c.TakeOffset('a');
        const auto g = static_cast<uint32_t>(offset);
        if (g >= unit_.generatorCount)
            Fail("NUV_TriggerUnitSet() Error: Generator %c is not available! ('%s')\n",
                 'A' + offset, cmd_);
        // A source command returns here, so it never marks the timing as set.
        if (c.Take("_mux=")) {
            GeneratorSource(c, g);
            return;
        }
        uint32_t *field = nullptr;
        if (c.Take("_tlow=")) {
            field = &pending_.generatorLowTimes[g];
        } else if (c.Take("_thigh=")) {
            field = &pending_.generatorHighTimes[g];
        } else if (c.Take("_tdelay=")) {
            RequireCommandVersion();
            field = &pending_.generatorDelays[g];
        } else {
            Fail("NUV_TriggerUnitSet() Error: invalid command (%s)\n", cmd_);
        }
        *field = TimeTicks(c);
        // Any one timing command marks both phase registers of the generator for writing in
        // Commit.
        pending_.generatorTimingSet[g] = true;
    }

    void GeneratorSource(Cursor &c, uint32_t g) {
        Source source{};
        uint32_t digit = 0;
        // low is code 0, high is code 2, and the generator's own external input is code 3.
        if (c.Take("low")) {
            source = {0, false};
        } else if (c.Take("high")) {
            source = {2, false};
        } else if (c.TakeNamed("extern", digit)) {
            // Each generator has its own external trigger.
            if (digit != g)
                Fail("NUV_TriggerUnitSet() Error: Invalid source for Gen*_mux! ('%s')\n", cmd_);
            source = {3, false};
        } else if (!TakeSignalSource(c, kGeneratorSignalCodes, source)) {
            Fail("NUV_TriggerUnitSet() Error: Invalid source for Gen*_mux! ('%s')\n", cmd_);
        }
        if (c.Take(",invert"))
            source.inverted = true;
        // The invert flag goes into its own bit, next to the source code.
        pending_.generatorSources[g] = source.code | (source.inverted ? kGeneratorSourceInvert : 0);
        pending_.generatorSourceSet[g] = true;
    }

    // A time value in FPGA clock ticks minus one.
    uint32_t TimeTicks(Cursor &c) {
        uint64_t value = 0;
        const Number number = c.TakeNumber(value);
        // A number is required; the unit suffix may be left out, and "us" is the default.
        if (number == Number::kMissing)
            Fail("NUV_TriggerUnitSet() Error: unable to parse time value! ('%s')\n", cmd_);
        uint64_t scale = kTimeScaleUs;
        if (c.Take("ns"))
            scale = kTimeScaleNs;
        else if (c.Take("ms"))
            scale = kTimeScaleMs;
        else
            c.Take("us");
        // Checks the value against the scale before multiplying, so value * scale cannot wrap.
        if (number == Number::kOverflow || value > std::numeric_limits<uint64_t>::max() / scale)
            FailTimeRange();
        // A time of 0 returns 0 without needing the FPGA cycle time.
        if (value == 0)
            return 0;
        const uint64_t t = value * scale;
        const uint64_t cycle = unit_.device->GetFPGACycleTime() / kPsPerTimeUnit;
        if (cycle == 0)
            Fail("NUV_TriggerUnitSet() Error: FPGA cycle time is not available! ('%s')\n", cmd_);
        // Rounded to the nearest tick; written this way so that t + cycle / 2 cannot wrap.
        const uint64_t ticks = t / cycle + (t % cycle + cycle / 2) / cycle;
        // A time shorter than half a cycle rounds to 0 ticks and is stored like a time of 0.
        if (ticks == 0)
            return 0;
        if (ticks - 1 > kMaxGeneratorTicks)
            FailTimeRange();
        return static_cast<uint32_t>(ticks - 1);
    }

    [[noreturn]] void FailTimeRange() {
        Fail("NUV_TriggerUnitSet() Error: time value is out of range (%s)\n", cmd_);
    }

    void MuxIntern(Cursor &c) {
        // Only firmware that reports no version at all is refused; the version needed by each
        // source is checked in MuxInternSource.
        if (version_ == 0)
            Fail("NUV_TriggerUnitSet() Error: Firmware is too old for 'MuxIntern' (%s)\n", cmd_);
        const auto d = static_cast<uint32_t>(c.TakeOffset('0'));
        if (d >= unit_.trigInternCount)
            Fail("NUV_TriggerUnitSet() Error: MuxIntern%u not available! ('%s')\n", d, cmd_);
        if (!c.Take("="))
            Fail("NUV_TriggerUnitSet() Error: Parse error, '=' expected (%s)\n", cmd_);
        Source source = MuxInternSource(c);
        if (c.Take(",invert"))
            source.inverted = !source.inverted;
        // Channel d goes into word d / 4, slot d % 4. For example, MuxIntern5 is slot 1 of word 1.
        SetSlot(pending_.muxInternWords[d / 4], d % 4, source);
        pending_.muxInternSet[d / 4] = true;
    }

    Source MuxInternSource(Cursor &c) {
        for (const MuxInternRow &row : kMuxInternRows) {
            uint32_t digit = 0;
            // Named rows need an exact prefix; trigin and LUT rows need a name followed by one
            // digit.
            if (row.kind == MuxRowKind::kNamed ? !c.Take(row.name) : !c.TakeNamed(row.name, digit))
                continue;
            // The base code plus the digit: "lut1" gives 26, and "trigin4" gives 20.
            const uint32_t code = row.source.code + digit;
            if (code >= kMuxInternLowestLateCode) {
                RequireSourceVersion(kVersionMuxLateCodesFirst);
                RequireSourceVersion(kVersionLut);
            } else {
                RequireSourceVersion(row.minVersion);
            }
            // The digit from TakeNamed can be up to 9, so it is checked against the usable TrigIn
            // count.
            if (row.kind == MuxRowKind::kTrigIn && digit >= UsableTrigIns(unit_))
                Fail("NUV_TriggerUnitSet() Error: TrigIn%u is not available! ('%s')\n", digit,
                     cmd_);
            if (row.kind == MuxRowKind::kLut && digit >= unit_.lutCount)
                Fail("NUV_TriggerUnitSet() Error: Lut%u is not available! ('%s')\n", digit, cmd_);
            return {code, row.source.inverted};
        }
        Fail("NUV_TriggerUnitSet() Error: Invalid source signal (%s)\n", cmd_);
    }

    void RequireSourceVersion(uint32_t minimum) {
        if (version_ < minimum)
            Fail("NUV_TriggerUnitSet() Error: Firmware >= %u required for this source (%s)\n",
                 minimum, cmd_);
    }

    // "divider" x ... or "multiplier" x ...; both edit the divider word.
    void Divider(Cursor &c, bool multiplier) {
        if (multiplier && version_ < kVersionMultiplier)
            Fail("NUV_TriggerUnitSet() Error: Firmware is to old for 'Multiplier'! (%s)\n", cmd_);
        const auto index = static_cast<uint32_t>(c.TakeOffset('a'));
        if (index >= unit_.dividerCount)
            FailUnitIndex(index);
        uint32_t &word = pending_.dividerWord;
        // Both reset bits are cleared first, so "off" leaves neither bit set and each other option
        // sets only its own bits.
        if (c.Take("_reset=")) {
            word &= ~(kDividerResetTrigIntern | kDividerResetOn);
            if (c.Take("off")) {
            } else if (c.Take("on")) {
                word |= kDividerResetOn;
            } else if (c.Take("trigintern2")) {
                RequireResetSourceVersion();
                word |= kDividerResetTrigIntern;
            } else if (c.Take("trigintern3")) {
                RequireResetSourceVersion();
                word |= kDividerResetTrigIntern | kDividerResetOn;
            } else {
                Fail("NUV_TriggerUnitSet() Error: Invalid reset source (%s)\n", cmd_);
            }
        } else {
            uint32_t divider = 1;
            if (multiplier) {
                uint64_t m = 0;
                // The multiplier's value must be exactly 1. A divider may follow after "/"; for
                // example, "multipliera=1/4" divides by 4.
                const Number number = c.Take("=") ? c.TakeNumber(m) : Number::kMissing;
                if (number == Number::kMissing)
                    Fail("NUV_TriggerUnitSet() Error: Unable to parse multiplier value (%s)\n",
                         cmd_);
                if (number == Number::kOverflow || m != 1)
                    Fail("NUV_TriggerUnitSet() Error: Multiplier not availlable! ('%s')\n", cmd_);
                if (c.Take("/"))
                    divider = DividerValue(c);
            } else {
                if (!c.Take("="))
                    Fail("NUV_TriggerUnitSet() Error: Unable to parse divider value (%s)\n", cmd_);
                divider = DividerValue(c);
            }
            // Clears the value, the mode and the low select bits, then stores divider minus 1. For
            // example, a divider of 4 is stored as 3.
            word = (word & ~(kDividerValueMask | kDividerModeMask | kDividerSelectLowMask)) |
                   (divider - 1);
            uint32_t select = 0;
            const EdgeMode mode = InputOption(c, false, select);
            // Select bits 0-2 go to bits 25-27 and select bit 3 to bit 20. For example, trigin5
            // gives select 9, which sets bits 25 and 20.
            word |= kEdgeBits[mode].divider | ((select & 7) << 25) | ((select >> 3) << 20);
        }
        pending_.dividerSet = true;
    }

    uint32_t DividerValue(Cursor &c) {
        uint64_t n = 0;
        const Number number = c.TakeNumber(n);
        if (number == Number::kMissing)
            Fail("NUV_TriggerUnitSet() Error: Unable to parse divider value (%s)\n", cmd_);
        // Zero and values above 65536 are refused, so the divider minus 1 fits its 16-bit field.
        if (number == Number::kOverflow || n == 0 || n > kMaxDivider)
            Fail("NUV_TriggerUnitSet() Error: Divider value is out of range (%s)\n", cmd_);
        return static_cast<uint32_t>(n);
    }

    void Counter(Cursor &c) {
        const auto j = static_cast<uint32_t>(c.TakeOffset('a'));
        if (j >= unit_.counterCount)
            FailUnitIndex(j);
        uint32_t &control = pending_.counterControlWords[j];
        uint32_t &on = pending_.counterOnWords[j];
        uint32_t &off = pending_.counterOffWords[j];

        if (c.Take("_start=")) {
            control &= ~kCounterStartMask;
            uint32_t mode = 0;
            // Tries each start-mode name in order; the index of the first match is the mode value.
            while (mode < 4 && !c.Take(kCounterStartModes[mode]))
                ++mode;
            if (mode == 4)
                Fail("NUV_TriggerUnitSet() Error: Invalid start parameter! ('%s')\n", cmd_);
            control |= mode << kCounterStartShift;
            pending_.counterControlSet[j] = true;
        } else if (c.Take("_reset=")) {
            control &= ~kCounterResetAuto;
            on &= ~kCounterOnResetTrigIntern;
            if (c.Take("off")) {
            } else if (c.Take("auto")) {
                control |= kCounterResetAuto;
            } else if (c.Take("trigintern2")) {
                RequireResetSourceVersion();
                on |= kCounterOnResetTrigIntern;
            } else if (c.Take("trigintern3")) {
                RequireResetSourceVersion();
                control |= kCounterResetAuto;
                on |= kCounterOnResetTrigIntern;
            } else {
                Fail("NUV_TriggerUnitSet() Error: Invalid reset parameter! ('%s')\n", cmd_);
            }
            pending_.counterControlSet[j] = true;
            // The on word was edited, so Commit must write it if its hardware content is unknown.
            pending_.counterOnAssigned[j] = true;
        } else if (c.Take("_on=")) {
            RequireCommandVersion();
            const uint32_t n =
                CounterNumber(c, "NUV_TriggerUnitSet() Error: Unable to parse ON value! ('%s')\n",
                              "NUV_TriggerUnitSet() Error: ON value is out of range! ('%s')\n");
            // Only the value field changes; the reset and select bits of the on word stay as they
            // were.
            on = (on & ~kCounterValueMask) | n;
            pending_.counterOnGiven[j] = pending_.counterOnAssigned[j] = true;
        } else if (c.Take("_off=")) {
            RequireCommandVersion();
            off =
                CounterNumber(c, "NUV_TriggerUnitSet() Error: Unable to parse OFF value! ('%s')\n",
                              "NUV_TriggerUnitSet() Error: OFF value is out of range! ('%s')\n");
            pending_.counterOffGiven[j] = pending_.counterOffAssigned[j] = true;
        } else {
            static const char kParse[] =
                "NUV_TriggerUnitSet() Error: Unable to parse counter value! ('%s')\n";
            if (!c.Take("="))
                Fail(kParse, cmd_);
            const uint32_t n = CounterNumber(
                c, kParse, "NUV_TriggerUnitSet() Error: Counter value is out of range! ('%s')\n");
            // Replaces the count and clears the old edge and encoder bits before InputOption adds
            // the new mode.
            control = (control & ~(kCounterValueMask | kCounterEdgeMask | kCounterEncoder)) | n;
            on &= ~kCounterOnSelectMask;
            // The on word follows the count unless "_on=" was given earlier in the same text, and
            // the off word drops to 0 unless "_off=" was given.
            if (!pending_.counterOnGiven[j])
                on = (on & ~kCounterValueMask) | n;
            if (!pending_.counterOffGiven[j])
                off = 0;
            uint32_t select = 0;
            const EdgeMode mode = InputOption(c, true, select);
            control |= kEdgeBits[mode].counterControl;
            // Unlike the divider, select bit 3 goes to bit 24 of the on word; bits 0-2 go to bits
            // 25-27.
            on |= ((select & 7) << 25) | ((select >> 3) << 24);
            pending_.counterControlSet[j] = true;
            pending_.counterOnAssigned[j] = pending_.counterOffAssigned[j] = true;
        }
    }

    uint32_t CounterNumber(Cursor &c, const char *parseText, const char *rangeText) {
        uint64_t n = 0;
        const Number number = c.TakeNumber(n);
        if (number == Number::kMissing)
            Fail(parseText, cmd_);
        if (number == Number::kOverflow || n > kMaxCounterValue)
            Fail(rangeText, cmd_);
        return static_cast<uint32_t>(n);
    }

    // The optional input option of a divider or counter value; select gets the
    // trigger-input select (0, trigin 0, when none is named).
    EdgeMode InputOption(Cursor &c, bool counter, uint32_t &select) {
        select = 0;
        // The fixed options are tried before the general ",trigin" form. Otherwise
        // ",trigin0/1_both" would take the digit 0 and then fail on "/1_both".
        if (c.Take(",in0_rising"))
            return kRising;
        if (c.Take(",in0_both"))
            return kBothEdges;
        if (c.Take(",in0/in1_both") || c.Take(",trigin0/1_both"))
            return kBothEdgesIn01;
        if (c.Take(",trigin0/1_encoder_cw")) {
            RequireEncoderVersion();
            return kEncoderCw;
        }
        if (c.Take(",trigin0/1_encoder_ccw")) {
            RequireEncoderVersion();
            return kEncoderCcw;
        }
        if (!c.Take(",trigin"))
            return kRising;

        const char *badEvent = counter ? "NUV_TriggerUnitSet() Error: Invalid parameter! ('%s')\n"
                                       : "NUV_TriggerUnitSet() Error: Invalid command (%s)\n";
        Signal signal{};
        // "tern" after ",trigin" completes ",trigintern<d>".
        if (c.TakeNamed("tern", signal.index))
            signal.intern = true;
        else if (!c.TakeDigit(signal.index))
            Fail(badEvent, cmd_);
        CheckSignal(signal);
        // Firmware older than the capability word accepts only trigin0 as the event input.
        if ((signal.intern || signal.index != 0) && version_ < kVersionCapabilityWord)
            Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for "
                 "trigger event! (command '%s')\n",
                 cmd_);
        EdgeMode mode = kRising;
        if (c.Take("_rising")) {
            mode = kRising;
        } else if (c.Take("_both")) {
            mode = kBothEdges;
        } else if (c.Take("_falling")) {
            if (version_ < kVersionCapabilityWord)
                Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required "
                     "for "
                     "falling edge trigger! (command '%s')\n",
                     cmd_);
            mode = kFallingEdge;
        } else {
            Fail(badEvent, cmd_);
        }
        // trigin 0-3: 0-3, trigintern 0-3: 4-7, trigin 4-7: 8-11, trigintern 4-7: 12-15.
        const uint32_t d = signal.index;
        // For example, trigintern5 gives 5 + 4 + 4 = 13, and trigin6 gives 10.
        select = (d < 4 ? d : d + 4) + (signal.intern ? 4 : 0);
        return mode;
    }

    void Lut(Cursor &c) {
        if (version_ < kVersionLut)
            Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1209280000 required for "
                 "LUT! "
                 "(command '%s')\n",
                 cmd_);
        const auto n = static_cast<uint32_t>(c.TakeOffset('0'));
        // A missing '=' gives the same message as a missing LUT.
        if (n >= unit_.lutCount || !c.Take("="))
            Fail("NUV_TriggerUnitSet() Error: LUT%u is not present! (command '%s')\n", n, cmd_);
        // The expression is the rest of the command after '='.
        LutEvaluator evaluator(unit_, c.Rest());
        uint32_t truth = 0;
        for (uint32_t i = 0; i < kLutCombinations; ++i)
            if (evaluator.Evaluate(i))
                truth |= 1u << i;
        // Read after all 16 evaluations; the slots no longer change after the first one.
        pending_.lutInputWords[n] = evaluator.InputWord();
        pending_.lutTruthWords[n] = truth;
        pending_.lutSet[n] = true;
    }

    bool TakeSignal(Cursor &c, Signal &signal) {
        if (c.TakeNamed("trigintern", signal.index)) {
            signal.intern = true;
            return true;
        }
        signal.intern = false;
        return c.TakeNamed("trigin", signal.index);
    }

    void CheckSignal(const Signal &signal) {
        if (signal.intern && signal.index >= unit_.trigInternCount)
            Fail("NUV_TriggerUnitSet() Error: TrigIntern%u is not available! ('%s')\n",
                 signal.index, cmd_);
        if (!signal.intern && signal.index >= UsableTrigIns(unit_))
            Fail("NUV_TriggerUnitSet() Error: TrigIn%u is not available! ('%s')\n", signal.index,
                 cmd_);
    }

    bool TakeSignalSource(Cursor &c, const SignalCodes &codes, Source &source) {
        Signal signal{};
        if (!TakeSignal(c, signal))
            return false;
        CheckSignal(signal);
        const uint32_t d = signal.index;
        if (signal.intern)
            source = {codes.trigInternZero + d, false};
        else
            source = {d < kLowerTrigIns ? codes.trigInZero + d : kUpperTrigInCodeBase + d, false};
        return true;
    }

    template <size_t N>
    static bool TakeNamedSource(Cursor &c, const NamedSource (&table)[N], Source &source) {
        // The first row whose name is a prefix of the text wins; the rest of the text is left to
        // the end-of-command check.
        for (const NamedSource &row : table) {
            if (c.Take(row.name)) {
                source = row.source;
                return true;
            }
        }
        return false;
    }

    static void SetSlot(uint32_t &word, uint32_t slot, const Source &source) {
        // Clears the slot's bits before setting the new code and invert bit, so the other slots in
        // the word are kept.
        word = (word & ~SourceSlotMask(slot)) | SourceSlotBits(slot, source.code, source.inverted);
    }

    [[noreturn]] void FailUnitIndex(uint32_t index) {
        Fail("NUV_TriggerUnitSet() Error: Unit index %u not availlable! ('%s')\n", index, cmd_);
    }
    void RequireCommandVersion() {
        if (version_ < kVersionCapabilityWord)
            Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for "
                 "command '%s'!\n",
                 cmd_);
    }
    void RequireResetSourceVersion() {
        if (version_ < kVersionEncoder)
            Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1602240000 required for "
                 "reset "
                 "source! (command '%s')\n",
                 cmd_);
    }
    void RequireEncoderVersion() {
        if (version_ < kVersionEncoder)
            Fail("NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1602240000 required for "
                 "encoder mode! (command '%s')\n",
                 cmd_);
    }

    NUV_TriggerUnit &unit_;
    PendingConfig &pending_;
    const uint32_t version_;
    const char *cmd_ = "";
};

// Writes what the text changed, in the unit's order, updating each stored word right
// after its write.
void Commit(NUV_TriggerUnit &u, const PendingConfig &p) {
    for (uint32_t g = 0; g < kMaxGenerators; ++g) {
        if (p.generatorSourceSet[g])
            u.NUV_TriggerUnitSetRegister(GeneratorSourceRegister(g), p.generatorSources[g]);
        if (p.generatorTimingSet[g]) {
            // A phase time of 0 makes the register take the delay instead.
            const uint32_t delayValue = p.generatorDelays[g] + Sub(kSubGeneratorDelay);
            const uint32_t low = p.generatorLowTimes[g];
            u.NUV_TriggerUnitSetRegister(GeneratorLowRegister(g), low != 0 ? low : delayValue);
            // Each stored word is updated right after its write, so an exception from the next
            // write leaves the record matching the hardware.
            u.generatorLowTimes[g] = low;
            u.generatorDelays[g] = p.generatorDelays[g];
            const uint32_t high = p.generatorHighTimes[g];
            u.NUV_TriggerUnitSetRegister(GeneratorHighRegister(g), high != 0 ? high : delayValue);
            u.generatorHighTimes[g] = high;
        }
    }
    if (p.trigOutSet) {
        u.NUV_TriggerUnitSetRegister(kRegControl, p.trigOutWord + Sub(kSubTrigOut));
        u.trigOutWord = p.trigOutWord;
    }
    const uint32_t muxSubs[2] = {kSubMuxInternWord0, kSubMuxInternWord1};
    for (uint32_t k = 0; k < 2; ++k) {
        if (p.muxInternSet[k]) {
            u.NUV_TriggerUnitSetRegister(kRegControl, p.muxInternWords[k] + Sub(muxSubs[k]));
            u.muxInternWords[k] = p.muxInternWords[k];
        }
    }
    // The record keeps no copy of the LUT words, so the input word and truth word are written on
    // every assignment.
    for (uint32_t n = 0; n < kMaxLuts; ++n) {
        if (p.lutSet[n]) {
            u.NUV_TriggerUnitSetRegister(kRegLut, p.lutInputWords[n] + Sub(LutInputSub(n)));
            u.NUV_TriggerUnitSetRegister(kRegLut, p.lutTruthWords[n] + Sub(LutTruthSub(n)));
        }
    }
    if (p.dividerSet) {
        u.NUV_TriggerUnitSetRegister(kRegCounter, p.dividerWord + Sub(kSubDivider));
        u.dividerWord = p.dividerWord;
    }
    for (uint32_t j = 0; j < kMaxCounters; ++j) {
        // A word is written if its value changed, or if the text assigned it while its hardware
        // content is unknown. Counters are written on word, off word, control word, in that order.
        if (p.counterOnWords[j] != u.counterOnWords[j] ||
            (p.counterOnAssigned[j] && !u.counterOnWordKnown[j])) {
            u.NUV_TriggerUnitSetRegister(kRegCounter, p.counterOnWords[j] + Sub(CounterOnSub(j)));
            u.counterOnWords[j] = p.counterOnWords[j];
            u.counterOnWordKnown[j] = true;
        }
        if (p.counterOffWords[j] != u.counterOffWords[j] ||
            (p.counterOffAssigned[j] && !u.counterOffWordKnown[j])) {
            u.NUV_TriggerUnitSetRegister(kRegCounter, p.counterOffWords[j] + Sub(CounterOffSub(j)));
            u.counterOffWords[j] = p.counterOffWords[j];
            u.counterOffWordKnown[j] = true;
        }
        if (p.counterControlSet[j]) {
            u.NUV_TriggerUnitSetRegister(kRegCounter,
                                         p.counterControlWords[j] + Sub(CounterControlSub(j)));
            u.counterControlWords[j] = p.counterControlWords[j];
        }
    }
}

} // namespace

int NUV_TriggerUnitSet(NUV_TriggerUnit *unit, const char *text) {
    if (unit == nullptr || text == nullptr) {
        NUV_TriggerUnitSetLastError("NUV_TriggerUnitSet() Error: invalid argument!\n");
        return -1;
    }
    // The pending copy is thrown away on any parse failure, so neither the record nor the hardware
    // changes.
    PendingConfig pending(*unit);
    try {
        CommandParser parser(*unit, pending);
        char command[kCommandBufferSize];
        const char *p = text;
        for (;;) {
            // Runs of spaces are skipped. A text that is empty or only spaces reaches Commit with
            // nothing set or changed, so nothing is written and the call returns 0.
            while (*p == ' ')
                ++p;
            if (*p == '\0')
                break;
            size_t n = 0;
            for (; p[n] != '\0' && p[n] != ' '; ++n) {
                // Fails once 255 characters are copied and another one follows, leaving room for
                // the terminating zero.
                if (n == kCommandBufferSize - 1)
                    Fail("NUV_TriggerUnitSet() Error: Command is too long (max. %u chars)!\n",
                         static_cast<unsigned>(kCommandBufferSize));
                command[n] = AsciiLower(p[n]);
            }
            command[n] = '\0';
            p += n;
            // The parser is given the lowered copy, so every keyword match is case-insensitive.
            parser.Parse(command);
        }
    } catch (const CommandError &error) {
        // Stores the message of the first failing command; the commands after it are not parsed.
        NUV_TriggerUnitSetLastError(error.text.c_str());
        return -1;
    }
    // Commit runs only after every command has parsed, in its own fixed order rather than the
    // order of the text.
    Commit(*unit, pending);
    return 0;
}
