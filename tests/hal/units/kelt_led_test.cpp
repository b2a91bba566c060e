// KeltLed against the virtual controller: LED bytes with write enables, modes per model, blink
// generators.
#include "kelt_led.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "units/keltsim_periphery.h"

namespace {

using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltLed;
using NUV::Led;

// kLow holds LEDs 0 and 1 in its two upper bytes, and kHigh holds LEDs 2 to 5 in bytes 0 to 3. In
// each byte, 0x80 is the write enable and the low bits are the mode, as the expected writes show.
constexpr uint32_t kLow = 0x1A000000;
constexpr uint32_t kHigh = 0x1B000000;
// One register for each blink generator, index 0 and 1.
constexpr uint32_t kGen0 = 0x1C000000;
constexpr uint32_t kGen1 = 0x1D000000;

class LedTest : public io_test::IoUnitTest {
protected:
    // Adds a board of the given model and keeps its index in board_ for WritesSince and the
    // periphery checks.
    int Board(keltsim::Model model) { return board_ = AddBoard(keltsim::BoardSpec::of(model)); }

    keltsim::PeripherySim periphery_{sim_};
    int board_ = 0;
};

TEST_F(LedTest, EachWriteCarriesOnlyItsOwnLedsEnable) {
    Board(keltsim::Model::Kelt2);
    KeltLed unit(0, 0, NUV::HWT_KELT2, 0);
    EXPECT_EQ(unit.GetNumberOfLeds(), 6u);
    struct Row {
        const char *name;
        std::function<void()> call;
        std::vector<Write> writes;
    };
    // Set(mask, value) writes once per LED in the mask, and each write enables only that LED's
    // byte: LED 0 on is 0x81 in byte 2 of kLow. Bit 6 names a seventh LED that this 6-LED board
    // lacks, so it writes nothing and does not throw. SetMode(2, LED_GEN1) gives 0x83 and
    // SetMode(1, LED_ZOL) gives 0x89: the mode under the enable.
    const Row rows[] = {
        {"Set(1, 1): LED 0 on", [&] { unit.Set(0x1, 0x1); }, {{kLow, 1, 0x00810000}}},
        {"Set(0x40, 0x40): no such LED", [&] { unit.Set(0x40, 0x40); }, {}},
        {"Set(0x3F, 0x3F): six writes",
         [&] { unit.Set(0x3F, 0x3F); },
         {{kLow, 1, 0x00810000},
          {kLow, 1, 0x81000000},
          {kHigh, 1, 0x00000081},
          {kHigh, 1, 0x00008100},
          {kHigh, 1, 0x00810000},
          {kHigh, 1, 0x81000000}}},
        {"SetLED(5, true)", [&] { unit.SetLED(5, true); }, {{kHigh, 1, 0x81000000}}},
        {"SetMode(2, LED_GEN1)", [&] { unit.SetMode(2, Led::LED_GEN1); }, {{kHigh, 1, 0x00000083}}},
        {"SetMode(1, LED_ZOL)", [&] { unit.SetMode(1, Led::LED_ZOL); }, {{kLow, 1, 0x89000000}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t mark = sim_.log_mark();
        row.call();
        EXPECT_EQ(WritesSince(mark, board_), row.writes);
    }
    // The FPGA keeps every LED's own byte.
    const unsigned modes[] = {1, 9, 3, 1, 1, 1};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(periphery_.led_mode(board_, i), modes[i]) << "LED " << i;
}

TEST_F(LedTest, ModesAndRangesPerModel) {
    struct Row {
        const char *name;
        keltsim::Model model;
        NUV::eHardwareType type;
        unsigned index;
        unsigned mode;
        const char *text; // null: written
    };
    // A null text means success: exactly one write, and the mode read back from the LED's byte.
    const Row rows[] = {
        {"KELT shows PCI activity", keltsim::Model::Kelt, NUV::HWT_KELT, 0, Led::LED_PCI, nullptr},
        {"KELT2 has no PCI activity", keltsim::Model::Kelt2, NUV::HWT_KELT2, 0, Led::LED_PCI,
         "KeltLed::SetMode(): LED_MODE is invalid"},
        {"KELT5 shows SATA or CF", keltsim::Model::Kelt5, NUV::HWT_KELT5, 3, Led::LED_SATA_CF,
         nullptr},
        {"mode 12", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 12,
         "KeltLed::SetMode(): LED_MODE is out of range"},
        // A negative mode would set the write enable of every byte of the register.
        {"negative mode", keltsim::Model::Kelt, NUV::HWT_KELT, 0, 0xFFFFFFFF,
         "KeltLed::SetMode(): LED_MODE is out of range"},
        {"LED 6", keltsim::Model::Kelt, NUV::HWT_KELT, 6, Led::LED_ON,
         "KeltLed::SetMode(): Led index is out of range"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty simulator with a board of its own model.
        sim_.reset();
        Board(row.model);
        KeltLed unit(0, 0, row.type, 0);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { unit.SetMode(row.index, static_cast<Led::LED_MODE>(row.mode)); }),
                  row.text ? row.text : "<no exception>");
        EXPECT_EQ(WritesSince(mark, board_).size(), row.text ? 0u : 1u);
        if (!row.text) {
            EXPECT_EQ(periphery_.led_mode(board_, row.index), row.mode);
        }
    }
    // The board left by the last row is a KELT; SetLED reports its range error under Set's name.
    EXPECT_EQ(ErrorOf([&] { KeltLed(0, 0, NUV::HWT_KELT, 0).SetLED(6, true); }),
              "KeltLed::Set(): Index out of range!");
    sim_.reset();
    Board(keltsim::Model::Drc0);
    // DRC0 has no LED unit, so construction itself throws.
    EXPECT_EQ(ErrorOf([] { KeltLed unit(0, 0, NUV::HWT_DRC0, 0); }),
              "KeltLed::InitInstance> Invalid device SubType!");
}

TEST_F(LedTest, GeneratorTimesInHundredMillisecondSteps) {
    Board(keltsim::Model::Kelt5);
    KeltLed unit(0, 0, NUV::HWT_KELT5, 0);
    const uint64_t mark = sim_.log_mark();
    // 6449 ms is the longest on time accepted. The expected word holds the count 16 as 0x0F in its
    // lowest byte and 0x3F in the next byte.
    unit.ConfigureGenerator(1, 16, 6449, 100, 0);
    EXPECT_EQ(WritesSince(mark, board_), (std::vector<Write>{{kGen1, 1, 0x00003F0F}}));
    struct Row {
        const char *name;
        std::function<void()> call;
        const char *text;
    };
    const Row rows[] = {
        {"6450 ms", [&] { unit.ConfigureGenerator(0, 1, 6450, 100, 100); },
         "KeltLed::ConfigureGenerator(): time span is too long (~>6,3sec)!"},
        // (ms + 50) would wrap to a short time in 32 bits.
        {"4294967290 ms", [&] { unit.ConfigureGenerator(0, 1, 100, 4294967290u, 100); },
         "KeltLed::ConfigureGenerator(): time span is too long (~>6,3sec)!"},
        {"count 0", [&] { unit.ConfigureGenerator(0, 0, 100, 100, 100); },
         "KeltLed::ConfigureGenerator(): BlinkCount is not 1 to 16!"},
        {"count 17", [&] { unit.ConfigureGenerator(0, 17, 100, 100, 100); },
         "KeltLed::ConfigureGenerator(): BlinkCount is not 1 to 16!"},
        {"generator 2", [&] { unit.ConfigureGenerator(2, 1, 100, 100, 100); },
         "KeltLed::ConfigureGenerator(): GeneratorIndex > 1!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t before = sim_.log_mark();
        EXPECT_EQ(ErrorOf(row.call), row.text);
        // Every refused configuration throws before any register is written.
        EXPECT_TRUE(WritesSince(before, board_).empty());
    }

    // Two 300 ms pulses 200 ms apart, then a 1 s pause, drive LED 4.
    unit.ConfigureGenerator(0, 2, 300, 200, 1000);
    unit.SetMode(4, Led::LED_GEN0);
    const keltsim::LedGenerator g = periphery_.led_generator(board_, 0);
    EXPECT_EQ(g.pulses, 2u);
    EXPECT_EQ(g.on_ms, 300u);
    EXPECT_EQ(g.off_ms, 200u);
    EXPECT_EQ(g.pause_ms, 1000u);
    EXPECT_TRUE(periphery_.led_lit(board_, 4, 100));
    EXPECT_FALSE(periphery_.led_lit(board_, 4, 400));
    EXPECT_TRUE(periphery_.led_lit(board_, 4, 600));
    EXPECT_FALSE(periphery_.led_lit(board_, 4, 1200));
    EXPECT_TRUE(periphery_.led_lit(board_, 4, 2000 + 100));
}

TEST_F(LedTest, ResetTurnsEverythingToItsDefault) {
    Board(keltsim::Model::Kelt2);
    NUV::Led led;
    ASSERT_TRUE(led.Open(0));
    ASSERT_TRUE(led.SetMode(0, Led::LED_GEN0));
    const uint64_t mark = sim_.log_mark();
    ASSERT_TRUE(led.Reset());
    const std::vector<Write> writes = WritesSince(mark, board_);
    // Only the last three of the fifteen writes are pinned: LED 5's byte with mode 7 under its
    // enable, then both generator registers.
    ASSERT_EQ(writes.size(), 6u + 6u + 1u + 2u);
    EXPECT_EQ(writes[12], (Write{kHigh, 1, 0x87000000}));
    EXPECT_EQ(writes[13], (Write{kGen0, 1, 0x01010100}));
    EXPECT_EQ(writes[14], (Write{kGen1, 1, 0x01010100}));
    // After reset, LEDs 0 to 4 hold mode 0, including LED 0, which was set to LED_GEN0 before.
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(periphery_.led_mode(board_, i), 0u) << "LED " << i;
    EXPECT_EQ(periphery_.led_mode(board_, 5), unsigned{Led::LED_SATA_CF});
    unsigned count = 0;
    // The facade returns success as a bool and the count through the reference.
    EXPECT_TRUE(led.GetNumberOfLeds(count));
    EXPECT_EQ(count, 6u);
}

} // namespace
