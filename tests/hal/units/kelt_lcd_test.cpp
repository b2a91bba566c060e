// KeltLCD against the virtual controller: commands and characters as write-and-wait, the screen
// after wrapping, cutting and special characters.
#include "kelt_lcd.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_unit_fixture.h"
#include "units/keltsim_periphery.h"

namespace {

using io_test::ErrorOf;
using io_test::Write;
using KELT_HAL::KeltLCD;
using NUV::LCD;

// Display registers as the simulator logs them: kControl is written with its value, while each
// command and character goes to kCommand or kData as a read whose select word carries the byte.
constexpr uint32_t kControl = 0x20000000;
constexpr uint32_t kCommand = 0x21000000;
constexpr uint32_t kData = 0x22000000;
// ORed into the DRC0's FPGA feature mask in SetUp so that the simulated board offers the display.
constexpr uint32_t kDisplayFeature = 1u << 4;

// A DRC0 whose FPGA announces the display.
class LcdTest : public io_test::IoUnitTest {
protected:
    void SetUp() override {
        IoUnitTest::SetUp();
        keltsim::BoardSpec spec = keltsim::BoardSpec::of(keltsim::Model::Drc0);
        spec.fpga_features |= kDisplayFeature;
        board_ = AddBoard(spec);
    }

    // The display requests (register, select) since mark, in order.
    std::vector<std::pair<uint32_t, uint32_t>> RequestsSince(uint64_t mark) const {
        // Control writes are kept with their value and command or data reads with their select
        // word, so one list shows the whole order; every other log entry is dropped.
        std::vector<std::pair<uint32_t, uint32_t>> requests;
        for (const keltsim::LogEntry &e : sim_.log(mark)) {
            if (e.op == keltsim::Op::Write && e.address == kControl)
                requests.emplace_back(e.address, e.value);
            else if (e.op == keltsim::Op::Read && (e.address == kCommand || e.address == kData))
                requests.emplace_back(e.address, e.select);
        }
        return requests;
    }
    // The length comes from strlen, so the text must end with a NUL, and no NUL byte can be sent
    // through this helper.
    void Write(KeltLCD &unit, unsigned column, unsigned line, const char *text, bool wrap) {
        unit.WriteText(column, line, static_cast<unsigned>(std::strlen(text)),
                       reinterpret_cast<const unsigned char *>(text), wrap);
    }
    // Both lines are joined by '|'; each line is 16 characters, as the expected strings show.
    std::string Screen() const {
        return periphery_.display_line(board_, 0) + "|" + periphery_.display_line(board_, 1);
    }

    keltsim::PeripherySim periphery_{sim_};
    int board_ = 0;
};

using Requests = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(LcdTest, WrappedTextContinuesOnTheNextLine) {
    KeltLCD unit(0, 0, NUV::HWT_DRC0, 0);
    unit.ClearDisplay();
    const uint64_t mark = sim_.log_mark();
    Write(unit, 14, 0, "ABCDE", true);
    const Requests expected{{kControl, 0x100}, {kCommand, 0x8E}, {kData, 'A'},
                            {kData, 'B'},      {kCommand, 0xA8}, {kData, 'C'},
                            {kData, 'D'},      {kData, 'E'},     {kControl, 0x200}};
    EXPECT_EQ(RequestsSince(mark), expected);
    EXPECT_EQ(Screen(), "              AB|CDE             ");
    for (const keltsim::LogEntry &e : sim_.log_of(keltsim::Op::Read, board_, mark))
        EXPECT_EQ(e.timeout_ms, 0xFFFFFFFFu) << "write-and-wait has no time limit";
}

TEST_F(LcdTest, TextIsCutAtTheLineOrAtTheLastLine) {
    KeltLCD unit(0, 0, NUV::HWT_DRC0, 0);
    unit.ClearDisplay();
    uint64_t mark = sim_.log_mark();
    // Without wrap the same text stops after column 15: only A and B are sent, and C, D and E are
    // dropped without error.
    Write(unit, 14, 0, "ABCDE", false);
    EXPECT_EQ(
        RequestsSince(mark),
        (Requests{
            {kControl, 0x100}, {kCommand, 0x8E}, {kData, 'A'}, {kData, 'B'}, {kControl, 0x200}}));
    EXPECT_EQ(Screen(), "              AB|                ");

    mark = sim_.log_mark();
    const std::string forty(40, 'x');
    Write(unit, 0, 1, forty.c_str(), true);
    EXPECT_EQ(RequestsSince(mark).size(), 1u + 1u + 16u + 1u);
    EXPECT_EQ(Screen(), "              AB|xxxxxxxxxxxxxxxx");
}

TEST_F(LcdTest, SpecialCharactersUseTheDisplaysCodes) {
    KeltLCD unit(0, 0, NUV::HWT_DRC0, 0);
    unit.ClearDisplay();
    // Sixteen characters: twelve ASCII signs that the display keeps under its own codes, then DEL,
    // a byte above 0x7F and a control byte, which come out as '?', and a plain '!'.
    const char text[] = "$@[\\]^_`{|}~\x7f\xe9\x01!";
    Write(unit, 0, 0, text, true);
    const std::string codes = periphery_.display_codes(board_, 0);
    const std::string expected("\xA2\xA0\xFA\xFB\xFC\x1D\xC4\x27\xFD\xFE\xFF\xCE???"
                               "!",
                               16);
    EXPECT_EQ(codes, expected);
    // Read back as text, the backtick shows as an apostrophe.
    EXPECT_EQ(periphery_.display_line(board_, 0), "$@[\\]^_'{|}~???"
                                                  "!");
}

TEST_F(LcdTest, PositionChecksAndEmptyText) {
    KeltLCD unit(0, 0, NUV::HWT_DRC0, 0);
    for (auto pos : {std::pair<unsigned, unsigned>{16, 0}, {0, 2}}) {
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf([&] { Write(unit, pos.first, pos.second, "A", true); }),
                  "KeltLCD::WriteText(): Startxxx out of range!");
        EXPECT_TRUE(RequestsSince(mark).empty());
    }
    const uint64_t mark = sim_.log_mark();
    // A length of 0 returns before any check: a null text and position 99, 99 are accepted, and no
    // register is even read.
    unit.WriteText(99, 99, 0, nullptr, true);
    EXPECT_TRUE(sim_.log(mark).empty()) << "length 0 touches nothing";
}

TEST_F(LcdTest, AutoTextsAndReset) {
    KeltLCD unit(0, 0, NUV::HWT_DRC0, 0);
    uint64_t mark = sim_.log_mark();
    unit.ConfigureAutoText(LCD::LCD_AUTO_TYPE_POSTCODE, false);
    // Turning one automatic text off is a single control write without the 0x100 and 0x200
    // bracket.
    EXPECT_EQ(RequestsSince(mark), (Requests{{kControl, 0x20}}));
    for (unsigned type : {3u, 0xFFFFFFFFu}) {
        mark = sim_.log_mark();
        EXPECT_EQ(
            ErrorOf([&] { unit.ConfigureAutoText(static_cast<LCD::LCD_AUTO_TYPE>(type), true); }),
            "KeltLCD::ConfigureAutoText(): Invalid TextType!");
        EXPECT_TRUE(RequestsSince(mark).empty());
    }
    Write(unit, 0, 0, "hello", true);
    mark = sim_.log_mark();
    // Inside the 0x100/0x200 bracket, Reset sends only the home command 0x80 and control 0x02,
    // then three further control writes. Afterwards both lines are blank, the auto texts read 0x7
    // and software access is off.
    unit.Reset();
    EXPECT_EQ(RequestsSince(mark), (Requests{{kControl, 0x100},
                                             {kCommand, 0x80},
                                             {kControl, 0x02},
                                             {kControl, 0x200},
                                             {kControl, 0x04},
                                             {kControl, 0x10},
                                             {kControl, 0x40}}));
    EXPECT_EQ(Screen(), std::string(16, ' ') + "|" + std::string(16, ' '));
    EXPECT_EQ(periphery_.display_auto_texts(board_), 0x7u);
    EXPECT_FALSE(periphery_.display_software_access(board_));
    EXPECT_EQ(unit.GetNumberOfLines(), 2u);
    EXPECT_EQ(unit.GetNumberOfCharactersPerLine(), 16u);
}

TEST_F(LcdTest, UnknownDisplayTypeAndModelsWithoutADisplay) {
    // With this register setting the constructor throws its InitASCIILUT error, so no unit is
    // built.
    sim_.set_register(board_, kControl, 0x400, 2);
    EXPECT_EQ(ErrorOf([] { KeltLCD unit(0, 0, NUV::HWT_DRC0, 0); }),
              "KeltLCD::InitASCIILUT(): Invalid DisplayTyp!");
    sim_.reset();
    // A KELT2 board has no display, and the constructor refuses its subtype.
    AddBoard(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    EXPECT_EQ(ErrorOf([] { KeltLCD unit(0, 0, NUV::HWT_KELT2, 0); }),
              "KeltLCD::KeltLCD() Invalid device SubType/Index!");
}

TEST_F(LcdTest, FacadeWritesTheScreen) {
    NUV::LCD lcd;
    ASSERT_TRUE(lcd.Open(0));
    ASSERT_TRUE(lcd.ClearDisplay());
    const char text[] = "Kelt ready";
    EXPECT_TRUE(
        lcd.WriteText(3, 1, sizeof text - 1, reinterpret_cast<const unsigned char *>(text), false));
    EXPECT_EQ(Screen(), std::string(16, ' ') + "|   Kelt ready   ");
    // The facade reports the null text as false instead of throwing.
    EXPECT_FALSE(lcd.WriteText(0, 0, 1, nullptr, true));
}

} // namespace
