// KeltStrobe on the virtual controller: register words per model, limits, current regulation
// on the virtual LED and calibration stored in the board's non-volatile memory.
#include "kelt_strobe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/storage_fixture.h"
#include "child_process.h"
#include "eeprom_helper_device.h"

namespace {

using KELT_HAL::KeltStrobe;
using kelt_test::ErrorOf;
using NUV::Strobe;

// Passed as the second constructor argument of every KeltStrobe built in these tests.
constexpr uint32_t kOpenKey = 0x01000100;
// One more than this value is the first trigger delay or limit on-time the tests expect to be
// refused. A fixed operating point reports it back as its on-time limit.
constexpr uint32_t kMaxTime8ns = 4294967;  // the largest time at an 8000 ps clock
constexpr uint32_t kMeasureControl = 0x0D; // hardware edge on engine source 11

// One logged register write. Equality covers address and value only, so whole vectors of writes
// can be compared with EXPECT_EQ.
struct Write {
    uint32_t address;
    uint32_t value;
    bool operator==(const Write &o) const { return address == o.address && value == o.value; }
};
// Lets gtest print a mismatching write in hex. The buffer holds the widest text of 25 characters
// plus the terminator.
std::ostream &operator<<(std::ostream &os, const Write &w) {
    char text[48];
    std::snprintf(text, sizeof text, "{0x%08X = 0x%X}", w.address, w.value);
    return os << text;
}

// Where each model keeps a strobe: register of index 0 and the index step, calibration bytes.
struct ModelRow {
    // Also becomes the suffix of each parameterised test name.
    const char *name;
    keltsim::Model model;
    // Passed both to KeltStrobe and to the EEPROM helper, so the unit and the stored calibration
    // address the same board type.
    NUV::eHardwareType type;
    // Strobe index given as the first KeltStrobe constructor argument.
    unsigned subType;
    uint32_t reg0;
    // Reg(i) is reg0 + i * step. For Kelt2 unit 0, register 3 is 0x47000000 + 3 * 0x00100000 =
    // 0x47300000.
    uint32_t step;
    uint32_t calibration; // EEPROM offset of the DAC offset's low byte
    unsigned channel;     // simple-master channel of the DAC and ADC
};

// Most single-board tests use kModels[1], whose calibration sits at EEPROM offset 4. That is why
// those tests read storage_.flash(board_, 4, 4).
const ModelRow kModels[] = {
    {"Kelt1", keltsim::Model::Kelt, NUV::HWT_KELT, 1, 0x80000000, 0x01000000, 8, 1},
    {"Kelt2Unit0", keltsim::Model::Kelt2, NUV::HWT_KELT2, 0, 0x47000000, 0x00100000, 4, 0},
    {"Kelt2Unit5", keltsim::Model::Kelt2, NUV::HWT_KELT2, 5, 0x68000000, 0x00100000, 24, 5},
    {"Kelt5Unit2", keltsim::Model::Kelt5, NUV::HWT_KELT5, 2, 0x57000000, 0x00100000, 0x200000 + 12,
     2},
    {"Drc0Unit9", keltsim::Model::Drc0, NUV::HWT_DRC0, 9, 0x88000000, 0x00100000, 0x100000 + 40, 9},
    {"Drn2Unit1", keltsim::Model::Drn2, NUV::HWT_DRN2, 1, 0x58000000, 0x00100000, 0x4000 + 8, 1},
};

// Each test calls Board() before Open(), because Open(), Reg() and StrobeWrites() all read row_.
// The simulator handles sim_, i2c_ and storage_ are used as the base fixture's members.
class StrobeTest : public kelt_test::StorageTest {
protected:
    // A board with a calibrated strobe: 20 codes at 0 mA, 10 mA per code.
    void Board(const ModelRow &row, int16_t offset = 20, int16_t gain = 6554) {
        // Stored first, because StoreCalibration() below reads row_.type and row_.calibration.
        row_ = row;
        // The returned board index addresses the virtual board in every later sim_, i2c_ and
        // storage_ query.
        board_ = AddBoard(row.model, row.type);
        i2c_.add_strobe_led(board_, row.channel, keltsim::I2cSim::LedModel{});
        StoreCalibration(offset, gain);
    }
    void StoreCalibration(int16_t offset, int16_t gain) {
        KELT_HAL::EEPROMHelperDevice eeprom(row_.type, 0);
        // Little-endian, low byte first. Offset 20 becomes 0x14 0x00 and gain 6554 (0x199A)
        // becomes 0x9A 0x19.
        const uint8_t bytes[4] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(gain), static_cast<uint8_t>(gain >> 8)};
        // Four bytes starting at the row's calibration offset: offset first, then gain.
        eeprom.WriteNByte(row_.calibration, 4, bytes);
    }
    std::unique_ptr<KeltStrobe> Open() {
        // Init(false) opens the output. Calling Init again on an already open unit throws "already
        // open".
        auto unit = std::make_unique<KeltStrobe>(row_.subType, kOpenKey, row_.type, 0);
        unit->Init(false);
        return unit;
    }
    uint32_t Reg(uint32_t index) const { return row_.reg0 + index * row_.step; }
    // The strobe register writes of the board since mark.
    std::vector<Write> StrobeWrites(uint64_t mark) const {
        // Keeps only writes to this strobe's registers 0 through 7, so writes to other units on
        // the same board are ignored.
        std::vector<Write> writes;
        for (const keltsim::LogEntry &e : sim_.log_of(keltsim::Op::Write, board_, mark))
            if (e.address >= row_.reg0 && e.address <= Reg(7))
                writes.push_back({e.address, e.value});
        return writes;
    }

    ModelRow row_{};
    int board_ = 0;
};

class StrobeModelTest : public StrobeTest, public ::testing::WithParamInterface<ModelRow> {};

// Checks the register sequence of an open on every model in kModels. Reg(1) carries the pause,
// Reg(0) the on-time, Reg(2) the delay and Reg(3) the mode and source word.
TEST_P(StrobeModelTest, OpeningWritesTimingModeDelayAndZeroCurrent) {
    Board(GetParam());
    // Taken before Open so that only the opening's writes are compared.
    const uint64_t mark = sim_.log_mark();
    auto unit = Open();
    // Limits of the opening (27454 us minimum off-time, 1000 us max on-time), software edge.
    // The maximum on-time register exists on FPGAs above version 1000021.
    const bool extended = keltsim::BoardSpec::of(row_.model).fpga_version > 1000021;
    std::vector<Write> expected;
    // The Reg(1) pause value is taken as written, because its tick count depends on the model's
    // clock.
    const std::vector<Write> writes = StrobeWrites(mark);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].address, Reg(1));
    expected.push_back(writes[0]);
    // Reg(0) is written as zero twice. On extended FPGAs each write is followed by Reg(7) carrying
    // the value of writes[2], the first Reg(7) write. The size guard avoids reading past a short
    // log; any mismatch then shows in the comparison below.
    for (int round = 0; round < 2; ++round) {
        expected.push_back({Reg(0), 0});
        if (extended)
            expected.push_back({Reg(7), writes.size() > 2 ? writes[2].value : 0});
    }
    expected.push_back({Reg(3), 0});
    expected.push_back({Reg(2), 0});
    EXPECT_EQ(writes, expected);
    if (extended) {
        EXPECT_GT(writes[2].value, 0u);
    }
    // Code 20 equals the stored offset, which is the code for 0 mA.
    EXPECT_EQ(i2c_.led_dac_code(board_, row_.channel), 20u);

    // Time words: cycles minus one at the model's clock.
    unit->SetTriggerDelay(1);
    // Whatever the clock, a 1 us delay stored as cycles minus one stays above zero. On Kelt2 it is
    // 124.
    const uint32_t ticks = sim_.get_register(board_, Reg(2), 1);
    EXPECT_GT(ticks, 0u);
    unit->SetTriggerMode(Strobe::STROBE_MODE_HARDWARE_COPY);
    // Software copy later yields 0x101, so both copy modes share the 0x100 part of the word.
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 0x100u + 2);
    EXPECT_THROW(unit->SetOnTime(10), std::runtime_error); // copy modes have no on-time
    EXPECT_EQ(unit->GetTriggerMode(), Strobe::STROBE_MODE_HARDWARE_COPY);
    unit.reset(); // the destructor switches the output off
    // Closing leaves the DAC at the zero-current code rather than writing a new value.
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 0u);
    EXPECT_EQ(i2c_.led_dac_code(board_, row_.channel), 20u);
}

INSTANTIATE_TEST_SUITE_P(Models, StrobeModelTest, ::testing::ValuesIn(kModels),
                         [](const auto &info) { return std::string(info.param.name); });

// Kelt2 unit 0 at an 8000 ps clock, which is 125 ticks per microsecond.
TEST_F(StrobeTest, RegisterWordsOfTheTriggerOperations) {
    Board(kModels[1]);
    auto unit = Open();
    EXPECT_EQ(unit->GetOutputType(), Strobe::STROBE_OUTPUT_TYPE_DEFAULT);

    unit->SetTriggerDelay(1);
    // 1 us is 125 ticks, stored minus one as 124.
    EXPECT_EQ(sim_.get_register(board_, Reg(2), 1), 124u);
    EXPECT_NE(
        ErrorOf([&] {
            unit->SetTriggerDelay(kMaxTime8ns + 1);
        }).find("detailed description: NUV_StrobeSetTriggerDelay(), TriggerDelay to large (-1)"),
        std::string::npos);

    // The source follows the mode: refused in a software mode.
    EXPECT_EQ(ErrorOf([&] { unit->SetTriggerSource(Strobe::STROBE_SOURCE_MUX_OUT0, 0); }),
              "KeltStrobe[0]::NUV_StrobeSetTriggerSource() failed!\nwith result: -1\ndetailed "
              "description: NUV_StrobeSetTriggerSource(), invalid TriggerMode (-1)");
    EXPECT_EQ(unit->SetTriggerMode(Strobe::STROBE_MODE_HARDWARE_EDGE), 2);
    unit->SetTriggerSource(Strobe::STROBE_SOURCE_MUX_OUT11, 1);
    // Inverted MUX_OUT11 gives 0x20F. The non-inverted MUX_OUT10 below gives 12 with the 0x200
    // part cleared.
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 0x200u | 15);
    Strobe::STROBE_SOURCE source{};
    int invert = 0;
    unit->GetTriggerSource(source, invert);
    EXPECT_EQ(source, Strobe::STROBE_SOURCE_MUX_OUT11);
    EXPECT_EQ(invert, 1);
    unit->SetTriggerSource(Strobe::STROBE_SOURCE_MUX_OUT10, 0);
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 12u);
    // On Kelt2, value 12 is refused as an internal signal, while DIG_IN0 lies past the accepted
    // range.
    EXPECT_EQ(ErrorOf([&] { unit->SetTriggerSource(static_cast<Strobe::STROBE_SOURCE>(12), 0); }),
              "KeltStrobe::SetTriggerSource(): TriggerSource is invalid (internal signals)!");
    EXPECT_EQ(ErrorOf([&] { unit->SetTriggerSource(Strobe::STROBE_SOURCE_DIG_IN0, 0); }),
              "KeltStrobe::SetTriggerSource(): TriggerSource out of range!");

    // Software edge: one pulse per trigger; value 0 writes nothing.
    unit->SetTriggerMode(Strobe::STROBE_MODE_SOFTWARE_EDGE);
    unit->SetOnTime(100);
    // 100 us * 125 ticks - 1 = 12499.
    EXPECT_EQ(sim_.get_register(board_, Reg(0), 1), 12499u);
    uint64_t mark = sim_.log_mark();
    // A value of 0 logs no register write. A value of 1 logs exactly one write of 1 to Reg(4).
    unit->SwTrigger(0);
    EXPECT_TRUE(StrobeWrites(mark).empty());
    unit->SwTrigger(1);
    EXPECT_EQ(StrobeWrites(mark), (std::vector<Write>{{Reg(4), 1}}));
    unit->SetTriggerMode(Strobe::STROBE_MODE_SOFTWARE_COPY);
    unit->SwTrigger(5);
    // In software copy mode the SwTrigger value does not appear in Reg(3), which keeps the mode
    // word 0x101.
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 0x101u);

    EXPECT_THROW(unit->SetOutputType(Strobe::STROBE_OUTPUT_TYPE_INTERNAL), std::runtime_error);
    unit->SetOutputType(Strobe::STROBE_OUTPUT_TYPE_EXTERNAL);
    EXPECT_EQ(unit->GetOutputType(), Strobe::STROBE_OUTPUT_TYPE_EXTERNAL);
    EXPECT_EQ(ErrorOf([&] { unit->Init(true); }), "KeltStrobe::Init(): StrobeDevice already open!");
    unsigned short t = 0;
    EXPECT_EQ(ErrorOf([&] { unit->GetTemp(t); }),
              "KeltStrobe::GetTemp> Not supported, use Service::[Get]SystemTemperature()");
}

// On Kelt1, values 11 and 12 are internal signals and 17 is out of range. RS422_IN2 gives the same
// word 12 that MUX_OUT10 gives on Kelt2.
TEST_F(StrobeTest, BoardSourcesAndTheInternalSignals) {
    Board(kModels[0]);
    auto unit = Open();
    unit->SetTriggerMode(Strobe::STROBE_MODE_HARDWARE_EDGE);
    for (int v : {11, 12})
        EXPECT_EQ(
            ErrorOf([&] { unit->SetTriggerSource(static_cast<Strobe::STROBE_SOURCE>(v), 0); }),
            "KeltStrobe::SetTriggerSource(): TriggerSource is invalid (internal signals)!");
    EXPECT_EQ(ErrorOf([&] { unit->SetTriggerSource(static_cast<Strobe::STROBE_SOURCE>(17), 0); }),
              "KeltStrobe::SetTriggerSource(): TriggerSource out of range!");
    unit->SetTriggerSource(Strobe::STROBE_SOURCE_RS422_IN2, 0);
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 12u);
}

TEST_F(StrobeTest, UnitWithoutInitReportsTheNullHandle) {
    Board(kModels[1]);
    // Constructed but never Init'ed. The engine's text is wrapped with the unit's index and the
    // failing call's name.
    KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    EXPECT_EQ(ErrorOf([&] { unit.GetCurrent(); }),
              "KeltStrobe[0]::NUV_StrobeGetCurrent() failed!\nwith result: -1\ndetailed "
              "description: NUV_StrobeGetCurrent(), hStrobe == NULL (-1)");
    // Sub-type 6 is rejected by the constructor itself on Kelt2, before any open.
    EXPECT_EQ(ErrorOf([] { KeltStrobe bad(6, kOpenKey, NUV::HWT_KELT2, 0); }),
              "KeltStrobe:KeltStrobe(): invalid hardware type");
}

// Two controllers' strobes, each failing on its own thread: the engine's last-error text is shared
// by the process, but every failure must carry the message of its own call.
TEST_F(StrobeTest, EachFailureCarriesTheTextOfItsOwnCall) {
    // Each unit opens while its own board is the fixture's current one.
    Board(kModels[3]);
    // unitB is Kelt5 unit 2, opened while its board is current. The next Board() call switches
    // row_ and the current board to Kelt2 for unitA.
    std::unique_ptr<KeltStrobe> unitB = Open();
    Board(kModels[1]);
    std::unique_ptr<KeltStrobe> unitA = Open();
    // If both units shared a mutex their calls would be serialised, and the test could not expose
    // interleaved error texts.
    ASSERT_NE(unitA->GetDeviceMutex()->name, unitB->GetDeviceMutex()->name)
        << "the two units must not serialise each other";

    constexpr int kCalls = 5000;
    std::atomic<int> ready{0};
    // Each thread counts failures whose text lacks its own message and keeps the first such text
    // as the example.
    auto fail = [&ready](const std::function<void()> &call, const char *own, int *foreign,
                         std::string *example) {
        ++ready;
        // Spin barrier: neither thread starts failing until both have arrived, so the failures
        // overlap.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kCalls; ++i) {
            const std::string error = ErrorOf(call);
            // The post-increment is compared with 0, so only the first foreign text is saved while
            // every one is counted.
            if (error.find(own) == std::string::npos && (*foreign)++ == 0)
                *example = error;
        }
    };
    int foreignA = 0, foreignB = 0;
    std::string exampleA, exampleB;
    std::thread a(
        fail, [&] { unitA->SetTriggerDelay(kMaxTime8ns + 1); },
        "detailed description: NUV_StrobeSetTriggerDelay(), TriggerDelay to large (-1)", &foreignA,
        &exampleA);
    // 0x80000000 us is above every on-time limit, so each of unitB's calls fails.
    std::thread b(
        fail, [&] { unitB->SetOnTime(0x80000000u); },
        "detailed description: NUV_StrobeSetOnTime(), OnTime > MaxOnTime (-1)", &foreignB,
        &exampleB);
    a.join();
    b.join();
    EXPECT_EQ(foreignA, 0) << exampleA;
    EXPECT_EQ(foreignB, 0) << exampleB;
}

TEST_F(StrobeTest, UncalibratedOutputRefusesToOpen) {
    // The -1, -1 calibration is stored as four 0xFF bytes.
    Board(kModels[1], -1, -1);
    KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    EXPECT_NE(
        ErrorOf([&] { unit.Init(false); }).find("NUV_StrobeInit(), DacValue out of range (-1)"),
        std::string::npos);
}

TEST_F(StrobeTest, LimitsAtTheirBoundaries) {
    Board(kModels[1]);
    auto unit = Open();
    // A supply voltage of -1 is accepted with the same result, and GetVoltage then reports 30000.
    // The return value is the minimum off-time in microseconds.
    EXPECT_EQ(unit->SetLimits(0, 30, -1, 1000, 0, 2000), 27454);
    EXPECT_EQ(unit->SetLimits(0, -1, -1, 1000, 0, 2000), 27454);
    unsigned on = 0, off = 0, current = 0;
    unit->GetLimits(on, off, current);
    EXPECT_EQ(on, 1000u);
    EXPECT_EQ(off, 27454u);
    EXPECT_EQ(current, 2000u);
    // 27454 us * 125 - 1 = 3431749 ticks of pause.
    EXPECT_EQ(sim_.get_register(board_, Reg(1), 1), 27454u * 125 - 1);
    EXPECT_EQ(unit->GetVoltage(), 30000);

    for (int v : {0, 23})
        EXPECT_NE(ErrorOf([&] {
                      unit->SetLimits(0, v, -1, 1000, 0, 2000);
                  }).find("'SupplyVoltage' is out of range (min. 24V) (-1)"),
                  std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  unit->SetLimits(0, 31, -1, 1000, 0, 2000);
              }).find("'SupplyVoltage' is out of range (max. 30V) (-1)"),
              std::string::npos);
    // A failed limits operation leaves the output without limits.
    EXPECT_NE(ErrorOf([&] { unit->SetOnTime(10); }).find("State != 2 (no limits set)"),
              std::string::npos);
    // 6000 mA is the largest current accepted, shown by the 6001 refusal and the 6000 success
    // below.
    EXPECT_NE(ErrorOf([&] {
                  unit->SetLimits(0, 24, -1, 1000, 0, 6001);
              }).find("'MaxCurrent' is out of range"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  unit->SetLimits(0, 24, -1, kMaxTime8ns + 1, 0, 100);
              }).find("'MaxOnTime' is out of range"),
              std::string::npos);
    EXPECT_GT(unit->SetLimits(0, 24, -1, 1000, 0, 6000), 0);

    // Maximum current: an output that may stay on carries less than one pulsing briefly.
    const int steady = unit->SetLimits(1, 30, -1, 1000, 0, 6000);
    const int pulsed = unit->SetLimits(1, 30, -1, 100, 100000, 6000);
    EXPECT_GT(steady, 0);
    EXPECT_LT(steady, pulsed);
    EXPECT_LE(pulsed, 6000);

    // On-times of 2^31 us and more are above every limit.
    unit->SetLimits(0, 30, -1, 1000, 0, 2000);
    EXPECT_NE(ErrorOf([&] { unit->SetOnTime(0x80000000u); }).find("OnTime > MaxOnTime"),
              std::string::npos);
    // The refused on-time leaves the stored value at 0.
    EXPECT_EQ(unit->GetOnTime(), 0);
}

TEST_F(StrobeTest, FixedOperatingPointAcceptsOnlyItsCurrent) {
    Board(kModels[1]);
    auto unit = Open();
    // A fixed point writes 0 to the pause register and reports the on-time limit as kMaxTime8ns.
    EXPECT_EQ(unit->SetFixedCurrent(24, 20, 1000, 0, 500), 0);
    EXPECT_EQ(sim_.get_register(board_, Reg(1), 1), 0u);
    unsigned on = 0, off = 0, current = 0;
    unit->GetLimits(on, off, current);
    EXPECT_EQ(on, kMaxTime8ns);
    EXPECT_EQ(unit->GetCurrent(), 500);
    // 20 + 500 * 6554 / 65536 = 20 + 50.
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 20u + 50);
    // Both another current and zero are refused. The same 500 mA is accepted again.
    for (int other : {400, 0})
        EXPECT_NE(ErrorOf([&] {
                      unit->SetCurrent(other, 0);
                  }).find("different current is not allowed for fixed operating point mode"),
                  std::string::npos);
    unit->SetCurrent(500, 0);
    EXPECT_NE(ErrorOf([&] {
                  unit->SetFixedCurrent(0, 20, 1000, 0, 500);
              }).find("NUV_StrobeSetFixedCurrent(), 'SupplyVoltage' must be positive"),
              std::string::npos);
    // Closing switches the LED off even at a fixed operating point.
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 70u);
    unit.reset();
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 20u);
}

// Lowering the current limit below the present current must first lower the DAC. If that write
// fails, the limits are not applied.
TEST_F(StrobeTest, LoweringTheLimitLowersTheCurrentFirst) {
    Board(kModels[1]);
    auto unit = Open();
    unit->SetCurrent(2000, 0);
    // 20 + 2000 mA at 10 mA per code = 220.
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 220u);
    // The DAC refuses its next write: the pause stays as it was.
    const uint32_t pause = sim_.get_register(board_, Reg(1), 1);
    // Only the next write is refused, so the second SetLimits call below succeeds.
    i2c_.nack_address(board_, keltsim::I2cBus::simple(0), 0x60);
    EXPECT_NE(ErrorOf([&] {
                  unit->SetLimits(0, 30, -1, 1000, 0, 1000);
              }).find("NUV_StrobeSetLimits(), NUV_StrobeSetCurrent() failed"),
              std::string::npos);
    // The unchanged pause shows the limits were not written before the current failed.
    EXPECT_EQ(sim_.get_register(board_, Reg(1), 1), pause);
    EXPECT_GT(unit->SetLimits(0, 30, -1, 1000, 0, 1000), 0);
    // 20 + 1000 / 10 = 120.
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 120u);
    EXPECT_EQ(unit->GetCurrent(), 1000);
}

// Mode 1 measures the LED and corrects the code. Without correction, code 170 would drive 150 *
// 10.8 = 1620 mA.
TEST_F(StrobeTest, RegulationConvergesOnTheLed) {
    Board(kModels[1]);
    keltsim::I2cSim::LedModel led;
    led.gain_ma_per_code = 10.8; // the calibration is 8 % off
    led.noise_ma = 5;
    i2c_.set_strobe_led(board_, 0, led);
    auto unit = Open();
    unit->SetOnTime(50);
    unit->SetTriggerDelay(7);
    unit->SetCurrent(1500, 1);
    // GetCurrent reports the requested current, not the measured one.
    EXPECT_EQ(unit->GetCurrent(), 1500);
    const int code = static_cast<int>(i2c_.led_dac_code(board_, 0));
    EXPECT_NEAR((code - 20) * 10.8, 1500, 48 + 8);
    // At least two measurements show that the regulation loop ran.
    EXPECT_GE(i2c_.led_measurements(board_, 0), 2u);
    // The measurement's settings are restored.
    EXPECT_EQ(unit->GetOnTime(), 50);
    EXPECT_EQ(unit->GetTriggerDelay(), 7);
    // The measurement itself changes the timing and mode, and these checks confirm they were put
    // back.
    EXPECT_EQ(unit->GetTriggerMode(), Strobe::STROBE_MODE_SOFTWARE_EDGE);
    EXPECT_EQ(sim_.get_register(board_, Reg(3), 1), 0u);

    // Mode 3 only measures when the current is unchanged: the DAC keeps its corrected code.
    unit->SetCurrent(1500, 3);
    EXPECT_EQ(static_cast<int>(i2c_.led_dac_code(board_, 0)), code);
}

TEST_F(StrobeTest, RegulationGivesUpWithItsText) {
    Board(kModels[1]);
    keltsim::I2cSim::LedModel led;
    led.limit_ma = 1900; // the LED saturates below the wanted current
    i2c_.set_strobe_led(board_, 0, led);
    auto unit = Open();
    // The 1900 mA ceiling keeps the loop from reaching 2000 mA, so the error arrives after the
    // loop with the last measured value.
    const std::string loop = ErrorOf([&] { unit->SetCurrent(2000, 1); });
    EXPECT_NE(loop.find("with result: -1\ndetailed description: NUV_StrobeSetCurrent(), Current "
                        "delta (after loop) too big \n (Ishould: 2000, Iis: 1"),
              std::string::npos)
        << loop;
    // The result number in parentheses differs between the two failures, which tells the loop
    // failure apart from the first-step failure below.
    EXPECT_NE(loop.find(") (5)"), std::string::npos) << loop;

    led.limit_ma = 500;
    i2c_.set_strobe_led(board_, 0, led);
    // With a 500 mA ceiling, the first measurement is already far from 1000 mA.
    const std::string jump = ErrorOf([&] { unit->SetCurrent(1000, 1); });
    EXPECT_NE(jump.find("NUV_StrobeSetCurrent(), Current delta too big \n (Iis: "),
              std::string::npos)
        << jump;
    EXPECT_NE(jump.find("Ishould: 1000, Idiff: "), std::string::npos) << jump;
    EXPECT_NE(jump.find(") (0)"), std::string::npos) << jump;
}

TEST_F(StrobeTest, CalibrationFitsTheLedAndIsReadInAnotherProcess) {
    // Calibration starts from erased flash. The LED gives 20 mA per code above code 30.
    Board(kModels[1], -1, -1);
    keltsim::I2cSim::LedModel led;
    led.gain_ma_per_code = 20.0;
    led.offset_code = 30;
    led.noise_ma = 4;
    i2c_.set_strobe_led(board_, 0, led);
    std::vector<char> report(KELT_HAL::kStrobeReportSize, 'x');
    {
        // Calibrate runs on a unit that was never opened, since an open unit is refused. The unit
        // is destroyed at the closing brace, before the flash is read and the child opens the
        // output.
        KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
        unit.Calibrate(report.data());
    }
    const std::string text(report.data());
    // The report starts with a header line "# a=" and has rows "code; mA" beginning at code 15.
    EXPECT_EQ(text.rfind("# a=", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\r\n# a2="), std::string::npos);
    EXPECT_NE(text.find("\r\n15; "), std::string::npos);

    const std::vector<uint8_t> stored = storage_.flash(board_, 4, 4);
    // Bytes are reassembled little-endian and sign-extended through int16_t. The expected gain is
    // 65536 / 20 = 3276 within 1 %.
    const int offset = static_cast<int16_t>(stored[0] | stored[1] << 8);
    const int gain = static_cast<int16_t>(stored[2] | stored[3] << 8);
    EXPECT_NEAR(offset, 30, 1);
    EXPECT_NEAR(gain, 65536 / 20, 65536 / 20 / 100);

    // Another process opens the output with the stored calibration and sets 3000 mA.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens the output from the stored calibration alone. 3000 mA at 20 mA per code
    // above 30 gives code 180, and 179 to 181 are accepted.
    if (child == 0) {
        int status = 1;
        try {
            KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
            unit.Init(false);
            unit.SetLimits(0, 30, -1, 1000, 0, 4000);
            unit.SetCurrent(3000, 1);
            const int code = static_cast<int>(i2c_.led_dac_code(board_, 0));
            // Exit status 2 means a wrong reported current, 4 a wrong DAC code and 3 an exception.
            // Status 0 is returned only when both checks pass.
            status = unit.GetCurrent() != 3000 ? 2 : (code < 179 || code > 181) ? 4 : 0;
        } catch (...) {
            status = 3;
        }
        // _exit ends the child without running atexit handlers or flushing stdio.
        _exit(status);
    }
    int status = 0;
    std::string doing;
    // The child is killed if it runs past 10 s, so a hang fails the test instead of blocking it.
    ASSERT_EQ(keltsim::wait_child(child, std::chrono::seconds(10), &status, &doing),
              keltsim::ChildEnd::Ended)
        << "the child did not end within 10 s and was killed; " << doing;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StrobeTest, CalibrationRefusesANonLinearBoard) {
    Board(kModels[1], -1, -1);
    keltsim::I2cSim::LedModel led;
    led.gain_ma_per_code = 5.0;
    // The quadratic term bends the curve, so the fit is refused and nothing is stored.
    led.curve_ma_per_code2 = 0.05;
    i2c_.set_strobe_led(board_, 0, led);
    std::vector<char> report(KELT_HAL::kStrobeReportSize);
    KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    EXPECT_NE(ErrorOf([&] {
                  unit.Calibrate(report.data());
              }).find("detailed description: Current linearity check failed. (-1)"),
              std::string::npos);
    EXPECT_EQ(storage_.flash(board_, 4, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    // The report is still filled even though the calibration fails.
    EXPECT_EQ(std::string(report.data()).rfind("# a=", 0), 0u);
}

// The LED saturates at 4000 mA. The error names the maximum current reached, and the report's rows
// run from code 15 up to code 801.
TEST_F(StrobeTest, CalibrationOfAWeakLedReportsItsMaximum) {
    Board(kModels[1], -1, -1);
    keltsim::I2cSim::LedModel led;
    led.gain_ma_per_code = 20.0;
    led.limit_ma = 4000;
    i2c_.set_strobe_led(board_, 0, led);
    std::vector<char> report(KELT_HAL::kStrobeReportSize);
    KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    const std::string error = ErrorOf([&] { unit.Calibrate(report.data()); });
    EXPECT_NE(error.find("Maximum current of 39"), std::string::npos) << error;
    const std::string text(report.data());
    EXPECT_EQ(text.rfind("15; 0\r\n", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find("\r\n801; 39"), std::string::npos);
}

TEST_F(StrobeTest, MeasuringNeedsAMaximumOnTimeOf200Us) {
    Board(kModels[1]);
    auto unit = Open();
    // 199 us: refused after the DAC write, which stays; 200 us: measured and regulated.
    unit->SetLimits(0, 30, -1, 199, 50000, 2000);
    const uint32_t measured = i2c_.led_measurements(board_, 0);
    EXPECT_EQ(ErrorOf([&] { unit->SetCurrent(1000, 1); }),
              "KeltStrobe[0]::NUV_StrobeSetCurrent() failed!\nwith result: -1\ndetailed "
              "description: NUV_StrobeSetCurrent(): Max. ON-time must be at least 200 us for "
              "current measurement (-1)");
    // The refusal comes after the open-loop DAC write: 20 + 1000 / 10 = 120. No measurement is
    // taken and the current reads 0.
    EXPECT_EQ(i2c_.led_dac_code(board_, 0), 120u);
    EXPECT_EQ(i2c_.led_measurements(board_, 0), measured);
    EXPECT_EQ(unit->GetCurrent(), 0);

    unit->SetLimits(0, 30, -1, 200, 50000, 2000);
    unit->SetCurrent(1000, 1);
    EXPECT_GT(i2c_.led_measurements(board_, 0), measured);
    EXPECT_EQ(unit->GetCurrent(), 1000);
}

TEST_F(StrobeTest, CalibrationNeedsAClosedOutput) {
    Board(kModels[1]);
    auto unit = Open();
    std::vector<char> report(KELT_HAL::kStrobeReportSize, 'x');
    // An opened unit is refused. The report, pre-filled with 'x', is zeroed entirely before the
    // refusal.
    EXPECT_EQ(ErrorOf([&] { unit->Calibrate(report.data()); }),
              "KeltStrobe::CCalibrate(): StrobeDevice already open!");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\0'),
              static_cast<std::ptrdiff_t>(report.size()));
    EXPECT_EQ(i2c_.led_measurements(board_, 0), 0u);
}

// A steep, linear LED: 40 mA per code above code 30, so a calibration sweeps about 170 codes.
keltsim::I2cSim::LedModel SteepLed() {
    keltsim::I2cSim::LedModel led;
    led.gain_ma_per_code = 40.0;
    led.offset_code = 30;
    return led;
}

// Each case may change the LED, inject faults, or both. A null function keeps the default;
// description is the expected end of the error text.
struct CalibrationFailure {
    const char *name;
    std::function<void(keltsim::I2cSim::LedModel &)> led;
    std::function<void(keltsim::I2cSim &, keltsim::StorageSim &, int board)> faults;
    const char *description;
};

const CalibrationFailure kCalibrationFailures[] = {
    {"NoLed", [](auto &led) { led.gain_ma_per_code = 0.0; }, nullptr,
     "Maximum current of 0mA is too low (min. 6A). (-1)"},
    {"DacRangeTooSmall", [](auto &led) { led.gain_ma_per_code = 100.0; }, nullptr,
     "Error: DAC range too small (-1)"},
    // 600 mA at code 15 reads as 74 ADC counts, 59 mV across the shunt: 590 mA.
    {"CurrentAtTheFirstCode", [](auto &led) { led.offset_code = 0; }, nullptr,
     "Error: Initial Current != ~0 (590 mA) (-1)"},
    {"TwoOutliers", nullptr,
     [](keltsim::I2cSim &i2c, keltsim::StorageSim &, int board) {
         // Code 100 reads 500 mA high and code 140 reads 500 mA low. Two outliers fail the
         // linearity check, where one alone is tolerated.
         i2c.spike_strobe_led(board, 0, 100, 500);
         i2c.spike_strobe_led(board, 0, 140, -500);
     },
     "Current linearity check failed. (-1)"},
    {"StoreFails", nullptr,
     [](keltsim::I2cSim &, keltsim::StorageSim &storage, int board) {
         // Programming fails without an error from storage, so only the calibration's own check
         // reports the failure.
         storage.fail_programs_silently(board, keltsim::StorageSim::kForever);
     },
     "Storing calibration data to flash failed. (-1)"},
};

class StrobeCalibrationFailureTest : public StrobeTest,
                                     public ::testing::WithParamInterface<CalibrationFailure> {};

// Every case must end with its exact text and leave the calibration bytes erased.
TEST_P(StrobeCalibrationFailureTest, EndsWithItsTextAndStoresNothing) {
    const CalibrationFailure &c = GetParam();
    Board(kModels[1], -1, -1);
    keltsim::I2cSim::LedModel led = SteepLed();
    if (c.led)
        c.led(led);
    i2c_.set_strobe_led(board_, 0, led);
    if (c.faults)
        c.faults(i2c_, storage_, board_);
    std::vector<char> report(KELT_HAL::kStrobeReportSize);
    KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
    EXPECT_EQ(ErrorOf([&] { unit.Calibrate(report.data()); }),
              std::string("KeltStrobe[0]::NUV_StrobeCalibrate() failed!\nwith result: -1\n"
                          "detailed description: ") +
                  c.description);
    EXPECT_EQ(storage_.flash(board_, 4, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StrobeCalibrationFailureTest,
                         ::testing::ValuesIn(kCalibrationFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StrobeTest, CalibrationToleratesOneOutlier) {
    Board(kModels[1], -1, -1);
    i2c_.set_strobe_led(board_, 0, SteepLed());
    i2c_.spike_strobe_led(board_, 0, 100, 500);
    std::vector<char> report(KELT_HAL::kStrobeReportSize);
    {
        KeltStrobe unit(0, kOpenKey, NUV::HWT_KELT2, 0);
        unit.Calibrate(report.data());
    }
    // The outlier was measured: code 100 reads about 500 mA above its neighbour.
    const std::string text(report.data());
    // The number after "\r\n99; " starts 6 characters past the match, and after "\r\n100; " 7
    // characters. The expected difference is 40 mA per code + the 500 mA spike = 540.
    const size_t at99 = text.find("\r\n99; "), at100 = text.find("\r\n100; ");
    ASSERT_NE(at99, std::string::npos);
    ASSERT_NE(at100, std::string::npos);
    EXPECT_NEAR(std::atoi(text.c_str() + at100 + 7) - std::atoi(text.c_str() + at99 + 6), 540, 20);
    const std::vector<uint8_t> stored = storage_.flash(board_, 4, 4);
    EXPECT_NEAR(static_cast<int16_t>(stored[0] | stored[1] << 8), 30, 1);
    // The single outlier does not move the fit: offset 30, gain 65536 / 40 = 1638 within 1 %.
    EXPECT_NEAR(static_cast<int16_t>(stored[2] | stored[3] << 8), 65536 / 40, 65536 / 40 / 100);
}

} // namespace
