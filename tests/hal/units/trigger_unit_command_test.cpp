// Tests of the trigger unit's command language: register writes, refusals and their
// exact texts, LUT truth tables and the all-or-nothing commit.
#include "trigger_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "recording_zol_device.h"
#include "trigger_unit_words.h"

using namespace trigger_test;

namespace {

// Versions are compared as plain integers. Gate cases below use the threshold itself (for example
// 1008240000) and the value one below it.
constexpr uint32_t kNew = 2100000000;         // above every firmware gate
constexpr uint32_t kFixedCounts = 1000000000; // before the capability word
// 2 generators, 7 TrigIntern lines, 1 divider, 2 counters, 12 TrigIn, 4 LUTs.
constexpr uint32_t kFullCaps = Capabilities(2, 7, 1, 2, 12, 4);

// A unit opened on a recording device, with the open's accesses cleared.
struct TestUnit {
    // Answers the two reads the open makes, the version word and the capability word. It then
    // clears the recorded accesses, so each test sees only what Set does.
    explicit TestUnit(uint32_t version = kNew, uint32_t caps = kFullCaps) {
        device.Answer(0, 0x10000000, {version});
        device.Answer(0, 0x40000002, {caps});
        record = NUV_TriggerUnitOpen(&device);
        device.Clear();
    }
    // Returns 0 when the whole text was accepted and -1 on a refusal; the cases below check both.
    int Set(const std::string &text) { return NUV_TriggerUnitSet(record.get(), text.c_str()); }

    RecordingZolDevice device;
    std::unique_ptr<NUV_TriggerUnit> record;
};

// Fetches the library's last error text; the call itself must report success. Every expected text
// in this file fits the 512-byte buffer.
std::string LastError() {
    char text[512];
    EXPECT_EQ(NUV_TriggerUnitGetLastError(text, sizeof text), 0);
    return text;
}

using Writes = std::vector<RegisterWrite>;

// One accepted text, the firmware version it is opened with, and the exact register writes it must
// produce, in order.
struct SetCase {
    const char *name;
    uint32_t version;
    const char *text;
    Writes writes;
};

TEST(TriggerUnitSet, ProgramsRegistersFromCommands) {
    // Times are converted at the device's 8000 ps per tick, and ticks minus one is written. So 1
    // us gives 1000000/8000 = 125 ticks, written as 124, and 80 ns gives 10 ticks, written as 9.
    // The largest time, 2147483648 ns, is 0x10000000 ticks, written as 0x0FFFFFFF. For genb, 1 ms
    // is 125000 ticks; 124999 is 0x1E847, which appears in both of genb's words with bit 28 set
    // because its low time is 0. Likewise 3 ns is below one tick and writes the same words as a
    // zero time.
    const SetCase cases[] = {
        {"empty text", kNew, "", {}},
        {"spaces only", kNew, "    ", {}},
        // TrigOut: code bits 0-3 at 4s, bit 4 at 20+s, invert at 16+s.
        {"trigout gena", kNew, "trigout0_mux=gena", {W(0, 0x20000001)}},
        {"upper case, inverted", kNew, "TRIGOUT1_MUX=GENB,INVERT", {W(0, 0x20020020)}},
        {"trigout high is inverted low", kNew, "trigout2_mux=high", {W(0, 0x20040000)}},
        {"trigout upper trigin", kNew, "trigout3_mux=trigin5", {W(0, 0x20805000)}},
        {"trigout lower trigin inverted", kNew, "trigout0_mux=trigin3,invert", {W(0, 0x20010008)}},
        {"trigout trigintern", kNew, "trigout1_mux=trigintern6", {W(0, 0x200000F0)}},
        {"trigout slots merge, last wins",
         kNew,
         "trigout0_mux=gena  trigout0_mux=lval trigout1_mux=fval",
         {W(0, 0x20000034)}},
        {"trigout at its firmware gate", 909170000, "trigout0_mux=low", {W(0, 0x20000000)}},
        // Generator sources.
        {"gena extern0", kNew, "gena_mux=extern0", {W(1, 3)}},
        {"genb extern1 inverted", kNew, "genb_mux=extern1,invert", {W(5, 0x10003)}},
        {"gen sources", kNew, "gena_mux=trigin2 genb_mux=trigintern3", {W(1, 6), W(5, 11)}},
        {"gen upper trigin", kNew, "gena_mux=trigin7", {W(1, 23)}},
        {"gen high", kNew, "gena_mux=high", {W(1, 2)}},
        {"gen low inverted", kNew, "gena_mux=low,invert", {W(1, 0x10000)}},
        // Generator timing at 8000 ps per tick: ticks - 1, a phase of 0 writes the delay.
        {"tlow 1 us", kNew, "gena_tlow=1", {W(2, 124), W(3, 0x10000000)}},
        {"thigh 80 ns", kNew, "GENA_THIGH=80NS", {W(2, 0x10000000), W(3, 9)}},
        {"zero times", kNew, "gena_tlow=0ms gena_thigh=0", {W(2, 0x10000000), W(3, 0x10000000)}},
        {"rounding below one tick", kNew, "gena_tlow=3ns", {W(2, 0x10000000), W(3, 0x10000000)}},
        {"largest time", kNew, "gena_tlow=2147483648ns", {W(2, 0x0FFFFFFF), W(3, 0x10000000)}},
        {"both generators with delay",
         kNew,
         "genb_tdelay=1ms genb_tlow=0 gena_tlow=2us gena_thigh=45ns",
         {W(2, 249), W(3, 5), W(6, 0x1001E847), W(7, 0x1001E847)}},
        {"tdelay at its gate", 1008240000, "gena_tdelay=1us", {W(2, 0x1000007C), W(3, 0x1000007C)}},
        // MuxIntern.
        {"muxintern trigin", kNew, "muxintern0=trigin2", {W(0, 0x30000002)}},
        {"muxintern high inverted is low", kNew, "muxintern5=high,invert", {W(0, 0x50200080)}},
        {"muxintern high", kNew, "muxintern3=high", {W(0, 0x30888000)}},
        {"muxintern lut", kNew, "muxintern1=lut3", {W(0, 0x302000C0)}},
        {"muxintern upper trigin", kNew, "muxintern0=trigin4", {W(0, 0x30100004)}},
        {"muxintern lval", kNew, "muxintern2=lval", {W(0, 0x30400100)}},
        {"muxintern unit outputs",
         kNew,
         "muxintern0=dividera muxintern1=countera muxintern2=counterb muxintern3=trigine",
         {W(0, 0x3000CBAD)}},
        {"muxintern both words",
         kNew,
         "muxintern4=genb muxintern1=gena",
         {W(0, 0x30000060), W(0, 0x50000007)}},
        {"muxintern extern inverted", kNew, "muxintern6=extern1,invert", {W(0, 0x50040500)}},
        {"muxintern trigine at its gate", 1102101715, "muxintern0=trigine", {W(0, 0x3000000C)}},
        {"muxintern trigin7 at its gate", 1108170000, "muxintern0=trigin7", {W(0, 0x30100007)}},
        {"muxintern low at its gate", 1209280000, "muxintern0=low", {W(0, 0x30100008)}},
        {"muxintern on fixed counts", kFixedCounts, "muxintern3=triginb", {W(0, 0x30009000)}},
        // Divider.
        {"largest divider", kNew, "dividera=65536", {W(12, 0xFFFF)}},
        {"divider on falling trigin5", kNew, "dividera=4,trigin5_falling", {W(12, 0x02D00003)}},
        {"divider on both edges of trigintern2",
         kNew,
         "dividera=2,trigintern2_both",
         {W(12, 0x0C400001)}},
        {"divider on trigintern6", kNew, "dividera=2,trigintern6_rising", {W(12, 0x0C100001)}},
        {"divider encoder ccw", kNew, "dividera=1,trigin0/1_encoder_ccw", {W(12, 0x00600000)}},
        {"divider encoder cw", kNew, "dividera=1,trigin0/1_encoder_cw", {W(12, 0x00200000)}},
        {"divider in0/in1", kNew, "dividera=3,in0/in1_both", {W(12, 0x00800002)}},
        {"divider trigin0/1", kNew, "dividera=3,trigin0/1_both", {W(12, 0x00800002)}},
        {"divider in0 both", kNew, "dividera=3,in0_both", {W(12, 0x00400002)}},
        {"divider in0 rising", kNew, "dividera=3,in0_rising", {W(12, 0x00000002)}},
        {"divider reset source", kNew, "dividera_reset=trigintern3", {W(12, 0x01080000)}},
        {"divider value keeps reset", kNew, "dividera_reset=on dividera=10", {W(12, 0x01000009)}},
        {"divider reset keeps value and input",
         kNew,
         "dividera=10,trigin1_both dividera_reset=trigintern2",
         {W(12, 0x02480009)}},
        {"divider trigin0 on old firmware", kFixedCounts, "dividera=5,trigin0_rising", {W(12, 4)}},
        {"multiplier sets the divider", kNew, "multipliera=1/4", {W(12, 3)}},
        {"multiplier alone", 1912100000, "multipliera=1", {W(12, 0)}},
        // Counters after open: on words were zeroed, off words are unknown.
        {"counter value",
         kNew,
         "countera=100",
         {W(12, 0x80000064), W(12, 0xC0000000), W(12, 0x40000064)}},
        {"on value given first is kept",
         kNew,
         "countera_on=5 countera=100",
         {W(12, 0x80000005), W(12, 0xC0000000), W(12, 0x40000064)}},
        {"on value given later replaces",
         kNew,
         "countera=100 countera_on=5",
         {W(12, 0x80000005), W(12, 0xC0000000), W(12, 0x40000064)}},
        {"off value alone", kNew, "countera_off=9", {W(12, 0xC0000009)}},
        {"off value given first is kept",
         kNew,
         "countera_off=9 countera=100",
         {W(12, 0x80000064), W(12, 0xC0000009), W(12, 0x40000064)}},
        {"counter b on trigintern5",
         kNew,
         "counterb=7,trigintern5_rising",
         {W(12, 0x9B000007), W(12, 0xD0000000), W(12, 0x50000007)}},
        {"counter encoder cw",
         kNew,
         "countera=1,trigin0/1_encoder_cw",
         {W(12, 0x80000001), W(12, 0xC0000000), W(12, 0x42000001)}},
        {"counter encoder ccw",
         kNew,
         "countera=1,trigin0/1_encoder_ccw",
         {W(12, 0x80000001), W(12, 0xC0000000), W(12, 0x42400001)}},
        {"counter falling trigin1",
         kNew,
         "countera=1,trigin1_falling",
         {W(12, 0x82000001), W(12, 0xC0000000), W(12, 0x40C00001)}},
        {"counter start", kNew, "countera_start=trigintern3", {W(12, 0x4C000000)}},
        {"counter b start", kNew, "counterb_start=on", {W(12, 0x54000000)}},
        {"counter reset source",
         kNew,
         "countera_reset=trigintern3",
         {W(12, 0x80800000), W(12, 0x41000000)}},
        {"counter reset auto", kNew, "countera_reset=auto", {W(12, 0x41000000)}},
        {"counter settings combine",
         kNew,
         "countera_start=on countera_reset=auto countera=3",
         {W(12, 0x80000003), W(12, 0xC0000000), W(12, 0x45000003)}},
        // LUTs (truth tables in their own test).
        {"lut and", kNew, "lut0=trigin0&trigin1", {W(14, 0x00000010), W(14, 0x10008888)}},
        {"lut trigintern", kNew, "lut3=trigintern1", {W(14, 0x60000009), W(14, 0x7000AAAA)}},
        // Commit order: generators, TrigOut, MuxIntern, LUTs, divider, counters.
        {"commit order",
         kNew,
         "countera_start=on dividera=3 lut1=trigin0 muxintern4=low muxintern0=low trigout0_mux=low "
         "genb_mux=low gena_tlow=0 gena_mux=low",
         {W(1, 0), W(2, 0x10000000), W(3, 0x10000000), W(5, 0), W(0, 0x20000000), W(0, 0x30100008),
          W(0, 0x50100008), W(14, 0x20000000), W(14, 0x3000AAAA), W(12, 2), W(12, 0x44000000)}},
    };
    // Each case opens a fresh unit at its version. Setting the error text to "before" checks that
    // a successful Set leaves it untouched. Empty read and select lists show that Set builds every
    // word from stored state, without reading the hardware.
    for (const SetCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        TestUnit unit(c.version);
        NUV_TriggerUnitSetLastError("before");
        EXPECT_EQ(unit.Set(c.text), 0) << LastError();
        EXPECT_EQ(unit.device.writes, c.writes);
        EXPECT_EQ(LastError(), "before");
        EXPECT_TRUE(unit.device.reads.empty());
        EXPECT_TRUE(unit.device.selectWrites.empty());
    }
}

// One refused text and the exact error the library must store for it, trailing newline included.
struct BadCase {
    const char *name;
    uint32_t version;
    const char *text;
    const char *error;
};

TEST(TriggerUnitSet, RefusesBadCommandsWithTheirTexts) {
    // Cases named "wins" fix the order of checks. A firmware gate is checked before an index:
    // trigout9 on old firmware reports the version, not the missing TrigOut9. The generator index
    // is checked before the delay gate, and the divider range before its input. The echoed command
    // is lower-cased, as "TRIGOUT4_MUX=LOW" shows.
    const BadCase cases[] = {
        {"unknown command", kNew, "foo", "NUV_TriggerUnitSet() Error: invalid command (foo)"},
        {"bad command after a good one", kNew, "gena_tlow=1 Foo=1",
         "NUV_TriggerUnitSet() Error: invalid command (foo=1)"},
        {"camera link cc", kNew, "cc1=gena",
         "NUV_TriggerUnitSet() Error: Camera Link CC lines are not available! ('cc1=gena')!\n"},
        {"leftover text", kNew, "trigout0_mux=gena,inverted",
         "NUV_TriggerUnitSet() String parser error: 'trigout0_mux=gena,inverted'\nExpected end of "
         "command\n"},
        // TrigOut.
        {"trigout too old wins", 909169999, "trigout9_mux=x",
         "NUV_TriggerUnitSet() Error: Firmware version is too old! ('trigout9_mux=x')\n"},
        {"trigout 4, lower-cased", kNew, "TRIGOUT4_MUX=LOW",
         "NUV_TriggerUnitSet() Error: TrigOut4 not available! ('trigout4_mux=low')\n"},
        {"trigout index before mux", kNew, "trigout9=low",
         "NUV_TriggerUnitSet() Error: TrigOut9 not available! ('trigout9=low')\n"},
        {"trigout without _mux=", kNew, "trigout0=low",
         "NUV_TriggerUnitSet() Error: Invalid command! ('trigout0=low')\n"},
        {"trigout high takes no invert", kNew, "trigout0_mux=high,invert",
         "NUV_TriggerUnitSet() String parser error: 'trigout0_mux=high,invert'\nExpected end of "
         "command\n"},
        {"trigout ninth trigin aliases", kNew, "trigout0_mux=trigin8",
         "NUV_TriggerUnitSet() Error: TrigIn8 is not available! ('trigout0_mux=trigin8')\n"},
        {"trigout trigintern count", kNew, "trigout0_mux=trigintern7",
         "NUV_TriggerUnitSet() Error: TrigIntern7 is not available! "
         "('trigout0_mux=trigintern7')\n"},
        {"trigout extern", kNew, "trigout0_mux=extern0",
         "NUV_TriggerUnitSet() Error: Invalid source for TrigOut! ('trigout0_mux=extern0')\n"},
        {"trigout trigin without digit", kNew, "trigout0_mux=trigin",
         "NUV_TriggerUnitSet() Error: Invalid source for TrigOut! ('trigout0_mux=trigin')\n"},
        // Generators.
        {"generator C", kNew, "genc_mux=low",
         "NUV_TriggerUnitSet() Error: Generator C is not available! ('genc_mux=low')\n"},
        {"generator index wins over the delay gate", kFixedCounts, "genc_tdelay=1",
         "NUV_TriggerUnitSet() Error: Generator C is not available! ('genc_tdelay=1')\n"},
        {"generators absent without firmware", 0, "gena_tlow=1",
         "NUV_TriggerUnitSet() Error: Generator A is not available! ('gena_tlow=1')\n"},
        {"wrong extern", kNew, "genb_mux=extern0",
         "NUV_TriggerUnitSet() Error: Invalid source for Gen*_mux! ('genb_mux=extern0')\n"},
        {"extern without digit", kNew, "gena_mux=extern",
         "NUV_TriggerUnitSet() Error: Invalid source for Gen*_mux! ('gena_mux=extern')\n"},
        {"generator source fval", kNew, "gena_mux=fval",
         "NUV_TriggerUnitSet() Error: Invalid source for Gen*_mux! ('gena_mux=fval')\n"},
        {"generator ninth trigin", kNew, "gena_mux=trigin8",
         "NUV_TriggerUnitSet() Error: TrigIn8 is not available! ('gena_mux=trigin8')\n"},
        {"generator bad field", kNew, "gena_period=1",
         "NUV_TriggerUnitSet() Error: invalid command (gena_period=1)\n"},
        {"generator alone", kNew, "gena", "NUV_TriggerUnitSet() Error: invalid command (gena)\n"},
        {"delay gate", 1008239999, "gena_tdelay=x",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for command "
         "'gena_tdelay=x'!\n"},
        {"time missing", kNew,
         "gena_tlow=", "NUV_TriggerUnitSet() Error: unable to parse time value! ('gena_tlow=')\n"},
        {"time signed", kNew, "gena_tlow=+5",
         "NUV_TriggerUnitSet() Error: unable to parse time value! ('gena_tlow=+5')\n"},
        {"time unit unknown", kNew, "gena_tlow=1s",
         "NUV_TriggerUnitSet() String parser error: 'gena_tlow=1s'\nExpected end of command\n"},
        {"time one tick too long", kNew, "gena_tlow=2147483700ns",
         "NUV_TriggerUnitSet() Error: time value is out of range (gena_tlow=2147483700ns)\n"},
        {"time seconds", kNew, "gena_thigh=5000000",
         "NUV_TriggerUnitSet() Error: time value is out of range (gena_thigh=5000000)\n"},
        {"time number overflows", kNew, "gena_tlow=99999999999999999999",
         "NUV_TriggerUnitSet() Error: time value is out of range "
         "(gena_tlow=99999999999999999999)\n"},
        {"time scale overflows", kNew, "gena_tlow=1844674407370955162ms",
         "NUV_TriggerUnitSet() Error: time value is out of range "
         "(gena_tlow=1844674407370955162ms)\n"},
        // MuxIntern.
        {"muxintern without firmware wins", 0, "muxintern9=x",
         "NUV_TriggerUnitSet() Error: Firmware is too old for 'MuxIntern' (muxintern9=x)\n"},
        {"muxintern beyond the line count", kFixedCounts, "muxintern4=low",
         "NUV_TriggerUnitSet() Error: MuxIntern4 not available! ('muxintern4=low')\n"},
        {"muxintern without =", kNew, "muxintern0low",
         "NUV_TriggerUnitSet() Error: Parse error, '=' expected (muxintern0low)\n"},
        {"muxintern unknown source", kNew, "muxintern0=trigintern1",
         "NUV_TriggerUnitSet() Error: Invalid source signal (muxintern0=trigintern1)\n"},
        {"muxintern trigine gate", 1102101714, "muxintern0=trigine",
         "NUV_TriggerUnitSet() Error: Firmware >= 1102101715 required for this source "
         "(muxintern0=trigine)\n"},
        {"muxintern triginf gate", 1106009999, "muxintern0=triginf",
         "NUV_TriggerUnitSet() Error: Firmware >= 1106010000 required for this source "
         "(muxintern0=triginf)\n"},
        {"muxintern divider gate", 1106009999, "muxintern0=dividera",
         "NUV_TriggerUnitSet() Error: Firmware >= 1106010000 required for this source "
         "(muxintern0=dividera)\n"},
        {"muxintern fval gate", 1108169999, "muxintern0=fval",
         "NUV_TriggerUnitSet() Error: Firmware >= 1108170000 required for this source "
         "(muxintern0=fval)\n"},
        {"muxintern upper trigin gate", 1108169999, "muxintern0=trigin4",
         "NUV_TriggerUnitSet() Error: Firmware >= 1108170000 required for this source "
         "(muxintern0=trigin4)\n"},
        {"late code checked against the earlier gate first", 1108169999, "muxintern0=low",
         "NUV_TriggerUnitSet() Error: Firmware >= 1108170000 required for this source "
         "(muxintern0=low)\n"},
        {"late lut code first gate", 1108169999, "muxintern0=lut1",
         "NUV_TriggerUnitSet() Error: Firmware >= 1108170000 required for this source "
         "(muxintern0=lut1)\n"},
        {"late code second gate", 1209279999, "muxintern0=high",
         "NUV_TriggerUnitSet() Error: Firmware >= 1209280000 required for this source "
         "(muxintern0=high)\n"},
        {"ninth trigin gate", 1209279999, "muxintern0=trigin8",
         "NUV_TriggerUnitSet() Error: Firmware >= 1209280000 required for this source "
         "(muxintern0=trigin8)\n"},
        {"ninth trigin would alias low", kNew, "muxintern0=trigin8",
         "NUV_TriggerUnitSet() Error: TrigIn8 is not available! ('muxintern0=trigin8')\n"},
        {"tenth trigin would alias lut0", kNew, "muxintern0=trigin9",
         "NUV_TriggerUnitSet() Error: TrigIn9 is not available! ('muxintern0=trigin9')\n"},
        {"muxintern lut count", kNew, "muxintern0=lut4",
         "NUV_TriggerUnitSet() Error: Lut4 is not available! ('muxintern0=lut4')\n"},
        {"muxintern double invert", kNew, "muxintern0=high,invert,invert",
         "NUV_TriggerUnitSet() String parser error: 'muxintern0=high,invert,invert'\nExpected end "
         "of "
         "command\n"},
        // Divider and multiplier.
        {"multiplier gate wins", 1912099999, "multiplierb=2",
         "NUV_TriggerUnitSet() Error: Firmware is to old for 'Multiplier'! (multiplierb=2)\n"},
        {"multiplier index", kNew, "multiplierb=1",
         "NUV_TriggerUnitSet() Error: Unit index 1 not availlable! ('multiplierb=1')\n"},
        {"multiplier other than 1", kNew, "multipliera=2",
         "NUV_TriggerUnitSet() Error: Multiplier not availlable! ('multipliera=2')\n"},
        {"multiplier overflow", kNew, "multipliera=18446744073709551617",
         "NUV_TriggerUnitSet() Error: Multiplier not availlable! "
         "('multipliera=18446744073709551617')\n"},
        {"multiplier missing", kNew, "multipliera=x",
         "NUV_TriggerUnitSet() Error: Unable to parse multiplier value (multipliera=x)\n"},
        {"multiplier divider zero", kNew, "multipliera=1/0",
         "NUV_TriggerUnitSet() Error: Divider value is out of range (multipliera=1/0)\n"},
        {"second divider", kNew, "dividerb=2",
         "NUV_TriggerUnitSet() Error: Unit index 1 not availlable! ('dividerb=2')\n"},
        {"no divider without firmware", 0, "dividera=2",
         "NUV_TriggerUnitSet() Error: Unit index 0 not availlable! ('dividera=2')\n"},
        {"divider zero", kNew, "dividera=0",
         "NUV_TriggerUnitSet() Error: Divider value is out of range (dividera=0)\n"},
        {"divider 65537", kNew, "dividera=65537",
         "NUV_TriggerUnitSet() Error: Divider value is out of range (dividera=65537)\n"},
        {"divider wraps 32 bits", kNew, "dividera=4294967297",
         "NUV_TriggerUnitSet() Error: Divider value is out of range (dividera=4294967297)\n"},
        {"divider overflow", kNew, "dividera=99999999999999999999999",
         "NUV_TriggerUnitSet() Error: Divider value is out of range "
         "(dividera=99999999999999999999999)\n"},
        {"divider range wins over input", kNew, "dividera=0,trigin9_rising",
         "NUV_TriggerUnitSet() Error: Divider value is out of range (dividera=0,trigin9_rising)\n"},
        {"divider value missing", kNew,
         "dividera=", "NUV_TriggerUnitSet() Error: Unable to parse divider value (dividera=)\n"},
        {"divider value signed", kNew, "dividera=-2",
         "NUV_TriggerUnitSet() Error: Unable to parse divider value (dividera=-2)\n"},
        {"divider without =", kNew, "dividera",
         "NUV_TriggerUnitSet() Error: Unable to parse divider value (dividera)\n"},
        {"divider reset auto", kNew, "dividera_reset=auto",
         "NUV_TriggerUnitSet() Error: Invalid reset source (dividera_reset=auto)\n"},
        {"divider reset source gate", 1602239999, "dividera_reset=trigintern2",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1602240000 required for reset "
         "source! (command 'dividera_reset=trigintern2')\n"},
        {"encoder gate", 1602239999, "dividera=2,trigin0/1_encoder_cw",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1602240000 required for encoder "
         "mode! "
         "(command 'dividera=2,trigin0/1_encoder_cw')\n"},
        {"input count before event gate", kFixedCounts, "dividera=2,trigin9_falling",
         "NUV_TriggerUnitSet() Error: TrigIn9 is not available! ('dividera=2,trigin9_falling')\n"},
        {"event gate", kFixedCounts, "dividera=2,trigintern1_rising",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for trigger "
         "event! (command 'dividera=2,trigintern1_rising')\n"},
        {"falling edge gate", kFixedCounts, "dividera=2,trigin0_falling",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for falling "
         "edge "
         "trigger! (command 'dividera=2,trigin0_falling')\n"},
        {"divider bad edge", kNew, "dividera=2,trigin0_up",
         "NUV_TriggerUnitSet() Error: Invalid command (dividera=2,trigin0_up)\n"},
        {"divider bad signal", kNew, "dividera=2,triginx_rising",
         "NUV_TriggerUnitSet() Error: Invalid command (dividera=2,triginx_rising)\n"},
        {"divider unknown option", kNew, "dividera=2,falling",
         "NUV_TriggerUnitSet() String parser error: 'dividera=2,falling'\nExpected end of "
         "command\n"},
        // Counters.
        {"third counter", kNew, "counterc=1",
         "NUV_TriggerUnitSet() Error: Unit index 2 not availlable! ('counterc=1')\n"},
        {"counter start auto", kNew, "countera_start=auto",
         "NUV_TriggerUnitSet() Error: Invalid start parameter! ('countera_start=auto')\n"},
        {"counter reset on", kNew, "countera_reset=on",
         "NUV_TriggerUnitSet() Error: Invalid reset parameter! ('countera_reset=on')\n"},
        {"counter reset source gate", 1602239999, "countera_reset=trigintern3",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1602240000 required for reset "
         "source! (command 'countera_reset=trigintern3')\n"},
        {"on value gate", kFixedCounts, "countera_on=x",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1008240000 required for command "
         "'countera_on=x'!\n"},
        {"on value missing", kNew, "countera_on=",
         "NUV_TriggerUnitSet() Error: Unable to parse ON value! ('countera_on=')\n"},
        {"on value too big", kNew, "countera_on=1048576",
         "NUV_TriggerUnitSet() Error: ON value is out of range! ('countera_on=1048576')\n"},
        {"off value missing", kNew, "counterb_off=x",
         "NUV_TriggerUnitSet() Error: Unable to parse OFF value! ('counterb_off=x')\n"},
        {"off value overflow", kNew, "counterb_off=18446744073709551616",
         "NUV_TriggerUnitSet() Error: OFF value is out of range! "
         "('counterb_off=18446744073709551616')\n"},
        {"counter value too big", kNew, "countera=1048576",
         "NUV_TriggerUnitSet() Error: Counter value is out of range! ('countera=1048576')\n"},
        {"counter value missing", kNew, "countera=x",
         "NUV_TriggerUnitSet() Error: Unable to parse counter value! ('countera=x')\n"},
        {"counter without =", kNew, "countera",
         "NUV_TriggerUnitSet() Error: Unable to parse counter value! ('countera')\n"},
        {"counter bad edge", kNew, "countera=5,trigin2",
         "NUV_TriggerUnitSet() Error: Invalid parameter! ('countera=5,trigin2')\n"},
        {"counter bad signal", kNew, "countera=5,trigintern",
         "NUV_TriggerUnitSet() Error: Invalid parameter! ('countera=5,trigintern')\n"},
        {"counter ninth trigin", kNew, "countera=5,trigin8_rising",
         "NUV_TriggerUnitSet() Error: TrigIn8 is not available! ('countera=5,trigin8_rising')\n"},
        {"counter start leftover", kNew, "countera_start=on,x",
         "NUV_TriggerUnitSet() String parser error: 'countera_start=on,x'\nExpected end of "
         "command\n"},
        // LUTs.
        {"lut gate wins", 1209279999, "lut9=x",
         "NUV_TriggerUnitSet() Error: Trigger Firmware Version >= 1209280000 required for LUT! "
         "(command 'lut9=x')\n"},
        {"lut count", kNew, "lut4=trigin0",
         "NUV_TriggerUnitSet() Error: LUT4 is not present! (command 'lut4=trigin0')\n"},
        {"lut without =", kNew, "lut0trigin0",
         "NUV_TriggerUnitSet() Error: LUT0 is not present! (command 'lut0trigin0')\n"},
        {"lut bad signal", kNew, "lut1=t0",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! 't0'\n"},
        {"lut empty", kNew,
         "lut1=", "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! ''\n"},
        {"lut dangling operator", kNew, "lut1=trigin0&",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! ''\n"},
        {"lut double negation", kNew, "lut1=!!trigin0",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! '!trigin0'\n"},
        {"lut fifth input", kNew, "lut0=trigin0&trigin1&trigin2&trigin0&trigin3|trigintern0",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Only 4 inputs allowed (max: "
         "4)\n"},
        {"lut bad operator", kNew, "lut0=trigin0^trigin1",
         "NUV_TriggerUnitSet():LutEvaluateExpr() Error: Inavlid input! ('^')\n"},
        {"lut trigintern count", kNew, "lut0=trigintern7",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: TrigIntern is 7! (max: <7)\n"},
        {"lut ninth trigin", kNew, "lut0=trigin8",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: TrigIn is 8! (max: <8)\n"},
        {"lut fault inside a negated group", kNew, "lut0=trigin0|!(trigin1&x)",
         "NUV_TriggerUnitSet():LutEvaluateExpr:LutExprValue Error: Invalid string! 'x)'\n"},
        {"lut unbalanced close", kNew, "lut0=trigin0)|trigin1",
         "NUV_TriggerUnitSet():LutEvaluateExpr() Error: Inavlid input! (')')\n"},
        {"lut extra close", kNew, "lut0=(trigin0))",
         "NUV_TriggerUnitSet():LutEvaluateExpr() Error: Inavlid input! (')')\n"},
        {"lut missing close", kNew, "lut0=(trigin0|trigin1",
         "NUV_TriggerUnitSet():LutEvaluateExpr() Error: Missing ')'!\n"},
        {"lut missing close in a negated group", kNew, "lut0=!(trigin0",
         "NUV_TriggerUnitSet():LutEvaluateExpr() Error: Missing ')'!\n"},
    };
    // Every refusal must return -1, store its exact text and leave the device without a single
    // write.
    for (const BadCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        TestUnit unit(c.version);
        EXPECT_EQ(unit.Set(c.text), -1);
        EXPECT_EQ(LastError(), c.error);
        EXPECT_TRUE(unit.device.writes.empty());
    }
}

TEST(TriggerUnitSet, CommandLengthIsLimitedTo255Characters) {
    // "dividera=" and 246 digits of value 2.
    const std::string longest = "dividera=" + std::string(245, '0') + "2";
    ASSERT_EQ(longest.size(), 255u);
    TestUnit unit;
    EXPECT_EQ(unit.Set(longest), 0) << LastError();
    EXPECT_EQ(unit.device.writes, Writes{W(12, 1)});

    unit.device.Clear();
    // One more zero after "dividera=" makes that command 256 characters without changing its
    // value, so only its length causes the refusal. The valid trigout command before it is not
    // written either: the whole text is refused.
    EXPECT_EQ(unit.Set(" trigout0_mux=gena " + longest.substr(0, 9) + "0" + longest.substr(9)), -1);
    EXPECT_EQ(LastError(), "NUV_TriggerUnitSet() Error: Command is too long (max. 256 chars)!\n");
    EXPECT_TRUE(unit.device.writes.empty());
}

TEST(TriggerUnitSet, RefusesMissingArguments) {
    TestUnit unit;
    // A null unit or a null text returns -1 and writes nothing.
    EXPECT_EQ(NUV_TriggerUnitSet(nullptr, "trigout0_mux=gena"), -1);
    EXPECT_EQ(NUV_TriggerUnitSet(unit.record.get(), nullptr), -1);
    EXPECT_TRUE(unit.device.writes.empty());
}

// The words a failed text must leave as they were.
struct StoredWords {
    // A snapshot of every word the unit keeps between texts, compared as a whole vector.
    explicit StoredWords(const NUV_TriggerUnit &u) : words(StoredTriggerUnitWords(u)) {}
    std::vector<uint32_t> words;
    bool operator==(const StoredWords &o) const { return words == o.words; }
};

TEST(TriggerUnitSet, OneBadCommandWritesNothing) {
    // Every command here is valid on its own, so each failure below comes only from the bad ending
    // appended to it.
    const char *const validPrefix =
        "trigout0_mux=gena muxintern5=trigin1 gena_tlow=5 genb_mux=extern1 lut2=trigin0|trigin1 "
        "dividera=7 countera=3 counterb_off=8 ";
    const char *const badEndings[] = {"trigout5_mux=low", "gena_tlow=99999999999", "lut0=trigin0)",
                                      "countera=5,trigin2_up", "bogus"};
    TestUnit unit;
    // Gives the stored words non-zero values first, so a partly applied text would change the
    // snapshot.
    ASSERT_EQ(unit.Set("trigout1_mux=genb muxintern0=gena gena_thigh=1 dividera=3 countera=1 "
                       "counterb=2 countera_off=4"),
              0);
    const StoredWords before(*unit.record);
    for (const char *bad : badEndings) {
        SCOPED_TRACE(bad);
        unit.device.Clear();
        // The bad ending comes last, after every valid command, yet nothing is written and no
        // stored word changes.
        EXPECT_EQ(unit.Set(std::string(validPrefix) + bad), -1);
        EXPECT_TRUE(unit.device.writes.empty());
        EXPECT_TRUE(StoredWords(*unit.record) == before);
    }
    // The same commands without the bad one go through.
    unit.device.Clear();
    // The same prefix alone succeeds, showing that each refusal above came from its ending.
    EXPECT_EQ(unit.Set(validPrefix), 0) << LastError();
    EXPECT_FALSE(unit.device.writes.empty());
}

TEST(TriggerUnitSet, StoredWordsCarryPartialChangesIntoLaterTexts) {
    TestUnit unit;
    ASSERT_EQ(unit.Set("trigout0_mux=gena muxintern0=gena dividera=5,trigin1_both"), 0);
    unit.device.Clear();
    ASSERT_EQ(unit.Set("trigout1_mux=genb muxintern1=genb,invert dividera_reset=on"), 0);
    // Each word carries the first text's settings next to the second's. TrigOut word 0x20000021
    // holds gena (code 1) in slot 0 and genb (code 2) in slot 1. The divider word keeps value 5,
    // stored as 4, and the trigin1_both input while gaining the reset.
    EXPECT_EQ(unit.device.writes, (Writes{W(0, 0x20000021), W(0, 0x30020076), W(12, 0x03400004)}));

    // Times are stored as ticks minus one; 0 stays 0.
    ASSERT_EQ(unit.Set("gena_tlow=0 gena_thigh=80ns genb_tlow=1 genb_tdelay=2us"), 0);
    // gena_tlow=0 is kept as 0, not as ticks minus one. 80 ns is 10 ticks, stored as 9; 1 us is
    // 125, stored as 124; 2 us is 250, stored as 249.
    EXPECT_EQ(unit.record->generatorLowTimes[0], 0u);
    EXPECT_EQ(unit.record->generatorHighTimes[0], 9u);
    EXPECT_EQ(unit.record->generatorLowTimes[1], 124u);
    EXPECT_EQ(unit.record->generatorDelays[1], 249u);
    // A later text changing one time keeps the others.
    unit.device.Clear();
    ASSERT_EQ(unit.Set("genb_thigh=1"), 0);
    // Register 6 gets genb's stored low time (124, 1 us) and register 7 the new high time (124).
    // Neither phase is zero, so the stored 2 us delay appears in neither word.
    EXPECT_EQ(unit.device.writes, (Writes{W(6, 124), W(7, 124)}));
}

TEST(TriggerUnitSet, GeneratorSourcesAndLutsAreRewrittenOnlyWhenNamed) {
    TestUnit unit;
    ASSERT_EQ(unit.Set("gena_mux=trigin1 lut0=trigin0"), 0);
    unit.device.Clear();
    ASSERT_EQ(unit.Set("trigout0_mux=low"), 0);
    // Only the TrigOut word is written. The stored gena source and LUT0 words are not repeated,
    // because this text does not name them.
    EXPECT_EQ(unit.device.writes, Writes{W(0, 0x20000000)});
}

TEST(TriggerUnitSet, CounterWordsAreWrittenWhenTheyMayDifferFromTheHardware) {
    // Open zeroed the on words; the off words may still hold another program's values.
    TestUnit unit;
    ASSERT_EQ(unit.Set("countera=0"), 0);
    // countera=0 leaves the on word at the zero that the open wrote, so it is skipped. The off
    // word's hardware value is unknown, so it is written, followed by the control word.
    EXPECT_EQ(unit.device.writes, (Writes{W(12, 0xC0000000), W(12, 0x40000000)}));
    // Now both are known, so the same text writes only the control word.
    unit.device.Clear();
    ASSERT_EQ(unit.Set("countera=0"), 0);
    // After the first write both extra words are known to match, so only the control word is
    // written.
    EXPECT_EQ(unit.device.writes, Writes{W(12, 0x40000000)});
    // A control-only command leaves unknown words alone.
    unit.device.Clear();
    ASSERT_EQ(unit.Set("counterb_start=on"), 0);
    EXPECT_EQ(unit.device.writes, Writes{W(12, 0x54000000)});

    // Before capabilities existed, open zeroes no on word.
    TestUnit old(kFixedCounts);
    ASSERT_EQ(old.Set("counterb=0"), 0);
    // At kFixedCounts the open zeroes no on word, so all three counter words are written even for
    // a value of 0.
    EXPECT_EQ(old.device.writes, (Writes{W(12, 0x90000000), W(12, 0xD0000000), W(12, 0x50000000)}));
}

TEST(TriggerUnitSet, DriverErrorDuringTheWritesKeepsWhatWasWritten) {
    TestUnit unit;
    // Commit order puts the TrigOut word before the divider, so the second write is the divider's.
    unit.device.FailWrite(1); // the divider write
    // A driver failure during the writes propagates as std::runtime_error instead of returning -1.
    EXPECT_THROW(unit.Set("trigout0_mux=gena dividera=3 countera=4"), std::runtime_error);
    // The TrigOut write that landed stays recorded and stored. The divider and counter words,
    // never written, keep their old stored values of 0.
    EXPECT_EQ(unit.device.writes, Writes{W(0, 0x20000001)});
    EXPECT_EQ(unit.record->trigOutWord, 0x1u);
    EXPECT_EQ(unit.record->dividerWord, 0u);
    EXPECT_EQ(unit.record->counterControlWords[0], 0u);
}

TEST(TriggerUnitSet, TimesNeedAKnownCycleTime) {
    TestUnit unit;
    // With no cycle time, a non-zero time cannot be converted and is refused, while a zero time
    // still goes through.
    unit.device.cycleTimePs = 0;
    EXPECT_EQ(unit.Set("gena_tlow=1"), -1);
    EXPECT_EQ(LastError(),
              "NUV_TriggerUnitSet() Error: FPGA cycle time is not available! ('gena_tlow=1')\n");
    EXPECT_EQ(unit.Set("gena_tlow=0"), 0);

    // A slower clock: 40 ns per tick.
    unit.device.cycleTimePs = 40000;
    unit.device.Clear();
    ASSERT_EQ(unit.Set("gena_tlow=1 gena_thigh=59ns"), 0);
    EXPECT_EQ(unit.device.writes, (Writes{W(2, 24), W(3, 0x10000000)}));
}

// An evaluator written apart from the library's: a token stack that applies each
// operator as soon as its right operand is complete (no precedence, left to right).
struct ReferenceLut {
    // truth has one bit per input combination, bit k set when the expression is true for
    // combination k. inputWord holds 4 bits per input slot: the TrigIn number, or 8 plus the
    // number for TrigIntern.
    uint32_t truth = 0;
    uint32_t inputWord = 0;
};

ReferenceLut EvaluateReference(const std::string &expression) {
    // "!(" is one token, so a negated group can be told apart from a negated signal. Characters
    // that match no alternative are skipped.
    const std::regex token(R"(trigintern\d|trigin\d|!\(|[()&|!])");
    std::vector<std::string> tokens;
    for (auto it = std::sregex_iterator(expression.begin(), expression.end(), token);
         it != std::sregex_iterator(); ++it)
        tokens.push_back(it->str());

    // Distinct signal names in order of first appearance; a repeated signal shares one slot. This
    // gives trigin3 slot 0 in "trigin3&trigin2&trigin1&trigin0&trigin3".
    std::vector<std::string> inputs;
    for (const std::string &t : tokens)
        if (t.size() > 1 && t[0] == 't' &&
            std::find(inputs.begin(), inputs.end(), t) == inputs.end())
            inputs.push_back(t);

    ReferenceLut result;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string &name = inputs[k];
        const uint32_t digit = static_cast<uint32_t>(name.back() - '0');
        // For "!(trigin0|trigintern3)&trigin5", the slots are trigin0, trigintern3 and trigin5, so
        // inputWord = 0 | (11 << 4) | (5 << 8) = 0x5B0.
        result.inputWord |= (name.compare(0, 10, "trigintern") == 0 ? 8 + digit : digit) << (4 * k);
    }
    // Bit k of combination gives the value of slot k.
    for (uint32_t combination = 0; combination < 16; ++combination) {
        std::vector<bool> values;
        std::vector<std::string> ops;
        bool negateNext = false;
        // Folds the new value into a pending & or | at once, left to right, with no precedence.
        // "(" and "!(" stay on ops and stop the fold, so a group starts fresh.
        auto push = [&](bool v) {
            if (!ops.empty() && (ops.back() == "&" || ops.back() == "|")) {
                const bool left = values.back();
                values.pop_back();
                v = ops.back() == "&" ? (left && v) : (left || v);
                ops.pop_back();
            }
            values.push_back(v);
        };
        for (const std::string &t : tokens) {
            if (t == "!") {
                negateNext = true;
            } else if (t == "(" || t == "!(" || t == "&" || t == "|") {
                ops.push_back(t);
            } else if (t == ")") {
                const bool inner = values.back();
                values.pop_back();
                const bool negated = ops.back() == "!(";
                ops.pop_back();
                push(negated ? !inner : inner);
            } else {
                const size_t slot = std::find(inputs.begin(), inputs.end(), t) - inputs.begin();
                const bool v = (combination >> slot) & 1;
                push(negateNext ? !v : v);
                negateNext = false;
            }
        }
        // After all tokens, the single remaining value is the expression's result for this
        // combination.
        if (values.back())
            result.truth |= 1u << combination;
    }
    return result;
}

TEST(TriggerUnitSet, LutTruthTablesMatchAnIndependentEvaluation) {
    // Two anchors worked out by hand, so that both evaluators cannot share one mistake.
    EXPECT_EQ(EvaluateReference("trigin0&trigin1").truth, 0x8888u);
    EXPECT_EQ(EvaluateReference("trigin0&trigin1|trigin2").truth, 0xF8F8u);

    const char *const expressions[] = {
        "trigin0&trigin1",
        "trigin0|!trigin0",
        "trigin0&trigin1|trigin2",
        "trigin2|trigin0&trigin1", // (trigin2 | trigin0) & trigin1, not precedence
        "!(trigin0|trigintern3)&trigin5",
        "((trigin1))",
        "!(!(trigin0))",
        "!trigintern6|(trigin0&!(trigin1|trigin2))",
        "trigin3&trigin2&trigin1&trigin0&trigin3",
        "trigintern0|trigintern1&!trigintern2|trigintern3",
        "(trigin7|trigin4)&(trigin5|!trigin6)",
    };
    for (const char *expression : expressions) {
        SCOPED_TRACE(expression);
        const ReferenceLut expected = EvaluateReference(expression);
        TestUnit unit;
        // The upper-case command checks that command names are case-insensitive.
        ASSERT_EQ(unit.Set(std::string("LUT2=") + expression), 0) << LastError();
        // LUT2 takes prefixes 0x40000000 for its input word and 0x50000000 for its truth table.
        // The earlier cases use 0x00000000 and 0x10000000 for lut0, and 0x60000000 and 0x70000000
        // for lut3.
        EXPECT_EQ(unit.device.writes, (Writes{W(14, 0x40000000 | expected.inputWord),
                                              W(14, 0x50000000 | expected.truth)}));
    }
}

} // namespace
