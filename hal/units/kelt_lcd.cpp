// KeltLCD: software access framed by control writes, commands and characters as write-and-wait.
#include "kelt_lcd.h"

#include <algorithm>
#include <stdexcept>

#include "auto_device_lock.h"
#include "hal_device_constructors.h"
#include "model_row.h"

namespace KELT_HAL {

namespace {

struct DisplayLayout {
    NUV::eHardwareType type;
    uint32_t lines;
    uint32_t charactersPerLine;
    uint32_t lineAddressStride; // display address of line l, column c: l * stride + c
};
constexpr DisplayLayout kLayouts[] = {
    {NUV::HWT_DRC0, 2, 16, 40},
};

constexpr uint32_t kControlRegister = 0x20000000;
constexpr uint32_t kCommandRegister = 0x21000000;
constexpr uint32_t kDataRegister = 0x22000000;

// Control register values.
constexpr uint32_t kAccessBegins = 0x100;
// Access begins and ends frame every software sequence; ClearDisplay writes kClear between them.
constexpr uint32_t kAccessEnds = 0x200;
constexpr uint32_t kClear = 0x02;
constexpr uint32_t kDisplayTypeSelect = 0x400;
// Each auto text has a two-bit field from bit 2 on, 1 enabling and 2 disabling it: enabling type
// code 2 writes 1 << 6 = 0x40, disabling it 2 << 6 = 0x80.
constexpr uint32_t kAutoTextEnable = 1;
constexpr uint32_t kAutoTextDisable = 2;
constexpr uint32_t kAutoTextBitsPerType = 2;
constexpr uint32_t kAutoTextFirstBit = 2;

// Display command: set the write position.
constexpr uint32_t kSetAddress = 0x80;

// Passed as the timeout argument of every read in this file.
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

// Character table of display type 1.
constexpr uint32_t kDisplayType1 = 1;
constexpr uint8_t kUnknownCharacter = 0x3F;
constexpr unsigned kFirstPrintable = 32;
constexpr unsigned kLastPrintable = 126;
struct CharacterCode {
    uint8_t character;
    uint8_t code;
};
// Applied after the printable range is copied, so these entries override the identity mapping for
// their characters.
constexpr CharacterCode kType1Replacements[] = {
    {'$', 0xA2}, {'@', 0xA0}, {'[', 0xFA}, {'\\', 0xFB}, {']', 0xFC}, {'^', 0x1D},
    {'_', 0xC4}, {'`', 0x27}, {'{', 0xFD}, {'|', 0xFE},  {'}', 0xFF}, {'~', 0xCE},
};

const DisplayLayout *FindLayout(NUV::eHardwareType type) { return FindModelRow(kLayouts, type); }

const bool g_registered = RegisterHALDeviceConstructor(NUV::DT_LCD, ConstructHALDevice<KeltLCD>);

} // namespace

KeltLCD::KeltLCD(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                 unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_LCD, instanceFlag);
    const DisplayLayout *layout = FindLayout(hwType);
    // Only user index 0 exists; InitASCIILUT then reads the display type from the FPGA and throws
    // for any type but 1.
    if (layout == nullptr || subType != 0)
        throw std::runtime_error("KeltLCD::KeltLCD() Invalid device SubType/Index!");
    lines_ = layout->lines;
    charactersPerLine_ = layout->charactersPerLine;
    lineAddressStride_ = layout->lineAddressStride;
    InitASCIILUT();
}

KeltLCD::~KeltLCD() = default;

void KeltLCD::InitASCIILUT() {
    const uint32_t type = ReadRegister(kControlRegister, kDisplayTypeSelect, kNoTimeLimit, false);
    if (type != kDisplayType1)
        throw std::runtime_error("KeltLCD::InitASCIILUT(): Invalid DisplayTyp!");
    // 256 entries cover every unsigned char, so WriteText's lookup never leaves the table; bytes
    // outside 32-126 keep kUnknownCharacter.
    m_CharacterTable.assign(256, kUnknownCharacter);
    for (unsigned c = kFirstPrintable; c <= kLastPrintable; ++c)
        m_CharacterTable[c] = static_cast<uint8_t>(c);
    for (const CharacterCode &r : kType1Replacements)
        m_CharacterTable[r.character] = r.code;
}

void KeltLCD::Control(uint32_t value) { WriteRegister(kControlRegister, value); }

// Commands and characters travel as the select of a blocking read, which returns once the FPGA
// has passed them to the display.
void KeltLCD::Command(uint32_t command) {
    ReadRegister(kCommandRegister, command, kNoTimeLimit, false);
}

void KeltLCD::Character(uint8_t code) { ReadRegister(kDataRegister, code, kNoTimeLimit, false); }

// Holds no lock itself: ClearDisplay and each ConfigureAutoText take it in turn, so other calls of
// this process can run between the steps.
void KeltLCD::Reset() {
    ClearDisplay();
    ConfigureAutoText(NUV::LCD::LCD_AUTO_TYPE_ONTIME, true);
    ConfigureAutoText(NUV::LCD::LCD_AUTO_TYPE_POSTCODE, true);
    ConfigureAutoText(NUV::LCD::LCD_AUTO_TYPE_TEMPERATURE, true);
}

void KeltLCD::ConfigureAutoText(NUV::LCD::LCD_AUTO_TYPE type, bool enable) {
    AutoDeviceLock lock(this, -1);
    // Unsigned: a negative type must not become a negative shift.
    const auto code = static_cast<uint32_t>(type);
    if (code > NUV::LCD::LCD_AUTO_TYPE_TEMPERATURE)
        throw std::runtime_error("KeltLCD::ConfigureAutoText(): Invalid TextType!");
    Control((enable ? kAutoTextEnable : kAutoTextDisable)
            << (kAutoTextBitsPerType * code + kAutoTextFirstBit));
}

void KeltLCD::ClearDisplay() {
    AutoDeviceLock lock(this, -1);
    Control(kAccessBegins);
    // Sets the display address to 0 before the clear.
    Command(kSetAddress);
    Control(kClear);
    Control(kAccessEnds);
}

void KeltLCD::WriteText(unsigned column, unsigned line, unsigned length, const unsigned char *text,
                        bool wrap) {
    AutoDeviceLock lock(this, -1);
    // The empty case returns before the range check, so length 0 never throws.
    if (length == 0)
        return;
    if (column >= GetNumberOfCharactersPerLine() || line >= GetNumberOfLines())
        throw std::runtime_error("KeltLCD::WriteText(): Startxxx out of range!");
    Control(kAccessBegins);
    unsigned remaining = length;
    while (remaining > 0 && line < GetNumberOfLines()) {
        const unsigned n = std::min(GetNumberOfCharactersPerLine() - column, remaining);
        Command(kSetAddress + line * lineAddressStride_ + column);
        for (unsigned i = 0; i < n; ++i)
            Character(m_CharacterTable[*text++]);
        remaining -= n;
        if (!wrap)
            break;
        ++line;
        column = 0;
    }
    Control(kAccessEnds);
}

unsigned KeltLCD::GetNumberOfLines() { return lines_; }

unsigned KeltLCD::GetNumberOfCharactersPerLine() { return charactersPerLine_; }

} // namespace KELT_HAL
